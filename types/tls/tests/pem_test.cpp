#include "types/tls/pem.hpp"

#include <gtest/gtest.h>

#include "types/tls/certificates.hpp"
#include "types/tls/tests/tls_test_support.hpp"

namespace tarvex::tls {
namespace {

using namespace testing;

TEST(Pem, ReaderErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-----BEGIN CERTIFICATE-----\nAAAA\n",
         "missing section end marker: -----END CERTIFICATE-----"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END "
         "CERTIFICATE-----\n",
         "illegal section start: -----BEGIN CERTIFICATE-----"},
        {"-----BEGIN CERTIFICATE-----\nA*AA\n-----END CERTIFICATE-----\n",
         "base64 decode error: invalid symbol '*'"},
        {"-----BEGIN X-----\nAAAAA\n-----END X-----\n", "base64 decode error: invalid length"},
        {"-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"
         "AAAA\n-----END EC PRIVATE KEY-----\n",
         "encrypted section (Proc-Type: 4,ENCRYPTED) in EC PRIVATE KEY: encrypted private keys "
         "are not supported, give the key without a passphrase"},
    };
    for (const auto& [text, error] : cases) {
        auto r = read_pem_sections(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), error);
    }
}

TEST(Pem, EncodeRoundTripsWithCrLfLines) {
    std::vector<std::uint8_t> der(100);
    for (std::size_t i = 0; i < der.size(); ++i)
        der[i] = static_cast<std::uint8_t>(i * 7);
    std::string text = pem_encode("PRIVATE KEY", der);
    EXPECT_EQ(text.substr(0, 29), "-----BEGIN PRIVATE KEY-----\r\n");
    EXPECT_EQ(text.substr(29 + 64, 2), "\r\n");
    EXPECT_EQ(text.substr(text.size() - 27), "-----END PRIVATE KEY-----\r\n");
    auto back = read_pem_sections("comment\n" + text + "trailer");
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].label, "PRIVATE KEY");
    EXPECT_EQ((*back)[0].der, der);
}

TEST(CertifiedKeyFromPem, KeyFormsAndMatching) {
    auto ec = make_cert({});
    auto rsa = make_cert({.rsa = true});
    for (const auto* c : {&ec, &rsa}) {
        for (const std::string& key_pem : {c->key_pem, c->key_pem_traditional}) {
            auto key = certified_key_from_pem(c->key_pem + c->cert_pem, c->cert_pem + key_pem);
            ASSERT_TRUE(key) << key.error().message();
            EXPECT_EQ(key->chain, std::vector<DerBytes>{c->der});
            EXPECT_TRUE(private_key_matches_certificate(key->private_key, c->der));
            EXPECT_FALSE(
                private_key_matches_certificate(key->private_key, c == &ec ? rsa.der : ec.der));
        }
    }
    EXPECT_EQ(certified_key_from_pem(ec.cert_pem, ec.cert_pem).error().message(), "no items found");
    EXPECT_EQ(certified_key_from_pem(ec.cert_pem, ec.cert_pem +
                                                      "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
                                                      "AAAA\n-----END ENCRYPTED PRIVATE KEY-----\n")
                  .error()
                  .message(),
              "no items found: the only private key is an ENCRYPTED PRIVATE KEY; encrypted "
              "private keys are not supported, give the key without a passphrase");
    auto dsa_like = "-----BEGIN PRIVATE KEY-----\r\nAAAA\r\n-----END PRIVATE KEY-----\r\n";
    EXPECT_EQ(certified_key_from_pem(ec.cert_pem, dsa_like).error().message(),
              "unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA");
}

TEST(HostLabel, NameThenAddress) {
    using boost::asio::ip::make_address;
    EXPECT_EQ(host_label(std::string("example.com"), make_address("192.0.2.1")), "example.com");
    EXPECT_EQ(host_label(std::nullopt, make_address("192.0.2.1")), "192.0.2.1");
    EXPECT_EQ(host_label(std::nullopt, make_address("::ffff:127.0.0.1")), "127.0.0.1");
    EXPECT_EQ(host_label(std::nullopt, make_address("2001:db8::1")), "2001:db8::1");
    EXPECT_EQ(host_label(std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace tarvex::tls
