#pragma once

// Cross-origin resource sharing: the settings of a `cors` block, the answer to preflight
// requests and the access-control headers of every other response.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_configuration.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::http_headers {

struct CorsSettings {
    // "*" allows every origin; other entries are compared with the request's origin exactly.
    std::vector<std::string> origins;
    // Interpolated origins with a variable left unresolved: they match no request's origin, but
    // still make the list one that names origins.
    std::size_t unmatchable_origins = 0;
    std::vector<std::string> methods;
    std::vector<std::string> headers;
    std::vector<std::string> expose_headers;
    bool credentials = false;
    // Seconds.
    std::optional<std::uint32_t> max_age;

    // The lists as header values, joined once when the settings are read (empty: join when
    // applied).
    std::string methods_value;
    std::string headers_value;
    std::string expose_headers_value;
    void join_values();

    bool operator==(const CorsSettings&) const = default;
};

// A `cors` block read once: the settings, and the origin values that must be interpolated per
// request (pointers into the configuration). `settings.origins` holds the plain ones when
// nothing needs a request.
struct CorsConfig {
    CorsSettings settings;
    // In order; only set when some origin is interpolated.
    std::vector<const core::ServerConfigurationValue*> origin_values;
    bool per_request = false;
};

// The settings of one `cors` entry (defaults when it has no block).
CorsConfig read_cors_entry(const core::ServerConfigurationDirectiveEntry& entry);

// The whole seconds of a `max_age` argument; none when it reads as no duration, and none for a
// negative or non-finite number (no cache time can be sent for it). Counts beyond 32 bits
// become the largest one.
std::optional<std::uint32_t> cors_max_age_seconds(const core::ServerConfigurationValue& value);

// Makes `vary` name Origin (unless an origin of "*" makes the answer the same for everyone),
// then writes the access-control headers for an allowed origin. The grant headers that are there
// already (a back end's Allow-Origin and Allow-Credentials) are dropped first, also for an origin
// that is not allowed. Values that are not valid header values are left out.
void apply_cors_headers(http::HeaderMap& headers, const CorsSettings& settings,
                        std::string_view origin);

// The Vary merge of apply_cors_headers on its own.
void merge_vary_origin(http::HeaderMap& headers);

}  // namespace tarvex::http_headers
