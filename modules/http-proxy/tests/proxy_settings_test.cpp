// The per-request settings builder: defaults, the lenient value rules and the errors that stop
// it, on blocks built by hand.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "modules/http-proxy/proxy_settings.hpp"
#include "modules/http-proxy/reverse_proxy_stage.hpp"

namespace tarvex::http_proxy {
namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using V = core::ServerConfigurationValue;

struct D {
    std::string name;
    std::vector<V> args;
    std::optional<ServerConfigurationBlock> children;
};

ServerConfigurationBlock block(std::vector<D> directives) {
    ServerConfigurationBlock b;
    for (auto& d : directives) {
        ServerConfigurationDirectiveEntry e;
        e.args = std::move(d.args);
        e.children = std::move(d.children);
        b.directives_mut()[d.name].push_back(std::move(e));
    }
    return b;
}

V s(std::string t) {
    return V::string(std::move(t));
}
V n(std::int64_t v) {
    return V::number(v);
}
V f(double v) {
    return V::floating(v);
}
V b(bool v) {
    return V::boolean(v);
}

// The settings for a host whose only layer holds the directives.
SettingsOutcome build(std::vector<D> directives) {
    auto layer = std::make_shared<const ServerConfigurationBlock>(block(std::move(directives)));
    http::HttpContext context;
    context.configuration = core::LayeredConfiguration(
        std::make_shared<const core::ConfigurationLayers>(core::ConfigurationLayers{layer}));
    return build_proxy_settings(context);
}

ProxySettings settings(std::vector<D> proxy_block, std::vector<D> host = {}) {
    host.push_back({"proxy", {}, block(std::move(proxy_block))});
    auto out = build(std::move(host));
    EXPECT_TRUE(std::holds_alternative<ProxySettings>(out))
        << (std::holds_alternative<std::string>(out) ? std::get<std::string>(out) : "not proxied");
    return std::holds_alternative<ProxySettings>(out) ? std::get<ProxySettings>(out)
                                                      : ProxySettings{};
}

std::string error(std::vector<D> proxy_block) {
    auto out = build({{"proxy", {}, block(std::move(proxy_block))}});
    return std::holds_alternative<std::string>(out) ? std::get<std::string>(out) : "no error";
}

TEST(ProxySettings, ShorthandDefaults) {
    auto out = build({{"proxy", {s("http://a:8080")}, std::nullopt}});
    ASSERT_TRUE(std::holds_alternative<ProxySettings>(out));
    const auto& p = std::get<ProxySettings>(out);
    ASSERT_EQ(p.upstreams.size(), 1u);
    const auto& u = p.upstreams[0];
    EXPECT_EQ(u.url, "http://a:8080");
    EXPECT_EQ(u.weight, 1u);
    EXPECT_EQ(u.priority, 0u);
    EXPECT_FALSE(u.limit);
    EXPECT_EQ(u.idle_timeout, std::chrono::seconds(60));
    EXPECT_EQ(u.connection_timeout, std::chrono::seconds(2));
    EXPECT_FALSE(u.active_check.enabled);
    EXPECT_EQ(p.algorithm, LoadBalancingAlgorithm::TwoRandom);
    EXPECT_TRUE(p.circuit_breaker.enabled && p.retry_connection && p.keepalive);
    EXPECT_EQ(p.max_retries_per_upstream, 1u);
    EXPECT_EQ(p.retry_interval, std::chrono::milliseconds(200));
    EXPECT_FALSE(p.retry_budget);
    // No usable upstream: the request is not proxied, and nothing is reported.
    EXPECT_TRUE(std::holds_alternative<NotProxied>(build({{"proxy", {n(5)}, std::nullopt}})));
    EXPECT_TRUE(std::holds_alternative<NotProxied>(
        build({{"proxy", {}, block({{"algorithm", {s("random")}}})}})));
}

TEST(ProxySettings, LenientValuesAndOverrides) {
    auto up = [](std::vector<D> sub) {
        return D{"upstream", {s("http://u")}, block(std::move(sub))};
    };
    auto p = settings(
        {up({{"weight", {n(0)}},
             {"priority", {n(70000)}},
             {"connection_timeout", {b(false)}},
             {"dns_servers", {s("1.1.1.1, ::1,word")}},
             {"limit", {n(3)}}}),
         up({{"connection_timeout", {b(true)}}}),
         up({{"connection_timeout", {f(1.5)}}}),
         {"retry_budget",
          {},
          block({{"max_retry_rate", {n(25)}}, {"max_tokens", {n(0)}}, {"refill_rate", {n(0)}}})},
         {"proxy_concurrent_conns", {n(10)}}},
        {{"proxy_concurrent_conns", {n(50)}}});
    ASSERT_EQ(p.upstreams.size(), 3u);
    EXPECT_EQ(p.upstreams[0].weight, 1u);
    EXPECT_EQ(p.upstreams[0].priority, 4464u);
    EXPECT_FALSE(p.upstreams[0].connection_timeout);
    EXPECT_EQ(p.upstreams[0].dns_servers.size(), 2u);
    EXPECT_EQ(p.upstreams[0].limit, 3u);
    EXPECT_EQ(p.upstreams[1].connection_timeout, std::chrono::seconds(2));
    EXPECT_EQ(p.upstreams[2].connection_timeout, std::chrono::milliseconds(1500));
    ASSERT_TRUE(p.retry_budget);
    EXPECT_DOUBLE_EQ(p.retry_budget->max_retry_rate, 0.25);
    EXPECT_EQ(p.retry_budget->max_tokens, 10u);
    EXPECT_DOUBLE_EQ(p.retry_budget->refill_rate, 0.0);
    EXPECT_EQ(p.proxy_concurrent_conns, 50u);
    auto q = settings({up({}),
                       {"retry_budget", {b(false)}, block({{"max_tokens", {n(3)}}})},
                       {"circuit_breaker", {b(false)}, std::nullopt}});
    EXPECT_FALSE(q.retry_budget);
    EXPECT_FALSE(q.circuit_breaker.enabled);
    auto r = settings({up({}), {"retry_budget", {}, block({{"max_retry_rate", {f(1.5)}}})}});
    EXPECT_DOUBLE_EQ(r.retry_budget->max_retry_rate, 0.1);
    auto c = settings({up({}), {"affinity", {s("cookie")}, std::nullopt}});
    ASSERT_TRUE(c.affinity);
    const auto& cookie = std::get<CookieAffinity>(*c.affinity);
    EXPECT_EQ(cookie.name, "tarvex_sticky");
    EXPECT_TRUE(cookie.httponly && !cookie.secure &&
                cookie.samesite == CookieAffinity::SameSite::Lax);
    auto strict =
        settings({up({}), {"affinity", {s("cookie")}, block({{"samesite", {s("STRICT")}}})}});
    EXPECT_EQ(std::get<CookieAffinity>(*strict.affinity).samesite,
              CookieAffinity::SameSite::Strict);
    auto ip = settings({up({}), {"affinity", {s("ip")}, block({{"name", {s("x")}}})}});
    EXPECT_TRUE(std::holds_alternative<IpAffinity>(*ip.affinity));
    auto headers = settings({up({}), {"request_header", {s("-X-Debug")}, std::nullopt}});
    EXPECT_EQ(headers.request_header_remove, std::vector<std::string>{"x-debug"});
}

TEST(ProxySettings, Errors) {
    const D up{"upstream", {s("http://u")}, std::nullopt};
    struct Case {
        std::vector<D> block;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"upstream", {}, std::nullopt}}, "upstream requires a URL argument"},
        {{{"srv", {}, std::nullopt}}, "srv requires an SRV record name argument"},
        {{up, {"algorithm", {s("Random")}}}, "Unsupported load balancing algorithm: Random"},
        {{up, {"proxy_header", {s("v3")}}}, "Invalid PROXY header version: v3"},
        {{up, {"affinity", {s("sticky")}}},
         "Invalid affinity type: sticky, must be cookie, header, ip, or hash"},
        {{up, {"affinity", {s("header")}}}, "header affinity requires a 'name' subdirective"},
        {{up, {"affinity", {s("hash")}, block({})}},
         "hash affinity requires a 'variable' subdirective"},
        {{up, {"affinity", {s("cookie")}, block({{"samesite", {s("Sometimes")}}})}},
         "Invalid samesite mode: Sometimes, must be strict, lax, or none"},
        {{up, {"request_header", {}}}, "request_header requires at least one argument"},
        {{up, {"request_header", {n(1)}}}, "request_header name must be a string"},
        {{up, {"request_header", {s("+X-A")}}}, "request_header +Name requires a value"},
        {{up, {"request_header", {s("X-A")}}}, "request_header Name requires a value"},
        {{up, {"request_header", {s("X A"), s("v")}}},
         "Invalid header name 'X A': invalid HTTP header name"},
        {{{"upstream",
           {s("http://u")},
           block({{"active_check", {}, block({{"method", {s("POST")}}})}})}},
         "Invalid health_check_method: POST, must be GET or HEAD"},
        {{up, {"ca", {s("/nonexistent/ca.pem")}}}, "Can't read CA bundle for reverse proxy: "},
    };
    for (const auto& c : cases) {
        std::string got = error(c.block);
        EXPECT_EQ(got.substr(0, c.message.size()), c.message);
    }
}

TEST(ProxySettings, ExpectStatus) {
    using K = ExpectedStatus::Kind;
    struct Case {
        std::string text;
        std::optional<ExpectedStatus> status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"2xx", ExpectedStatus{K::Any2xx, {}}, ""},
        {"3xx,2xx", ExpectedStatus{K::Any2xxOr3xx, {}}, ""},
        {"200-299", ExpectedStatus{K::Range, {200, 299}}, ""},
        {"200,204", ExpectedStatus{K::List, {200, 204}}, ""},
        {" 204 ", ExpectedStatus{K::Exact, {204}}, ""},
        {"999", ExpectedStatus{K::Exact, {999}}, ""},
        {"2XX", std::nullopt, "invalid digit found in string"},
        {"200-099", std::nullopt, "invalid digit found in string"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"70000", std::nullopt, "number too large to fit in target type"},
        {"200,", std::nullopt, "cannot parse integer from empty string"},
    };
    for (const auto& c : cases) {
        auto got = parse_expect_status(c.text);
        if (c.status) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.status) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
}

TEST(ProxySettings, ClientIdentityNeedsBothHalves) {
    auto dir = std::filesystem::temp_directory_path() /
               ("tarvex-proxy-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "key.pem")
        << "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n";
    std::ofstream(dir / "cert.pem")
        << "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
    auto only_key = settings(
        {{"upstream", {s("https://u")}, block({{"key", {s((dir / "key.pem").string())}}})}});
    EXPECT_FALSE(only_key.upstreams[0].client_identity);
    auto both = settings({{"upstream",
                           {s("https://u")},
                           block({{"key", {s((dir / "key.pem").string())}},
                                  {"cert", {s((dir / "cert.pem").string())}}})}});
    EXPECT_TRUE(both.upstreams[0].client_identity);
    EXPECT_EQ(
        error({{"upstream", {s("https://u")}, block({{"key", {s((dir / "cert.pem").string())}}})}}),
        "Can't read mTLS private key for reverse proxy: no items found");
    std::filesystem::remove_all(dir);
}

TEST(ReverseProxyStage, RepeatableMethods) {
    for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        EXPECT_TRUE(is_repeatable_method(m)) << m;
    for (const char* m : {"POST", "PATCH", "CONNECT", "PROPFIND"})
        EXPECT_FALSE(is_repeatable_method(m)) << m;
}

// Shared settings are found by the blocks and bounds of a request's configuration: another
// list object of the same blocks finds them, other blocks or other bounds do not, and a thread
// keeps those of thousands of hosts at once.
TEST(ProxySettings, SharedSettingsFollowTheBlocksOfTheScope) {
    clear_ca_bundle_cache();  // a table of this thread's own, whatever ran before
    auto global = std::make_shared<const ServerConfigurationBlock>();
    auto host = [](int i) {
        return std::make_shared<const ServerConfigurationBlock>(
            block({{"proxy", {s("http://127.0.0.1:" + std::to_string(20000 + i))}, {}}}));
    };
    auto share = [](const core::LayeredConfiguration& configuration) {
        http::HttpContext context;
        context.configuration = configuration;
        if (auto found = find_shared_proxy_settings(context))
            return found;
        auto built = build_proxy_settings(context);
        return share_proxy_settings(context, std::get<ProxySettings>(built));
    };
    auto find = [](const core::LayeredConfiguration& configuration) {
        http::HttpContext context;
        context.configuration = configuration;
        return find_shared_proxy_settings(context);
    };
    auto list = [&](std::shared_ptr<const ServerConfigurationBlock> b) {
        return std::make_shared<const core::ConfigurationLayers>(
            core::ConfigurationLayers{global, std::move(b)});
    };

    const auto first = host(0);
    const auto kept = share(core::LayeredConfiguration(list(first)));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->upstreams.at(0).url, "http://127.0.0.1:20000");
    // The same blocks in a list made again.
    EXPECT_EQ(find(core::LayeredConfiguration(list(first))), kept);
    // The same list with other bounds sees other layers.
    EXPECT_EQ(find(core::LayeredConfiguration(list(first), 2, 1)), nullptr);
    // Other blocks.
    EXPECT_EQ(find(core::LayeredConfiguration(list(host(0)))), nullptr);

    std::vector<std::shared_ptr<const ServerConfigurationBlock>> hosts;
    std::vector<std::shared_ptr<const ProxySettings>> shared;
    for (int i = 1; i <= 5000; ++i) {
        hosts.push_back(host(i));
        shared.push_back(share(core::LayeredConfiguration(list(hosts.back()))));
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        ASSERT_EQ(find(core::LayeredConfiguration(list(hosts[i]))), shared[i]) << i;
        EXPECT_EQ(shared[i]->upstreams.at(0).url, "http://127.0.0.1:" + std::to_string(20001 + i));
    }
    EXPECT_EQ(find(core::LayeredConfiguration(list(first))), kept);

    // A configuration load empties the table.
    clear_ca_bundle_cache();
    EXPECT_EQ(find(core::LayeredConfiguration(list(first))), nullptr);
}

}  // namespace
}  // namespace tarvex::http_proxy
