#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <tuple>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "modules/tls-local/local_certificate_authority.hpp"
#include "modules/tls-local/local_tls_loader.hpp"
#include "modules/tls-local/local_tls_provider.hpp"
#include "types/tls/certificates.hpp"
#include "types/tls/tests/tls_test_support.hpp"

namespace tarvex::tls_local {
namespace {

using namespace tls::testing;
using boost::asio::ip::make_address;
namespace ossl = tls::ossl;

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

ossl::X509Ptr decode(const tls::DerBytes& der) {
    return ossl::decode_certificate(der.data(), der.size());
}

std::string subject_cn(X509* cert, bool issuer = false) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert),
                              NID_commonName, buf, sizeof buf);
    return buf;
}

// The subject alternative names as "IP:..." / "DNS:..." in certificate order.
std::vector<std::string> alt_names(X509* cert) {
    std::vector<std::string> out;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                                   ASN1_STRING_get0_data(n->d.dNSName)),
                                               ASN1_STRING_length(n->d.dNSName)));
        } else if (n->type == GEN_IPADD) {
            char text[64] = {};
            const int len = ASN1_STRING_length(n->d.iPAddress);
            inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text,
                      sizeof text);
            out.push_back(std::string("IP:") + text);
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

ossl::X509Ptr read_certificate_file(const std::filesystem::path& path) {
    auto sections = tls::read_pem_sections(read_file(path));
    if (!sections || sections->empty())
        return nullptr;
    return decode((*sections)[0].der);
}

TEST(LocalNames, NameSetsAndCacheStems) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> address;
        NameSet names;
    };
    const NameSet loopback{"127.0.0.1", "::1", "localhost"};
    const std::vector<Case> cases = {
        {"localhost", std::nullopt, loopback},
        {std::nullopt, "127.0.0.1", loopback},
        {std::nullopt, "::1", loopback},
        {std::nullopt, "::ffff:127.0.0.1", loopback},
        {"example.com", "127.0.0.1", {"127.0.0.1", "::1", "example.com", "localhost"}},
        {"example.com", "192.0.2.7", {"192.0.2.7", "example.com"}},
        {"LocalHost", std::nullopt, {"LocalHost"}},
        {std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        std::optional<boost::asio::ip::address> address;
        if (c.address)
            address = make_address(*c.address);
        EXPECT_EQ(local_name_set(c.name, address), c.names)
            << c.name.value_or("-") << " " << c.address.value_or("-");
    }
    EXPECT_EQ(leaf_cache_stem(loopback), "564001b2567d05f0");
    EXPECT_EQ(leaf_cache_stem({}), "d1fba762150c532c");
}

TEST(LocalCertificateAuthority, CreatesTheAuthorityAndCachesLeaves) {
    TempDir dir;
    auto first = local_certificate_for_host(dir.path(), "localhost", std::nullopt, nullptr);
    ASSERT_TRUE(first) << first.error().message();
    for (const char* name : {"ca.crt", "ca.key", "564001b2567d05f0.crt", "564001b2567d05f0.key"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    }
    EXPECT_EQ(mode_of(dir / "ca.key"), 0600u);
    EXPECT_EQ(mode_of(dir / "564001b2567d05f0.key"), 0600u);
    const std::string ca_text = read_file(dir / "ca.crt");
    EXPECT_EQ(ca_text.substr(0, 29), "-----BEGIN CERTIFICATE-----\r\n");
    EXPECT_EQ(ca_text.substr(ca_text.size() - 2), "\r\n");

    auto ca = read_certificate_file(dir / "ca.crt");
    ASSERT_TRUE(ca);
    EXPECT_EQ(subject_cn(ca.get()), "Tarvex Local Root CA");
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_EQ(X509_get_ext_count(ca.get()), 2);  // subject key identifier, basic constraints
    EXPECT_GE(X509_get_ext_by_critical(ca.get(), 1, -1), 0);
    auto validity =
        tls::certificate_validity(tls::DerBytes(tls::read_pem_sections(ca_text)->at(0).der));
    EXPECT_EQ(validity->not_after - validity->not_before, 315360000 + 86400);

    ASSERT_EQ(first->chain.size(), 1u);
    auto leaf = decode(first->chain[0]);
    EXPECT_EQ(subject_cn(leaf.get()), "Tarvex Local TLS");
    EXPECT_EQ(subject_cn(leaf.get(), true), "Tarvex Local Root CA");
    EXPECT_EQ(alt_names(leaf.get()),
              (std::vector<std::string>{"IP:127.0.0.1", "IP:::1", "DNS:localhost"}));
    ossl::PkeyPtr ca_key(X509_get_pubkey(ca.get()));
    EXPECT_EQ(X509_verify(leaf.get(), ca_key.get()), 1);
    EXPECT_TRUE(tls::private_key_matches_certificate(first->private_key, first->chain[0]));
    // Serial numbers are positive, from the key.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf.get());
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);
    EXPECT_LE(ASN1_STRING_length(serial), 20);

    // The same names again (here by address): the cached leaf.
    auto again = local_certificate_for_host(dir.path(), std::nullopt, make_address("::1"), nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->chain, first->chain);

    // Another name set: its own files, the same authority.
    auto other =
        local_certificate_for_host(dir.path(), "example.com", make_address("192.0.2.7"), nullptr);
    ASSERT_TRUE(other);
    EXPECT_NE(other->chain, first->chain);
    EXPECT_EQ(X509_verify(decode(other->chain[0]).get(), ca_key.get()), 1);
    EXPECT_EQ(read_file(dir / "ca.crt"), ca_text);

    // A missing leaf key means a new leaf; a missing ca.crt a new authority.
    std::filesystem::remove(dir / "564001b2567d05f0.key");
    std::filesystem::remove(dir / "ca.crt");
    auto fresh = local_certificate_for_host(dir.path(), "localhost", std::nullopt, nullptr);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->chain, first->chain);
    EXPECT_NE(read_file(dir / "ca.crt"), ca_text);
}

TEST(LocalCertificateAuthority, LeafRenewalAndFailures) {
    TempDir dir;
    ASSERT_TRUE(local_certificate_for_host(dir.path(), "a.test", std::nullopt, nullptr));
    const std::string stem = leaf_cache_stem({"a.test"});
    // Planted leaves come from the authority in the folder: only its leaves are reused.
    auto authority = make_cert({.common_name = "Tarvex Local Root CA", .ca = true});
    write_file(dir / "ca.crt", authority.cert_pem);
    write_file(dir / "ca.key", authority.key_pem);
    // (left, reused, start): a leaf whose start lies ahead was issued under a clock set back
    // since.
    for (auto [left, reused, start] :
         {std::tuple{86401, true, -300 * 86400}, std::tuple{86399, false, -300 * 86400},
          std::tuple{300 * 86400, false, 2 * 86400}}) {
        auto planted =
            make_cert({.issuer = &authority, .not_before_offset = start, .not_after_offset = left});
        write_file(dir / (stem + ".crt"), planted.cert_pem);
        write_file(dir / (stem + ".key"), planted.key_pem);
        auto got = local_certificate_for_host(dir.path(), "a.test", std::nullopt, nullptr);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->chain[0] == planted.der, reused) << left;
    }

    // Neither a leaf of another authority nor one with a key of its own is reused.
    auto stranger = make_cert({.common_name = "Tarvex Local Root CA", .ca = true});
    auto foreign = make_cert({.issuer = &stranger});
    auto own = make_cert({.issuer = &authority});
    for (auto [cert, key] : {std::pair{&foreign, &foreign}, std::pair{&own, &foreign}}) {
        write_file(dir / (stem + ".crt"), cert->cert_pem);
        write_file(dir / (stem + ".key"), key->key_pem);
        auto got = local_certificate_for_host(dir.path(), "a.test", std::nullopt, nullptr);
        ASSERT_TRUE(got);
        EXPECT_NE(got->chain[0], cert->der);
        EXPECT_TRUE(tls::private_key_matches_certificate(got->private_key, got->chain[0]));
    }

    // An authority of the operator's own, under another name: its leaves name it as their
    // issuer, so that clients that trust it verify them; leaves cached before the swap are not
    // reused.
    auto own_authority = make_cert({.common_name = "Operator Dev CA", .ca = true});
    write_file(dir / "ca.crt", own_authority.cert_pem);
    write_file(dir / "ca.key", own_authority.key_pem);
    for (const char* host : {"a.test", "b.test"}) {
        auto issued = local_certificate_for_host(dir.path(), host, std::nullopt, nullptr);
        ASSERT_TRUE(issued) << issued.error().message();
        auto leaf = decode(issued->chain[0]);
        EXPECT_EQ(subject_cn(leaf.get(), true), "Operator Dev CA") << host;
        EXPECT_EQ(X509_check_issued(own_authority.cert.get(), leaf.get()), X509_V_OK) << host;
    }
    write_file(dir / "ca.crt", authority.cert_pem);
    write_file(dir / "ca.key", authority.key_pem);
    ASSERT_TRUE(local_certificate_for_host(dir.path(), "a.test", std::nullopt, nullptr));

    auto empty = local_certificate_for_host(dir.path(), std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(empty);
    EXPECT_EQ(X509_get_ext_count(decode(empty->chain[0]).get()), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "d1fba762150c532c.crt"));

    auto idn = local_certificate_for_host(dir.path(), "bücher.test", std::nullopt, nullptr);
    ASSERT_FALSE(idn);
    EXPECT_EQ(idn.error().message(), "Leaf certificate generation failed: Invalid SAN entry");

    // A ca.key that holds no key: hosts without a cached leaf fail, cached ones keep working.
    write_file(dir / "ca.key", read_file(dir / "ca.crt"));
    auto broken = local_certificate_for_host(dir.path(), "new.test", std::nullopt, nullptr);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(),
              "CA certificate generation failed: Could not parse key pair");
    EXPECT_TRUE(local_certificate_for_host(dir.path(), "a.test", std::nullopt, nullptr));
    write_file(dir / "ca.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
    EXPECT_EQ(
        local_certificate_for_host(dir.path(), "new.test", std::nullopt, nullptr).error().message(),
        "CA certificate generation failed: PEM error: missing section end marker: -----END PRIVATE "
        "KEY-----");

    // A folder that cannot be written: still a certificate, from memory.
    auto served =
        local_certificate_for_host(dir / "missing" / "deeper", "x.test", std::nullopt, nullptr);
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->chain.empty());
}

TEST(LocalCertificateAuthority, DirectoryChoice) {
    TempDir dir;
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    const char* old_home = std::getenv("HOME");
    const char* old_tmp = std::getenv("TMPDIR");
    std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "",
                saved_tmp = old_tmp ? old_tmp : "";

    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(local_ca_directory(), dir / "tarvex-local-tls");

    // A data folder that does not exist yet is made, so that the authority stays the same
    // from one start to the next.
    ::setenv("XDG_DATA_HOME", (dir / "absent" / "share").c_str(), 1);
    EXPECT_EQ(local_ca_directory(), dir / "absent" / "share" / "tarvex-local-tls");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "absent" / "share"));

    // One that cannot be made leaves a private folder of its own under the temporary folder.
    std::ofstream(dir / "file") << "x";
    ::setenv("XDG_DATA_HOME", (dir / "file" / "share").c_str(), 1);
    ::setenv("HOME", (dir / "file").c_str(), 1);
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    auto fallback = local_ca_directory();
    EXPECT_EQ(fallback.parent_path(), dir.path());
    EXPECT_EQ(fallback.filename().string().substr(0, 4), ".tmp");
    EXPECT_EQ(fallback.filename().string().size(), 10u);
    EXPECT_TRUE(std::filesystem::is_directory(fallback));
    EXPECT_EQ(mode_of(fallback), 0700u);
    EXPECT_NE(local_ca_directory(), fallback);

    auto restore = [](const char* name, const char* old, const std::string& value) {
        if (old)
            ::setenv(name, value.c_str(), 1);
        else
            ::unsetenv(name);
    };
    restore("XDG_DATA_HOME", old_xdg, saved_xdg);
    restore("HOME", old_home, saved_home);
    restore("TMPDIR", old_tmp, saved_tmp);

    // The provider makes its folder private when it has to create it.
    LocalTlsProvider provider(dir / "ca" / "here");
    EXPECT_EQ(mode_of(dir / "ca" / "here"), 0700u);
}

TEST(LocalTlsProvider, ServesEveryNameWithTheLocalCertificate) {
    TempDir dir;
    LocalTlsProvider provider(dir / "ca");
    tls::TlsProviderContext context;
    context.host_name = "localhost";
    context.alpn = std::vector<std::string>{"http/1.1"};
    // Files named by cert and key are never opened by this provider.
    context.tls_entry = entry({}, block({{"provider", {entry({str("local")})}},
                                         {"cert", {entry({str("/nonexistent.pem")})}},
                                         {"key", {entry({str("/nonexistent.key")})}},
                                         {"cipher_suite", {entry({str("NOT_A_SUITE")})}}}));
    auto built = provider.build(context);
    ASSERT_TRUE(built) << built.error().message();
    auto config = context.acceptor->server_config();
    EXPECT_EQ(config->alpn_protocols, std::vector<std::string>{"http/1.1"});
    auto server = server_context(*config);
    auto r = handshake(server->get(), {.server_name = "elsewhere.test", .alpn = {"http/1.1"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(subject_cn(decode(r.server_certificate).get(), true), "Tarvex Local Root CA");

    tls::TlsProviderContext bad = context;
    bad.acceptor = nullptr;
    bad.tls_entry = entry({}, block({{"min_version", {entry({str("TLSv1.3")})}},
                                     {"max_version", {entry({str("TLSv1.2")})}}}));
    auto failed = provider.build(bad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Maximum TLS version is older than minimum TLS version");
    EXPECT_FALSE(bad.acceptor);
}

TEST(LocalTlsModuleLoader, LoopbackAdvisory) {
    LocalTlsModuleLoader loader;
    core::ProviderValidators validators;
    loader.register_provider_validators(validators);
    auto validator = validators.at({"local", "tls"});
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"port 443 host example.com", true},
        {"port 443 host localhost", false},
        {"port 8443 ip ::1", false},
        {"port 443 host 127.0.0.1", false},
        {"port 443 host localhost.example", false},
        {"port 443 ip 127.10.0.1", false},
        {std::nullopt, false},
    };
    for (const auto& [scope, advised] : cases) {
        core::ValidationContext context;
        context.scope = scope;
        ASSERT_TRUE(validator->validate(block({}, at(2)), context));
        ASSERT_EQ(context.diagnostics.size(), advised ? 1u : 0u) << scope.value_or("none");
        if (advised) {
            EXPECT_EQ(
                context.diagnostics[0].message,
                "`provider local` is intended for loopback development and testing; use ACME or "
                "manual certificates for production hostnames");
            EXPECT_EQ(context.diagnostics[0].span, at(2));
        }
    }
    core::ValidationContext context;
    context.scope = "port 443 host example.com";
    EXPECT_FALSE(validator->validate(block({{"cert", {entry({})}}}), context));
    EXPECT_TRUE(context.diagnostics.empty());
}

}  // namespace
}  // namespace tarvex::tls_local
