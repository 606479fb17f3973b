/*
 * Checks how auth_to directives become records by running the collector over parsed configuration
 * text. block() turns a directive body into one scope, collect() stacks such scopes under a
 * request, and urls() reduces the records to their backend URLs for comparison. The tests cover
 * scope order and stopping, the subdirectives, fallbacks for unusable numbers, and fault messages.
 */
#include "modules/http-fauth/util/forwarded_auth_settings.hpp"

#include <gtest/gtest.h>

#include "tarvexconf/parser.hpp"
#include "tarvexconf/translation.hpp"

namespace tarvex::http_fauth {
namespace {

// Wraps the body in a localhost host, since directives are read per host, then parses and
// translates it. The result is a block of its own, built from the first http host, so it outlives
// the local configuration.
std::shared_ptr<const core::ServerConfigurationBlock> block(std::string_view body) {
    auto doc = tarvexconf::parse_document("localhost {\n" + std::string(body) + "\n}\n");
    EXPECT_TRUE(doc);
    std::vector<tarvexconf::LoadedStatement> statements;
    for (auto& statement : doc->statements) {
        statements.push_back({"test.conf", std::move(statement)});
    }
    auto config = tarvexconf::translate_configuration(statements);
    EXPECT_TRUE(config);
    return std::make_shared<const core::ServerConfigurationBlock>(
        config->ports.at("http")[0].hosts[0].second);
}

// Outermost first.
Result<std::vector<ForwardedAuthSettings>> collect(
    std::vector<std::shared_ptr<const core::ServerConfigurationBlock>> layers) {
    http::HttpContext context;
    context.configuration = core::LayeredConfiguration(
        std::make_shared<const core::ConfigurationLayers>(std::move(layers)));
    http::HttpRequest request;
    // Gives the {{request.header.x-tenant}} placeholders of the subdirective test a value to
    // resolve to.
    request.headers.append("x-tenant", "acme");
    context.request = std::move(request);
    return collect_forwarded_auth_settings(context);
}

std::vector<std::string> urls(const std::vector<ForwardedAuthSettings>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.backend_url);
    return out;
}

TEST(ForwardedAuthSettingsTest, CollectsInnermostFirstUntilLastOrFalse) {
    auto host = block("auth_to \"http://host/\"");
    auto location = block("auth_to \"http://loc/1\"\nauth_to \"http://loc/2\"");
    auto location_last = block("auth_to \"http://loc/\" {\n last\n}");
    auto off = block("auth_to false");
    // The location's two entries keep their file order and come before the host's, although the
    // host is passed first.
    EXPECT_EQ(urls(*collect({host, location})),
              (std::vector<std::string>{"http://loc/1", "http://loc/2", "http://host/"}));
    EXPECT_EQ(urls(*collect({host, location_last})), (std::vector<std::string>{"http://loc/"}));
    // The walk gathers both location records, then meets false in the outer scope, which discards
    // them too.
    EXPECT_TRUE(collect({off, location})->empty());
    // Here `last` ends the walk inside the location, so the outer false is not reached and the
    // record stays.
    EXPECT_EQ(urls(*collect({off, location_last})), (std::vector<std::string>{"http://loc/"}));
    // A scope without auth_to gives an empty list, not a fault.
    EXPECT_TRUE(collect({block("root /srv")})->empty());
}

TEST(ForwardedAuthSettingsTest, ReadsEverySubdirective) {
    // auth_to has no argument here, so the backend URL comes from `url`.
    auto records = collect({block(R"(auth_to {
        url "http://auth/{{request.header.x-tenant}}"
        unix "/run/auth.sock"
        limit 4
        idle_timeout "+1500"
        no_verification
        copy X-User "bad name" X-Role
        request_header +X-Add "a"
        request_header -X-Gone
        request_header X-Set "{{request.header.x-tenant}}"
        intercept_errors false
        append_uri true
    })")});
    ASSERT_TRUE(records) << records.error().message();
    ASSERT_EQ(records->size(), 1u);
    const ForwardedAuthSettings& r = records->front();
    EXPECT_EQ(r.unix_path, "/run/auth.sock");
    EXPECT_EQ(r.limit, 4u);
    // A quoted number with a plus sign is accepted and counts as milliseconds.
    EXPECT_EQ(r.idle_timeout, std::chrono::milliseconds(1500));
    EXPECT_TRUE(r.no_verification);
    // "bad name" is dropped because a header name cannot hold a space. The others are lower-cased
    // and keep their order. An invalid name in request_header is a fault instead, as a later test
    // shows.
    EXPECT_EQ(r.copy, (std::vector<std::string>{"x-user", "x-role"}));
    // The sign picks the list: + adds, - removes, and a bare name replaces. It is cut from the
    // stored name, as x-gone shows.
    EXPECT_EQ(r.additions.size(), 1u);
    EXPECT_EQ(r.removals, (std::vector<std::string>{"x-gone"}));
    ASSERT_EQ(r.replacements.size(), 1u);
    EXPECT_EQ(r.replacements[0].first, "x-set");
    EXPECT_FALSE(r.intercept_errors);
    EXPECT_TRUE(r.append_uri);
}

TEST(ForwardedAuthSettingsTest, IdleTimeoutsAndLimitsThatCannotBeUsedKeepTheDefault) {
    struct Case {
        std::string line;
        std::chrono::milliseconds idle;
        std::optional<std::uint64_t> limit;
    };
    // Bare and quoted digits both work. "2s" carries a unit, the twenty-digit value exceeds 64
    // bits and false is no number, so these idle timeouts fall back to 60000 ms. A limit below 1,
    // or false, means no limit.
    const std::vector<Case> cases = {
        {"idle_timeout 250", std::chrono::milliseconds(250), std::nullopt},
        {"idle_timeout \"1500\"", std::chrono::milliseconds(1500), std::nullopt},
        {"idle_timeout \"2s\"", kDefaultIdleTimeout, std::nullopt},
        {"idle_timeout \"99999999999999999999\"", kDefaultIdleTimeout, std::nullopt},
        {"idle_timeout false", kDefaultIdleTimeout, std::nullopt},
        {"limit 0", kDefaultIdleTimeout, std::nullopt},
        {"limit -2", kDefaultIdleTimeout, std::nullopt},
        {"limit false", kDefaultIdleTimeout, std::nullopt},
        {"limit 7", kDefaultIdleTimeout, 7u},
    };
    for (const Case& c : cases) {
        // Each line stands alone in its block, so the setting it does not name must show its
        // default.
        auto records = collect({block("auth_to \"http://a/\" {\n " + c.line + "\n}")});
        ASSERT_TRUE(records) << c.line;
        EXPECT_EQ(records->front().idle_timeout, c.idle) << c.line;
        EXPECT_EQ(records->front().limit, c.limit) << c.line;
    }
}

TEST(ForwardedAuthSettingsTest, ConfigurationFaultsAreReported) {
    // Messages are compared in full, so rewording one in the collector fails here. In the last
    // case the fault names 'X Y' without its minus: the sign is cut before the name is checked.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"auth_to true {\n copy x\n}", "auth_to directive requires a backend URL"},
        {"auth_to", "auth_to directive requires a backend URL"},
        {"auth_to 5", "auth_to backend URL must be a string"},
        {"auth_to \"http://a/\" {\n request_header\n}",
         "request_header requires at least one argument"},
        {"auth_to \"http://a/\" {\n request_header 5\n}", "request_header name must be a string"},
        {"auth_to \"http://a/\" {\n request_header +X-A\n}",
         "request_header +Name requires a value"},
        {"auth_to \"http://a/\" {\n request_header X-A\n}", "request_header Name requires a value"},
        {"auth_to \"http://a/\" {\n request_header \"-X Y\"\n}",
         "Invalid header name 'X Y': invalid HTTP header name"},
    };
    for (const auto& [config, message] : cases) {
        auto records = collect({block(config)});
        ASSERT_FALSE(records) << config;
        EXPECT_EQ(records.error().message(), message) << config;
    }
    // The argument wins over `url`.
    auto both = collect({block("auth_to \"http://arg/\" {\n url \"http://sub/\"\n}")});
    EXPECT_EQ(urls(*both), (std::vector<std::string>{"http://arg/"}));
}

}  // namespace
}  // namespace tarvex::http_fauth
