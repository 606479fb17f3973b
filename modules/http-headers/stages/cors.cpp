/*
 * Reads a `cors` block into settings and writes those settings as access-control fields on a
 * header map. read_cors_entry does the configuration half: it gathers the lists, converts the
 * cache time and joins the method and header lists into field values. apply_cors_headers does the
 * response half from those settings and the request's origin. Origins that need interpolation are
 * only pointed to, so a caller has to resolve them into `origins` of its own copy of the settings
 * before applying it.
 */
#include "modules/http-headers/stages/cors.hpp"

#include <cmath>
#include <limits>

#include "core/duration.hpp"
#include "modules/http-headers/stages/header_rules.hpp"

namespace tarvex::http_headers {

namespace {

using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

constexpr std::uint32_t max_seconds = std::numeric_limits<std::uint32_t>::max();

// Saturates instead of wrapping: a bare cast would turn 5,000,000,000 seconds into 705,032,704.
std::uint32_t clamp_seconds(std::uint64_t seconds) {
    return seconds > max_seconds ? max_seconds : static_cast<std::uint32_t>(seconds);
}

// Repeated entries pool their arguments into one list, in written order. Arguments that are not
// plain strings are skipped, and a null `entries` (directive absent) leaves `out` as it is.
void append_plain_strings(const std::vector<ServerConfigurationDirectiveEntry>* entries,
                          std::vector<std::string>& out) {
    if (entries == nullptr)
        return;
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        for (const ServerConfigurationValue& arg : entry.args) {
            if (const std::string* text = arg.as_string())
                out.push_back(*text);
        }
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The fields that grant access. Only the block may write them while it applies; the other
// access-control fields mean nothing without them, and a `header` rule may still add those.
constexpr std::string_view cors_grant_fields[] = {"access-control-allow-origin",
                                                  "access-control-allow-credentials"};

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out.append(", ");
        out.append(item);
    }
    return out;
}

// An invalid value leaves its field alone, so one bad list item costs that field and not the rest
// of the answer.
void set_if_valid(http::HeaderMap& headers, std::string_view name, std::string value) {
    if (is_valid_header_value(value))
        headers.set(name, std::move(value));
}

}  // namespace

void CorsSettings::join_values() {
    methods_value = join(methods);
    headers_value = join(headers);
    expose_headers_value = join(expose_headers);
}

std::optional<std::uint32_t> cors_max_age_seconds(const ServerConfigurationValue& value) {
    if (const std::string* text = value.as_string()) {
        auto duration = core::parse_duration(*text);
        // The sign is tested before the cast to unsigned, where a negative count would become a
        // huge one. The count is in nanoseconds: "10m" is 600,000,000,000 and gives 600.
        if (!duration || duration->count() < 0)
            return std::nullopt;
        return clamp_seconds(static_cast<std::uint64_t>(duration->count() / 1'000'000'000));
    }
    if (const std::int64_t* number = value.as_number()) {
        if (*number < 0)
            return std::nullopt;
        return clamp_seconds(static_cast<std::uint64_t>(*number));
    }
    if (const double* seconds = value.as_float()) {
        // NaN compares false with 0, so the sign test alone would let it reach the integer cast.
        if (!std::isfinite(*seconds) || *seconds < 0)
            return std::nullopt;
        const double nanos = std::round(*seconds * 1e9);
        // Keeps the cast below within 64 bits, whose limit is about 1.84e19. The early result
        // agrees with the clamp, as 1.8e19 nanoseconds are 18,000,000,000 seconds. An input of
        // 1e300 overflows to infinity in the product and also ends here.
        if (nanos >= 1.8e19)
            return max_seconds;
        return clamp_seconds(static_cast<std::uint64_t>(nanos) / 1'000'000'000);
    }
    return std::nullopt;
}

// The result may hold pointers into `entry`, which therefore has to outlive it.
CorsConfig read_cors_entry(const ServerConfigurationDirectiveEntry& entry) {
    CorsConfig out;
    if (!entry.children)
        return out;
    const core::ServerConfigurationBlock& block = *entry.children;
    CorsSettings& settings = out.settings;
    if (const auto* origins = block.find("origins")) {
        for (const ServerConfigurationDirectiveEntry& e : *origins) {
            for (const ServerConfigurationValue& arg : e.args) {
                // One interpolated origin moves the whole list to the per-request path:
                // `settings.origins` then stays empty and `origin_values` keeps plain and
                // interpolated origins together.
                if (arg.is_interpolated())
                    out.per_request = true;
                if (arg.is_string() || arg.is_interpolated())
                    out.origin_values.push_back(&arg);
            }
        }
        if (!out.per_request) {
            // With no interpolated origin, the values gathered are all plain strings, so as_string
            // can be dereferenced.
            for (const ServerConfigurationValue* arg : out.origin_values)
                settings.origins.push_back(*arg->as_string());
            out.origin_values.clear();
        }
    }
    append_plain_strings(block.find("methods"), settings.methods);
    append_plain_strings(block.find("headers"), settings.headers);
    append_plain_strings(block.find("expose_headers"), settings.expose_headers);
    if (const auto* credentials = block.find("credentials"); credentials && !credentials->empty()) {
        const auto& args = credentials->front().args;
        // A bare `credentials` means true, as does a first argument that is no boolean; only false
        // turns it off.
        const bool* flag = args.empty() ? nullptr : args.front().as_boolean();
        settings.credentials = flag ? *flag : true;
    }
    if (const auto* max_age = block.find("max_age"); max_age && !max_age->empty()) {
        const auto& args = max_age->front().args;
        if (!args.empty())
            settings.max_age = cors_max_age_seconds(args.front());
    }
    // Has to follow the filling of the lists, because apply_cors_headers prefers the joined text
    // over the lists.
    settings.join_values();
    return out;
}

namespace {

// Calls token(text) for every non-empty, trimmed token of the readable Vary lines until it
// returns false; returns whether it went through them all.
template <typename Token>
bool for_each_vary_token(const http::HeaderMap& headers, Token&& token) {
    // Carries an early stop out of the callback, whose own return value only steers the walk over
    // the lines.
    bool all = true;
    headers.for_each_value("vary", [&](std::string_view value) {
        if (!http::is_text_header_value(value))
            return true;
        std::size_t start = 0;
        // With `<=`, a trailing comma or an empty line gives one last empty piece, which is
        // skipped. For "a," the pieces are "a" and "", then `start` is 3 and the loop ends.
        while (start <= value.size()) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string_view::npos)
                comma = value.size();
            const std::string_view piece = trim(value.substr(start, comma - start));
            if (!piece.empty() && !token(piece)) {
                all = false;
                return false;
            }
            start = comma + 1;
        }
        return true;
    });
    return all;
}

}  // namespace

void merge_vary_origin(http::HeaderMap& headers) {
    if (!headers.contains("vary")) {
        headers.append("vary", "Origin");
        return;
    }
    // The callback stops at a token equal to Origin in any case, so a false result means it is
    // already named and the lines stay as they are.
    if (!for_each_vary_token(headers,
                             [](std::string_view t) { return !http::iequals(t, "origin"); }))
        return;
    std::string merged;
    for_each_vary_token(headers, [&merged](std::string_view t) {
        merged.append(t).append(", ");
        return true;
    });
    merged.append("Origin");
    // One line replaces the separate ones: "Accept-Encoding" and "Cookie" become "Accept-Encoding,
    // Cookie, Origin".
    headers.set("vary", std::move(merged));
}

void apply_cors_headers(http::HeaderMap& headers, const CorsSettings& settings,
                        std::string_view origin) {
    // A block that names no origin at all changes nothing, not even a grant the back end sent.
    if (settings.origins.empty() && settings.unmatchable_origins == 0)
        return;
    // The block decides who is granted access: a back end's own grant must not survive for an
    // origin the block refuses, nor lend its credentials flag to a "*" or to a block without one.
    for (std::string_view field : cors_grant_fields)
        headers.erase(field);
    bool any = false;
    bool listed = false;
    for (const std::string& allowed : settings.origins) {
        if (allowed == "*")
            any = true;
        else if (!origin.empty() && allowed == origin)
            listed = true;
    }
    // Done before the refusal below returns: a refused answer depends on Origin too, and a cache
    // that did not know this could hand it to an allowed origin.
    if (!any)
        merge_vary_origin(headers);
    if (!any && !listed)
        return;
    const std::string_view allowed = any ? std::string_view("*") : origin;
    set_if_valid(headers, "access-control-allow-origin", std::string(allowed));
    // Browsers reject a credentialed response whose allowed origin is "*", so the flag goes only
    // with a named origin.
    if (settings.credentials && !any)
        headers.set("access-control-allow-credentials", "true");
    // Covers settings filled in without a call to join_values.
    const auto joined = [](const std::string& value, const std::vector<std::string>& items) {
        return value.empty() ? join(items) : value;
    };
    if (!settings.methods.empty())
        set_if_valid(headers, "access-control-allow-methods",
                     joined(settings.methods_value, settings.methods));
    if (!settings.headers.empty())
        set_if_valid(headers, "access-control-allow-headers",
                     joined(settings.headers_value, settings.headers));
    if (settings.max_age)
        headers.set("access-control-max-age", std::to_string(*settings.max_age));
    if (!settings.expose_headers.empty())
        set_if_valid(headers, "access-control-expose-headers",
                     joined(settings.expose_headers_value, settings.expose_headers));
}

}  // namespace tarvex::http_headers
