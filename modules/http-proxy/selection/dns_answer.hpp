#pragma once

// A bounded reader of raw DNS responses: the answer section's A, AAAA and SRV records with
// their TTLs (c-ares's own SRV reader drops them), and the negative TTL of an empty answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

namespace tarvex::http_proxy::selection {

struct SrvRecord {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;  // as written, without the root's trailing dot
};

struct DnsRecord {
    std::uint16_t type = 0;  // 1 A, 28 AAAA, 33 SRV
    std::uint32_t ttl = 0;
    std::variant<boost::asio::ip::address, SrvRecord> data;
};

struct DnsAnswer {
    std::uint8_t rcode = 0;
    std::vector<DnsRecord> records;  // answer order; other types are left out
    // The SOA's negative TTL from the authority section, when there is one.
    std::optional<std::uint32_t> negative_ttl;
};

inline constexpr std::size_t max_dns_message = 65535;

tl::expected<DnsAnswer, std::string> parse_dns_answer(std::string_view message);

}  // namespace tarvex::http_proxy::selection
