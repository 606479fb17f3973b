/*
 * Runs small pieces of server configuration text through the real parser and translator and checks
 * the ACME settings read from the resulting tls block. The cases cover defaults, explicit
 * directives, the two save paths, key algorithm and size with their error messages, and how a
 * profile changes the cache key. The tests share one helper that wraps a body in a host and hands
 * back its block, and they keep no state between them.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "modules/tls-acme/config.hpp"
#include "tarvexconf/parser.hpp"
#include "tarvexconf/translation.hpp"

namespace tarvex::tls_acme {
namespace {

TEST(AcmeContacts, MailtoIsAddedOnlyWhenMissing) {
    EXPECT_EQ(contact_uri("ops@example.com"), "mailto:ops@example.com");
    EXPECT_EQ(contact_uri("mailto:ops@example.com"), "mailto:ops@example.com");
}

// The `tls` block of a host written with `body` inside it.
core::ServerConfigurationBlock tls_block(std::string_view body) {
    // The body is placed in the tls block of one host, so it must be text that both parses and
    // translates. Several directives are separated by line breaks within the body.
    auto doc = tarvexconf::parse_document("example.com:8443 {\n tls {\n" + std::string(body) +
                                          "\n }\n}\n");
    EXPECT_TRUE(doc);
    std::vector<tarvexconf::LoadedStatement> statements;
    for (auto& statement : doc->statements) {
        // Translation works on statements tagged with the file they came from, so each one is
        // moved out of the document and given a made-up file name.
        statements.push_back({"test.conf", std::move(statement)});
    }
    auto config = tarvexconf::translate_configuration(statements);
    EXPECT_TRUE(config) << (config ? "" : config.error().message());
    const auto& host = config->ports.at("http")[0].hosts[0].second;
    // The block is returned by value, so callers keep a copy that outlives the configuration built
    // here.
    return *host.find("tls")->front().children;
}

TEST(AcmeConfigRecord, ReadsDirectivesWithTheirDefaults) {
    // This body sets none of the values checked below, so what comes back is the defaults.
    auto config = read_acme_config(tls_block("provider acme"), "example.com");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->directory_url, kDefaultDirectoryUrl);
    EXPECT_TRUE(config->contacts.empty());
    EXPECT_FALSE(config->eab);
    EXPECT_FALSE(config->no_verification);
    EXPECT_FALSE(config->save_paths);
    EXPECT_EQ(config->key_algorithm.algorithm, KeyAlgorithm::EcdsaP256Sha256);
    // The flag tells a default P-256 key apart from one the configuration asked for by name.
    EXPECT_TRUE(config->key_algorithm.defaulted);

    config = read_acme_config(tls_block(R"(directory "https://ca.test/dir"
        contact "mailto:ops@example.com"
        no_verification
        cache "/var/cache/acme"
        eab kid "c2VjcmV0==")"),
                              "example.com");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->directory_url, "https://ca.test/dir");
    EXPECT_EQ(config->contacts, std::vector<std::string>{"mailto:ops@example.com"});
    EXPECT_TRUE(config->no_verification);
    EXPECT_EQ(config->cache_folder, std::filesystem::path("/var/cache/acme"));
    ASSERT_TRUE(config->eab);
    EXPECT_EQ(config->eab->key_id, "kid");
    // The HMAC key is stored decoded: the eight characters c2VjcmV0 give the six bytes of
    // "secret". Eight characters need no padding, so the surplus == shows that trailing padding is
    // tolerated.
    EXPECT_EQ(std::string(config->eab->hmac_key.begin(), config->eab->hmac_key.end()), "secret");
    EXPECT_EQ(config->challenge, "http-01");
    // Challenge names are matched without regard to case, and an unknown one falls back to http-01
    // rather than failing the configuration.
    for (auto [text, kind] : {std::pair{"TLS-ALPN-01", "tls-alpn-01"},
                              std::pair{"dns-01", "dns-01"}, std::pair{"other", "http-01"}}) {
        auto c = read_acme_config(tls_block(fmt::format("challenge {}", text)), "example.com");
        ASSERT_TRUE(c);
        EXPECT_EQ(c->challenge, kind) << text;
    }
    // The standard alphabet is not base64url: no binding.
    EXPECT_FALSE(read_eab(tls_block(R"(eab kid "a+b/")")));
}

TEST(AcmeConfigRecord, SavePaths) {
    struct Case {
        std::string_view body;
        std::optional<std::pair<std::string, std::string>> paths;
    };
    // With one path, the key path comes from the certificate path: cert.pem becomes cert.key, and
    // cert gains .key. A second save directive names the key file itself, while a second argument
    // on the same directive is ignored, so "save P.pem Q" still gives P.key. A number in place of
    // text, in either directive, yields no paths at all.
    const Case cases[] = {
        {R"(save "/srv/tls/cert.pem")", std::pair{"/srv/tls/cert.pem", "/srv/tls/cert.key"}},
        {R"(save "/srv/tls/cert")", std::pair{"/srv/tls/cert", "/srv/tls/cert.key"}},
        {"save P\n save Q", std::pair{"P", "Q"}},
        {"save P.pem Q", std::pair{"P.pem", "P.key"}},
        {"save P\n save 1", std::nullopt},
        {"save 1", std::nullopt},
    };
    for (const Case& c : cases) {
        auto paths = read_save_paths(tls_block(c.body));
        ASSERT_EQ(paths.has_value(), c.paths.has_value()) << c.body;
        if (paths) {
            EXPECT_EQ(paths->first.string(), c.paths->first) << c.body;
            EXPECT_EQ(paths->second.string(), c.paths->second) << c.body;
        }
    }
}

TEST(AcmeConfigRecord, KeyAlgorithmAndSize) {
    struct Case {
        std::string_view body;
        std::optional<KeyAlgorithm> algorithm;  // none: an error
        std::optional<unsigned> size;
        std::string_view error;
    };
    // Algorithm names are accepted in either case and in short forms. A numeric key_size alone
    // switches the choice to RSA, so 3072 gives RsaSha256 with that size. The quoted "3072" is
    // text, not a number, and leaves the P-256 default in place. A size next to a non-RSA
    // algorithm, or a size of 1024, is an error.
    const Case cases[] = {
        {"key_algo rsa", KeyAlgorithm::RsaSha256, std::nullopt, ""},
        {"key_algo pkcs_ed25519", KeyAlgorithm::Ed25519, std::nullopt, ""},
        {"key_algo PKCS_ECDSA_P521_SHA512", KeyAlgorithm::EcdsaP521Sha512, std::nullopt, ""},
        {"key_size 3072", KeyAlgorithm::RsaSha256, 3072u, ""},
        {"key_size \"3072\"", KeyAlgorithm::EcdsaP256Sha256, std::nullopt, ""},
        {"key_algo PKCS_ML_DSA_65", std::nullopt, std::nullopt,
         "unsupported private key signature algorithm"},
        {"key_algo ecdsa\n key_size 2048", std::nullopt, std::nullopt,
         "RSA key sizes cannot be used with non-RSA keys"},
        {"key_size 1024", std::nullopt, std::nullopt, "unsupported RSA key size"},
    };
    for (const Case& c : cases) {
        auto config = read_acme_config(tls_block(c.body), "example.com");
        // Failing cases leave the algorithm empty, and the message must match in full because no
        // configuration exists to inspect.
        if (!c.algorithm) {
            ASSERT_FALSE(config) << c.body;
            EXPECT_EQ(config.error().message(), c.error) << c.body;
            continue;
        }
        ASSERT_TRUE(config) << c.body;
        EXPECT_EQ(config->key_algorithm.algorithm, *c.algorithm) << c.body;
        EXPECT_EQ(config->rsa_key_size, c.size) << c.body;
    }
    EXPECT_EQ(key_algorithm_name(KeyAlgorithm::Ed25519), "PKCS_ED25519");
}

}  // namespace
}  // namespace tarvex::tls_acme

#include "modules/tls-acme/cache.hpp"
#include "modules/tls-acme/provisioning.hpp"

namespace tarvex::tls_acme {
namespace {

TEST(AcmeConfigRecord, ProfileAndCommandAndTheCertificateKey) {
    auto plain = read_acme_config(tls_block("provider acme"), "example.com");
    auto profiled = read_acme_config(tls_block("provider acme\n profile shortlived\n"
                                               " post_obtain_command \"/usr/bin/reload 'a b'\""),
                                     "example.com");
    ASSERT_TRUE(plain && profiled);
    EXPECT_EQ(profiled->profile, "shortlived");
    // The command stays one string with its inner quotes; reading the configuration does not split
    // it into arguments.
    EXPECT_EQ(profiled->post_obtain_command, "/usr/bin/reload 'a b'");
    EXPECT_FALSE(plain->profile);
    // A profile, like another authority, is another certificate.
    EXPECT_NE(certificate_key_of(*plain), certificate_key_of(*profiled));
    // A defaulted key algorithm adds nothing to the cache key, which is why the middle argument is
    // empty here.
    EXPECT_EQ(certificate_key_of(*plain),
              certificate_cache_key({"example.com"}, "", std::string(kDefaultDirectoryUrl)));
}

}  // namespace
}  // namespace tarvex::tls_acme
