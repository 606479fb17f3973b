#pragma once

// Certificates and private keys read from PEM texts for upstream TLS, on the shared PEM reader.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tarvex::http_client {

struct PemSection {
    std::string label;  // "CERTIFICATE", "PRIVATE KEY" ...
    std::vector<std::uint8_t> der;
};

inline constexpr std::size_t pem_section_limit = 10 * 1024 * 1024;

// Every section in file order; text outside sections is skipped. Errors: "missing section end
// marker: " and the marker, "illegal section start: " and the line, "base64 decode error: " and
// the reason, "PEM section exceeds maximum allowed size of 10 MB".
tl::expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text);

// The DER contents of every CERTIFICATE section, in order.
tl::expected<std::vector<std::vector<std::uint8_t>>, std::string> read_pem_certificates(
    std::string_view text);

enum class PrivateKeyKind : std::uint8_t { Pkcs1, Pkcs8, Sec1 };

struct PemPrivateKey {
    PrivateKeyKind kind = PrivateKeyKind::Pkcs8;
    std::vector<std::uint8_t> der;
};

// The first private key (RSA PRIVATE KEY, PRIVATE KEY or EC PRIVATE KEY); "no items found"
// when there is none.
tl::expected<PemPrivateKey, std::string> read_pem_private_key(std::string_view text);

}  // namespace tarvex::http_client
