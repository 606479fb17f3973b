#pragma once

// The operating system's DNS servers: on Linux the "nameserver" lines of /etc/resolv.conf.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tarvex::platform {

// The addresses, as written, in file order; an error text when the file cannot be read.
tl::expected<std::vector<std::string>, std::string> read_system_dns_servers(
    const std::string& path = "/etc/resolv.conf");

// The same, from the file's text.
std::vector<std::string> parse_resolv_conf(std::string_view text);

}  // namespace tarvex::platform
