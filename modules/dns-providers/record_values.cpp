/*
 * Turns record values between text and the typed StructuredRecord. parse_record_value picks a
 * branch by record type, checks the text as far as that type needs, and fills the matching
 * alternative of the variant, or returns a fixed message. presentation goes the other way by
 * visiting the variant, and presentation_without_priority uses it for the types other than MX. The
 * helpers in the unnamed namespace read bounded numbers, cut text at spaces and quote TXT. No
 * state is kept between calls, so each result depends on its arguments alone.
 */
#include "modules/dns-providers/record_values.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "types/http/hex_digit.hpp"

namespace tarvex::dns_providers {

namespace {

using dns::DnsRecordType;

// Decimal digits with an optional leading "+", at most `max`.
std::optional<std::uint32_t> read_unsigned(std::string_view text, std::uint32_t max) {
    // The sign goes first, so the length test below counts digits only: "+10" reads as 10, while a
    // lone "+" is left empty and rejected.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // Ten digits stay below 10^10, so the 64-bit sum below can't overflow and the comparison with
    // `max` sees the true number. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// N spaces give N + 1 fields, with empty ones kept: "a  b" gives "a", "" and "b", and an empty
// text gives one empty field. Callers that test for four fields thus reject doubled spaces. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> split_spaces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = text.find(' ', start);
        if (space == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, space - start));
        start = space + 1;
    }
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

tl::unexpected<std::string> fail(std::string_view text) {
    return tl::unexpected(std::string(text));
}

std::string quoted_txt(std::string_view text) {
    // The do-while runs once even for an empty text, which gives a pair of quotes rather than
    // nothing. The text is cut before it is escaped, so the 255 counts bytes of the value and not
    // the added backslashes: 300 bytes become strings of 255 and 45.
    std::string out;
    do {
        const std::string_view chunk = text.substr(0, 255);
        text.remove_prefix(chunk.size());
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.push_back('"');
        for (char c : chunk) {
            // A bare quote would end the string early and a bare backslash would start an escape,
            // so both get a backslash in front.
            if (c == '"' || c == '\\') {
                out.push_back('\\');
            }
            out.push_back(c);
        }
        out.push_back('"');
    } while (!text.empty());
    return out;
}

}  // namespace

tl::expected<StructuredRecord, std::string> parse_record_value(DnsRecordType type,
                                                               std::string_view value) {
    StructuredRecord out;
    // CNAME and NS share NameRecord, so the type has to travel beside the data: the variant alone
    // can't tell the two apart.
    out.type = type;
    switch (type) {
        case DnsRecordType::A: {
            boost::system::error_code ec;
            auto address = value.size() > 15
                               ? boost::asio::ip::address_v4()
                               : boost::asio::ip::make_address_v4(std::string(value), ec);
            if (value.size() > 15 || ec) {
                return fail("invalid IPv4 address syntax");
            }
            out.data = address;
            return out;
        }
        case DnsRecordType::AAAA: {
            boost::system::error_code ec;
            auto address = boost::asio::ip::make_address_v6(std::string(value), ec);
            // A scope ("%eth0") belongs to a host's interface, not to a record.
            if (ec || value.find('%') != std::string_view::npos) {
                return fail("invalid IPv6 address syntax");
            }
            out.data = address;
            return out;
        }
        case DnsRecordType::CNAME:
        case DnsRecordType::NS:
            // Names and texts are taken as they are, without a syntax check. A name that can't be
            // encoded shows up later, in wire_rdata.
            out.data = NameRecord{std::string(value)};
            return out;
        case DnsRecordType::TXT:
            out.data = TextRecord{std::string(value)};
            return out;
        case DnsRecordType::MX: {
            const std::size_t space = value.find(' ');
            if (space == std::string_view::npos) {
                return fail("invalid MX record");
            }
            // "10 mail.example" gives priority 10 and the rest as the exchange; "65536
            // mail.example" fails here because the priority has to fit 16 bits.
            auto priority = read_unsigned(value.substr(0, space), 65535);
            if (!priority) {
                return fail("invalid MX priority");
            }
            out.data = MxRecord{static_cast<std::uint16_t>(*priority),
                                std::string(value.substr(space + 1))};
            return out;
        }
        case DnsRecordType::SRV: {
            const auto fields = split_spaces(value);
            if (fields.size() != 4) {
                return fail("invalid SRV record");
            }
            auto priority = read_unsigned(fields[0], 65535);
            auto weight = read_unsigned(fields[1], 65535);
            auto port = read_unsigned(fields[2], 65535);
            if (!priority || !weight || !port) {
                return fail("invalid SRV record");
            }
            // The casts lose nothing, since read_unsigned has already held each number to 65535.
            out.data = SrvRecord{static_cast<std::uint16_t>(*priority),
                                 static_cast<std::uint16_t>(*weight),
                                 static_cast<std::uint16_t>(*port), std::string(fields[3])};
            return out;
        }
        case DnsRecordType::CAA: {
            const std::size_t space = value.find(' ');
            if (space == std::string_view::npos) {
                return fail("invalid CAA record");
            }
            auto flags = read_unsigned(value.substr(0, space), 255);
            if (!flags) {
                return fail("invalid CAA flags");
            }
            const std::string_view rest = value.substr(space + 1);
            const std::size_t tag_end = rest.find(' ');
            if (tag_end == std::string_view::npos) {
                return fail("invalid CAA record");
            }
            // Only the first two spaces separate fields. In "0 issue ca.example; account=7" the
            // value is "ca.example; account=7", with its own space kept.
            const std::string_view tag = rest.substr(0, tag_end);
            if (tag != "issue" && tag != "issuewild" && tag != "iodef") {
                return fail("invalid CAA record");
            }
            out.data = CaaRecord{
                *flags == 128, std::string(tag), std::string(rest.substr(tag_end + 1)), {}};
            return out;
        }
        case DnsRecordType::TLSA: {
            const auto fields = split_spaces(value);
            // The first three fields must be one character long, which makes the [0] reads below
            // valid and rules out forms such as "03" or "+3".
            if (fields.size() != 4 || fields[0].size() != 1 || fields[1].size() != 1 ||
                fields[2].size() != 1) {
                return fail("invalid TLSA record");
            }
            const char usage = fields[0][0];
            const char selector = fields[1][0];
            const char matching = fields[2][0];
            if (usage < '0' || usage > '3' || selector < '0' || selector > '1' || matching < '0' ||
                matching > '2') {
                return fail("invalid TLSA record");
            }
            const std::string_view hex = fields[3];
            // Two hex digits make one byte, and the loop below reads hex[i + 1], so an odd length
            // has to be turned away first.
            if (hex.size() % 2 != 0) {
                return fail("invalid TLSA record");
            }
            TlsaRecord tlsa{static_cast<std::uint8_t>(usage - '0'),
                            static_cast<std::uint8_t>(selector - '0'),
                            static_cast<std::uint8_t>(matching - '0'),
                            {}};
            tlsa.data.reserve(hex.size() / 2);
            for (std::size_t i = 0; i < hex.size(); i += 2) {
                // Both digits are checked before hex_digit_value sees them, so its answer for
                // other characters doesn't matter. "0aff" gives the bytes 10 and 255.
                if (!is_hex(hex[i]) || !is_hex(hex[i + 1])) {
                    return fail("invalid TLSA record");
                }
                tlsa.data.push_back(
                    static_cast<std::uint8_t>(http::hex_digit_value(hex[i]) * 16 + http::hex_digit_value(hex[i + 1])));
            }
            out.data = std::move(tlsa);
            return out;
        }
        case DnsRecordType::HTTPS: {
            const std::size_t first = value.find(' ');
            const std::size_t second = first == std::string_view::npos ? std::string_view::npos
                                                                       : value.find(' ', first + 1);
            if (second == std::string_view::npos) {
                return fail("invalid HTTPS record");
            }
            HttpsRecord https;
            https.priority = static_cast<std::uint16_t>(
                read_unsigned(value.substr(0, first), 65535).value_or(0));
            // The target lies between the first two spaces. For "1 svc.example alpn=h2" these are
            // at 1 and 13, so 11 characters are taken from position 2.
            https.target = std::string(value.substr(first + 1, second - first - 1));
            for (std::string_view parameter : split_spaces(value.substr(second + 1))) {
                const std::size_t eq = parameter.find('=');
                // Without "=", `eq` is npos and the whole parameter becomes the key with an empty
                // value, as for no-default-alpn.
                std::string_view key = parameter.substr(0, eq);
                std::string_view v =
                    eq == std::string_view::npos ? std::string_view() : parameter.substr(eq + 1);
                // The length test keeps a single quote character from counting as both the opening
                // and the closing one, which would make size() - 2 wrap around.
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
                    v = v.substr(1, v.size() - 2);
                }
                https.parameters.emplace_back(std::string(key), std::string(v));
            }
            out.data = std::move(https);
            return out;
        }
    }
    return fail("unsupported record type");
}

// Only MX loses its priority. SRV and HTTPS keep theirs in the text, and TXT comes out unquoted.
std::string presentation_without_priority(const StructuredRecord& record) {
    if (const auto* mx = std::get_if<MxRecord>(&record.data)) {
        return mx->exchange;
    }
    return presentation(record, false);
}

// std::visit needs an overload for each alternative, so a new type in the variant won't compile
// until it is handled here. `quote_txt` affects TextRecord only.
std::string presentation(const StructuredRecord& record, bool quote_txt) {
    struct Visitor {
        bool quote;
        std::string operator()(const boost::asio::ip::address_v4& a) const { return a.to_string(); }
        std::string operator()(const boost::asio::ip::address_v6& a) const { return a.to_string(); }
        std::string operator()(const NameRecord& n) const { return n.name; }
        std::string operator()(const TextRecord& t) const {
            return quote ? quoted_txt(t.text) : t.text;
        }
        std::string operator()(const MxRecord& mx) const {
            return fmt::format("{} {}", mx.priority, mx.exchange);
        }
        std::string operator()(const SrvRecord& s) const {
            return fmt::format("{} {} {} {}", s.priority, s.weight, s.port, s.target);
        }
        std::string operator()(const CaaRecord& c) const {
            return fmt::format("{} {} \"{}\"", c.critical ? 128 : 0, c.tag, c.value);
        }
        std::string operator()(const TlsaRecord& t) const {
            std::string hex;
            for (std::uint8_t b : t.data) {
                // The fixed width keeps leading zeros: 10 is written "0a". With a bare "a" the
                // byte borders would be lost and the parser could meet an odd length.
                hex += fmt::format("{:02x}", b);
            }
            return fmt::format("{} {} {} {}", t.usage, t.selector, t.matching_type, hex);
        }
        std::string operator()(const HttpsRecord& h) const {
            std::string out = fmt::format("{} {}", h.priority, h.target);
            for (const auto& [key, value] : h.parameters) {
                out += " " + key;
                // An empty value is written as the key alone, others in quotes: alpn with h2 gives
                // alpn="h2". The parser strips those quotes again.
                if (!value.empty()) {
                    out += "=\"" + value + "\"";
                }
            }
            return out;
        }
    };
    return std::visit(Visitor{quote_txt}, record.data);
}

}  // namespace tarvex::dns_providers
