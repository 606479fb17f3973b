#pragma once

// The DNS wire format, as far as the record providers need it: names, queries, dynamic updates
// (RFC 2136), a bounded reader of whole messages with name decompression, and TSIG (RFC 8945)
// signing and verification with HMAC-SHA256, -SHA384 and -SHA512.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tarvex::dns {

namespace rr {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t NS = 2;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t SOA = 6;
inline constexpr std::uint16_t MX = 15;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t TLSA = 52;
inline constexpr std::uint16_t HTTPS = 65;
inline constexpr std::uint16_t TSIG = 250;
inline constexpr std::uint16_t ANY = 255;
inline constexpr std::uint16_t CAA = 257;
}  // namespace rr

inline constexpr std::uint16_t class_in = 1;
inline constexpr std::uint16_t class_none = 254;
inline constexpr std::uint16_t class_any = 255;

namespace rcode {
inline constexpr std::uint8_t no_error = 0;
inline constexpr std::uint8_t nxdomain = 3;
inline constexpr std::uint8_t notauth = 9;
}  // namespace rcode

inline constexpr std::size_t max_dns_message = 65535;

// A name in wire form (uncompressed, lower case kept as written), or an error for an empty
// label, a label over 63 bytes or a name over 255 bytes. "" and "." are the root.
tl::expected<std::string, std::string> encode_name(std::string_view name);

// The name in lower case, for comparisons and TSIG's canonical form.
std::string lower_name(std::string_view name);

// Appends big-endian integers.
void put16(std::string& out, std::uint16_t v);
void put32(std::string& out, std::uint32_t v);

// A query for one name and type; `recursion` sets RD.
tl::expected<std::string, std::string> build_query(std::uint16_t id, std::string_view name,
                                                   std::uint16_t type, bool recursion);

// Writes an UPDATE message: the zone section, then prerequisites and updates as raw records.
class UpdateBuilder {
  public:
    UpdateBuilder(std::uint16_t id, std::string zone_wire);
    // "RRset exists (value independent)": the name owns records of that type.
    void require_rrset(const std::string& name_wire, std::uint16_t type);
    void delete_rrset(const std::string& name_wire, std::uint16_t type);
    void add_record(const std::string& name_wire, std::uint16_t type, std::uint32_t ttl,
                    std::string_view rdata);
    std::string finish() const;

  private:
    std::uint16_t id_;
    std::string zone_;
    std::string prerequisites_;
    std::string updates_;
    std::uint16_t prerequisite_count_ = 0;
    std::uint16_t update_count_ = 0;
};

struct ResourceRecord {
    std::string name;  // presentation form, lower case as sent, without the trailing dot
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::uint32_t ttl = 0;
    std::size_t rdata_offset = 0;  // into the message
    std::uint16_t rdata_length = 0;
    std::size_t record_offset = 0;  // where the record's owner name starts
};

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::uint8_t rcode = 0;
    bool truncated = false;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> authority;
    std::vector<ResourceRecord> additional;
};

// Reads a whole message; an error for anything malformed (bounds, compression loops, counts
// beyond the data).
tl::expected<DnsMessage, std::string> parse_message(std::string_view message);

// Record data readers, given the message the record came from.
tl::expected<std::string, std::string> read_rdata_name(std::string_view message,
                                                       const ResourceRecord& record);
// The character strings of a TXT record, joined.
tl::expected<std::string, std::string> read_txt(std::string_view message,
                                                const ResourceRecord& record);
struct SoaData {
    std::string mname;
    std::string rname;
    std::uint32_t serial = 0;
};
tl::expected<SoaData, std::string> read_soa(std::string_view message, const ResourceRecord& record);

enum class TsigAlgorithm : std::uint8_t { HmacSha256, HmacSha384, HmacSha512 };

struct TsigKey {
    std::string name_wire;  // canonical (lower case) wire form
    std::string secret;
    TsigAlgorithm algorithm = TsigAlgorithm::HmacSha256;
    std::uint16_t fudge = 60;
};

// Appends a TSIG record signing `message` at `now` (seconds since the epoch); returns the MAC
// for verifying the answer. An answer is signed over the request's MAC as well.
std::string tsig_sign(std::string& message, const TsigKey& key, std::uint64_t now,
                      std::string_view request_mac = {});

// Checks the answer's TSIG against the request MAC: present, last, for the same key and
// algorithm, no TSIG error, a matching MAC and a time within the fudge. An error text
// otherwise.
tl::expected<void, std::string> tsig_verify(std::string_view answer, const TsigKey& key,
                                            std::string_view request_mac, std::uint64_t now);

}  // namespace tarvex::dns
