#pragma once

// The settings of the administration API for one configuration generation, read from the
// global block's `admin` directive.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/server_configuration.hpp"

namespace tarvex::admin_api {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8081";

struct AdminApiConfig {
    boost::asio::ip::tcp::endpoint listen{boost::asio::ip::address_v4::loopback(), 8081};
    // None: no authentication. Present but empty: only /health is answered.
    std::optional<std::string> auth_token;
    // The variables of the `auth_token` argument that nothing resolved (an environment
    // variable that is not set). The token is then empty: its text as written, placeholders
    // and all, is no secret.
    std::vector<std::string> unresolved_token_variables;
    bool health = true;
    bool status = true;
    bool config = true;
    bool reload = true;
    bool reload_get = true;
    bool runtime = true;
};

using SharedAdminApiConfig = std::shared_ptr<const AdminApiConfig>;

// A numeric socket address: "a.b.c.d:port" or "[v6]:port", port 0 to 65535; no names.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// "127.0.0.1:8081" or "[::1]:8081".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The `listen` or `auth_token` argument as text: strings as they are, interpolations with
// their environment variables resolved; none for other kinds.
std::optional<std::string> argument_text(const core::ServerConfigurationValue& value);

// The variables of an interpolated argument that `argument_text` leaves as written ("{{name}}"):
// environment variables that are not set, and any other variable.
std::vector<std::string> unresolved_variables(const core::ServerConfigurationValue& value);

// The settings of the first `admin` entry; none when there is no `admin` directive or its
// entry is `admin false`.
std::optional<AdminApiConfig> read_admin_settings(const core::ServerConfigurationBlock& global);

}  // namespace tarvex::admin_api
