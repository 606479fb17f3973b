/*
 * Builds and checks the signed JSON messages that ACME requests are made of. An AccountKey wraps a
 * P-256 key and computes its public JWK and thumbprint once, at construction. The signing
 * functions encode header and payload as base64url, join them with a dot, sign that text and
 * encode the signature; the parts can then be written out by to_json. Imported keys pass through
 * AccountKey::checked before use, while generate creates the right curve directly. Thumbprints and
 * key authorizations depend on exact bytes, so the encoders must stay canonical.
 */
#include "modules/tls-acme/provision/jws.hpp"

#include <array>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace tarvex::tls_acme {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the 6-bit value of a character, or -1 for anything outside the URL-safe alphabet,
// including '=', '+' and '/'.
int decode_char(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

// Quotes and escapes the text as a JSON string literal, so values with quotes or backslashes
// cannot break the hand-built object in jwk_thumbprint.
std::string json_string(std::string_view text) {
    return boost::json::serialize(boost::json::value(boost::json::string(text)));
}

std::string sha256_b64(std::string_view text) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return base64url_encode(digest);
}

// Reads one affine coordinate as exactly 32 bytes. A JWK needs the full field width, so a number
// with leading zero bytes is padded on the left and not shortened.
std::optional<std::string> coordinate(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    // OpenSSL allocates the number because `bn` starts as null, so it has to be freed here.
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::array<std::uint8_t, 32> out{};
    const int ok = BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    BN_free(bn);
    // BN_bn2binpad returns -1 when the number needs more than 32 bytes, as a coordinate on a
    // larger curve can.
    if (ok != 32) {
        return std::nullopt;
    }
    return base64url_encode(out);
}

}  // namespace

// Encodes without '=' padding, as JWS requires. Whole groups of three bytes give four characters;
// a remainder of one byte gives two and of two bytes gives three. The single byte 0x41 becomes
// 0x410000, whose top two 6-bit groups are 16 and 16, so the text is "QQ".
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // This is the exact unpadded length, 4n/3 rounded up: 32 bytes give 130 / 3 = 43 characters
    // and 64 bytes give 258 / 3 = 86.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    return base64url_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Accepts only the text that base64url_encode would produce. "QQ" gathers 12 bits, yields the byte
// 0x41 and leaves four zero bits; "QR" yields the same byte but leaves a 1 and is refused. Empty
// text decodes to an empty byte string, which differs from nullopt.
std::optional<Bytes> base64url_decode(std::string_view text) {
    // A lone last character carries 6 bits, too few for a byte, so no encoding has this length.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = decode_char(c);
        if (v < 0) {
            return std::nullopt;
        }
        // Older bits run off the top of the accumulator without harm, because at most the low 12
        // bits are still needed at this point.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    // The leftover bits of the last character must be zero: one text per byte string.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

// Hashes a canonical form built from the required members alone, so extra members such as "alg" or
// "kid" do not change the result. A required member that is absent or not a string gives nullopt,
// as does a key type other than EC or RSA.
std::optional<std::string> jwk_thumbprint(const boost::json::object& jwk) {
    auto member = [&](std::string_view name) -> std::optional<std::string_view> {
        const auto* v = jwk.if_contains(name);
        if (v == nullptr || !v->is_string()) {
            return std::nullopt;
        }
        // The view points into `jwk`, which outlives its use here.
        return std::string_view(v->get_string());
    };
    auto kty = member("kty");
    if (!kty) {
        return std::nullopt;
    }
    // Members in lexicographic order, no white space (RFC 7638 section 3.3).
    std::vector<std::string_view> names;
    if (*kty == "EC") {
        names = {"crv", "kty", "x", "y"};
    } else if (*kty == "RSA") {
        names = {"e", "kty", "n"};
    } else {
        return std::nullopt;
    }
    std::string canonical = "{";
    for (std::string_view name : names) {
        auto value = member(name);
        if (!value) {
            return std::nullopt;
        }
        // The size is 1 only while the opening brace stands alone, so the first member gets no
        // comma.
        if (canonical.size() > 1) {
            canonical += ',';
        }
        canonical += json_string(name);
        canonical += ':';
        canonical += json_string(*value);
    }
    canonical += '}';
    return sha256_b64(canonical);
}

// Takes over the key and labels it P-256 without looking, so callers must have made sure of the
// curve: generate picks it and checked tests it.
AccountKey::AccountKey(tls::ossl::PkeyPtr key) : key_(key.release(), EVP_PKEY_free) {
    jwk_["crv"] = "P-256";
    jwk_["kty"] = "EC";
    jwk_["x"] = coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X).value_or("");
    jwk_["y"] = coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y).value_or("");
    thumbprint_ = jwk_thumbprint(jwk_).value_or("");
}

Result<AccountKey> AccountKey::generate() {
    tls::ossl::PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        return tl::unexpected(Error(tls::ossl::last_error("cannot generate an account key")));
    }
    return AccountKey(std::move(key));
}

Result<AccountKey> AccountKey::from_pem(std::string_view pem) {
    tls::ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    tls::ossl::PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                               : nullptr);
    if (!key) {
        return tl::unexpected(Error(tls::ossl::last_error("cannot read the account key")));
    }
    return checked(std::move(key));
}

Result<AccountKey> AccountKey::from_pkcs8(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    tls::ossl::PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    // The decoder moves `p` past what it consumed. Requiring it to reach the end refuses input
    // with extra bytes after the key.
    if (!key || p != der.data() + der.size()) {
        ERR_clear_error();
        return tl::unexpected(Error("cannot read the account key"));
    }
    return checked(std::move(key));
}

// Common gate for imported keys. The key type is tested first because only some kinds of key have
// a group name.
Result<AccountKey> AccountKey::checked(tls::ossl::PkeyPtr key) {
    char name[32] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name,
                                       &len) != 1 ||
        std::string_view(name, len) != "prime256v1") {
        ERR_clear_error();
        return tl::unexpected(Error("the account key is not an ECDSA P-256 key"));
    }
    AccountKey out(std::move(key));
    if (out.thumbprint_.empty()) {
        return tl::unexpected(Error("cannot read the account key's public point"));
    }
    return out;
}

// Returns unencrypted DER that from_pkcs8 can read back, or an empty result on failure.
Bytes AccountKey::to_pkcs8() const {
    tls::ossl::Pkcs8Ptr info(EVP_PKEY2PKCS8(key_.get()));
    unsigned char* der = nullptr;
    const int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
    if (len <= 0) {
        ERR_clear_error();
        return {};
    }
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

std::string AccountKey::to_pem() const {
    tls::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // Copies the text before the BIO that owns it is destroyed.
    return std::string(data, static_cast<std::size_t>(size));
}

// Signs the SHA-256 digest of `input` and returns 64 bytes: r in the first 32, s in the last 32.
// ECDSA normally draws a fresh random value, so two signatures of the same input usually differ.
Result<Bytes> AccountKey::sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t der_len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &der_len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        return tl::unexpected(Error(tls::ossl::last_error("cannot sign")));
    }
    Bytes der(der_len);
    if (EVP_DigestSign(ctx.get(), der.data(), &der_len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        return tl::unexpected(Error(tls::ossl::last_error("cannot sign")));
    }
    // JWS wants the fixed-width r || s form, not the DER sequence OpenSSL produces.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
    if (sig == nullptr) {
        return tl::unexpected(Error(tls::ossl::last_error("cannot decode the signature")));
    }
    Bytes out(64);
    // Each half is padded with leading zeros to 32 bytes. The numbers still belong to `sig`, so it
    // is freed only after both are copied.
    const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32) == 32 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!ok) {
        return tl::unexpected(Error("cannot encode the signature"));
    }
    return out;
}

std::string JwsParts::to_json() const {
    boost::json::object o;
    o["protected"] = protected_b64;
    o["payload"] = payload_b64;
    o["signature"] = signature_b64;
    return boost::json::serialize(o);
}

// The key is used as raw bytes, so a base64url-encoded key must be decoded by the caller
// beforehand.
JwsParts sign_hs256(std::string_view protected_json, std::string_view payload,
                    std::span<const std::uint8_t> key) {
    JwsParts parts{base64url_encode(protected_json), base64url_encode(payload), {}};
    const std::string input = parts.protected_b64 + "." + parts.payload_b64;
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac.data(), &mac_len);
    // Only the first `mac_len` bytes are encoded, 32 for SHA-256; the array is sized for the
    // largest digest.
    parts.signature_b64 = base64url_encode(std::span<const std::uint8_t>(mac.data(), mac_len));
    return parts;
}

// An empty payload encodes to empty text, so the signed input then ends with the dot. That is the
// form a POST-as-GET request takes.
Result<JwsParts> sign_es256(std::string_view protected_json, std::string_view payload,
                            const AccountKey& key) {
    JwsParts parts{base64url_encode(protected_json), base64url_encode(payload), {}};
    auto sig = key.sign(parts.protected_b64 + "." + parts.payload_b64);
    if (!sig) {
        return tl::unexpected(sig.error());
    }
    parts.signature_b64 = base64url_encode(*sig);
    return parts;
}

// Takes the r || s form that AccountKey::sign returns and rebuilds the DER sequence OpenSSL
// verifies. `input` is the text that was signed, header and payload already encoded and joined.
bool verify_es256(EVP_PKEY* key, std::string_view input, std::span<const std::uint8_t> sig) {
    // The length check also keeps the two 32-byte reads below within the span.
    if (sig.size() != 64) {
        return false;
    }
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
    // Ownership of r and s passes to `es`, so freeing `es` releases them too.
    ECDSA_SIG_set0(es, r, s);
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool ok =
        der_len > 0 && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    OPENSSL_free(der);
    // A failed verification can leave entries in OpenSSL's error queue, which a later last_error
    // call could report as its own cause.
    ERR_clear_error();
    return ok;
}

// Joins token and thumbprint with a dot, which ties the challenge answer to this account key. The
// token is copied as it stands, without any check of its characters.
std::string key_authorization(std::string_view token, const AccountKey& key) {
    std::string out(token);
    out += '.';
    out += key.thumbprint();
    return out;
}

}  // namespace tarvex::tls_acme
