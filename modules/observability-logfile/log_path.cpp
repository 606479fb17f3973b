/*
 * Builds the path of a log file from a directive argument, for each record anew when the argument
 * is interpolated. resolve_log_path() joins literal text, environment variables and record values,
 * and remembers which path components hold a record value. Those values are sanitized as they go
 * in, and the components are checked once the path is complete, since only then is their full text
 * known.
 */
#include "modules/observability-logfile/log_path.hpp"

#include <cstdlib>
#include <vector>

#include "types/observability/log_formatter.hpp"

namespace tarvex::logfile {

void sanitize_path_value(std::string& value) {
    for (char& c : value) {
        // Without the cast, bytes of 0x80 and above would be negative where char is signed, and
        // every non-ASCII letter would become "_". Replacement is byte for byte: "a/b" becomes
        // "a_b".
        auto b = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F)
            c = '_';
    }
}

bool reads_record_attributes(const core::ServerConfigurationValue& argument) {
    const auto* parts = argument.as_interpolated();
    if (parts == nullptr)
        return false;
    for (const auto& part : *parts)
        if (part.kind == core::InterpolationPart::Kind::Variable && !part.text.starts_with("env."))
            return true;
    return false;
}

ResolvedLogPath resolve_log_path(const core::ServerConfigurationValue& argument,
                                 const RecordAttributeLookup& lookup) {
    ResolvedLogPath out;
    // Configured text is taken as it stands, without the component check.
    if (const std::string* plain = argument.as_string()) {
        out.outcome = ResolvedLogPath::Outcome::Path;
        out.path = *plain;
        return out;
    }
    const auto* parts = argument.as_interpolated();
    if (parts == nullptr)
        return out;

    std::string path;
    // Per component of the path so far (split at "/"): whether a record value went into it.
    std::vector<bool> holds_value{false};
    auto append_literal = [&](std::string_view text) {
        for (char c : text) {
            path += c;
            if (c == '/')
                holds_value.push_back(false);
        }
    };
    for (const auto& part : *parts) {
        if (part.kind == core::InterpolationPart::Kind::String) {
            append_literal(part.text);
            continue;
        }
        std::string_view name = part.text;
        if (name.starts_with("env.")) {
            std::string variable(name.substr(4));
            const char* env = std::getenv(variable.c_str());
            if (env != nullptr && observability::is_valid_utf8(env)) {
                // The operator's own setting: it may hold directories.
                append_literal(env);
                continue;
            }
        } else if (lookup) {
            if (std::optional<std::string> value = lookup(name)) {
                sanitize_path_value(*value);
                path += *value;
                // The last flag is the right one because a sanitized value holds no "/" and so
                // cannot start a component. The flags therefore always number one more than the
                // slashes in the path, which the check below relies on.
                holds_value.back() = true;
                continue;
            }
        }
        // A variable without a value stays visible in the path as its own text in braces. It
        // counts as literal text and does not mark the component.
        append_literal("{{");
        append_literal(name);
        append_literal("}}");
    }

    std::size_t start = 0;
    for (std::size_t i = 0; i < holds_value.size(); ++i) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string_view component(path.data() + start, end - start);
        // For "/logs/{{accesslog.host}}/a.log" and a host of "..", the third component is ".." and
        // holds a value, so the path is refused. With "{{accesslog.host}}.log" the component is
        // "...log" and passes. The empty component before a leading "/" is literal and passes too.
        if (holds_value[i] && (component.empty() || component == "." || component == "..")) {
            out.outcome = ResolvedLogPath::Outcome::Refused;
            out.path = std::move(path);
            return out;
        }
        start = end + 1;
    }
    out.outcome = ResolvedLogPath::Outcome::Path;
    out.path = std::move(path);
    return out;
}

}  // namespace tarvex::logfile
