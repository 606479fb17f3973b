#include <gtest/gtest.h>

#include "modules/tls-acme/config.hpp"
#include "modules/tls-acme/provisioning.hpp"
#include "types/tls/tests/tls_test_support.hpp"

namespace tarvex::tls_acme {
namespace {

// A chain the authority hands back (or a cache entry holds) goes into service only when it
// names what the configuration asked for; otherwise every handshake would fail on it until it
// came up for renewal.
TEST(AcmeInstall, OnlyACertificateForTheNamesAskedForGoesIntoService) {
    struct Case {
        std::vector<std::string> wanted;
        std::vector<std::string> certified;
        bool installed;
    };
    const Case cases[] = {
        {{"a.example.com"}, {"a.example.com"}, true},
        {{"a.example.com"}, {"A.Example.COM"}, true},
        {{"a.example.com"}, {"*.example.com"}, true},
        {{"*.example.com"}, {"*.example.com"}, true},
        {{"a.example.com", "b.example.com"}, {"b.example.com", "a.example.com"}, true},
        {{"a.example.com"}, {"b.example.com"}, false},
        {{"x.a.example.com"}, {"*.example.com"}, false},
        {{"example.com"}, {"*.example.com"}, false},
        {{"*.example.com"}, {"a.example.com"}, false},
        {{"a.example.com", "b.example.com"}, {"a.example.com"}, false},
        {{"a.example.com"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.wanted) + " / " +
                     testing::PrintToString(c.certified));
        const auto cert =
            tls::testing::make_cert({.common_name = "a.example.com", .dns_names = c.certified});
        AcmeConfig config;
        config.domain_names = c.wanted;
        config.slot = std::make_shared<CertificateSlot>();
        const auto result = install_certificate(config, cert.cert_pem, cert.key_pem);
        EXPECT_EQ(result.has_value(), c.installed);
        EXPECT_EQ(config.slot->get() != nullptr, c.installed);
    }
}

}  // namespace
}  // namespace tarvex::tls_acme
