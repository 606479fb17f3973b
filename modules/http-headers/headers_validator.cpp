/*
 * Checks the `header` and `cors` directives of a block. Each `header` entry is judged alone, while
 * a `cors` block is checked directive by directive and then once more for a risky combination. The
 * first error ends the run and is returned; warnings and unknown names go to the context's
 * diagnostics and let it continue. Because `header` comes first, an error there keeps the `cors`
 * entries from being looked at.
 */
#include "modules/http-headers/headers_validator.hpp"

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"
#include "modules/http-headers/stages/header_rules.hpp"

namespace tarvex::http_headers {

namespace {

using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using core::ValidationResult;

constexpr std::string_view cors_block = "block";

// The first character of the name selects the operation: "-Server" removes Server, "+Vary" appends
// to Vary, and a name without a sign sets the header. The sign is cut off before the name is
// checked, so it never counts as part of it.
ValidationResult check_header_entry(const ServerConfigurationDirectiveEntry& entry) {
    const auto span = core::directive_entry_span(entry);
    const auto& args = entry.args;
    if (args.empty())
        return core::validation_error("Invalid `header` \u2014 requires at least one argument",
                                      span);
    const std::string* written = args[0].as_string();
    if (written == nullptr)
        return core::validation_error("Invalid `header` \u2014 name must be a string", span);
    std::string_view name = *written;
    HeaderOperationKind kind = HeaderOperationKind::Set;
    // The empty test has to come first, since front() on an empty view is undefined.
    if (!name.empty() && (name.front() == '-' || name.front() == '+')) {
        kind = name.front() == '-' ? HeaderOperationKind::Remove : HeaderOperationKind::Append;
        name.remove_prefix(1);
    }
    if (!is_field_name(name)) {
        return core::validation_error(fmt::format("Invalid `header` \u2014 invalid header name "
                                                  "'{}': {}",
                                                  name, invalid_field_name_text),
                                      span);
    }
    // Removing needs no value, so "-Server" may stand alone, while "+Vary" without a second
    // argument is refused. Arguments after the value are not checked.
    if (kind != HeaderOperationKind::Remove &&
        (args.size() < 2 || !(args[1].is_string() || args[1].is_interpolated()))) {
        return core::validation_error(
            "Invalid `header` \u2014 requires a value for add/replace operations", span);
    }
    return {};
}

// Reports each entry whose name is not in `claimed`. It relies on the caller having claimed every
// name it knows, whether or not the block uses it.
void unknown_sub_directives(const core::ServerConfigurationBlock& block,
                            const core::DirectiveNameSet& claimed,
                            core::ValidationContext& context) {
    for (const auto& [name, entries] : *block.directives) {
        if (claimed.contains(name))
            continue;
        for (const ServerConfigurationDirectiveEntry& entry : entries) {
            context.diagnostics.push_back(
                core::ConfigurationDiagnostic{core::DiagnosticKind::UnknownDirective,
                                              fmt::format("`{}` is unused in the block", name),
                                              context.scope, core::directive_entry_span(entry)});
        }
    }
}

// The index of the first argument that fails `ok`, if any.
template <typename Ok>
std::optional<std::size_t> first_bad_argument(const ServerConfigurationDirectiveEntry& entry,
                                              Ok ok) {
    // The index counts from zero and goes into the error message as it is.
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
        if (!ok(entry.args[i]))
            return i;
    }
    return std::nullopt;
}

ValidationResult check_cors_block(const core::ServerConfigurationBlock& block,
                                  core::ValidationContext& context) {
    core::DirectiveNameSet claimed;
    // True means that the argument passes: a string, either plain or interpolated.
    const auto not_scalar = [](const ServerConfigurationValue& v) {
        return v.is_string() || v.is_interpolated();
    };
    const auto plain = [](const ServerConfigurationValue& v) { return v.is_string(); };
    struct ListRule {
        std::string_view name;
        bool allow_interpolated;
    };
    // Checked in this order; max_age and credentials sit between headers and expose_headers.
    const auto check_list = [&](std::string_view name,
                                bool allow_interpolated) -> ValidationResult {
        // The name is claimed before the lookup, so the set is complete even when the block does
        // not have the directive.
        claimed.insert(std::string(name));
        const auto* entries = block.find(name);
        if (entries == nullptr)
            return {};
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            // Only `origins` is called with interpolation allowed; methods and both header lists
            // must be plain strings.
            auto bad = allow_interpolated ? first_bad_argument(entry, not_scalar)
                                          : first_bad_argument(entry, plain);
            if (bad) {
                return core::validation_error(
                    core::subdirective_argument_type_message(cors_block, name, *bad),
                    core::directive_entry_span(entry));
            }
        }
        return {};
    };
    if (auto r = check_list("origins", true); !r)
        return r;
    if (auto r = check_list("methods", false); !r)
        return r;
    if (auto r = check_list("headers", false); !r)
        return r;
    claimed.insert("credentials");
    if (const auto* entries = block.find("credentials")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (!core::is_empty_or_single_boolean(entry)) {
                return core::validation_error(
                    core::subdirective_signature_mismatch_message(cors_block, "credentials"),
                    core::directive_entry_span(entry));
            }
        }
    }
    claimed.insert("max_age");
    if (const auto* entries = block.find("max_age")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            // Exactly one argument, so the access to args[0] below is in range.
            if (entry.args.size() != 1) {
                return core::validation_error(core::subdirective_argument_count_message(
                                                  cors_block, "max_age", 1, entry.args.size()),
                                              core::directive_entry_span(entry));
            }
            const ServerConfigurationValue& v = entry.args[0];
            // Only the type is checked here. A duration may be written as text or as a number, and
            // its content is not parsed.
            if (!(v.is_string() || v.is_number() || v.is_float())) {
                return core::validation_error(
                    core::subdirective_argument_type_message(cors_block, "max_age", 0),
                    core::directive_entry_span(entry));
            }
        }
    }
    if (auto r = check_list("expose_headers", false); !r)
        return r;

    // Credentials with every origin allowed: browsers refuse the combination, and allowing it
    // for explicit origins is what the operator most likely meant.
    const auto* credentials = block.find("credentials");
    // Only the first `credentials` entry decides, and its position is the preferred one for the
    // warning.
    if (credentials != nullptr && !credentials->empty()) {
        const auto& first = credentials->front();
        const bool* flag = first.args.empty() ? nullptr : first.args[0].as_boolean();
        // Credentials count as enabled unless the first argument is an explicit false. A bare
        // `credentials` has no flag and therefore counts as on.
        const bool enabled = !(flag != nullptr && !*flag);
        bool any_origin = false;
        const ServerConfigurationDirectiveEntry* first_origins = nullptr;
        if (const auto* origins = block.find("origins")) {
            for (const ServerConfigurationDirectiveEntry& entry : *origins) {
                if (first_origins == nullptr)
                    first_origins = &entry;
                // A "*" in any argument of any `origins` entry is enough, even next to explicit
                // origins.
                for (const ServerConfigurationValue& arg : entry.args) {
                    if (const std::string* text = arg.as_string(); text && *text == "*")
                        any_origin = true;
                }
            }
        }
        if (enabled && any_origin) {
            // Falls back to the first `origins` entry when the `credentials` entry has no
            // position. The result is a warning, so the configuration is still accepted.
            auto span = core::directive_entry_span(first);
            if (!span && first_origins != nullptr)
                span = core::directive_entry_span(*first_origins);
            context.diagnostics.push_back(core::config_warning(
                context,
                "`cors.credentials` is enabled while `origins \"*\"` allows every origin; use "
                "explicit trusted origins when credentials are allowed",
                span));
        }
    }
    // Has to run after every check above has claimed its name; called earlier, it would report
    // valid directives as unused.
    unknown_sub_directives(block, claimed, context);
    return {};
}

}  // namespace

// An empty block returns at once. Each directive found is marked handled before its entries are
// checked.
ValidationResult HeadersValidator::validate(const core::ServerConfigurationBlock& block,
                                            core::ValidationContext& context) const {
    if (block.directives->empty())
        return {};
    if (const auto* entries = block.find("header"); entries != nullptr) {
        context.mark_handled("header");
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (auto checked = check_header_entry(entry); !checked)
                return checked;
        }
    }
    if (const auto* entries = block.find("cors"); entries != nullptr) {
        context.mark_handled("cors");
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            // A `cors` entry without a block has nothing to check and is accepted.
            if (!entry.children)
                continue;
            if (auto checked = check_cors_block(*entry.children, context); !checked)
                return checked;
        }
    }
    return {};
}

}  // namespace tarvex::http_headers
