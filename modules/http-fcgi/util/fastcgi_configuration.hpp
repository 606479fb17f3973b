#pragma once

// The settings of one `fcgi` or `fcgi_php` entry, read per request.

#include <cstdint>
#include <memory>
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
    // Whether the extensions hold ".php" and ".cgi", whose index files the pass stage adds for
    // every request: answered once when the entry is read.
    bool has_php = false;
    bool has_cgi = false;
    http_cgi::ConfiguredEnvironment environment;
    bool pass = true;
    bool keepalive = false;
};

std::optional<FastCgiConfiguration> parse_fastcgi_entry(
    const core::ServerConfigurationDirectiveEntry& entry, bool is_php,
    const http::HttpContext& context);

struct FastCgiEntrySettings;

// Every fcgi_php entry (innermost layer first), then every fcgi entry; null for an entry that
// contributes nothing. Entries without a value of the request are parsed once per layer list
// (and shared); the others for each request.
class FastCgiConfigurations {
  public:
    std::size_t size() const noexcept;
    const FastCgiConfiguration* operator[](std::size_t index) const noexcept;

  private:
    friend FastCgiConfigurations collect_fastcgi_configurations(const http::HttpContext& context);
    std::shared_ptr<const FastCgiEntrySettings> settings_;
    std::vector<std::optional<FastCgiConfiguration>> per_request_;
};

FastCgiConfigurations collect_fastcgi_configurations(const http::HttpContext& context);

}  // namespace tarvex::http_fcgi
