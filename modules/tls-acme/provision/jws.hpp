#pragma once

// The signing half of the ACME client: base64url, the account's ECDSA P-256 key as a JWK with
// its RFC 7638 thumbprint, and flattened JWS objects signed with ES256 (account requests) or
// HS256 (external account bindings).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/result.hpp"
#include "types/tls/openssl_handles.hpp"

namespace tarvex::tls_acme {

using Bytes = std::vector<std::uint8_t>;

// RFC 4648 section 5, without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Strict: the URL-safe alphabet only, no padding, no trailing bits set. None when malformed.
std::optional<Bytes> base64url_decode(std::string_view text);

// The RFC 7638 thumbprint (base64url of the SHA-256 of the canonical member list) of a public
// JWK given as members: "EC" keys use crv, kty, x, y; "RSA" keys e, kty, n. None for a key of
// another type or with a required member missing or not a string.
std::optional<std::string> jwk_thumbprint(const boost::json::object& jwk);

// An ACME account key: ECDSA on P-256.
class AccountKey {
  public:
    static Result<AccountKey> generate();
    static Result<AccountKey> from_pem(std::string_view pem);
    static Result<AccountKey> from_pkcs8(std::span<const std::uint8_t> der);

    Bytes to_pkcs8() const;

    std::string to_pem() const;  // PKCS#8
    // {"crv":"P-256","kty":"EC","x":...,"y":...}
    const boost::json::object& jwk() const { return jwk_; }
    const std::string& thumbprint() const { return thumbprint_; }
    // The 64-byte r || s signature of ES256 over `input`.
    Result<Bytes> sign(std::string_view input) const;
    EVP_PKEY* native() const { return key_.get(); }

  private:
    explicit AccountKey(tls::ossl::PkeyPtr key);
    static Result<AccountKey> checked(tls::ossl::PkeyPtr key);
    std::shared_ptr<EVP_PKEY> key_;
    boost::json::object jwk_;
    std::string thumbprint_;
};

// The three members of a flattened JWS.
struct JwsParts {
    std::string protected_b64;
    std::string payload_b64;
    std::string signature_b64;

    std::string to_json() const;
};

// Signs protected header and payload texts as they are (the payload may be empty, as in
// POST-as-GET) with HMAC-SHA-256 under `key`.
JwsParts sign_hs256(std::string_view protected_json, std::string_view payload,
                    std::span<const std::uint8_t> key);
Result<JwsParts> sign_es256(std::string_view protected_json, std::string_view payload,
                            const AccountKey& key);

// Checks an ES256 signature (r || s) with a key's public half: the tests' verifier.
bool verify_es256(EVP_PKEY* key, std::string_view input, std::span<const std::uint8_t> sig);

// The key authorization of a challenge token: token "." thumbprint.
std::string key_authorization(std::string_view token, const AccountKey& key);

}  // namespace tarvex::tls_acme
