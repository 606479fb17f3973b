#pragma once

// Record values from their presentation form into the structured records the API client sends.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <tl/expected.hpp>

#include "types/dns/dns_provider.hpp"

namespace tarvex::dns_providers {

struct MxRecord {
    std::uint16_t priority = 0;
    std::string exchange;
};
struct SrvRecord {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;
};
struct CaaRecord {
    bool critical = false;
    std::string tag;  // issue, issuewild or iodef
    std::string value;
    std::vector<std::pair<std::string, std::string>> parameters;  // left empty
};
struct TlsaRecord {
    std::uint8_t usage = 0;
    std::uint8_t selector = 0;
    std::uint8_t matching_type = 0;
    std::vector<std::uint8_t> data;
};
struct HttpsRecord {
    std::uint16_t priority = 0;
    std::string target;
    std::vector<std::pair<std::string, std::string>> parameters;
};
struct NameRecord {
    std::string name;
};
struct TextRecord {
    std::string text;
};

struct StructuredRecord {
    dns::DnsRecordType type = dns::DnsRecordType::TXT;
    std::variant<boost::asio::ip::address_v4, boost::asio::ip::address_v6, NameRecord, TextRecord,
                 MxRecord, SrvRecord, CaaRecord, TlsaRecord, HttpsRecord>
        data;
};

// The value in the form of its type, or one of the fixed messages ("invalid MX record", ...).
tl::expected<StructuredRecord, std::string> parse_record_value(dns::DnsRecordType type,
                                                               std::string_view value);

// The record back in presentation form, as zone files and most APIs write it (TXT quoted in
// strings of at most 255 bytes when `quote_txt`).
std::string presentation(const StructuredRecord& record, bool quote_txt);

// The record's data alone without the leading priority of MX (APIs that take the priority in
// a field of its own).
std::string presentation_without_priority(const StructuredRecord& record);

}  // namespace tarvex::dns_providers
