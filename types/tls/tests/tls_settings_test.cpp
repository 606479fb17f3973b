/*
 * Covers the two ways TLS directives are processed. parse_tls_settings has no error result: it
 * skips values it cannot use and keeps the default. validate_tls_directives judges the same blocks
 * strictly, returns one fault with its message and span, marks the directive names as handled in
 * the context and adds a diagnostic for unknown ticket subdirectives. The two can disagree about a
 * block: `client_auth "yes"` is a validation error but parses as on, while an unknown version
 * passes validation and parses as unset.
 */
#include "types/tls/tls_settings.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "types/tls/tests/tls_test_support.hpp"

namespace tarvex::tls {
namespace {

using namespace testing;
using CS = CipherSuiteName;
using KX = KxGroupName;

// Suites and groups are collected across repeated directives, unlike the single-value directives
// below, where the first entry counts.
TEST(TlsSettings, ReadsSuitesAndGroupsInFileOrderFromFirstArgumentsOnly) {
    // Seven suite entries give three suites. The second argument of the second entry is ignored,
    // and the lowercase name, the TLS13_ spelling, the number and the bare entry are skipped. The
    // repeated AES-256 suite stays, so duplicates are kept. For groups, `x25519` and `P-256` do
    // not match a known name, which leaves two of four.
    auto b = block({
        {"cipher_suite",
         {entry({str("TLS_AES_256_GCM_SHA384")}),
          entry({str("TLS_AES_128_GCM_SHA256"), str("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256")}),
          entry({str("tls_aes_128_gcm_sha256")}), entry({str("TLS13_AES_128_GCM_SHA256")}),
          entry({num(3)}), entry({}), entry({str("TLS_AES_256_GCM_SHA384")})}},
        {"ecdh_curve",
         {entry({str("X25519")}), entry({str("x25519")}), entry({str("mlkem768")}),
          entry({str("P-256")})}},
    });
    auto s = parse_tls_settings(b);
    EXPECT_EQ(s.cipher_suites, (std::vector<CS>{CS::Tls13Aes256GcmSha384, CS::Tls13Aes128GcmSha256,
                                                CS::Tls13Aes256GcmSha384}));
    EXPECT_EQ(s.ecdh_curves, (std::vector<KX>{KX::X25519, KX::MlKem768}));
}

// An empty block shows the defaults; a block with repeated and unusable values then shows which
// entry is used.
TEST(TlsSettings, DefaultsAndFirstOccurrenceRules) {
    auto defaults = parse_tls_settings(block({}));
    EXPECT_EQ(defaults.min_version, TlsVersionSetting::Unset);
    EXPECT_EQ(defaults.client_auth_ca.kind, ClientAuthCa::Kind::WebPki);
    EXPECT_FALSE(defaults.client_auth);
    EXPECT_FALSE(defaults.client_auth_required);
    // OCSP is the one switch here that is on by default; the client authentication flags start
    // off.
    EXPECT_TRUE(defaults.ocsp);
    EXPECT_FALSE(defaults.cert);

    // Most of these values must be ignored: the second `min_version` and `cert`, the version
    // TLSv1.1, the number given as `key`, and the second argument of `client_auth_ca`. None of
    // them stops the parse.
    auto s = parse_tls_settings(block({
        {"min_version", {entry({str("TLSv1.3")}), entry({str("TLSv1.2")})}},
        {"max_version", {entry({str("TLSv1.1")})}},
        {"cert", {entry({str("a.pem")}), entry({str("b.pem")})}},
        {"key", {entry({num(5)})}},
        {"client_auth_ca", {entry({str(""), str("other")})}},
        {"ocsp", {entry({}, block({{"enabled", {entry({boolean(false)})}}}))}},
    }));
    EXPECT_EQ(s.min_version, TlsVersionSetting::Tls13);
    // An unknown version is treated as if the directive were absent, so the default range applies
    // later.
    EXPECT_EQ(s.max_version, TlsVersionSetting::Unset);
    EXPECT_EQ(s.cert, "a.pem");
    EXPECT_FALSE(s.key);
    EXPECT_EQ(s.client_auth_ca, (ClientAuthCa{ClientAuthCa::Kind::File, ""}));
    // The parser goes by the arguments of the `ocsp` entry and leaves the nested `enabled false`
    // out of account. The best-practice check, in contrast, does look at that nested value.
    EXPECT_TRUE(s.ocsp);
}

// The two directives depend on each other: `client_auth_required` has an effect only while
// `client_auth` is on.
TEST(TlsSettings, ClientAuthentication) {
    struct Case {
        std::vector<ServerConfigurationDirectiveEntry> client_auth;
        // No value leaves the directive out of the block, which differs from a bare directive
        // without arguments.
        std::optional<std::vector<ServerConfigurationDirectiveEntry>> required;
        // `on` is the expected client_auth and `must` the expected client_auth_required.
        bool on, must;
    };
    // A bare `client_auth` turns both flags on, so a certificate is required unless the block says
    // otherwise. In the third row `client_auth_required true` still ends up false, because
    // authentication itself is off. In the last row the string "yes" counts as on.
    const std::vector<Case> cases = {
        {{entry({})}, std::nullopt, true, true},
        {{entry({boolean(true)})}, {{entry({boolean(false)})}}, true, false},
        {{entry({boolean(false)})}, {{entry({boolean(true)})}}, false, false},
        {{entry({str("yes")})}, {{entry({})}}, true, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ServerConfigurationBlock b;
        b.directives_mut()["client_auth"] = cases[i].client_auth;
        // Skips the directive when the row has none, so that the default of an absent
        // `client_auth_required` is really tested.
        if (cases[i].required)
            b.directives_mut()["client_auth_required"] = *cases[i].required;
        auto s = parse_tls_settings(b);
        EXPECT_EQ(s.client_auth, cases[i].on) << i;
        EXPECT_EQ(s.client_auth_required, cases[i].must) << i;
    }
}

// Only variables with the `env.` prefix can be resolved while the configuration is read, since
// values such as the host are not known at that time.
TEST(TlsSettings, InterpolatedTextReadsTheEnvironmentOnly) {
    ::setenv("TARVEX_TLS_TEST_DIR", "/srv/certs", 1);
    // The four parts join to "/srv/certs", "/", "{{host}}" and ".pem": the environment variable is
    // replaced, and `host` is written back as a placeholder.
    auto b = block({{"cert",
                     {entry({interp({core::InterpolationPart::variable("env.TARVEX_TLS_TEST_DIR"),
                                     core::InterpolationPart::literal("/"),
                                     core::InterpolationPart::variable("host"),
                                     core::InterpolationPart::literal(".pem")})})}}});
    EXPECT_EQ(directive_string_value(b, "cert"), "/srv/certs/{{host}}.pem");
}

// One block with the verdict expected from the validator.
struct ValidationCase {
    const char* what;
    ServerConfigurationBlock block;
    // No value means the block must be accepted; otherwise the message must match in full.
    std::optional<std::string> error;
    // Source line of the entry at fault. It is compared only when set, so the other rows say
    // nothing about the span.
    std::optional<std::uint64_t> line = std::nullopt;
};

// Pins the exact wording. Some type errors name the directive and others do not: `cert` and
// `client_auth` give the short form, `cipher_suite` and `client_auth_ca` the named one.
TEST(TlsDirectives, ValidationMessages) {
    // Positions count from 0: `client_auth_ca` with two strings and a number fails at position 2,
    // so extra strings are accepted there. `ocsp` and `ticket_keys` allow several signatures and
    // share one message for a wrong count and a wrong type. `rotation_interval` takes a string or
    // an integer, also mixed over repeated entries, but not the float 1.5. The last row has three
    // faulty directives and expects only the message for `cert`.
    const std::vector<ValidationCase> cases = {
        {"empty", block({}), std::nullopt},
        {"cert bare", block({{"cert", {entry({}, {}, at(4))}}}),
         "Invalid directive 'cert': expected 1 argument(s), got 0", 4},
        {"cert two", block({{"cert", {entry({str("a"), str("b")}, {}, at(5))}}}),
         "Invalid directive 'cert': expected 1 argument(s), got 2", 5},
        {"cert number", block({{"cert", {entry({num(42)})}}}),
         "Invalid directive: argument type mismatch at position 0"},
        {"key bare", block({{"key", {entry({})}}}),
         "Invalid directive 'key': expected 1 argument(s), got 0"},
        {"client_auth bare", block({{"client_auth", {entry({})}}}), std::nullopt},
        {"client_auth string", block({{"client_auth", {entry({str("yes")})}}}),
         "Invalid directive: argument type mismatch at position 0"},
        {"client_auth_required two",
         block({{"client_auth_required", {entry({boolean(true), boolean(true)})}}}),
         "Invalid directive 'client_auth_required': expected 1 argument(s), got 2"},
        {"client_auth_ca position",
         block({{"client_auth_ca", {entry({str("system"), str("extra"), num(5)})}}}),
         "Invalid directive 'client_auth_ca': argument type mismatch at position 2"},
        {"cipher_suite bare", block({{"cipher_suite", {entry({})}}}), std::nullopt},
        {"cipher_suite position",
         block({{"cipher_suite", {entry({str("TLS_AES_128_GCM_SHA256"), num(7)})}}}),
         "Invalid directive 'cipher_suite': argument type mismatch at position 1"},
        {"ecdh_curve bool", block({{"ecdh_curve", {entry({boolean(true)})}}}),
         "Invalid directive 'ecdh_curve': argument type mismatch at position 0"},
        {"min_version bare", block({{"min_version", {entry({})}}}), std::nullopt},
        {"min_version unknown", block({{"min_version", {entry({str("TLSv1.1")})}}}), std::nullopt},
        {"max_version two", block({{"max_version", {entry({str("a"), str("b")})}}}),
         "Invalid directive 'max_version': expected 1 argument(s), got 2"},
        {"ocsp block", block({{"ocsp", {entry({}, block({{"x", {entry({num(1)})}}}))}}}),
         std::nullopt},
        {"ocsp number", block({{"ocsp", {entry({num(1)})}}}),
         "Invalid directive 'ocsp': argument count or type mismatch (expected one of the valid "
         "signatures)"},
        {"ocsp two bools", block({{"ocsp", {entry({boolean(true), boolean(false)})}}}),
         "Invalid directive 'ocsp': argument count or type mismatch (expected one of the valid "
         "signatures)"},
        {"ticket_keys string", block({{"ticket_keys", {entry({str("off")})}}}),
         "Invalid directive 'ticket_keys': argument count or type mismatch (expected one of the "
         "valid signatures)"},
        {"ticket_keys no block", block({{"ticket_keys", {entry({})}}}), std::nullopt},
        {"file bare",
         block({{"ticket_keys", {entry({}, block({{"file", {entry({}, {}, at(9))}}}))}}}),
         "Invalid directive 'ticket_keys': expected 1 argument(s) in 'file' subdirective, got 0",
         9},
        {"file number", block({{"ticket_keys", {entry({}, block({{"file", {entry({num(1)})}}}))}}}),
         "Invalid directive 'ticket_keys': invalid type for 'file' subdirective at position 0"},
        {"auto_rotate string",
         block({{"ticket_keys", {entry({}, block({{"auto_rotate", {entry({str("on")})}}}))}}}),
         "Invalid directive 'ticket_keys': argument count or type mismatch in 'auto_rotate' "
         "subdirective (expected one of the valid signatures)"},
        {"rotation_interval float",
         block({{"ticket_keys", {entry({}, block({{"rotation_interval", {entry({flt(1.5)})}}}))}}}),
         "Invalid directive 'ticket_keys': invalid type for 'rotation_interval' subdirective at "
         "position 0"},
        {"rotation_interval string and number",
         block({{"ticket_keys",
                 {entry({}, block({{"rotation_interval",
                                    {entry({str("12h")}), entry({num(3600)})}}}))}}}),
         std::nullopt},
        {"max_keys string",
         block({{"ticket_keys", {entry({}, block({{"max_keys", {entry({str("3")})}}}))}}}),
         "Invalid directive 'ticket_keys': invalid type for 'max_keys' subdirective at position 0"},
        {"max_keys bare", block({{"ticket_keys", {entry({}, block({{"max_keys", {entry({})}}}))}}}),
         "Invalid directive 'ticket_keys': expected 1 argument(s) in 'max_keys' subdirective, got "
         "0"},
        {"first fault wins",
         block({{"cert", {entry({num(1)})}},
                {"ocsp", {entry({str("off")})}},
                {"ticket_keys", {entry({str("x")})}}}),
         "Invalid directive: argument type mismatch at position 0"},
    };
    for (const auto& c : cases) {
        // The validator writes handled names and diagnostics into the context, so each row gets
        // its own.
        core::ValidationContext context;
        auto result = validate_tls_directives(c.block, context);
        if (!c.error) {
            EXPECT_TRUE(result) << c.what << ": " << result.error().message;
            continue;
        }
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().message, *c.error) << c.what;
        if (c.line) {
            // The span is optional, so its presence is asserted before the line is read.
            ASSERT_TRUE(result.error().span) << c.what;
            EXPECT_EQ(result.error().span->line, *c.line) << c.what;
        }
    }
}

// An unknown subdirective is only a diagnostic and the validation still succeeds; a wrong argument
// is what makes it fail.
TEST(TlsDirectives, ClaimsNamesAndReportsUnknownTicketSubdirectives) {
    // `rotate` is not a known ticket subdirective and carries at(7), the span the diagnostic must
    // repeat. `provider` is not among the names this validator claims, so it has to stay
    // unhandled.
    auto b = block({
        {"cert", {entry({str("c.pem")})}},
        {"ticket_keys",
         {entry({},
                block({{"file", {entry({str("k.bin")})}}, {"rotate", {entry({}, {}, at(7))}}}))}},
        {"provider", {entry({str("manual")})}},
    });
    core::ValidationContext context;
    // The scope is copied into each diagnostic, so it has to be set before the call.
    context.scope = "port 443 host example.com";
    ASSERT_TRUE(validate_tls_directives(b, context));
    EXPECT_TRUE(context.is_handled("cert"));
    EXPECT_TRUE(context.is_handled("ticket_keys"));
    EXPECT_FALSE(context.is_handled("provider"));
    // Subdirectives are checked inside their own block and must not be claimed in the outer
    // context, where `file` would be a separate top-level name.
    EXPECT_FALSE(context.is_handled("file"));
    // One diagnostic in total: the known `file` gives none, and neither does the unclaimed
    // `provider`.
    ASSERT_EQ(context.diagnostics.size(), 1u);
    EXPECT_EQ(context.diagnostics[0].kind, core::DiagnosticKind::UnknownDirective);
    EXPECT_EQ(context.diagnostics[0].message, "`rotate` is unused in the block");
    EXPECT_EQ(context.diagnostics[0].scope, context.scope);
    EXPECT_EQ(context.diagnostics[0].span, at(7));

    // A fault leaves every shared name claimed, also those after it.
    core::ValidationContext failed;
    // `cert` has a wrong type and ends the validation with an error, while `ocsp` and `key` are
    // valid. Their names must be claimed all the same, so claiming cannot depend on how far the
    // checks get.
    ASSERT_FALSE(validate_tls_directives(
        block({{"cert", {entry({num(1)})}}, {"ocsp", {entry({})}}, {"key", {entry({str("k")})}}}),
        failed));
    EXPECT_TRUE(failed.is_handled("ocsp"));
    EXPECT_TRUE(failed.is_handled("key"));
}

}  // namespace
}  // namespace tarvex::tls
