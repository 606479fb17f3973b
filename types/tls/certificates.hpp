#pragma once

// Certificates and private keys as the providers load them: DER chains, keys normalised to
// PKCS#8, and the checks a provider makes before it serves a pair.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/result.hpp"
#include "types/tls/pem.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls {

// The key of a PKCS#1, PKCS#8 or SEC1 section as PKCS#8 DER. RSA, ECDSA and EdDSA keys only;
// any other fails with "unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA".
Result<DerBytes> signing_key_from_section(const PemSection& section);

// Fails when a certificate of the chain does not decode as X.509, naming its place (1 is the
// leaf): the TLS library refuses a chain with such a certificate at every handshake.
Result<void> check_certificate_chain(const std::vector<DerBytes>& chain);

// True when the key's public half is the certificate's subject public key.
bool private_key_matches_certificate(const DerBytes& pkcs8_key, const DerBytes& certificate);

// Every CERTIFICATE section of `certificate_pem` (leaf first) and the first private-key
// section of `key_pem`. Whether the key belongs to the leaf is not checked.
Result<CertifiedKey> certified_key_from_pem(std::string_view certificate_pem,
                                            std::string_view key_pem);

struct CertificateValidity {
    std::int64_t not_before;  // Unix seconds
    std::int64_t not_after;
};
// None when the bytes are not a certificate.
std::optional<CertificateValidity> certificate_validity(const DerBytes& certificate);
// A validity bound as messages show it: "2026-01-31 12:00:00" (UTC).
std::string validity_time_text(std::int64_t unix_seconds);

// True when the certificate is for `name`: an address among its IP names, a host name by its
// DNS names (a wildcard name of the certificate covers one label), or a wildcard host name
// ("*.example.com") among them as written. The subject's common name counts only for a
// certificate without DNS names.
bool certificate_covers_name(const DerBytes& certificate, std::string_view name);

// The name a provider gives a host in metrics and messages: its name, else its address
// (an IPv4-mapped IPv6 address as the IPv4 address), else the empty text.
std::string host_label(const std::optional<std::string>& host_name,
                       const std::optional<boost::asio::ip::address>& host_address);

// The address in text, an IPv4-mapped IPv6 address as the IPv4 address.
std::string address_text(const boost::asio::ip::address& address);

}  // namespace tarvex::tls
