/*
 * Pins down which texts are accepted as IP addresses and networks, and how addresses are written
 * back as text. Parsing is strict and yields nothing on bad input, while formatting gives one
 * canonical form whatever the spelling parsed. The cached formatter is held to the same output as
 * the plain one, and its returned views are checked for how long they last. Network tests then
 * combine a parsed prefix with parsed addresses to probe both sides of each boundary.
 */
#include "types/http/ip_address.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::http {
namespace {

namespace ip = boost::asio::ip;

TEST(IpAddress, ParsesOnlyPlainAddresses) {
    // Each pair is input and formatted output. Upper-case hex and written-out zero groups come
    // back lower-case and compressed, so the input spelling is not kept.
    const std::pair<const char*, const char*> valid[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"::", "::"},
        {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
    };
    for (const auto& [text, shown] : valid) {
        auto a = parse_ip_address(text);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(format_ip(*a), shown);
    }
    // Octets with leading zeros are refused, even inside a mapped IPv6 address, as are ports,
    // brackets, zone ids and trailing spaces.
    for (const char* bad :
         {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1.2.3.4 ", "1.2.3.4:80", "1..2.3",
          "+1.2.3.4", "1.2.3.-4", "[2001:db8::1]", "fe80::1%eth0", "fe80::1%1", "2001:db8::1::2",
          "::ffff:01.2.3.4", "g::1", "unknown", "_hidden", "1.2.3.0004"}) {
        EXPECT_FALSE(parse_ip_address(bad)) << bad;
    }
}

TEST(IpAddress, FormatsMappedAddressesEitherWay) {
    const auto mapped = *parse_ip_address("::ffff:192.0.2.1");
    EXPECT_EQ(format_ip(mapped, /*unmap=*/true), "192.0.2.1");
    EXPECT_EQ(format_ip(mapped), "::ffff:192.0.2.1");
    // RFC 5952: a lone zero group is not compressed, the longest run is.
    EXPECT_EQ(format_ip(*parse_ip_address("2001:db8:0:1:0:0:0:1")), "2001:db8:0:1::1");
    // A zone id of a socket address never shows.
    ip::address_v6 scoped = ip::make_address_v6("fe80::1");
    // Asio's own text form appends a nonzero scope id after a percent sign, so the formatter has
    // to leave it out.
    scoped.scope_id(3);
    EXPECT_EQ(format_ip(ip::address(scoped)), "fe80::1");
}

// The cache gives format_ip's text for each form, and a view it gave stays good while fewer
// than kRecentIpTexts other texts are asked for.
TEST(IpAddress, RecentTextsAreThoseOfFormatIp) {
    std::vector<ip::address> addresses;
    for (const char* text : {"192.0.2.1", "::ffff:192.0.2.1", "2001:db8::1", "10.0.0.200",
                             "::ffff:10.0.0.200", "::1", "0.0.0.0"}) {
        addresses.push_back(*parse_ip_address(text));
    }
    // Later rounds ask for texts already requested, and both unmap values are used per address, so
    // a mapped address must not get the text of its other form.
    for (int round = 0; round < 3; ++round) {
        for (const ip::address& a : addresses) {
            for (bool unmap : {false, true}) {
                EXPECT_EQ(recent_ip_text(a, unmap), format_ip(a, unmap)) << format_ip(a);
            }
        }
    }
    const std::string_view kept = recent_ip_text(addresses[2], false);
    // Requests one text fewer than kRecentIpTexts, the most that the kept view must survive. The
    // counter is the last octet, so the constant can be at most 257 before an address here fails
    // to parse.
    for (std::size_t i = 0; i + 1 < kRecentIpTexts; ++i) {
        recent_ip_text(*parse_ip_address("198.51.100." + std::to_string(i)));
    }
    EXPECT_EQ(kept, "2001:db8::1");
}

TEST(IpNetwork, ParsesNetworksAndRefusesHostBits) {
    // An address without a prefix length becomes a network of that single host.
    auto host = parse_ip_network("10.0.0.1");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->prefix_length, 32);
    EXPECT_TRUE(host->contains(*parse_ip_address("10.0.0.1")));
    EXPECT_FALSE(host->contains(*parse_ip_address("10.0.0.2")));

    auto net = parse_ip_network("10.0.0.0/8");
    ASSERT_TRUE(net);
    EXPECT_TRUE(net->contains(*parse_ip_address("10.255.1.2")));
    EXPECT_FALSE(net->contains(*parse_ip_address("11.0.0.0")));
    // Families never mix; callers unmap first.
    EXPECT_FALSE(net->contains(*parse_ip_address("::ffff:10.1.2.3")));

    // A prefix that ends inside a byte: /25 fixes the top bit of the last octet, so the network
    // spans 128 to 255, with 200 inside and 127 just outside.
    auto odd = parse_ip_network("192.168.0.128/25");
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->contains(*parse_ip_address("192.168.0.200")));
    EXPECT_FALSE(odd->contains(*parse_ip_address("192.168.0.127")));

    auto v6 = parse_ip_network("2001:db8::/32");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->contains(*parse_ip_address("2001:db8:ffff::1")));
    EXPECT_FALSE(v6->contains(*parse_ip_address("2001:db9::1")));
    // With a prefix length of zero no bits are compared, so every IPv4 address belongs.
    EXPECT_TRUE(parse_ip_network("0.0.0.0/0")->contains(*parse_ip_address("8.8.8.8")));
    EXPECT_TRUE(parse_ip_network("::/0"));
    EXPECT_EQ(parse_ip_network("::1")->prefix_length, 128);

    for (const char* bad :
         {"10.0.0.1/8", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8/8", "10.0.0.0/ 8",
          "10.0.0.0/1000", "2001:db8::1/32", "::/129", "/8", "example.com/8", "10.0.0.0/8a"}) {
        EXPECT_FALSE(parse_ip_network(bad)) << bad;
    }
}

}  // namespace
}  // namespace tarvex::http
