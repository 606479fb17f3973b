/*
 * Checks which server addresses are read from resolv.conf text, and that a missing file is a
 * failure.
 */
#include <gtest/gtest.h>

#include "platform/system_dns.hpp"

namespace tarvex::platform {
namespace {

TEST(SystemDns, NameserverLines) {
    const std::string text =
        "# comment\nsearch example.com\nnameserver 10.0.0.1\n  nameserver\t::1 # local\n"
        "nameservers 1.1.1.1\nnameserver\nnameserver 192.0.2.5;x\n";
    // "#" and ";" end an address; "nameservers" and a bare "nameserver" add nothing.
    EXPECT_EQ(parse_resolv_conf(text), (std::vector<std::string>{"10.0.0.1", "::1", "192.0.2.5"}));
    EXPECT_TRUE(parse_resolv_conf("").empty());
    EXPECT_FALSE(read_system_dns_servers("/nonexistent/resolv.conf"));
}

}  // namespace
}  // namespace tarvex::platform
