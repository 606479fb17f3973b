/*
 * Drives the canary's two passes directly, without coroutines or a server, and checks what they
 * leave behind. CanaryRun builds a context around a parsed configuration and a recording sink,
 * runs assign, puts in an answer and runs set_cookie; its helpers then read variables, attributes
 * and cookies as text. Tests that need a ring cache make their own, because it is keyed by block
 * addresses and a freed block's address may come back. Where several configurations share a cache,
 * they are kept alive together.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/http-canary/stages/canary_stage.hpp"
#include "tests/support/stage_fixture.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_canary {
namespace {

namespace asio = boost::asio;
namespace obs = observability;

using testing::parse_layer;

// Makes a configuration of a single layer, so that its block alone can form the ring-cache key.
core::LayeredConfiguration layers(std::shared_ptr<const core::ServerConfigurationBlock> host) {
    return core::LayeredConfiguration(
        std::make_shared<const core::ConfigurationLayers>(core::ConfigurationLayers{host}));
}

class Recorder final : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override { events.push_back(std::move(event)); }
    // Copies the shared event, so that both ways of delivery end up in one list.
    void emit_shared(obs::SharedObservabilityEvent event) override { events.push_back(*event); }
    bool wants_traces() const override { return true; }
    bool wants_logs() const override { return true; }
    std::vector<obs::ObservabilityEvent> events;
};

// Plays one request in its constructor: assign, then the answer, then set_cookie. Tests read the
// results from the context afterwards; those about Vary call set_vary themselves.
struct CanaryRun {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    http::HttpContext context;

    CanaryRun(const core::LayeredConfiguration& configuration,
              const std::shared_ptr<CanaryRingCache>& cache,
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::optional<http::HttpResponse> answer = std::nullopt) {
        // Must be in place before assign, which looks its settings up by it.
        context.configuration = configuration;
        // Gives the key that affinity falls back to: the address as text, without the port.
        context.remote_address =
            http::SocketAddress{boost::asio::ip::make_address("198.51.100.4"), 1234};
        http::HttpRequest& request = context.request.emplace();
        for (auto& [name, value] : headers) {
            request.headers.append(name, value);
        }
        // assign sends its metric only if the emitter has a sink, hence the recorder.
        context.emitter = std::make_shared<const obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{recorder}, std::nullopt);
        CanaryStage stage(cache);
        stage.assign(context);
        // The answer arrives between the two passes. Without one, context.response stays empty and
        // set_cookie makes a 404 if a cookie is due.
        if (answer) {
            context.response = std::move(*answer);
        }
        CanaryStage::set_cookie(context);
    }
    std::string var(std::string_view name) const {
        auto it = context.variables.find(name);
        return it == context.variables.end() ? "(unset)" : it->second;
    }
    std::string attribute(std::string_view name) const {
        const auto* attributes = context.extensions.get<http::RequestAttributes>();
        if (attributes == nullptr || attributes->count(name) == 0) {
            return "(unset)";
        }
        const auto& value = attributes->at(name);
        // Text may be held as a string or as a view, and the weight as an integer; std::get throws
        // on any other type, which fails the test.
        if (const auto* text = std::get_if<std::string>(&value)) {
            return *text;
        }
        if (const auto* text = std::get_if<std::string_view>(&value)) {
            return std::string(*text);
        }
        return std::to_string(std::get<std::int64_t>(value));
    }
    std::vector<std::string> cookies() const {
        std::vector<std::string> out;
        const http::HeaderMap* headers = nullptr;
        // An abort, or a status answer without headers, gives an empty list.
        if (context.response && context.response->as_custom()) {
            headers = &context.response->as_custom()->headers;
        } else if (context.response && context.response->as_builtin_error() &&
                   context.response->as_builtin_error()->headers) {
            headers = &*context.response->as_builtin_error()->headers;
        }
        if (headers != nullptr) {
            headers->for_each_value("set-cookie", [&](std::string_view v) {
                out.emplace_back(v);
                return true;
            });
        }
        return out;
    }
};

// With a single variant the outcome does not hang on the hash, so variant and weight can be named
// exactly.
TEST(CanaryStage, WritesVariablesAttributesLogFieldAndMetric) {
    auto cache = std::make_shared<CanaryRingCache>();
    auto configuration = layers(parse_layer("canary rollout {\n variant only 7\n}"));
    CanaryRun run(configuration, cache);
    EXPECT_EQ(run.var("canary.variant"), "only");
    EXPECT_EQ(run.var("canary.weight"), "7");
    EXPECT_EQ(run.var("canary.key"), "198.51.100.4");
    EXPECT_EQ(run.attribute("tarvex.canary.variant"), "only");
    EXPECT_EQ(run.attribute("tarvex.canary.name"), "rollout");
    EXPECT_EQ(run.attribute("tarvex.canary.key_source"), "ip");
    EXPECT_EQ(run.attribute("tarvex.canary.weight"), "7");
    const auto* fields = run.context.extensions.get<http::RequestLogFields>();
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->at("tarvex.canary.variant"), http::LogFieldValue(std::string("only")));
    ASSERT_EQ(run.recorder->events.size(), 1u);
    const auto* metric = run.recorder->events[0].get<obs::MetricEvent>();
    ASSERT_NE(metric, nullptr);
    EXPECT_EQ(metric->name, "tarvex.canary.requests");
    EXPECT_EQ(metric->unit, "{request}");
    EXPECT_EQ(metric->description, "Number of requests assigned to a canary variant.");
    ASSERT_EQ(metric->attributes.size(), 2u);
    EXPECT_EQ(metric->attributes[0].name, "tarvex.canary.name");
    EXPECT_EQ(obs::attribute_text(metric->attributes[1].value), "only");
    EXPECT_TRUE(run.cookies().empty());
}

TEST(CanaryStage, KeySources) {
    auto cache = std::make_shared<CanaryRingCache>();
    const std::string variants = " variant a 1\n variant b 2\n";
    struct Case {
        std::string affinity;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string key;  // "*" for a generated one
        std::string source;
    } cases[] = {
        {"affinity cookie cv\n set_cookie", {}, "*", "generated"},
        {"affinity cookie cv\n set_cookie", {{"Cookie", "cv=k1"}}, "k1", "cookie"},
        {"affinity cookie cv\n set_cookie", {{"Cookie", "cv="}}, "198.51.100.4", "ip"},
        {"affinity cookie cv", {}, "198.51.100.4", "ip"},
        {"affinity header X-User", {{"x-user", "42"}}, "42", "header"},
        {"affinity header X-User", {}, "198.51.100.4", "ip"},
        {"affinity hash request.uri.path", {}, "198.51.100.4", "ip"},
    };
    // Blocks live as long as their generation, whose load empties the cache: here they live
    // as long as the cache, so that no block is ever met at a freed one's address.
    std::vector<core::LayeredConfiguration> alive;
    for (const Case& c : cases) {
        auto configuration =
            layers(parse_layer("canary c {\n" + variants + " " + c.affinity + "\n}"));
        alive.push_back(configuration);
        CanaryRun run(configuration, cache, c.headers);
        if (c.key == "*") {
            const std::string key = run.var("canary.key");
            // The key is random, so the test checks its form: 16 bytes give 32 hex digits.
            EXPECT_EQ(key.size(), 32u);
            EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
            ASSERT_EQ(run.cookies().size(), 1u) << c.affinity;
            // Shows what a bare set_cookie gives: 604800 seconds are 7 days of 86400, and neither
            // Domain nor Secure is sent.
            EXPECT_EQ(run.cookies()[0],
                      "cv=" + key + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
        } else {
            EXPECT_EQ(run.var("canary.key"), c.key) << c.affinity;
            EXPECT_TRUE(run.cookies().empty()) << c.affinity;
        }
        EXPECT_EQ(run.attribute("tarvex.canary.key_source"), c.source) << c.affinity;
    }
}

TEST(CanaryStage, HashOfACustomVariable) {
    auto cache = std::make_shared<CanaryRingCache>();
    auto configuration = layers(parse_layer("canary c {\n variant a 1\n affinity hash user\n}"));
    http::HttpContext context;
    context.configuration = configuration;
    // Put straight into the variable map, where a hash source must be found to count. No request,
    // address or emitter is set, and assign copes without them.
    context.variables.emplace("user", "u-7");
    CanaryStage(cache).assign(context);
    EXPECT_EQ(context.variables.at("canary.key"), "u-7");
}

TEST(CanaryStage, TheCookieJoinsTheAnswerWhateverItIs) {
    auto cache = std::make_shared<CanaryRingCache>();
    auto configuration =
        layers(parse_layer("canary c {\n variant a 1\n affinity cookie cv\n set_cookie\n}"));
    http::HttpResponseMessage with_cookie;
    with_cookie.headers.append("set-cookie", "session=1");
    // The new cookie is appended, so the one already in the answer stays and comes first.
    CanaryRun full(configuration, cache, {}, http::HttpResponse::custom(std::move(with_cookie)));
    ASSERT_EQ(full.cookies().size(), 2u);
    EXPECT_EQ(full.cookies()[0], "session=1");

    // No answer at all: the pending cookie brings a 404 into being.
    CanaryRun empty(configuration, cache);
    ASSERT_TRUE(empty.context.response && empty.context.response->as_builtin_error());
    EXPECT_EQ(empty.context.response->as_builtin_error()->status, 404);
    EXPECT_EQ(empty.cookies().size(), 1u);

    // An abort has no headers to carry a cookie, yet the record is taken out all the same.
    CanaryRun aborted(configuration, cache, {}, http::HttpResponse::abort());
    EXPECT_TRUE(aborted.context.response->is_abort());
    EXPECT_FALSE(aborted.context.extensions.contains<PendingCanaryCookie>());
}

// The answer of a canary whose variant a header or cookie picks depends on that field: a shared
// cache must key on it. The client address cannot be named in Vary.
TEST(CanaryStage, TheFieldThatPicksTheVariantIsInVary) {
    // A cache of its own for each configuration: blocks freed here may come back at the same
    // address, which a configuration generation never sees.
    auto vary_of = [](std::string affinity, std::optional<std::string> vary) {
        auto cache = std::make_shared<CanaryRingCache>();
        auto configuration =
            layers(parse_layer("canary c {\n variant a 1\n variant b 1\n" + affinity + "\n}"));
        http::HttpResponseMessage answer;
        if (vary) {
            answer.headers.append("vary", *vary);
        }
        // x-user is sent in each run, cookies in none. The cookie cases still expect their Vary,
        // since the missing cookie too had its part in the choice.
        CanaryRun run(configuration, cache, {{"x-user", "42"}},
                      http::HttpResponse::custom(std::move(answer)));
        CanaryStage::set_vary(run.context);
        std::vector<std::string> out;
        run.context.response->as_custom()->headers.for_each_value("vary", [&](auto v) {
            out.emplace_back(v);
            return true;
        });
        return out;
    };
    using V = std::vector<std::string>;
    // The directive writes X-User, but the field comes out in lower case.
    EXPECT_EQ(vary_of("affinity header X-User", std::nullopt), V{"x-user"});
    EXPECT_EQ(vary_of("affinity cookie cv", std::nullopt), V{"cookie"});
    EXPECT_EQ(vary_of("affinity ip", std::nullopt), V{});
    EXPECT_EQ(vary_of("affinity hash k", std::nullopt), V{});
    EXPECT_EQ(vary_of("affinity header X-User", "accept"), (V{"accept", "x-user"}));
    // The match ignores case and the tab and space around the token, and the value stays byte for
    // byte.
    EXPECT_EQ(vary_of("affinity header X-User", "Accept,\tX-User "), V{"Accept,\tX-User "});
    EXPECT_EQ(vary_of("affinity cookie cv", "*"), V{"*"});

    // A status answer carries it as well; without an answer nothing is made up for it.
    auto cache = std::make_shared<CanaryRingCache>();
    // Without set_cookie in the directive no cookie is pending, so the call in CanaryRun makes no
    // 404 and the last run really has no answer.
    auto configuration = layers(parse_layer("canary c {\n variant a 1\n affinity cookie cv\n}"));
    CanaryRun status(configuration, cache, {}, http::HttpResponse::builtin_error(403));
    CanaryStage::set_vary(status.context);
    ASSERT_TRUE(status.context.response->as_builtin_error()->headers);
    EXPECT_EQ(status.context.response->as_builtin_error()->headers->find("vary"), "cookie");
    CanaryRun none(configuration, cache);
    CanaryStage::set_vary(none.context);
    EXPECT_FALSE(none.context.response);
}

TEST(CanaryCookie, TextAndRefusals) {
    CookieSettings all;
    all.ttl = std::chrono::milliseconds(90500);
    all.path = "/app";
    all.domain = "example.com";
    all.secure = true;
    all.samesite = SameSitePolicy::Strict;
    // 90500 ms are cut down to 90 seconds, not rounded up.
    EXPECT_EQ(format_canary_cookie("cv", "k", all),
              "cv=k; Path=/app; Max-Age=90; Domain=example.com; Secure; HttpOnly; SameSite=Strict");
    CookieSettings plain;
    plain.httponly = false;
    plain.samesite = SameSitePolicy::None;
    EXPECT_EQ(format_canary_cookie("cv", "k", plain),
              "cv=k; Path=/; Max-Age=604800; SameSite=None");
    EXPECT_EQ(format_canary_cookie("c\tv", "k", plain),
              "c\tv=k; Path=/; Max-Age=604800; SameSite=None");

    auto refused = [](std::string name, std::string path, std::optional<std::string> domain) {
        // Settings start from the defaults on each call, so the one bad part is what causes the
        // refusal.
        CookieSettings s;
        s.path = std::move(path);
        s.domain = std::move(domain);
        return !format_canary_cookie(name, "k", s);
    };
    EXPECT_TRUE(refused("c\x01", "/", std::nullopt));
    EXPECT_TRUE(refused("cv", "/\x7f", std::nullopt));
    EXPECT_TRUE(refused("cv", "/", std::string("a\nb")));
    EXPECT_TRUE(refused("c;v", "/", std::nullopt));
    // Let through, this path would end early and set a Domain of its own.
    EXPECT_TRUE(refused("cv", "/; Domain=evil", std::nullopt));
    EXPECT_TRUE(refused("cv", "/", std::string("a,b")));
    EXPECT_TRUE(refused("c,v", "/", std::nullopt));
}

TEST(CanaryRingCache, RingsAreSharedUntilTheCacheIsEmptied) {
    auto cache = std::make_shared<CanaryRingCache>();
    auto configuration = layers(parse_layer("canary c {\n variant a 1\n variant b 1\n}"));
    CanaryRun first(configuration, cache);
    ASSERT_EQ(cache->size(), 1u);
    // The same block gives the same key, so this run adds no entry.
    CanaryRun second(configuration, cache);
    EXPECT_EQ(cache->size(), 1u);
    const auto epoch = cache->epoch();
    cache->clear();
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_NE(cache->epoch(), epoch);
    // A ring nobody uses any more is gone with the cache's entry.
    CanaryRingCache::Key key{configuration.layers()[0].get()};
    // The block still lives, so its address is unchanged and the miss comes from the clear alone.
    EXPECT_EQ(cache->find(key), nullptr);
    // The epoch has moved on, so this run cannot use the ring its thread remembered; it builds one
    // and stores it anew.
    CanaryRun third(configuration, cache);
    EXPECT_EQ(cache->size(), 1u);
    EXPECT_NE(cache->find(key), nullptr);
    // The rebuilt ring places the same address on the same variant.
    EXPECT_EQ(third.var("canary.variant"), first.var("canary.variant"));
}

TEST(CanaryStage, OnlyEntriesThatNameACanaryCount) {
    // The first has a variant of weight 1 but a name with a placeholder, the second a plain name
    // but a weight of 0; both leave the request unassigned.
    auto none = layers(parse_layer("canary \"x{{y}}\" {\n variant a 1\n}"));
    auto no_points = layers(parse_layer("canary c {\n variant a 0\n}"));
    auto last =
        layers(parse_layer("canary c {\n variant first 1\n}\ncanary d {\n variant second 1\n}"));
    auto cache = std::make_shared<CanaryRingCache>();
    CanaryRun skipped(none, cache);
    EXPECT_EQ(skipped.var("canary.variant"), "(unset)");
    CanaryRun empty(no_points, cache);
    EXPECT_EQ(empty.var("canary.variant"), "(unset)");
    EXPECT_TRUE(empty.recorder->events.empty());
    // Both entries sit in one block, and the later replaces the earlier in
    // CanaryLayerSettings::derive.
    EXPECT_EQ(CanaryRun(last, cache).var("canary.variant"), "second");
}

}  // namespace
}  // namespace tarvex::http_canary
