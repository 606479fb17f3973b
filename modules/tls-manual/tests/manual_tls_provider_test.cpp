/*
 * Checks that a certificate chain and a private key read from PEM files become a working TLS
 * acceptor, and that bad input gives an exact error message. The build tests write freshly made
 * certificates through `Files`, turn the paths into a `tls` block with files_block, wrap that with
 * context_for and hand it to build, whose product is read back from `context.acceptor`. The last
 * test goes through the module loader instead and covers the provider lookup and the validator for
 * such a block.
 */
#include "modules/tls-manual/manual_tls_provider.hpp"

#include <gtest/gtest.h>

#include "core/provider_validation.hpp"
#include "modules/tls-manual/manual_tls_loader.hpp"
#include "types/tls/tests/tls_test_support.hpp"

namespace tarvex::tls_manual {
namespace {

using namespace tls::testing;
using boost::asio::ip::make_address;

// `leaf` is the certificate the tests serve; `other` is there for its key, which belongs to no
// certificate in the files and so gives a mismatch.
struct Files {
    TempDir dir;
    TestCert leaf = make_cert({.common_name = "example.com", .dns_names = {"example.com"}});
    TestCert other = make_cert({.common_name = "other"});

    std::string put(std::string_view name, const std::string& text) {
        write_file(dir / name, text);
        return (dir / name).string();
    }
};

// The host name and address supply the label in error messages. A test passes std::nullopt for the
// name to reach the address or the empty label.
tls::TlsProviderContext context_for(
    ServerConfigurationBlock tls_block, std::optional<std::string> host = "example.com",
    std::optional<boost::asio::ip::address> address = std::nullopt) {
    tls::TlsProviderContext context;
    context.host_name = std::move(host);
    context.host_address = address;
    context.tls_entry = entry({}, std::move(tls_block));
    return context;
}

// `more` goes in first and the three fixed directives are assigned after it, so an entry of `more`
// named `provider`, `cert` or `key` would be replaced.
ServerConfigurationBlock files_block(
    const std::string& cert, const std::string& key,
    std::initializer_list<std::pair<std::string, std::vector<ServerConfigurationDirectiveEntry>>>
        more = {}) {
    ServerConfigurationBlock b = block(more);
    b.directives_mut()["provider"] = {entry({str("manual")})};
    b.directives_mut()["cert"] = {entry({str(cert)})};
    b.directives_mut()["key"] = {entry({str(key)})};
    return b;
}

TEST(ManualTlsProvider, ServesTheFilesKeyFormsAndAlpn) {
    Files f;
    auto intermediate = make_cert({.common_name = "intermediate", .ca = true});
    // Keys before certificates and certificates before keys are both read past.
    const std::string cert =
        f.put("cert.pem", f.leaf.key_pem + f.leaf.cert_pem + intermediate.cert_pem);
    // The second round gives the key in its traditional PEM form behind a certificate, so the key
    // file too is tested with a section of the wrong kind in front.
    for (const std::string& key_text :
         {f.leaf.key_pem, f.leaf.cert_pem + f.leaf.key_pem_traditional}) {
        const std::string key = f.put("key.pem", key_text);
        auto context = context_for(files_block(cert, key));
        context.alpn = std::vector<std::string>{"h2", "http/1.1"};
        ManualTlsProvider provider;
        auto built = provider.build(context);
        ASSERT_TRUE(built) << built.error().message();
        ASSERT_TRUE(context.acceptor);
        auto config = context.acceptor->server_config();
        EXPECT_EQ(config->alpn_protocols, (std::vector<std::string>{"h2", "http/1.1"}));
        EXPECT_FALSE(context.acceptor->failure_hint());
        // An empty argument is enough to get the certificate, as the resolver does not choose by
        // server name. The chain must come in file order, the leaf first, without the key section
        // that opens the file.
        auto certified = config->resolver->resolve({});
        ASSERT_TRUE(certified);
        EXPECT_EQ(certified->chain, (std::vector<tls::DerBytes>{f.leaf.der, intermediate.der}));

        auto server = server_context(*config);
        // The requested name is in neither certificate, yet the handshake must succeed and present
        // the leaf. The client offers h2 alone, so that is the protocol agreed on.
        auto r = handshake(server->get(), {.server_name = "anything.test", .alpn = {"h2"}});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.alpn, "h2");
        EXPECT_EQ(r.server_certificate, f.leaf.der);
    }
    // Without an ALPN list the configuration has none.
    auto context = context_for(files_block(cert, f.put("key.pem", f.leaf.key_pem)));
    ASSERT_TRUE(ManualTlsProvider().build(context));
    EXPECT_TRUE(context.acceptor->server_config()->alpn_protocols.empty());
}

// Each case must fail with its own message and leave `context.acceptor` pointing at the acceptor
// that was there before, so a host keeps its previous one after a failed build.
TEST(ManualTlsProvider, BuildFailuresLeaveTheSlotAlone) {
    Files f;
    const std::string cert = f.put("cert.pem", f.leaf.cert_pem);
    const std::string key = f.put("key.pem", f.leaf.key_pem);
    const std::string other_key = f.put("other.pem", f.other.key_pem);
    const std::string certs_only = f.put("certs.pem", f.leaf.cert_pem);
    const std::string no_certs = f.put("none.pem", "nothing here\n");
    const std::string broken = f.put("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
    const std::string missing = (f.dir / "missing.pem").string();
    // Well-formed PEM whose second certificate is no certificate: every handshake would fail.
    const std::string junk_chain =
        f.put("junk.pem", f.leaf.cert_pem +
                              "-----BEGIN CERTIFICATE-----\nMAMCAQVqdW5r\n"
                              "-----END CERTIFICATE-----\n");

    struct Case {
        const char* what;
        ServerConfigurationBlock block;
        std::string error;
        std::optional<std::string> host = "example.com";
        std::optional<boost::asio::ip::address> address = std::nullopt;
    };
    ServerConfigurationBlock provider_only = block({{"provider", {entry({str("manual")})}}});
    ServerConfigurationBlock cert_only = block({{"cert", {entry({str(cert)})}}});
    // The expected texts fix the order of the checks: a block lacking both files is refused for
    // `cert` first. The chain is counted from 1, so the bad entry behind the leaf is certificate
    // 2. A key file without a key is a loading error, while a certificate file without a
    // certificate fails only as a mismatch with the key. That message names the host, else the
    // address, else an empty text.
    const std::vector<Case> cases = {
        {"no cert", provider_only, "'cert' TLS parameter missing or invalid"},
        {"no key", cert_only, "'key' TLS parameter missing or invalid"},
        {"missing cert", files_block(missing, key),
         "Error while loading TLS certificate: No such file or directory"},
        {"broken cert", files_block(broken, key),
         "Error while loading TLS certificate: missing section end marker: -----END "
         "CERTIFICATE-----"},
        {"undecodable intermediate", files_block(junk_chain, key),
         "Error while loading TLS certificate: certificate 2 of the chain is not a valid X.509 "
         "certificate: "},
        {"missing key", files_block(cert, missing),
         "Error while loading TLS private key: No such file or directory"},
        {"key file with certificates only", files_block(cert, certs_only),
         "Error while loading TLS private key: no items found"},
        {"no certificate section", files_block(no_certs, key),
         "Certificate and private key do not match for \"example.com\""},
        {"other key by name", files_block(cert, other_key),
         "Certificate and private key do not match for \"example.com\""},
        {"other key by address", files_block(cert, other_key),
         "Certificate and private key do not match for \"192.0.2.1\"", std::nullopt,
         make_address("192.0.2.1")},
        {"other key, no label", files_block(cert, other_key),
         "Certificate and private key do not match for \"\"", std::nullopt},
        {"server config error",
         files_block(cert, key, {{"cipher_suite", {entry({str("TLS_CHACHA20_POLY1305_SHA256")})}}}),
         "No valid cipher suites could be resolved from config"},
    };
    for (const auto& c : cases) {
        auto context = context_for(c.block, c.host, c.address);
        // Its content does not matter, so it holds a null configuration. The check at the end
        // compares pointers, which would also catch a replacement by an equal acceptor.
        auto previous = std::make_shared<tls::StaticTlsAcceptor>(nullptr);
        context.acceptor = previous;
        auto built = ManualTlsProvider().build(context);
        ASSERT_FALSE(built) << c.what;
        // Library reasons follow some messages: those cases give the fixed part only.
        if (c.error.ends_with(": "))
            EXPECT_TRUE(built.error().message().starts_with(c.error)) << built.error().message();
        else
            EXPECT_EQ(built.error().message(), c.error) << c.what;
        EXPECT_EQ(context.acceptor, previous) << c.what;
    }
}

TEST(ManualTlsProvider, TwoHostsGetIndependentAcceptors) {
    Files f;
    // One block serves both hosts, so the configurations have the same sources and only their
    // addresses can show that they are separate objects.
    auto b = files_block(f.put("c.pem", f.leaf.cert_pem), f.put("k.pem", f.leaf.key_pem));
    auto one = context_for(b), two = context_for(b, "www.example.com");
    ASSERT_TRUE(ManualTlsProvider().build(one));
    ASSERT_TRUE(ManualTlsProvider().build(two));
    EXPECT_NE(one.acceptor->server_config(), two.acceptor->server_config());
}

TEST(ManualTlsModuleLoader, RegistersItsProviderAndValidator) {
    ManualTlsModuleLoader loader;
    core::ProviderValidators validators;
    loader.register_provider_validators(validators);
    // The key is the provider name followed by the block name, the reverse of the argument order
    // of validate_provider_block below.
    ASSERT_EQ(validators.count({"manual", "tls"}), 1u);

    auto registries = loader.register_providers(std::make_shared<core::TypedRegistries>());
    auto registry = core::registry_get<tls::TlsProviderRegistry>(*registries);
    ASSERT_TRUE(registry);
    auto provider = registry->find_provider("manual");
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->name(), "manual");

    // A block naming no provider is the manual provider's; its findings reach the pass.
    core::ValidationContext context;
    context.provider_validators = std::make_shared<const core::ProviderValidators>(validators);
    auto bad = block({{"cert", {entry({str("a"), str("b")})}}});
    auto result = core::validate_provider_block(bad, context, "tls", "manual");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Invalid directive 'cert': expected 1 argument(s), got 2");
    context.diagnostics.clear();
    Files f;
    const std::string cert = f.put("c.pem", f.leaf.cert_pem);
    // Validation passes without a `key` directive, although build demands one, and the best
    // practice finding is recorded without turning the result into an error.
    auto fine = block({{"cert", {entry({str(cert)})}}, {"ocsp", {entry({boolean(false)})}}});
    ASSERT_TRUE(core::validate_provider_block(fine, context, "tls", "manual"));
    ASSERT_EQ(context.diagnostics.size(), 1u);
    EXPECT_EQ(context.diagnostics[0].kind, core::DiagnosticKind::BestPracticeViolation);

    // The files themselves must load: a key file that holds only a certificate does not.
    auto no_key = block({{"cert", {entry({str(cert)})}}, {"key", {entry({str(cert)})}}});
    result = core::validate_provider_block(no_key, context, "tls", "manual");
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().message,
        fmt::format("Cannot load the TLS private key file \"{}\" named by `key`: no items found",
                    cert));
}

}  // namespace
}  // namespace tarvex::tls_manual
