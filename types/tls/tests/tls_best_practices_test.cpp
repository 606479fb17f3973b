/*
 * Feeds hand-built directive blocks to check_tls_best_practices and reads its findings back from
 * the diagnostics list of a ValidationContext. The first test runs a table of blocks and compares
 * kind, scope and the exact message texts in order; the second checks which source span a finding
 * carries. The constants hold the full expected texts, so a reworded message in the checker fails
 * here as well. Findings append to the context they are given, which is why the table uses a new
 * context for each case while the placement test shares one on purpose.
 */
#include "types/tls/tls_best_practices.hpp"

#include <gtest/gtest.h>

#include "types/tls/tests/tls_test_support.hpp"

namespace tarvex::tls {
namespace {

using namespace testing;

constexpr const char* kMax =
    "`max_version TLSv1.2` disables TLS 1.3; prefer allowing TLS 1.3 unless legacy clients require "
    "TLS 1.2 only";
constexpr const char* kOptional =
    "`client_auth_required false` allows unauthenticated connections; if possible, prefer denying "
    "unauthenticated connections";
// Expected when client authentication is on and no `client_auth_ca` directive is present. Naming
// `webpki` explicitly leads to kPublicCa instead, so the two texts exclude each other for one
// block.
constexpr const char* kNoCa =
    "`client_auth true` without `client_auth_ca` uses the default public webpki roots; prefer a "
    "private CA bundle file for mTLS";
constexpr const char* kPublicCa =
    "`client_auth_ca` uses a public trust store; for mTLS, prefer a private CA bundle file that "
    "only trusts your client certificates";
constexpr const char* kOcsp =
    "`ocsp` is disabled; keep OCSP stapling enabled for better TLS privacy, performance, and "
    "revocation behavior";
constexpr const char* kRotate =
    "`ticket_keys` is configured without `auto_rotate`; enable automatic rotation for production "
    "session ticket keys";
constexpr const char* kMaxKeys =
    "`ticket_keys.max_keys` should be between 2 and 5 so rotation keeps overlap without retaining "
    "too many old keys";
// The limit is strict: 86400 seconds is accepted, 86400.5 is not, and "48h" is 172800 seconds and
// gives this text.
constexpr const char* kInterval =
    "`ticket_keys.rotation_interval` is longer than 24 hours; rotate session ticket keys every "
    "12-24 hours in production";

// Wraps the subdirectives in one `ticket_keys` entry whose span is at(20); Placement relies on
// that number. `args` are the arguments of the directive itself, so passing boolean(false)
// switches tickets off while the nested block stays in place.
ServerConfigurationBlock tickets(
    std::initializer_list<std::pair<std::string, std::vector<ServerConfigurationDirectiveEntry>>>
        sub,
    std::vector<ServerConfigurationValue> args = {}) {
    return block({{"ticket_keys", {entry(std::move(args), block(sub), at(20))}}});
}

// The kind is the same for each finding, so a case only has to list the texts it expects.
TEST(TlsBestPractices, Findings) {
    struct Case {
        const char* what;
        ServerConfigurationBlock block;
        // Expected texts in the order the checker reports them; an empty list means the block must
        // give no finding.
        std::vector<std::string> messages;
    };
    // Several rows sit on either side of a limit: five keys pass, one and eight do not. Others
    // show which finding hides another. "48h" with `auto_rotate false` gives only kRotate, because
    // the interval counts only while rotation is on. `client_auth false` silences the
    // optional-client finding too, and `ticket_keys false` silences the key count of 8. An
    // interpolated version is not judged, even when its only part is the literal TLSv1.2.
    const std::vector<Case> cases = {
        {"nothing", block({}), {}},
        {"max 1.3", block({{"max_version", {entry({str("TLSv1.3")})}}}), {}},
        {"max 1.2", block({{"max_version", {entry({str("TLSv1.2")})}}}), {kMax}},
        // Only the ceiling in force counts: the first entry.
        {"max 1.3 then 1.2",
         block({{"max_version", {entry({str("TLSv1.3")}), entry({str("TLSv1.2")})}}}),
         {}},
        {"max 1.2 then 1.3",
         block({{"max_version", {entry({str("TLSv1.2")}), entry({str("TLSv1.3")})}}}),
         {kMax}},
        {"max interpolated",
         block({{"max_version", {entry({interp({core::InterpolationPart::literal("TLSv1.2")})})}}}),
         {}},
        {"bare client_auth", block({{"client_auth", {entry({})}}}), {kNoCa}},
        {"optional webpki",
         block({{"client_auth", {entry({boolean(true)})}},
                {"client_auth_required", {entry({boolean(false)})}},
                {"client_auth_ca", {entry({str("webpki")})}}}),
         {kOptional, kPublicCa}},
        {"client_auth off",
         block({{"client_auth", {entry({boolean(false)})}},
                {"client_auth_required", {entry({boolean(false)})}}}),
         {}},
        {"private ca",
         block({{"client_auth", {entry({})}}, {"client_auth_ca", {entry({str("/etc/ca.pem")})}}}),
         {}},
        {"ocsp false", block({{"ocsp", {entry({boolean(false)})}}}), {kOcsp}},
        {"ocsp enabled false",
         block(
             {{"ocsp", {entry({boolean(true)}, block({{"enabled", {entry({boolean(false)})}}}))}}}),
         {kOcsp}},
        {"ocsp true", block({{"ocsp", {entry({boolean(true)})}}}), {}},
        {"file only", tickets({{"file", {entry({str("k")})}}}), {kRotate}},
        {"slow rotation",
         tickets({{"file", {entry({str("k")})}},
                  {"auto_rotate", {entry({boolean(true)})}},
                  {"rotation_interval", {entry({str("48h")})}}}),
         {kInterval}},
        {"exactly a day",
         tickets({{"auto_rotate", {entry({})}}, {"rotation_interval", {entry({num(86400)})}}}),
         {}},
        {"a day and a bit",
         tickets({{"auto_rotate", {entry({})}}, {"rotation_interval", {entry({flt(86400.5)})}}}),
         {kInterval}},
        {"slow without rotation",
         tickets({{"auto_rotate", {entry({boolean(false)})}},
                  {"rotation_interval", {entry({str("48h")})}}}),
         {kRotate}},
        {"too many keys", tickets({{"max_keys", {entry({num(8)})}}}), {kRotate, kMaxKeys}},
        {"one key",
         tickets({{"auto_rotate", {entry({})}}, {"max_keys", {entry({num(1)})}}}),
         {kMaxKeys}},
        {"five keys", tickets({{"auto_rotate", {entry({})}}, {"max_keys", {entry({num(5)})}}}), {}},
        {"tickets off", tickets({{"max_keys", {entry({num(8)})}}}, {boolean(false)}), {}},
        {"tickets without block", block({{"ticket_keys", {entry({})}}}), {}},
    };
    for (const auto& c : cases) {
        // A new context for each case keeps the findings of one row out of the next.
        core::ValidationContext context;
        context.scope = "port 443";
        check_tls_best_practices(c.block, context);
        std::vector<std::string> got;
        for (const auto& d : context.diagnostics) {
            EXPECT_EQ(d.kind, core::DiagnosticKind::BestPracticeViolation) << c.what;
            EXPECT_EQ(d.scope, context.scope) << c.what;
            got.push_back(d.message);
        }
        // Comparing whole vectors catches a missing, an extra and a reordered finding. With eight
        // keys and no rotation, kRotate has to come before kMaxKeys.
        EXPECT_EQ(got, c.messages) << c.what;
    }
}

// Both blocks go through the same context, so indexes 0 and 1 belong to `b` and indexes 2 and 3 to
// `t`.
TEST(TlsBestPractices, Placement) {
    // A missing `client_auth_ca` has no entry to point at, so that finding takes the span of the
    // block, at(3). The disabled OCSP finding has a nested entry to name and takes at(12).
    auto b =
        block({{"client_auth", {entry({})}},
               {"ocsp", {entry({}, block({{"enabled", {entry({boolean(false)}, {}, at(12))}}}))}}},
              at(3));
    // One subdirective gives two findings: nothing turns rotation on, which is reported at the
    // `ticket_keys` entry, and 9 is above the limit of 5, which is reported at the `max_keys`
    // entry.
    auto t = tickets({{"max_keys", {entry({num(9)}, {}, at(22))}}});
    core::ValidationContext context;
    check_tls_best_practices(b, context);
    check_tls_best_practices(t, context);
    // Must stop the test on a mismatch, since the lines below index up to element 3.
    ASSERT_EQ(context.diagnostics.size(), 4u);
    EXPECT_EQ(context.diagnostics[0].span, at(3));   // no CA: the block
    EXPECT_EQ(context.diagnostics[1].span, at(12));  // the `enabled` entry
    EXPECT_EQ(context.diagnostics[2].span, at(20));  // the `ticket_keys` entry
    EXPECT_EQ(context.diagnostics[3].span, at(22));  // the `max_keys` value's entry
}

}  // namespace
}  // namespace tarvex::tls
