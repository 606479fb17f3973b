#pragma once

// TLS-ALPN-01 (RFC 8737): the self-signed certificate the authority expects on a connection
// that offers only "acme-tls/1", and the reverse-name form of an IP identifier (RFC 8738).

#include <optional>
#include <string>

#include "core/result.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls_acme {

inline constexpr std::string_view kAcmeTlsAlpn = "acme-tls/1";

struct TlsAlpn01Certificate {
    std::string certificate_pem;
    std::string private_key_pem;
    tls::SharedCertifiedKey key;
};

// One subjectAltName (the identifier: an IP address entry for an address, else a DNS name),
// the critical acmeIdentifier extension holding SHA-256 of the key authorization, a fresh
// P-256 key, self-signed with ECDSA-SHA256.
Result<TlsAlpn01Certificate> build_tls_alpn01_certificate(std::string_view identifier,
                                                          std::string_view key_authorization);

// "4.3.2.1.in-addr.arpa" for 1.2.3.4, the nibble form under "ip6.arpa" for IPv6; none for
// anything that is not an address.
std::optional<std::string> reverse_name(std::string_view address);
// The address a reverse name stands for, in its usual text form.
std::optional<std::string> address_of_reverse_name(std::string_view name);

}  // namespace tarvex::tls_acme
