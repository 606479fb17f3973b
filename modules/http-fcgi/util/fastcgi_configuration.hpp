#pragma once

// The settings of one `fcgi` or `fcgi_php` entry, read per request.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modules/http-cgi/util/gateway_environment.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_fcgi {

struct FastCgiConfiguration {
    std::string backend;
    std::optional<std::int64_t> limit;
    std::set<std::string, std::less<>> extensions;
    http_cgi::ConfiguredEnvironment environment;
    bool pass = true;
    bool keepalive = false;
};

std::optional<FastCgiConfiguration> parse_fastcgi_entry(
    const core::ServerConfigurationDirectiveEntry& entry, bool is_php,
    const http::HttpContext& context);

// Every fcgi_php entry (innermost layer first), then every fcgi entry.
std::vector<std::optional<FastCgiConfiguration>> collect_fastcgi_configurations(
    const http::HttpContext& context);

}  // namespace tarvex::http_fcgi
