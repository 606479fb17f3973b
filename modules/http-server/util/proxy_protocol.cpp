/*
 * Reads a proxy header from the start of a byte buffer and returns the source and destination
 * endpoints it names. parse_proxy_header picks the format by the leading bytes: "PROXY" goes to
 * parse_v1, which splits a text line into fields, and the binary signature goes to parse_v2, which
 * reads fixed offsets. The outcome is a pair of endpoints, an empty ProxiedAddresses for an
 * accepted header that gives none, or an InvalidData error. No state is kept between calls, so a
 * header cut short by the end of the buffer is an error too.
 */
#include "modules/http-server/util/proxy_protocol.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace tarvex::http_server {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::tcp;

ProxyHeaderError invalid(std::string message) {
    return {ProxyHeaderError::Kind::InvalidData, std::move(message)};
}

constexpr const char* v1_rejected = "No valid V1 Proxy Protocol header received";
constexpr const char* v2_rejected = "No valid V2 Proxy Protocol header received";

// Splits off the next field that ends at a single blank.
bool next_field(std::string_view& rest, std::string_view& field) {
    std::size_t blank = rest.find(' ');
    // A blank at position 0 means two blanks in a row or a leading one, which is refused. rest and
    // field change only on success.
    if (blank == std::string_view::npos || blank == 0) {
        return false;
    }
    field = rest.substr(0, blank);
    rest.remove_prefix(blank + 1);
    return true;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five digits at most keep value within 99999, so it cannot overflow before the range test
    // below. "0" passes, "080" does not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<address> parse_ip(std::string_view text, bool v6) {
    // Only the characters an address of the family can hold: the system parser also takes
    // forms (scope ids, short IPv4) that the header format does not allow.
    for (char c : text) {
        bool ok = v6 ? (std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')
                     : ((c >= '0' && c <= '9') || c == '.');
        if (!ok) {
            return std::nullopt;
        }
    }
    boost::system::error_code ec;
    std::string owned(text);
    if (v6) {
        address_v6 a = boost::asio::ip::make_address_v6(owned, ec);
        if (ec)
            return std::nullopt;
        return address(a);
    }
    address_v4 a = boost::asio::ip::make_address_v4(owned, ec);
    if (ec)
        return std::nullopt;
    return address(a);
}

ProxyHeaderResult parse_v1(std::string_view text) {
    std::size_t end = text.find("\r\n");
    // The line limit counts the two bytes of the line ending, hence end + 2.
    if (end == std::string_view::npos || end + 2 > proxy_v1_max_line) {
        return tl::unexpected(invalid(v1_rejected));
    }
    std::string_view line = text.substr(0, end);
    if (line.substr(0, 6) != "PROXY ") {
        return tl::unexpected(invalid(v1_rejected));
    }
    std::string_view rest = line.substr(6);
    // This succeeds without addresses, and whatever follows the blank is ignored. "UNKNOWNX"
    // matches neither test and is refused below as a protocol.
    if (rest == "UNKNOWN" || rest.substr(0, 8) == "UNKNOWN ") {
        return ProxiedAddresses{};
    }
    std::string_view proto, src, dst, sport;
    if (!next_field(rest, proto) || (proto != "TCP4" && proto != "TCP6") ||
        !next_field(rest, src) || !next_field(rest, dst) || !next_field(rest, sport)) {
        return tl::unexpected(invalid(v1_rejected));
    }
    // The last field has no blank after it, so it is all that remains. An extra field would leave
    // a blank in it, which parse_port refuses.
    std::string_view dport = rest;
    bool v6 = proto == "TCP6";
    auto src_ip = parse_ip(src, v6);
    auto dst_ip = parse_ip(dst, v6);
    auto src_port = parse_port(sport);
    auto dst_port = parse_port(dport);
    if (!src_ip || !dst_ip || !src_port || !dst_port) {
        return tl::unexpected(invalid(v1_rejected));
    }
    return ProxiedAddresses{
        std::make_pair(tcp::endpoint(*src_ip, *src_port), tcp::endpoint(*dst_ip, *dst_port))};
}

std::string unix_path(std::span<const std::uint8_t> bytes) {
    std::size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0)
        ++n;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = bytes[i];
        // Quotes and backslashes are escaped as well, because the error message puts the path
        // between quotes. A newline comes out as \x0a.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

ProxyHeaderResult parse_v2(std::span<const std::uint8_t> b) {
    if (b.size() < 16) {
        return tl::unexpected(invalid(v2_rejected));
    }
    std::uint8_t version = b[12] >> 4;
    std::uint8_t command = b[12] & 0x0f;
    std::uint8_t family = b[13] >> 4;
    std::uint8_t transport = b[13] & 0x0f;
    std::size_t length = (std::size_t{b[14]} << 8) | b[15];
    // The length covers only what follows the 16 fixed bytes. Length bytes 0x00 0x0C mean 12, so
    // the buffer must hold at least 28.
    if (version != 2 || command > 1 || family > 3 || transport > 2 || 16 + length > b.size()) {
        return tl::unexpected(invalid(v2_rejected));
    }
    std::span<const std::uint8_t> body = b.subspan(16, length);
    switch (family) {
        case 0:
            return ProxiedAddresses{};
        case 1: {
            // Two 4-byte addresses and two 2-byte ports make 12. A longer body is accepted and its
            // remaining bytes are not read.
            if (length < 12)
                return tl::unexpected(invalid(v2_rejected));
            address_v4::bytes_type s, d;
            std::memcpy(s.data(), body.data(), 4);
            std::memcpy(d.data(), body.data() + 4, 4);
            // Ports are sent high byte first: 0x01 0xBB gives 443.
            std::uint16_t sp = static_cast<std::uint16_t>((body[8] << 8) | body[9]);
            std::uint16_t dp = static_cast<std::uint16_t>((body[10] << 8) | body[11]);
            return ProxiedAddresses{
                std::make_pair(tcp::endpoint(address_v4(s), sp), tcp::endpoint(address_v4(d), dp))};
        }
        case 2: {
            // Same layout with 16-byte addresses: 16 + 16 + 2 + 2 = 36, with the ports at offsets
            // 32 and 34.
            if (length < 36)
                return tl::unexpected(invalid(v2_rejected));
            address_v6::bytes_type s, d;
            std::memcpy(s.data(), body.data(), 16);
            std::memcpy(d.data(), body.data() + 16, 16);
            std::uint16_t sp = static_cast<std::uint16_t>((body[32] << 8) | body[33]);
            std::uint16_t dp = static_cast<std::uint16_t>((body[34] << 8) | body[35]);
            return ProxiedAddresses{
                std::make_pair(tcp::endpoint(address_v6(s), sp), tcp::endpoint(address_v6(d), dp))};
        }
        default: {
            // Only family 3 gets here, as higher values were refused above. Its two 108-byte paths
            // make 216, and even a complete body ends in an error, one that names both paths.
            if (length < 216)
                return tl::unexpected(invalid(v2_rejected));
            return tl::unexpected(invalid(
                fmt::format("Unix socket addresses are not supported. Addresses: source \"{}\", "
                            "destination \"{}\"",
                            unix_path(body.subspan(0, 108)), unix_path(body.subspan(108, 108)))));
        }
    }
}

}  // namespace

ProxyHeaderResult parse_proxy_header(std::span<const std::uint8_t> buffer) {
    if (buffer.size() >= 5 && std::memcmp(buffer.data(), "PROXY", 5) == 0) {
        std::string_view text(reinterpret_cast<const char*>(buffer.data()),
                              std::min(buffer.size(), proxy_header_buffer_size));
        return parse_v1(text);
    }
    // The size is tested first because std::equal reads as many buffer bytes as the signature has,
    // without a bound of its own.
    if (buffer.size() >= 16 &&
        std::equal(proxy_v2_signature.begin(), proxy_v2_signature.end(), buffer.begin())) {
        return parse_v2(buffer);
    }
    return tl::unexpected(invalid(proxy_no_header_message));
}

}  // namespace tarvex::http_server
