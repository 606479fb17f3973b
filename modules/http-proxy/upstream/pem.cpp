#include "modules/http-proxy/upstream/pem.hpp"

#include <array>

namespace tarvex::upstream {

namespace {

constexpr std::string_view begin_marker = "-----BEGIN ";
constexpr std::string_view end_marker = "-----END ";
constexpr std::string_view dashes = "-----";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

tl::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t padding = 0;
    std::size_t symbols = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
            continue;
        if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        }
        if (padding > 0)
            return tl::unexpected(std::string("base64 decode error: invalid padding"));
        int v = base64_value(c);
        if (v < 0)
            return tl::unexpected("base64 decode error: invalid symbol at offset " +
                                  std::to_string(i));
        ++symbols;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    if (padding > 2 || symbols % 4 == 1 || (padding > 0 && symbols % 4 != 0))
        return tl::unexpected(std::string("base64 decode error: invalid length"));
    return out;
}

}  // namespace

tl::expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text) {
    std::vector<PemSection> sections;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t eol = text.find('\n', at);
        std::string_view line = trim(
            text.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at));
        at = eol == std::string_view::npos ? text.size() : eol + 1;
        if (!line.starts_with(begin_marker))
            continue;
        if (!line.ends_with(dashes) || line.size() < begin_marker.size() + dashes.size())
            return tl::unexpected("illegal section start: " + std::string(line));
        std::string label(
            line.substr(begin_marker.size(), line.size() - begin_marker.size() - dashes.size()));
        const std::string end = std::string(end_marker) + label + std::string(dashes);
        std::size_t body_begin = at;
        std::size_t found = std::string_view::npos;
        std::size_t scan = at;
        while (scan < text.size()) {
            std::size_t next = text.find('\n', scan);
            std::string_view l = trim(text.substr(
                scan, next == std::string_view::npos ? std::string_view::npos : next - scan));
            if (l == end) {
                found = scan;
                at = next == std::string_view::npos ? text.size() : next + 1;
                break;
            }
            if (scan - body_begin > pem_section_limit)
                return tl::unexpected(
                    std::string("PEM section exceeds maximum allowed size of 10 MB"));
            scan = next == std::string_view::npos ? text.size() : next + 1;
        }
        if (found == std::string_view::npos)
            return tl::unexpected("missing section end marker: " + end);
        if (found - body_begin > pem_section_limit)
            return tl::unexpected(std::string("PEM section exceeds maximum allowed size of 10 MB"));
        auto der = decode_base64(text.substr(body_begin, found - body_begin));
        if (!der)
            return tl::unexpected(der.error());
        sections.push_back({std::move(label), std::move(*der)});
    }
    return sections;
}

tl::expected<std::vector<std::vector<std::uint8_t>>, std::string> read_pem_certificates(
    std::string_view text) {
    auto sections = read_pem_sections(text);
    if (!sections)
        return tl::unexpected(sections.error());
    std::vector<std::vector<std::uint8_t>> certificates;
    for (PemSection& section : *sections) {
        if (section.label == "CERTIFICATE")
            certificates.push_back(std::move(section.der));
    }
    return certificates;
}

tl::expected<PemPrivateKey, std::string> read_pem_private_key(std::string_view text) {
    auto sections = read_pem_sections(text);
    if (!sections)
        return tl::unexpected(sections.error());
    for (PemSection& section : *sections) {
        if (section.label == "RSA PRIVATE KEY")
            return PemPrivateKey{PrivateKeyKind::Pkcs1, std::move(section.der)};
        if (section.label == "PRIVATE KEY")
            return PemPrivateKey{PrivateKeyKind::Pkcs8, std::move(section.der)};
        if (section.label == "EC PRIVATE KEY")
            return PemPrivateKey{PrivateKeyKind::Sec1, std::move(section.der)};
    }
    return tl::unexpected(std::string("no items found"));
}

}  // namespace tarvex::upstream
