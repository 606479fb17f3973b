#pragma once
// Turns the host blocks of one HTTP port into the port's immutable state: host options, trace
// options and observability back-ends per host filter, TLS acceptors (including automatic TLS
// for portless hosts on the default HTTPS port), the three ordered stage lists and the
// configuration lookup.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/registries.hpp"
#include "core/result.hpp"
#include "core/server_configuration.hpp"
#include "modules/http-server/config/http_host_options.hpp"
#include "modules/http-server/server/port_configuration.hpp"

namespace tarvex::http_server {

// The first argument of the block's first `provider` entry, if any.
const core::ServerConfigurationValue* provider_argument(
    const core::ServerConfigurationBlock& block);

// "local" for localhost, 127.0.0.1 and ::1, "acme" for other names and for hosts with an
// address only, none for hosts with neither, or when the provider is not registered.
std::optional<std::string> choose_default_tls_provider(const core::TypedRegistries& registries,
                                                       const std::optional<std::string>& host_name,
                                                       const std::optional<std::string>& address);

// A `tls` entry with the argument true whose block names only `provider`.
core::ServerConfigurationDirectiveEntry default_tls_directive(std::string_view provider);

// "h2" when HTTP/2 is on, then "http/1.1" and "http/1.0" when HTTP/1.x is.
std::vector<std::string> build_alpn_list(const HttpProtocolSet& protocols);

Result<SharedPortConfiguration> build_port_server(
    const core::TypedRegistries& registries, const core::ServerConfigurationPort& port,
    std::shared_ptr<const core::ServerConfigurationBlock> global,
    std::optional<std::uint16_t> tls_port, bool port_is_explicit);

}  // namespace tarvex::http_server
