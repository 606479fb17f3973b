#pragma once

// OCSP on the wire: the DER request for one certificate, the reading of a responder's answer,
// the per-certificate checks of each SingleResponse and the signature check over the signed
// bytes exactly as received.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "core/result.hpp"

namespace tarvex::ocsp_stapler {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// One DER element header.
struct Tlv {
    std::uint8_t tag = 0;
    std::uint64_t header_length = 0;
    std::uint64_t content_start = 0;
    std::uint64_t length = 0;
    std::uint64_t end = 0;
};
Result<Tlv> read_tlv(ByteView bytes, std::uint64_t offset);

// OCSPResponseStatus names; none for the values RFC 6960 leaves unused.
std::optional<std::string_view> ocsp_status_name(std::int64_t status);

// The outer OCSPResponse: its status and, when present, the responseType and the contents of
// the response OCTET STRING (a view into the input).
struct OuterResponse {
    std::int64_t status = 0;
    bool has_bytes = false;
    bool basic = false;  // responseType is id-pkix-ocsp-basic
    ByteView response;
};
// Fails with the decoder's message, naming the field ("OcspResponse.status", ...).
Result<OuterResponse> decode_ocsp_response(ByteView der);

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct BasicDeleter {
    void operator()(OCSP_BASICRESP* b) const { OCSP_BASICRESP_free(b); }
};
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, BasicDeleter>;

// The certificate, or the decoder's message.
Result<X509Ptr> decode_certificate(const Bytes& der);
Result<BasicPtr> decode_basic_response(ByteView der);

// The DER OCSPRequest for the leaf: one Request whose CertID uses SHA-256, no nonce, no
// extensions, no signature.
Result<Bytes> build_ocsp_request(X509* leaf, X509* issuer);

// The first id-ad-ocsp URI of the leaf's authorityInfoAccess extensions, or none.
std::optional<std::string> responder_url(X509* leaf);

using SystemTime = std::chrono::system_clock::time_point;

enum class CertStatusKind : std::uint8_t { Good, Revoked, Unknown };

// The checks of one SingleResponse against the leaf and its issuer at `now`.
Result<void> check_single_response(OCSP_SINGLERESP* single, X509* leaf, X509* issuer,
                                   SystemTime now);

// Whether the response was signed by the issuer or by a responder the issuer delegated to.
// `basic_der` is the BasicOCSPResponse exactly as received.
Result<void> verify_ocsp_signature(ByteView basic_der, OCSP_BASICRESP* basic, X509* issuer,
                                   SystemTime now);
Result<void> verify_with_signer(ByteView basic_der, OCSP_BASICRESP* basic, X509* signer);
// Verifies `signature` over `message` with the signer's key for the algorithm `algorithm`.
Result<void> verify_signature(const ASN1_BIT_STRING* signature, const X509_ALGOR* algorithm,
                              ByteView message, X509* signer);

// Seconds since the Unix epoch of an ASN.1 time; none when it cannot be read.
std::optional<std::int64_t> asn1_time_seconds(const ASN1_GENERALIZEDTIME* time);

// The label messages give a chain: the first RDN's PrintableString commonName, else
// "<SPKI " and 8 hex digits of the key's SHA-256, else "<unknown>".
std::string certificate_label(const std::vector<Bytes>& chain);
// The first subjectAltName entry as text when it is a DNS name or an IP address.
std::optional<std::string> primary_san(const Bytes& leaf);

}  // namespace tarvex::ocsp_stapler
