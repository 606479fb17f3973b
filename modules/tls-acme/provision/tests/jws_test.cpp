/*
 * Checks the signing layer from the bottom up: base64url, HS256 against a published vector, JWK
 * thumbprints, and the account key with its ES256 signatures. The account key test generates a
 * key, signs with it, then reloads it from PEM and PKCS#8 and expects the same identity.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "modules/tls-acme/provision/jws.hpp"

namespace tarvex::tls_acme {
namespace {

TEST(Base64Url, RoundTripsAndRejectsForeignText) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The bytes fb ff show the URL alphabet: their bits split into 62, 63 and 60, written as -, _
    // and 8. The lengths cover one, two and three bytes, so both unpadded endings occur.
    const Case cases[] = {{"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
                          {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xff\xff\xfe", "___-"}};
    for (const Case& c : cases) {
        EXPECT_EQ(base64url_encode(c.bytes), c.text);
        auto back = base64url_decode(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(std::string(back->begin(), back->end()), c.bytes);
    }
    // Padding, the standard alphabet, a lone last character and stray low bits are refused.
    for (std::string_view bad : {"Zg==", "+/8", "Z", "Zh", "Zm9"}) {
        // Zg and Zh would both decode to f, as the last four bits of the second character are
        // spare. Refusing nonzero spare bits leaves one spelling for each value.
        EXPECT_FALSE(base64url_decode(bad)) << bad;
    }
}

// RFC 7515 appendix A.1: the HS256 example, header and payload bytes as they stand there.
TEST(Jws, Hs256MatchesThePublishedExample) {
    // The line breaks and spaces belong to the signed bytes; reformatting the JSON would change
    // the signature.
    const std::string header = "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}";
    const std::string payload =
        "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
    auto key = base64url_decode(
        "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
    ASSERT_TRUE(key);
    const JwsParts parts = sign_hs256(header, payload, *key);
    EXPECT_EQ(parts.protected_b64, "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9");
    EXPECT_EQ(parts.payload_b64,
              "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19"
              "yb290Ijp0cnVlfQ");
    EXPECT_EQ(parts.signature_b64, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

// RFC 7638 section 3.1: the thumbprint of the RSA example key, whatever order or extra
// members the JWK has.
TEST(Jwk, ThumbprintMatchesThePublishedExample) {
    auto jwk =
        boost::json::parse(
            R"({"n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw","e":"AQAB","alg":"RS256","kid":"2011-04-29","kty":"RSA"})")
            .as_object();
    EXPECT_EQ(jwk_thumbprint(jwk), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
    // e is a required member of an RSA thumbprint, so without it there is no value. Symmetric keys
    // are refused as well.
    jwk.erase("e");
    EXPECT_FALSE(jwk_thumbprint(jwk));
    EXPECT_FALSE(jwk_thumbprint(boost::json::parse(R"({"kty":"oct","k":"AA"})").as_object()));
}

TEST(AccountKey, SignsVerifiableEs256AndSurvivesPem) {
    auto key = AccountKey::generate();
    ASSERT_TRUE(key) << key.error().message();
    const auto& jwk = key->jwk();
    EXPECT_EQ(jwk.at("kty").as_string(), "EC");
    EXPECT_EQ(jwk.at("crv").as_string(), "P-256");
    // Coordinates keep their full 32 bytes, leading zeros included.
    EXPECT_EQ(base64url_decode(jwk.at("x").as_string())->size(), 32u);
    EXPECT_EQ(base64url_decode(jwk.at("y").as_string())->size(), 32u);
    // A SHA-256 digest has 256 bits, which take 43 characters at 6 bits each without padding.
    EXPECT_EQ(key->thumbprint().size(), 43u);

    auto parts = sign_es256(R"({"alg":"ES256","nonce":"n1","url":"https://ca/x"})", "", *key);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->payload_b64, "");
    auto sig = base64url_decode(parts->signature_b64);
    ASSERT_TRUE(sig);
    // JWS uses the raw r and s, 32 bytes each, rather than a DER signature.
    ASSERT_EQ(sig->size(), 64u);
    // The signing input is header, dot, payload. The payload is empty here, so it ends with the
    // dot.
    const std::string input = parts->protected_b64 + ".";
    EXPECT_TRUE(verify_es256(key->native(), input, *sig));
    EXPECT_FALSE(verify_es256(key->native(), input + "x", *sig));

    auto again = AccountKey::from_pem(key->to_pem());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->thumbprint(), key->thumbprint());
    // The reloaded key verifies a signature made before the round trip, so it holds the same
    // public key.
    EXPECT_TRUE(verify_es256(again->native(), input, *sig));
    EXPECT_EQ(key_authorization("tok", *again), "tok." + key->thumbprint());

    auto from_der = AccountKey::from_pkcs8(key->to_pkcs8());
    ASSERT_TRUE(from_der) << from_der.error().message();
    EXPECT_EQ(from_der->thumbprint(), key->thumbprint());

    EXPECT_FALSE(AccountKey::from_pem("not a key"));
    // Losing the final byte leaves the DER lengths pointing past the end, which the loader must
    // refuse.
    Bytes truncated = key->to_pkcs8();
    truncated.pop_back();
    EXPECT_FALSE(AccountKey::from_pkcs8(truncated));
}

}  // namespace
}  // namespace tarvex::tls_acme
