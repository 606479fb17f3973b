/*
 * Feeds configuration text through the parser and translator and checks the records that come out,
 * so the reader sees the argument kinds that such text yields. The tests share one helper, which
 * wraps their entries in a host block, and look at its results by position. Much of the input is
 * there to be skipped or to fall back to a default, since the reader itself reports no errors.
 */
#include <gtest/gtest.h>

#include "modules/http-canary/util/canary_config.hpp"
#include "tarvexconf/parser.hpp"
#include "tarvexconf/translation.hpp"

namespace tarvex::http_canary {
namespace {

// The records of the host block's `canary` entries, in file order (none for skipped ones).
std::vector<std::optional<CanaryConfig>> parse(std::string_view body) {
    auto doc = tarvexconf::parse_document("localhost {\n" + std::string(body) + "\n}\n");
    EXPECT_TRUE(doc);
    std::vector<tarvexconf::LoadedStatement> statements;
    for (auto& statement : doc->statements) {
        statements.push_back({"test.conf", std::move(statement)});
    }
    auto configuration = tarvexconf::translate_configuration(statements);
    EXPECT_TRUE(configuration);
    const auto& block = configuration->ports.at("http")[0].hosts[0].second;
    std::vector<std::optional<CanaryConfig>> out;
    // The result of find is dereferenced, so a body needs at least one `canary` entry.
    for (const auto& entry : *block.find("canary")) {
        out.push_back(parse_canary_config(entry));
    }
    return out;
}

TEST(ParseCanaryConfig, DefaultsOfABareBlock) {
    auto parsed = parse("canary c {\n variant a 1\n}");
    ASSERT_TRUE(parsed[0]);
    const CanaryConfig& c = *parsed[0];
    EXPECT_EQ(c.name, "c");
    EXPECT_EQ(c.variants, (std::vector<CanaryVariant>{{"a", 1}}));
    EXPECT_EQ(c.affinity, AffinitySource{});
    EXPECT_FALSE(c.set_cookie);
    EXPECT_EQ(c.cookie.ttl, std::chrono::seconds(604800));
    EXPECT_EQ(c.cookie.path, "/");
    EXPECT_EQ(c.cookie.domain, std::nullopt);
    EXPECT_FALSE(c.cookie.secure);
    EXPECT_TRUE(c.cookie.httponly);
    EXPECT_EQ(c.cookie.samesite, SameSitePolicy::Lax);
}

TEST(ParseCanaryConfig, SkipsEntriesThatNameNoCanary) {
    // One reason each: an interpolated name, no nested block, and a number where the name belongs.
    auto parsed = parse("canary \"x{{y}}\" {\n variant a 1\n}\ncanary nothing\ncanary 5 {\n}");
    EXPECT_EQ(parsed,
              (std::vector<std::optional<CanaryConfig>>{std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ParseCanaryConfig, VariantsKeepTheUsableOnesAndTheLow32Bits) {
    auto parsed = parse(
        "canary c {\n variant a 4294967297\n variant b 0\n variant c -3\n variant d 1.5\n"
        " variant 7 2\n variant e \"2\"\n variant f 2 extra\n}");
    // 2^32 + 1 leaves 1 in its low 32 bits. The dropped ones have a zero, a negative number, a
    // fraction, a number as name and a quoted weight; the extra argument of f is ignored.
    EXPECT_EQ(parsed[0]->variants, (std::vector<CanaryVariant>{{"a", 1}, {"f", 2}}));
}

// The first case has two entries and only the cookie one counts. The last four lack a plain-text
// name after the keyword, so they give the default.
TEST(ParseCanaryConfig, AffinityFromTheFirstEntry) {
    struct Case {
        std::string_view line;
        AffinitySource expected;
    } cases[] = {
        {"affinity cookie cv\n affinity header x", {AffinitySource::Kind::Cookie, "cv"}},
        {"affinity header X-User", {AffinitySource::Kind::Header, "x-user"}},
        {"affinity hash request.uri.path", {AffinitySource::Kind::Hash, "request.uri.path"}},
        {"affinity ip", {}},
        {"affinity IP", {}},
        {"affinity cookie", {}},
        {"affinity cookie 5", {}},
    };
    for (const Case& c : cases) {
        auto parsed = parse("canary c {\n variant a 1\n " + std::string(c.line) + "\n}");
        EXPECT_EQ(parsed[0]->affinity, c.expected) << c.line;
    }
}

TEST(ParseCanaryConfig, SetCookieAndCookieBlocks) {
    auto parsed = parse(
        "canary c {\n variant a 1\n set_cookie no\n"
        " cookie cv {\n path /a\n path /z\n ttl 90.5\n samesite STRICT\n secure yes\n}\n"
        " cookie {\n path /b\n domain example.com\n httponly false\n ttl bogus\n}\n}\n"
        "canary d {\n variant a 1\n set_cookie false\n cookie {\n samesite bogus\n}\n}");
    const CanaryConfig& c = *parsed[0];
    // `no` is a plain word and not a Boolean, so the flag counts as on.
    EXPECT_TRUE(c.set_cookie);
    // The first block yields /a, its first path, and the second block replaces it with /b.
    EXPECT_EQ(c.cookie.path, "/b");
    EXPECT_EQ(c.cookie.domain, "example.com");
    // The later `ttl bogus` cannot be read, so the 90.5 seconds of the first block stay.
    EXPECT_EQ(c.cookie.ttl, std::chrono::milliseconds(90500));
    EXPECT_EQ(c.cookie.samesite, SameSitePolicy::Strict);
    EXPECT_TRUE(c.cookie.secure);
    EXPECT_FALSE(c.cookie.httponly);
    EXPECT_FALSE(parsed[1]->set_cookie);
    EXPECT_EQ(parsed[1]->cookie.samesite, SameSitePolicy::Lax);
}

}  // namespace
}  // namespace tarvex::http_canary
