/*
 * Turns PEM text into labelled sections, certificate bytes or one private key; each public reader
 * goes through sections_of, so a parse or size error fails the whole call before sections are
 * picked by label.
 */
#include "http-client/pem.hpp"

#include "types/tls/pem.hpp"

namespace tarvex::http_client {

namespace {

tl::expected<std::vector<tls::PemSection>, std::string> sections_of(std::string_view text) {
    auto sections = tls::read_pem_sections(text);
    if (!sections)
        return tl::unexpected(sections.error().message());
    for (const auto& section : *sections) {
        // Checked for every label, even ones the caller skips; exactly 10485760 bytes still
        // passes.
        if (section.der.size() > pem_section_limit)
            return tl::unexpected(std::string("PEM section exceeds maximum allowed size of 10 MB"));
    }
    return std::move(*sections);
}

}  // namespace

tl::expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text) {
    auto sections = sections_of(text);
    if (!sections)
        return tl::unexpected(sections.error());
    std::vector<PemSection> out;
    out.reserve(sections->size());
    // Moved field by field because tls::PemSection and this namespace's PemSection are separate
    // types.
    for (auto& s : *sections)
        out.push_back({std::move(s.label), std::move(s.der)});
    return out;
}

tl::expected<std::vector<std::vector<std::uint8_t>>, std::string> read_pem_certificates(
    std::string_view text) {
    auto sections = sections_of(text);
    if (!sections)
        return tl::unexpected(sections.error());
    std::vector<std::vector<std::uint8_t>> certificates;
    for (auto& section : *sections) {
        // Other labels are passed over, so a text holding only keys gives an empty list, not an
        // error.
        if (section.label == "CERTIFICATE")
            certificates.push_back(std::move(section.der));
    }
    return certificates;
}

tl::expected<PemPrivateKey, std::string> read_pem_private_key(std::string_view text) {
    auto sections = sections_of(text);
    if (!sections)
        return tl::unexpected(sections.error());
    // Position in the text decides, not the order of these tests: an EC key ahead of a PKCS#8 one
    // is returned as Sec1. Labels must match exactly, so "ENCRYPTED PRIVATE KEY" is skipped.
    for (auto& section : *sections) {
        if (section.label == "RSA PRIVATE KEY")
            return PemPrivateKey{PrivateKeyKind::Pkcs1, std::move(section.der)};
        if (section.label == "PRIVATE KEY")
            return PemPrivateKey{PrivateKeyKind::Pkcs8, std::move(section.der)};
        if (section.label == "EC PRIVATE KEY")
            return PemPrivateKey{PrivateKeyKind::Sec1, std::move(section.der)};
    }
    return tl::unexpected(std::string("no items found"));
}

}  // namespace tarvex::http_client
