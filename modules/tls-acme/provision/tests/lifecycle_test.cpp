/*
 * Tests the certificate life cycle: renewal decisions and identifiers, the tls-alpn-01 challenge
 * certificate, reverse DNS names, command splitting, error classes, lock names and the post-obtain
 * program. The certificates are built on the spot and passed around as DER, so the tests need no
 * fixture files. Coroutines run on a local io_context whose run call returns once they have
 * finished, which makes their results plain values to check. The last test starts real processes
 * and so needs a POSIX shell and the sleep command.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "modules/tls-acme/config.hpp"
#include "modules/tls-acme/provision/acme_error.hpp"
#include "modules/tls-acme/provision/keyed_lock.hpp"
#include "modules/tls-acme/provision/post_obtain.hpp"
#include "modules/tls-acme/provision/tls_alpn.hpp"
#include "modules/tls-acme/provision/validity.hpp"
#include "types/tls/certificates.hpp"
#include "types/tls/openssl_handles.hpp"

namespace tarvex::tls_acme {
namespace {

// Builds a challenge certificate and returns its leaf. Such a leaf starts an hour ago, lasts seven
// more days and has no authority key identifier; the tests below rely on this.
tls::DerBytes challenge_leaf(std::string_view identifier, std::string_view key_auth = "t.k") {
    auto made = build_tls_alpn01_certificate(identifier, key_auth);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made->key->chain.front();
}

TEST(RenewalRule, DueWhenUnderAThirdOfTheLifetimeRemains) {
    // The threshold is a third of the lifetime, so 3600 seconds give 1200. A negative lifetime
    // gives a whole day instead of a negative threshold.
    for (auto [lifetime, threshold] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {90 * 86400, 30 * 86400}, {3600, 1200}, {120, 40}, {0, 0}, {-5, 86400}}) {
        EXPECT_EQ(renewal_threshold(lifetime), threshold) << lifetime;
    }
    const tls::DerBytes leaf = challenge_leaf("a.example");
    auto validity = tls::certificate_validity(leaf);
    ASSERT_TRUE(validity);
    const std::int64_t lifetime = validity->not_after - validity->not_before;
    // The leaf lives 608400 seconds, an hour plus seven days, so it falls due when fewer than
    // 202800 remain.
    const std::int64_t due_at = validity->not_after - lifetime / 3;
    // Requires a verdict first, so that an error isn't mistaken for a certificate that is due.
    auto good_at = [&](std::int64_t now) {
        auto verdict = certificate_time_valid(leaf, now);
        EXPECT_TRUE(verdict);
        return verdict && *verdict;
    };
    // Exactly a third left still counts as good; one second later it doesn't.
    EXPECT_TRUE(good_at(due_at));
    EXPECT_FALSE(good_at(due_at + 1));
    EXPECT_FALSE(good_at(validity->not_after + 1));
    EXPECT_TRUE(good_at(validity->not_before));
    // An empty SEQUENCE is not a certificate, so the result is an error rather than a verdict.
    EXPECT_FALSE(certificate_time_valid(tls::DerBytes{0x30, 0x00}, 0));
}

TEST(RenewalIdentifier, SerialFromTheDerAndNoAuthorityKeyId) {
    const tls::DerBytes leaf = challenge_leaf("a.example");
    tls::ossl::X509Ptr cert = tls::ossl::decode_certificate(leaf.data(), leaf.size());
    ASSERT_TRUE(cert);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    // The serial is read in two ways, by OpenSSL and by the walk over the raw DER, and both must
    // agree.
    std::vector<std::uint8_t> expected(serial->data, serial->data + serial->length);
    // DER keeps a leading zero octet when the top bit is set; OpenSSL's form drops it.
    auto octets = serial_octets_from_der(leaf);
    // Serials are random, so this branch is taken on some runs only. Random bytes beginning 00 9c
    // become a value beginning 9c, which DER writes as 00 9c again to keep it positive.
    if (!octets.empty() && octets.front() == 0 && octets.size() == expected.size() + 1) {
        octets.erase(octets.begin());
    }
    EXPECT_EQ(octets, expected);
    auto id = renewal_identifier(leaf);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "x509 certificate does not have an AKI extension");
    // Shapes the walk must refuse without reading past the end.
    for (std::vector<std::uint8_t> bad : {std::vector<std::uint8_t>{},
                                          {0x30},
                                          {0x30, 0x85, 1, 1, 1, 1, 1},
                                          {0x30, 0x05, 0x30},
                                          {0x30, 0x04, 0x30, 0x02, 0xa0, 0x7f},
                                          {0x31, 0x02, 0x02, 0x00},
                                          {0x30, 0x84, 0xff, 0xff, 0xff, 0xff}}) {
        // In order: nothing, a tag without a length, a length of five octets, a length beyond the
        // data, an inner length beyond the data, a wrong outer tag, and a length near 4 GiB that
        // could overflow careless arithmetic.
        EXPECT_TRUE(serial_octets_from_der(bad).empty());
    }
    // The smallest accepted shape: an outer and an inner SEQUENCE, a version field tagged a0 to be
    // skipped, then the INTEGER 2a.
    const std::vector<std::uint8_t> minimal{0x30, 0x08, 0x30, 0x06, 0xa0,
                                            0x01, 0x00, 0x02, 0x01, 0x2a};
    EXPECT_EQ(serial_octets_from_der(minimal), std::vector<std::uint8_t>{0x2a});
}

// A leaf with an authority key identifier, valid from `from` to `to` seconds around now.
tls::DerBytes leaf_with_key_id(long from, long to) {
    tls::ossl::PkeyPtr key(EVP_EC_gen("P-256"));
    tls::ossl::X509Ptr cert(X509_new());
    // Versions count from zero, so 2 means v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("a.example"), -1, -1, 0);
    // The issuer is the subject itself, and the certificate is signed with its own key.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
    aki->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(aki->keyid, reinterpret_cast<const unsigned char*>("keyid"), 5);
    // The extension is encoded into the certificate, so aki still belongs to this function and is
    // freed next.
    X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, aki, 0, 0);
    AUTHORITY_KEYID_free(aki);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    // A null pointer makes i2d_X509 allocate the buffer, which must go back through OPENSSL_free
    // once copied.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert.get(), &der);
    tls::DerBytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

TEST(RenewalDecision, TheAuthorityWindowNeverKeepsAnExpiredCertificate) {
    using Clock = std::chrono::system_clock;
    constexpr long kDay = 86400;
    struct Case {
        long from, to;          // the leaf's validity around now, in seconds
        Clock::duration start;  // the window's start around now
        bool good;
    };
    const Case cases[] = {
        {-kDay, 89 * kDay, std::chrono::hours(24 * 30), true},      // window ahead: kept
        {-kDay, 89 * kDay, -std::chrono::hours(1), false},          // window reached: due
        {-80 * kDay, 10 * kDay, std::chrono::hours(24), true},      // window overrides the lifetime
        {-90 * kDay, -kDay, std::chrono::hours(24 * 3650), false},  // expired: due all the same
    };
    // The third case tells the two rules apart: 10 of 90 days remain, under the 30-day third, yet
    // the certificate is kept because its window starts tomorrow. In the fourth the window is ten
    // years off, but the leaf expired yesterday and expiry wins.
    for (const Case& c : cases) {
        const tls::DerBytes leaf = leaf_with_key_id(c.from, c.to);
        const Clock::time_point start = Clock::now() + c.start;
        // Replaces the lookup at the authority with a fixed window, so nothing here touches the
        // network. start is captured by value because the stored function outlasts this statement.
        set_renewal_information_fetcher(
            [start](
                const AcmeConfig&,
                const RenewalIdentifier&) -> boost::asio::awaitable<std::optional<RenewalWindow>> {
                co_return RenewalWindow{start, start + std::chrono::hours(24), std::nullopt};
            });
        boost::asio::io_context io;
        // Two layers: an empty optional means the coroutine never finished, while an error inside
        // means it finished without a verdict. The assertion below tests both before the value is
        // read.
        std::optional<Result<bool>> verdict;
        AcmeConfig config;
        // The lambda borrows verdict, config and leaf, which works because io.run returns before
        // they go out of scope.
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                verdict = co_await judge_certificate(config, leaf);
            },
            boost::asio::detached);
        io.run();
        ASSERT_TRUE(verdict && *verdict) << c.to;
        EXPECT_EQ(**verdict, c.good) << c.from << " " << c.to;
    }
    // The fetcher is shared by the whole process, so the fixed window must not linger for later
    // tests.
    set_renewal_information_fetcher(nullptr);
}

TEST(TlsAlpn01Certificate, CarriesTheNameAndTheCriticalDigest) {
    for (const std::string& identifier :
         {std::string("a.example"), std::string("127.0.0.1"), std::string("2001:db8::1")}) {
        const tls::DerBytes leaf = challenge_leaf(identifier, "token.thumbprint");
        tls::ossl::X509Ptr cert = tls::ossl::decode_certificate(leaf.data(), leaf.size());
        ASSERT_TRUE(cert);
        auto* names = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
        ASSERT_NE(names, nullptr);
        ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
        // Good enough for these three identifiers: a colon means IPv6, and nothing but digits and
        // dots means IPv4.
        const bool is_ip = identifier.find_first_of(":") != std::string::npos ||
                           identifier.find_first_not_of("0123456789.") == std::string::npos;
        EXPECT_EQ(sk_GENERAL_NAME_value(names, 0)->type, is_ip ? GEN_IPADD : GEN_DNS);
        GENERAL_NAMES_free(names);
        // The 1 makes OpenSSL read the text as a dotted number and not look it up as a name.
        ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
        // The search starts after index -1, so at the first extension, and gives a negative index
        // when there is no match.
        const int at = X509_get_ext_by_OBJ(cert.get(), oid, -1);
        ASN1_OBJECT_free(oid);
        ASSERT_GE(at, 0);
        X509_EXTENSION* ext = X509_get_ext(cert.get(), at);
        EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        const std::string_view auth = "token.thumbprint";
        SHA256(reinterpret_cast<const unsigned char*>(auth.data()), auth.size(), digest);
        // The extension value is itself DER: tag 04, length 32, then the 32 digest bytes, 34 in
        // all.
        ASSERT_EQ(value->length, 34);
        EXPECT_EQ(value->data[0], 0x04);
        EXPECT_EQ(value->data[1], 32);
        EXPECT_EQ(std::memcmp(value->data + 2, digest, 32), 0);
    }
}

TEST(ReverseNames, RoundTripAndRefuseOtherNames) {
    EXPECT_EQ(reverse_name("127.0.0.1"), "1.0.0.127.in-addr.arpa");
    EXPECT_EQ(address_of_reverse_name("1.0.0.127.in-addr.arpa"), "127.0.0.1");
    // Upper case and the final dot of a fully qualified name are both accepted.
    EXPECT_EQ(address_of_reverse_name("1.0.0.127.IN-ADDR.ARPA."), "127.0.0.1");
    auto v6 = reverse_name("2001:db8::1");
    ASSERT_TRUE(v6);
    // IPv6 names go nibble by nibble from the low end: the last byte 01 comes out as 1.0 and the
    // leading 2001 as 1.0.0.2.
    EXPECT_TRUE(v6->starts_with("1.0.0.0."));
    EXPECT_TRUE(v6->ends_with(".8.b.d.0.1.0.0.2.ip6.arpa"));
    EXPECT_EQ(address_of_reverse_name(*v6), "2001:db8::1");
    for (const char* bad :
         {"a.example", "1.0.0.in-addr.arpa", "01.0.0.127.in-addr.arpa", "256.0.0.127.in-addr.arpa",
          "x.0.0.127.in-addr.arpa", "ip6.arpa", "in-addr.arpa", "g.0.ip6.arpa"}) {
        // Refused are a foreign name, too few labels, a leading zero, an octet above 255, a
        // non-digit, the bare suffixes, and a short name with a non-hex nibble.
        EXPECT_FALSE(address_of_reverse_name(bad)) << bad;
    }
    EXPECT_FALSE(reverse_name("a.example"));
}

TEST(ShellWords, SplitLikeAShellWithoutExpansion) {
    using Words = std::vector<std::string>;
    // The rows include the easily broken cases: adjacent quoted parts join into one word, dollar
    // signs, backquotes and semicolons are ordinary text, and a carriage return doesn't separate
    // words.
    const std::vector<std::pair<std::string, Words>> cases = {
        {"deploy-hook --flag 'a b' \"c\\\"d\"", {"deploy-hook", "--flag", "a b", "c\"d"}},
        {"  a\tb\nc ", {"a", "b", "c"}},
        {"a#b # comment\nc", {"a#b", "c"}},
        {"'' x", {"", "x"}},
        {"a\"b\"'c'", {"abc"}},
        {"\"\\$ \\` \\\\ \\n\"", {"$ ` \\ \\n"}},
        {"a\\ b c\\\nd", {"a b", "cd"}},
        {"\"a\\\nb\"", {"ab"}},
        {"$HOME `id` ; rm", {"$HOME", "`id`", ";", "rm"}},
        {"a\rb", {"a\rb"}},
        {"   ", {}},
        {"# only a comment", {}},
    };
    for (const auto& [text, words] : cases) {
        auto split = split_shell_words(text);
        ASSERT_TRUE(split) << text;
        EXPECT_EQ(*split, words) << text;
    }
    // An open quote of either kind fails, and so does a final backslash, inside or outside double
    // quotes.
    for (const char* bad : {"'open", "\"open", "tail\\", "\"a\\"}) {
        EXPECT_FALSE(split_shell_words(bad)) << bad;
    }
}

TEST(AcmeErrors, ClassedByTheFirstMatchingPattern) {
    // Order matters where a text fits several classes: the first row mentions both NXDOMAIN and a
    // timeout, and the alert row holds a 403 but counts as TLS. A bare 404 at the start, or one
    // glued to a letter, isn't taken for an HTTP status.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"lookup x: NXDOMAIN, request timed out", "DNS NXDOMAIN"},
        {"SERVFAIL looking up", "DNS SERVFAIL"},
        {"Timeout during connect", "timeout"},
        {"dial tcp: connection refused", "connection refused"},
        {"read: connection reset by peer", "connection reset"},
        {"remote error: TLS alert (403)", "TLS handshake failed"},
        {"fetching https://x/ gave status 404", "HTTP 4xx"},
        {"status:503", "HTTP 5xx"},
        {"got (500) back", "HTTP 5xx"},
        {"404 at the start", "unknown (see details)"},
        {"code x404", "unknown (see details)"},
        {"https://a.example/ is fine", "unknown (see details)"},
        {"The key authorization did not match", "invalid response"},
        {"Policy forbids issuing", "unknown (see details)"},
        {"name is forbidden", "forbidden by policy"},
        {"wrong TXT value found", "unknown (see details)"},
    };
    for (const auto& [text, wanted] : cases) {
        EXPECT_EQ(acme_failure_class(text), wanted) << text;
    }
    const AcmeProblem problem{"urn:ietf:params:acme:error:connection", "Connection refused", 400};
    // With a problem document its detail and type form the message, and the library text doesn't
    // appear.
    EXPECT_EQ(describe_acme_error("library text", problem),
              "connection refused\nFull error: API error: Connection refused "
              "(urn:ietf:params:acme:error:connection)");
    // Without one the text passes through unchanged, with no class line.
    EXPECT_EQ(describe_acme_error("order timed out", std::nullopt), "order timed out");
}

TEST(DomainLocks, NamesThatDifferOnlyInFormTakeOneLock) {
    // Case, the wildcard prefix and the final dot are dropped, so two of the three names merge.
    // The result comes out sorted.
    EXPECT_EQ(normalised_domain_names({"*.Example.COM.", "example.com", "b.example"}),
              (std::vector<std::string>{"b.example", "example.com"}));
    // A bare wildcard prefix shrinks to an empty name, which is kept.
    EXPECT_EQ(normalised_domain_names({"*."}), std::vector<std::string>{""});
}

}  // namespace
}  // namespace tarvex::tls_acme

namespace tarvex::tls_acme {
namespace {

// Runs the coroutine to its end and returns its outcome. The pending timer keeps io.run going
// between polls.
PostObtainOutcome run_program(std::vector<std::string> argv, std::vector<std::string> extra,
                              std::chrono::milliseconds limit) {
    boost::asio::io_context io;
    PostObtainOutcome outcome;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            outcome = co_await run_post_obtain_program(argv, extra, limit);
        },
        boost::asio::detached);
    io.run();
    return outcome;
}

TEST(PostObtainProgram, GetsItsEnvironmentAndIsKilledPastItsLimit) {
    // The process id keeps test runs that share a temporary directory apart.
    const std::string out = ::testing::TempDir() + "post-obtain-" + std::to_string(::getpid());
    // The child's output is on the null device, so the shell redirects into a file itself. The
    // last argument becomes $0, and its space shows that arguments aren't split again.
    auto done = run_program({"/bin/sh", "-c", "echo \"$TARVEX_ACME_DOMAIN|$0\" > " + out, "x y"},
                            {"TARVEX_ACME_DOMAIN=a.example,b.example"}, std::chrono::seconds(10));
    EXPECT_EQ(done.kind, PostObtainOutcome::Kind::Exited);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "a.example,b.example|x y");
    std::remove(out.c_str());

    const auto start = std::chrono::steady_clock::now();
    // sleep has no slash and is looked up on PATH. With a 200 ms limit the polls fall at about 155
    // and 315 ms, so the kill comes at the latter, far below the five seconds allowed.
    auto hung = run_program({"sleep", "30"}, {}, std::chrono::milliseconds(200));
    EXPECT_EQ(hung.kind, PostObtainOutcome::Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A program that can't be started is reported at once with a reason, not as an exit.
    auto missing = run_program({"/nonexistent/deploy-hook"}, {}, std::chrono::seconds(1));
    EXPECT_EQ(missing.kind, PostObtainOutcome::Kind::StartFailed);
    EXPECT_FALSE(missing.error.empty());
}

}  // namespace
}  // namespace tarvex::tls_acme
