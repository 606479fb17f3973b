/*
 * Reads and writes IP addresses and networks, and tests whether an address lies in a network. A
 * colon in the text selects the IPv6 parser, and its absence the IPv4 one. Network parsing builds
 * on address parsing, then checks the prefix length and the host bits, so what it returns fits the
 * byte-wise matching in contains. Formatted texts are also kept in a small ring for each thread,
 * which needs no lock.
 */
#include "types/http/ip_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace tarvex::http {

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address_v4> parse_ipv4(std::string_view text) noexcept {
    ip::address_v4::bytes_type bytes{};
    std::size_t octet = 0;
    std::size_t i = 0;
    while (true) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        const std::size_t begin = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            // Both limits apply before the digit is consumed: "256" fails on its value, "0000" on
            // its fourth digit. The value can't overflow either, as it is at most 255 before the
            // next digit is added.
            if (value > 255 || i - begin >= 3) {
                return std::nullopt;
            }
            ++i;
        }
        if (i - begin > 1 && text[begin] == '0') {
            return std::nullopt;  // leading zero: some readers take it as octal
        }
        bytes[octet++] = static_cast<unsigned char>(value);
        // Leaves before a dot is required, so the end check below refuses both "1.2.3.4." and
        // "1.2.3.4.5".
        if (octet == 4) {
            break;
        }
        if (i >= text.size() || text[i] != '.') {
            return std::nullopt;
        }
        ++i;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return ip::address_v4(bytes);
}

std::optional<ip::address_v6> parse_ipv6(std::string_view text) noexcept {
    // INET6_ADDRSTRLEN less the terminator; anything longer is no address.
    std::array<char, 46> buffer{};
    if (text.size() < 2 || text.size() >= buffer.size()) {
        return std::nullopt;
    }
    // inet_pton stops at the first NUL, so one inside the text would let a valid beginning pass as
    // the whole. This filter refuses it, along with the '%' of a zone.
    for (char ch : text) {
        const bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') ||
                        (ch >= 'A' && ch <= 'F') || ch == ':' || ch == '.';
        if (!ok) {
            return std::nullopt;
        }
    }
    // At most 45 bytes are copied into 46 zeroed ones, so the text stays terminated.
    std::memcpy(buffer.data(), text.data(), text.size());
    ip::address_v6::bytes_type bytes{};
    if (::inet_pton(AF_INET6, buffer.data(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return ip::address_v6(bytes);
}

}  // namespace

std::optional<ip::address> parse_ip_address(std::string_view text) noexcept {
    if (text.find(':') != std::string_view::npos) {
        if (auto v6 = parse_ipv6(text)) {
            return ip::address(*v6);
        }
        return std::nullopt;
    }
    if (auto v4 = parse_ipv4(text)) {
        return ip::address(*v4);
    }
    return std::nullopt;
}

ip::address unmap_ipv4(const ip::address& address) noexcept {
    // The family test has to come first: to_v6 throws on an IPv4 address, which would end the
    // program in a noexcept function.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

namespace {

// "a.b.c.d" written by hand: the C library's formatter costs several times more, and every
// access-log record and forwarded request writes an address.
std::string dotted(const ip::address_v4::bytes_type& bytes) {
    char out[15];
    std::size_t n = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            out[n++] = '.';
        }
        const unsigned octet = bytes[i];
        if (octet >= 100) {
            out[n++] = static_cast<char>('0' + octet / 100);
        }
        // Tests the whole octet, not its tens digit, so the inner zero of 105 is written.
        if (octet >= 10) {
            out[n++] = static_cast<char>('0' + octet / 10 % 10);
        }
        out[n++] = static_cast<char>('0' + octet % 10);
    }
    return std::string(out, n);
}

}  // namespace

std::string format_ip(const ip::address& address, bool unmap) {
    const ip::address a = unmap ? unmap_ipv4(address) : address;
    if (a.is_v4()) {
        return dotted(a.to_v4().to_bytes());
    }
    std::array<char, 64> buffer{};
    const auto bytes = a.to_v6().to_bytes();
    if (::inet_ntop(AF_INET6, bytes.data(), buffer.data(), buffer.size()) == nullptr) {
        return {};
    }
    return std::string(buffer.data());
}

std::string_view recent_ip_text(const ip::address& address, bool unmap) {
    struct Entry {
        ip::address address;
        bool unmap = false;
        std::string text;
    };
    thread_local std::array<Entry, kRecentIpTexts> entries;
    thread_local std::size_t next = 0;
    if (address.is_v4()) {
        unmap = false;  // one text either way
    }
    for (const Entry& e : entries) {
        // An empty text marks an unused entry. Without that test, the default address in a new
        // entry could match a real request for it and return no text.
        if (!e.text.empty() && e.unmap == unmap && e.address == address) {
            return e.text;
        }
    }
    // Entries are replaced in turn, and a hit does not move the position. An entry is thus
    // overwritten by the fourth miss after the one that filled it, however often it was used
    // meanwhile.
    Entry& e = entries[next];
    next = (next + 1) % entries.size();
    e.address = address;
    e.unmap = unmap;
    e.text = format_ip(address, unmap);
    return e.text;
}

namespace {

template <std::size_t N>
bool prefix_matches(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                    unsigned prefix) {
    // Also keeps the index below in range: past this point full is less than N.
    if (prefix >= N * 8) {
        return a == b;
    }
    const unsigned full = prefix / 8;
    if (std::memcmp(a.data(), b.data(), full) != 0) {
        return false;
    }
    const unsigned rest = prefix % 8;
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[full] & mask) == (b[full] & mask);
}

template <std::size_t N>
bool host_bits_clear(const std::array<unsigned char, N>& a, unsigned prefix) {
    for (std::size_t bit = prefix; bit < N * 8; ++bit) {
        if ((a[bit / 8] >> (7 - bit % 8)) & 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IpNetwork::contains(const ip::address& candidate) const noexcept {
    if (address.is_v4() && candidate.is_v4()) {
        return prefix_matches(address.to_v4().to_bytes(), candidate.to_v4().to_bytes(),
                              prefix_length);
    }
    if (address.is_v6() && candidate.is_v6()) {
        return prefix_matches(address.to_v6().to_bytes(), candidate.to_v6().to_bytes(),
                              prefix_length);
    }
    return false;
}

Result<IpNetwork> parse_ip_network(std::string_view text) {
    const auto slash = text.find('/');
    // Without a slash, substr takes the whole text, since npos as a count means up to the end.
    const auto address = parse_ip_address(text.substr(0, slash));
    if (!address) {
        return make_error("invalid IP address in network '{}'", text);
    }
    const unsigned max = address->is_v4() ? 32 : 128;
    if (slash == std::string_view::npos) {
        return IpNetwork{*address, static_cast<std::uint8_t>(max)};
    }
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) {
        return make_error("invalid prefix length in network '{}'", text);
    }
    unsigned prefix = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') {
            return make_error("invalid prefix length in network '{}'", text);
        }
        prefix = prefix * 10 + static_cast<unsigned>(ch - '0');
    }
    // Must come before the narrowing to eight bits below, where 300 would turn into 44.
    if (prefix > max) {
        return make_error("prefix length {} is too long in network '{}'", prefix, text);
    }
    const bool clear = address->is_v4() ? host_bits_clear(address->to_v4().to_bytes(), prefix)
                                        : host_bits_clear(address->to_v6().to_bytes(), prefix);
    if (!clear) {
        return make_error("network '{}' has host bits set", text);
    }
    return IpNetwork{*address, static_cast<std::uint8_t>(prefix)};
}

}  // namespace tarvex::http
