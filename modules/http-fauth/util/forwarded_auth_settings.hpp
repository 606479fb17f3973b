#pragma once

// The auth_to entries that apply to one request, read into one record per backend to ask.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_fauth {

inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{60000};

struct ForwardedAuthSettings {
    std::string backend_url;
    std::optional<std::string> unix_path;
    // Most connections held at once to this backend URL; none: no limit.
    std::optional<std::uint64_t> limit;
    // Pooled connections of this backend idle longer than this are closed.
    std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
    // Header names in lower case, in configuration order.
    std::vector<std::string> copy;
    std::vector<std::pair<std::string, std::string>> additions;
    std::vector<std::pair<std::string, std::string>> replacements;
    std::vector<std::string> removals;
    bool no_verification = false;
    bool intercept_errors = false;
    bool append_uri = false;
};

// The records of the request, innermost scope first, within a scope in file order; stops
// after an entry with `last`. An auth_to false met before that gives no records at all. A
// configuration fault gives its message.
Result<std::vector<ForwardedAuthSettings>> collect_forwarded_auth_settings(
    const http::HttpContext& context);

}  // namespace tarvex::http_fauth
