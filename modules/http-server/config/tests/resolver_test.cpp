/*
 * Checks which configuration blocks apply to a request, in which order they are layered, and what
 * is reported about the match. Hosts with filters go through assemble_resolver_tree, and
 * resolve_configuration or resolve_error_configuration then walks that tree with an address, host,
 * path and request context. TreeConfigurationResolver wraps the same lookups for request handling.
 * render and join turn results into short strings, so that a whole layer list fits in one
 * expectation. Lookups keep some results per thread, so several tests depend on the order of their
 * calls and mix trees, hosts and methods to catch stale answers.
 */
#include "modules/http-server/config/resolver.hpp"

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "core/layered_configuration.hpp"
#include "modules/http-server/config/tests/config_fixture.hpp"
#include "modules/http-server/config/tree_configuration_resolver.hpp"
#include "tests/support/counting_new.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_server {
namespace {

using boost::asio::ip::make_address;
using core::ServerConfigurationBlock;
using core::ServerConfigurationHostFilters;

// A host block written in the native language.
ServerConfigurationBlock block_of(std::string_view text) {
    // The host name is a throwaway that the syntax needs; only_host returns just the block, and
    // the real filters are given separately by filters().
    return testing::only_host(testing::parse_config("fixture.test { " + std::string(text) + " }"));
}

using Hosts = std::vector<std::pair<ServerConfigurationHostFilters, ServerConfigurationBlock>>;

// A missing filter means no restriction. That is not the same as the host "*", which needs at
// least one label: an empty host gets /any but not /star.
ServerConfigurationHostFilters filters(std::optional<std::string> host,
                                       std::optional<std::string> ip = std::nullopt) {
    ServerConfigurationHostFilters f;
    f.host = std::move(host);
    if (ip) {
        f.ip = make_address(*ip);
    }
    return f;
}

// One port with blocks of every kind of filter; each layer names itself with `root`.
std::shared_ptr<const ResolverTree> rich_tree() {
    // The order of this list is not the order of the layers: /ip10 is listed after /shop, yet it
    // is layered before /star. A root called /never marks a block that must not show up in a
    // result.
    Hosts hosts = {
        {filters(std::nullopt), block_of("root /any")},
        {filters("*"), block_of("root /star")},
        {filters("*.example.com"), block_of("root /wild")},
        {filters("shop.example.com"), block_of(R"cfg(
            root /shop
            match is_post { request.method == "POST" }
            location /api {
                root /api
                location docs { root /api-docs-nested }
                location /docs { root /never }
                handle_error 404 {
                    root /api-404
                    location /docs { root /api-404-docs }
                }
            }
            location /api/docs { root /apidocs }
            if_not is_post { root /not-post }
            if is_post { root /post }
            handle_error 404 { root /err-404 }
            handle_error { root /err-any }
        )cfg")},
        {filters(std::nullopt, "10.0.0.1"), block_of("root /ip10")},
        {filters(std::nullopt, "127.0.0.1"), block_of("root /loop")},
        {filters("shop.example.com", "10.0.0.1"), block_of("root /ip-shop")},
    };
    auto global = std::make_shared<ServerConfigurationBlock>(block_of("root /global"));
    auto tree = assemble_resolver_tree(hosts, global);
    EXPECT_TRUE(tree) << tree.error().message();
    return *tree;
}

// Reads the last root entry, so a repeated root counts with its final value. A block without a
// usable entry gives "-" and stays visible in the rendered list.
std::string root_of(const ServerConfigurationBlock& block) {
    const auto* entries = block.find("root");
    if (entries == nullptr || entries->empty() || entries->back().args.empty()) {
        return "-";
    }
    return *entries->back().args[0].as_string();
}

// Every layer's root, then "=" and the root that a lookup finds.
std::string render(const core::LayeredConfiguration& configuration) {
    std::string out;
    for (const auto& layer : configuration.layers()) {
        out += (out.empty() ? "" : ",") + root_of(*layer);
    }
    // Returning nullopt sends the lookup on to another layer. The expected strings show the last
    // listed layer that has a root winning, so layers run from general to specific.
    auto found = core::lookup_layered(configuration, [](const ServerConfigurationBlock& b) {
        return b.has("root") ? std::optional(root_of(b)) : std::nullopt;
    });
    return out + " = " + found.value_or("none");
}

// Takes any range whose items convert to string_view, so it serves both host labels and path
// segments. An empty range gives an empty string.
std::string join(const auto& texts) {
    std::string out;
    for (std::string_view t : texts) {
        out += (out.empty() ? "" : ".") + std::string(t);
    }
    return out;
}

// Sets the method alone, which is what the is_post condition reads. The path does not come from
// the context here; each lookup gets it as an argument.
http::HttpContext request(std::string method) {
    http::HttpContext context;
    context.request.emplace();
    context.request->method = std::move(method);
    return context;
}

TEST(Resolver, TableOfRequestsAgainstOneRichPort) {
    auto tree = rich_tree();
    // host_labels holds the pattern that matched, not the host that was asked for:
    // "a.b.example.com" gives "*.example.com". location holds the segments that locations matched,
    // so the "x" of "/api/docs/x" is left out.
    struct Case {
        std::optional<std::string> ip;
        std::string host;
        std::string path;
        std::string method;
        std::string layers;
        std::string host_labels;
        std::string location;
    };
    const Case cases[] = {
        // Only the most specific host's nested blocks count; locations before conditions;
        // a location nested without a leading slash continues the outer path.
        {std::nullopt, "shop.example.com", "/api/docs/x", "GET",
         "/global,/any,/star,/wild,/shop,/api,/api-docs-nested,/apidocs,/not-post = /not-post",
         "shop.example.com", "api.docs"},
        {std::nullopt, "shop.example.com", "/api//docs", "POST",
         "/global,/any,/star,/wild,/shop,/api,/api-docs-nested,/apidocs,/post = /post",
         "shop.example.com", "api.docs"},
        {std::nullopt, "shop.example.com", "/apix", "GET",
         "/global,/any,/star,/wild,/shop,/not-post = /not-post", "shop.example.com", ""},
        // The wildcard takes every label in front of it, but at least one.
        {std::nullopt, "a.b.example.com", "/", "GET", "/global,/any,/star,/wild = /wild",
         "*.example.com", ""},
        {std::nullopt, "example.com", "/", "GET", "/global,/any,/star = /star", "*", ""},
        {std::nullopt, "", "/api", "GET", "/global,/any = /any", "", ""},
        // Address-only blocks come before host blocks; loopback addresses all match 127.0.0.1.
        {"127.0.0.5", "", "/", "GET", "/global,/any,/loop = /loop", "", ""},
        {"::1", "other.org", "/", "GET", "/global,/any,/loop,/star = /star", "*", ""},
        {"10.0.0.1", "shop.example.com", "/api", "GET",
         "/global,/any,/ip10,/star,/wild,/shop,/ip-shop = /ip-shop", "shop.example.com", ""},
        {"10.0.0.2", "other.org", "/", "GET", "/global,/any,/star = /star", "*", ""},
    };
    for (const Case& c : cases) {
        // A row without an address passes nullopt, and then no block with an address filter can
        // apply.
        std::optional<boost::asio::ip::address> ip;
        if (c.ip) {
            ip = make_address(*c.ip);
        }
        auto context = request(c.method);
        auto resolution = resolve_configuration(tree, ip, c.host, c.path, context);
        ASSERT_TRUE(resolution) << c.host << c.path;
        const ResolvedConfiguration& r = resolution->resolved;
        EXPECT_EQ(render(r.configuration), c.layers) << c.host << c.path;
        EXPECT_EQ(join(r.matched_host_labels), c.host_labels) << c.host << c.path;
        EXPECT_EQ(join(r.location_prefix), c.location) << c.host << c.path;
        // The status is filled in by error lookups; an ordinary one must leave it empty.
        EXPECT_FALSE(r.error_status);
    }
}

// A thread keeps the labels of its last host: every new host, and a name too long to keep,
// is split anew.
TEST(Resolver, EachNewHostIsSplitAnew) {
    auto tree = rich_tree();
    // The name has 312 characters, and its 300 letters form a single label, which the wildcard
    // takes.
    const std::string long_name = std::string(300, 'a') + ".example.com";
    // The order matters. Repeated neighbours ask for the same host twice in a row, and the changes
    // between them would reveal labels left over from the host before.
    const std::pair<std::string, std::string> lookups[] = {
        {"shop.example.com", "shop.example.com"},
        {"a.b.example.com", "*.example.com"},
        {"shop.example.com", "shop.example.com"},
        {"shop.example.com", "shop.example.com"},
        {long_name, "*.example.com"},
        {long_name, "*.example.com"},
        {"example.com", "*"},
        {"shop.example.com", "shop.example.com"},
    };
    auto context = request("GET");
    for (const auto& [host, labels] : lookups) {
        // The host's text is gone before the result is read.
        auto resolution = [&, host = host] {
            // The lambda owns a copy of the host that dies at the end of this statement. Labels
            // that pointed into it would be dangling when join reads them below.
            return resolve_configuration(tree, std::nullopt, host, "/", context);
        }();
        ASSERT_TRUE(resolution) << host;
        EXPECT_EQ(join(resolution->resolved.matched_host_labels), labels) << host;
    }
}

TEST(Resolver, ConditionsThatAppliedAreReported) {
    auto tree = rich_tree();
    auto post = request("POST");
    auto r = resolve_configuration(tree, std::nullopt, "shop.example.com", "/", post);
    ASSERT_TRUE(r);
    // For a POST the "if is_post" block applies and the "if_not is_post" block does not, so one
    // condition is reported.
    ASSERT_EQ(r->resolved.matched_conditions.size(), 1u);
    EXPECT_EQ(r->resolved.matched_conditions[0]->op, core::MatcherOperator::Eq);
    EXPECT_TRUE(r->has_error_handlers());

    auto get = request("GET");
    auto plain = resolve_configuration(tree, std::nullopt, "example.com", "/", get);
    ASSERT_TRUE(plain);
    // example.com falls to /any and /star here, and neither has a handle_error block.
    EXPECT_FALSE(plain->has_error_handlers());
}

TEST(Resolver, WildcardOnlyInFrontOfAPattern) {
    Hosts hosts = {{filters("*.com"), block_of("root /star-com")},
                   {filters("example.com"), block_of("root /example")},
                   {filters("shop.*"), block_of("root /never")}};
    // Without a global block the layer lists start directly with the first matching host block.
    auto tree = assemble_resolver_tree(hosts, nullptr);
    ASSERT_TRUE(tree);
    auto context = request("GET");
    auto both = resolve_configuration(*tree, std::nullopt, "example.com", "/", context);
    ASSERT_TRUE(both);
    // For example.com the wildcard of "*.com" takes the label "example", so both blocks apply, and
    // the exact name is layered last and wins.
    EXPECT_EQ(render(both->resolved.configuration), "/star-com,/example = /example");
    auto shop = resolve_configuration(*tree, std::nullopt, "shop.example.com", "/", context);
    ASSERT_TRUE(shop);
    EXPECT_EQ(render(shop->resolved.configuration), "/star-com = /star-com");
    EXPECT_EQ(join(shop->resolved.matched_host_labels), "*.com");
    // shop.org is the name that "shop.*" would catch if a star could stand at the end. No other
    // block fits, so the result is empty.
    EXPECT_FALSE(resolve_configuration(*tree, std::nullopt, "shop.org", "/", context));
}

// Ports whose blocks read only some of the keys: the lookup leaves the others out, with the
// same results as when it reads everything.
TEST(Resolver, PortsThatNameNoHostOrNoAddress) {
    struct Case {
        std::optional<std::string> ip;
        std::string host;
        std::string layers;  // "" for no match
        std::string host_labels;
    };
    const struct {
        Hosts hosts;
        std::vector<Case> cases;
    } ports[] = {
        // Address blocks only.
        {{{filters(std::nullopt, "127.0.0.1"), block_of("root /loop")},
          {filters(std::nullopt, "10.0.0.1"), block_of("root /ip10")}},
         {{"127.0.0.1", "example.com", "/loop = /loop", ""},
          {"10.0.0.1", "", "/ip10 = /ip10", ""},
          {"10.0.0.2", "example.com", "", ""},
          {std::nullopt, "example.com", "", ""}}},
        // Blocks with both filters only: the address tree reads the labels.
        {{{filters("a.example.com", "10.0.0.1"), block_of("root /both")},
          {filters("*.example.com", "127.0.0.1"), block_of("root /loop-wild")}},
         {{"10.0.0.1", "a.example.com", "/both = /both", "a.example.com"},
          {"10.0.0.1", "b.example.com", "", ""},
          {"127.0.0.1", "b.example.com", "/loop-wild = /loop-wild", "*.example.com"},
          {std::nullopt, "a.example.com", "", ""}}},
        // A block without filters beside address blocks.
        {{{filters(std::nullopt), block_of("root /any")},
          {filters(std::nullopt, "10.0.0.1"), block_of("root /ip10")}},
         {{"10.0.0.1", "x.org", "/any,/ip10 = /ip10", ""},
          {"10.0.0.9", "x.org", "/any = /any", ""},
          {std::nullopt, "", "/any = /any", ""}}},
    };
    for (const auto& port : ports) {
        auto tree = assemble_resolver_tree(port.hosts, nullptr);
        ASSERT_TRUE(tree);
        for (const Case& c : port.cases) {
            std::optional<boost::asio::ip::address> ip;
            if (c.ip) {
                ip = make_address(*c.ip);
            }
            auto context = request("GET");
            auto r = resolve_configuration(*tree, ip, c.host, "/x", context);
            const std::string what = c.ip.value_or("-") + " " + c.host;
            // An empty string can stand for "no match" because render gives at least " = none" for
            // any result that exists.
            ASSERT_EQ(r.has_value(), !c.layers.empty()) << what;
            if (r) {
                EXPECT_EQ(render(r->resolved.configuration), c.layers) << what;
                EXPECT_EQ(join(r->resolved.matched_host_labels), c.host_labels) << what;
            }
        }
    }
}

TEST(Resolver, NoMatchingBlockGivesNothing) {
    Hosts hosts = {{filters("example.com"), block_of("root /a")},
                   {filters(std::nullopt, "10.0.0.1"), block_of("root /b")}};
    auto tree = assemble_resolver_tree(hosts, nullptr);
    ASSERT_TRUE(tree);
    auto context = request("GET");
    // The first lookup fails by name and has no address; the second has an address that differs
    // from the filter and an empty host. Either way the result is empty, not a configuration
    // without layers.
    EXPECT_FALSE(resolve_configuration(*tree, std::nullopt, "other.com", "/", context));
    EXPECT_FALSE(resolve_configuration(*tree, make_address("10.0.0.2"), "", "/", context));
    auto found = resolve_configuration(*tree, std::nullopt, "example.com", "/", context);
    ASSERT_TRUE(found);
    EXPECT_EQ(render(found->resolved.configuration), "/a = /a") << "no global layer";
}

TEST(Resolver, ErrorConfigurationAddsTheHandlersThatApply) {
    auto tree = rich_tree();
    auto context = request("GET");
    // An error lookup first collects the same layers as the ordinary lookup for this path and then
    // adds the handlers after them, so that a handler's settings win over those of the normal
    // blocks.
    auto error = resolve_error_configuration(tree, std::nullopt, "shop.example.com", "/api/docs/x",
                                             404, context);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->error_handled);
    EXPECT_EQ(error->resolved.error_status, 404);
    // The handler without status before the one for 404; inside the /api handler the rest of
    // the path is rooted again, so its location /docs applies.
    EXPECT_EQ(render(error->resolved.configuration),
              "/global,/any,/star,/wild,/shop,/api,/api-docs-nested,/apidocs,/not-post,"
              "/err-any,/err-404,/api-404,/api-404-docs = /api-404-docs");
    // The location inside the handler does not change the prefix, which still tells where the
    // request itself matched.
    EXPECT_EQ(join(error->resolved.location_prefix), "api.docs");

    auto other =
        resolve_error_configuration(tree, std::nullopt, "shop.example.com", "/", 500, context);
    ASSERT_TRUE(other);
    // For 500 the handler without a status is the one that applies, and "/" never enters /api, so
    // that block's handlers are left out as well.
    EXPECT_EQ(render(other->resolved.configuration),
              "/global,/any,/star,/wild,/shop,/not-post,/err-any = /err-any");

    auto unhandled =
        resolve_error_configuration(tree, std::nullopt, "example.com", "/", 404, context);
    ASSERT_TRUE(unhandled);
    // A configuration comes back even when no handler applies, so a caller has to read
    // error_handled to tell the two cases apart.
    EXPECT_FALSE(unhandled->error_handled);

    // An IPv4-mapped local address is taken as IPv4.
    auto mapped =
        resolve_error_configuration(tree, make_address("::ffff:10.0.0.1"), "", "/", 404, context);
    ASSERT_TRUE(mapped);
    // Asio compares an IPv4-mapped IPv6 address and the plain IPv4 address as different, so /ip10
    // would be missing here if the address were not converted first.
    EXPECT_EQ(render(mapped->resolved.configuration), "/global,/any,/ip10 = /ip10");
}

TEST(Resolver, RequestHandlingSeesHostRouteAndErrorHandlers) {
    // The resolver takes the finished tree, and all three kinds of call below read from that one
    // tree.
    TreeConfigurationResolver resolver(rich_tree());
    auto context = request("GET");
    auto shop = resolver.resolve(std::nullopt, "shop.example.com", "/api/docs/x", context);
    ASSERT_TRUE(shop);
    // The host is reported as one text joined with dots, and the location as separate segments,
    // instead of the label lists of the full lookup.
    EXPECT_EQ(shop->host, "shop.example.com");
    EXPECT_EQ(shop->route_segments, (std::vector<std::string>{"api", "docs"}));
    EXPECT_TRUE(shop->has_status_error_handlers);

    auto any = resolver.resolve(std::nullopt, "", "/", context);
    ASSERT_TRUE(any);
    // An empty host that matched no label is reported as no host at all, not as an empty text.
    EXPECT_FALSE(any->host) << "no host labels matched";
    EXPECT_TRUE(any->route_segments.empty());
    EXPECT_FALSE(any->has_status_error_handlers);

    auto error = resolver.resolve_error(std::nullopt, "shop.example.com", "/", 404, context);
    ASSERT_TRUE(error);
    // resolve_error gives the layered configuration itself, without the error_handled flag of the
    // full lookup.
    EXPECT_EQ(render(*error),
              "/global,/any,/star,/wild,/shop,/not-post,/err-any,/err-404 = /err-404");
    ASSERT_NE(resolver.global_layer(), nullptr);
    EXPECT_EQ(root_of(*resolver.global_layer()), "/global");
}

TEST(Resolver, LayerListsAreSharedBetweenRequestsOfTheSameBlocks) {
    auto tree = rich_tree();
    auto context = request("GET");
    // No location names x or y, so both paths end in the same sequence of blocks. The path "/"
    // misses /api and needs a list of its own.
    auto a = resolve_configuration(tree, std::nullopt, "shop.example.com", "/api/x", context);
    auto b = resolve_configuration(tree, std::nullopt, "shop.example.com", "/api/y", context);
    auto c = resolve_configuration(tree, std::nullopt, "shop.example.com", "/", context);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->resolved.configuration.shared_layers(), b->resolved.configuration.shared_layers());
    EXPECT_NE(a->resolved.configuration.shared_layers(), c->resolved.configuration.shared_layers());
    // A rebuilt tree never reuses the lists of another one.
    auto rebuilt = rich_tree();
    // This lookup renders the same text as the first one, but its layers are the blocks of the
    // rebuilt tree.
    auto d = resolve_configuration(rebuilt, std::nullopt, "shop.example.com", "/api/x", context);
    ASSERT_TRUE(d);
    EXPECT_NE(a->resolved.configuration.shared_layers(), d->resolved.configuration.shared_layers());
}

// Everything one lookup reports, for comparing lookups.
std::string describe(const std::optional<Resolution>& r) {
    if (!r) {
        return "none";
    }
    // The counts of nodes and conditions are included so that a repeated answer with the right
    // layers but lost details still differs.
    std::string out =
        render(r->resolved.configuration) + " | " + join(r->resolved.matched_host_labels) + " | " +
        join(r->resolved.location_prefix) + " | " + std::to_string(r->matched_nodes.size()) +
        " nodes, " + std::to_string(r->resolved.matched_conditions.size()) + " conditions";
    return out;
}

// A thread keeps what the host-level walks found for the last address and host of a tree:
// every lookup answers as one made after a lookup of another tree, whatever came before it.
TEST(Resolver, RepeatedLookupsAnswerAsFreshOnes) {
    auto tree = rich_tree();
    // This tree has the same configuration as the first but blocks of its own, whereas the third
    // knows a single host.
    auto other = rich_tree();
    Hosts small = {{filters("shop.example.com"), block_of("root /small")}};
    auto third = assemble_resolver_tree(small, nullptr);
    ASSERT_TRUE(third);
    struct Lookup {
        const std::shared_ptr<const ResolverTree>* tree;
        std::optional<std::string> ip;
        std::string host;
        std::string path;
        std::string method;
    };
    // Neighbouring rows change the path, method, address, host or tree, or nothing, and the last
    // row returns to the first. The checks on fresh below use row numbers, so a row added in
    // between shifts them.
    const Lookup lookups[] = {
        {&tree, "10.0.0.1", "shop.example.com", "/api/docs", "GET"},
        {&tree, "10.0.0.1", "shop.example.com", "/api/docs", "GET"},
        {&tree, "10.0.0.1", "shop.example.com", "/", "POST"},
        {&tree, "127.0.0.1", "shop.example.com", "/", "GET"},
        {&tree, std::nullopt, "shop.example.com", "/", "GET"},
        {&tree, std::nullopt, "a.example.com", "/", "GET"},
        {&tree, std::nullopt, "a.example.com", "/api", "GET"},
        {&other, std::nullopt, "a.example.com", "/api", "GET"},
        {&*third, std::nullopt, "shop.example.com", "/", "GET"},
        {&*third, std::nullopt, "a.example.com", "/", "GET"},
        {&*third, std::nullopt, "shop.example.com", "/", "GET"},
        {&tree, "10.0.0.1", "shop.example.com", "/api/docs", "GET"},
    };
    Hosts unrelated_hosts = {{filters(std::nullopt), block_of("root /unrelated")}};
    auto unrelated = assemble_resolver_tree(unrelated_hosts, nullptr);
    ASSERT_TRUE(unrelated);
    auto lookup = [](const Lookup& l) {
        auto context = request(l.method);
        std::optional<boost::asio::ip::address> ip;
        if (l.ip) {
            ip = make_address(*l.ip);
        }
        return describe(resolve_configuration(*l.tree, ip, l.host, l.path, context));
    };
    std::vector<std::string> fresh;
    for (const Lookup& l : lookups) {
        auto context = request("GET");
        // This lookup in another tree pushes out what the thread kept, so that the next answer is
        // worked out from scratch. It succeeds for any host, as the block has no filters.
        ASSERT_TRUE(resolve_configuration(*unrelated, std::nullopt, "x.test", "/", context));
        fresh.push_back(lookup(l));
    }
    // These checks prove that the rows really differ. If all answers were alike, the comparison in
    // the second pass could not notice a stale one.
    EXPECT_NE(fresh[0], fresh[3]);
    EXPECT_NE(fresh[4], fresh[5]);
    EXPECT_NE(fresh[6], fresh[8]);
    EXPECT_EQ(fresh[9], "none");
    // The second pass has no lookup in between, so each row meets whatever the row before it left
    // behind.
    for (std::size_t i = 0; i < std::size(lookups); ++i) {
        EXPECT_EQ(lookup(lookups[i]), fresh[i]) << i;
    }
}

// Request handling's lookups, answered from what the thread kept of the host-level blocks when
// no block below them can apply, give what full lookups give.
TEST(Resolver, RequestMatchesAgreeWithFullLookups) {
    auto rich = rich_tree();
    // None of these blocks contains a location or condition, so nothing below the host level can
    // apply. The error handler is there to show that its flag survives the shorter way.
    Hosts plain_hosts = {
        {filters("plain.test"), block_of("root /plain; handle_error 404 { root /p404 }")},
        {filters("*.plain.test"), block_of("root /sub")},
        {filters(std::nullopt), block_of("root /any")}};
    auto plain = assemble_resolver_tree(
        plain_hosts, std::make_shared<ServerConfigurationBlock>(block_of("root /global")));
    ASSERT_TRUE(plain);
    struct Lookup {
        const std::shared_ptr<const ResolverTree>* tree;
        std::string host;
        std::string path;
    };
    const Lookup lookups[] = {
        {&*plain, "plain.test", "/"},
        {&*plain, "plain.test", "/a/b"},
        {&*plain, "plain.test", "/"},
        {&*plain, "a.plain.test", "/x"},
        {&*plain, "a.plain.test", "/x"},
        {&*plain, "other.test", "/"},
        {&rich, "a.example.com", "/api"},
        {&rich, "a.example.com", "/"},
        {&rich, "shop.example.com", "/api/docs/x"},
        {&rich, "shop.example.com", "/api/docs/x"},
        {&rich, "shop.example.com", "/"},
        {&*plain, "plain.test", "/"},
    };
    // Must produce the same form as describe_full, since the two strings are compared directly. A
    // missing host here and an empty label list there both become "-".
    auto describe_match = [](const std::optional<ConfigurationMatch>& m) {
        if (!m) {
            return std::string("none");
        }
        return render(m->configuration) + " | " + m->host.value_or("-") + " | " +
               join(m->route_segments) + " | " + (m->has_status_error_handlers ? "errors" : "-");
    };
    auto describe_full = [](const std::optional<Resolution>& r) {
        if (!r) {
            return std::string("none");
        }
        const std::string host = join(r->resolved.matched_host_labels);
        return render(r->resolved.configuration) + " | " + (host.empty() ? "-" : host) + " | " +
               join(r->resolved.location_prefix) + " | " +
               (r->has_status_error_handlers() ? "errors" : "-");
    };
    auto context = request("GET");
    for (const Lookup& l : lookups) {
        // A new resolver for each row does not start afresh, because what is kept belongs to the
        // thread and not to the resolver.
        TreeConfigurationResolver resolver(*l.tree);
        // First after another tree or host, then again right after the same lookup.
        const std::string first =
            describe_match(resolver.resolve(std::nullopt, l.host, l.path, context));
        // The full lookup runs between the two short ones, so the second resolve comes right after
        // a lookup with the same tree, host and path.
        const std::string full =
            describe_full(resolve_configuration(*l.tree, std::nullopt, l.host, l.path, context));
        const std::string again =
            describe_match(resolver.resolve(std::nullopt, l.host, l.path, context));
        EXPECT_EQ(first, full) << l.host << l.path;
        EXPECT_EQ(again, full) << l.host << l.path;
    }
    TreeConfigurationResolver resolver(*plain);
    // Agreement alone would also hold if both ways were wrong together, so two results are spelled
    // out. The gap between the bars is the empty route.
    EXPECT_EQ(describe_match(resolver.resolve(std::nullopt, "plain.test", "/x", context)),
              "/global,/any,/plain = /plain | plain.test |  | errors");
    EXPECT_EQ(describe_match(resolver.resolve(std::nullopt, "a.plain.test", "/x", context)),
              "/global,/any,/sub = /sub | *.plain.test |  | -");
}

// A condition among the host-level blocks makes the walks read the request, and then nothing
// of theirs is kept for the next request.
TEST(Resolver, HostLevelConditionsAreEvaluatedForEveryRequest) {
    // The rich tree is used here to obtain a parsed expression: a POST makes its condition apply,
    // and the expression is then copied out of the result.
    auto rich = rich_tree();
    auto post = request("POST");
    auto with_condition = resolve_configuration(rich, std::nullopt, "shop.example.com", "/", post);
    ASSERT_TRUE(with_condition);
    ASSERT_EQ(with_condition->resolved.matched_conditions.size(), 1u);
    const core::ServerConfigurationMatcherExpr is_post =
        *with_condition->resolved.matched_conditions[0];

    // The tree is put together by hand so that a condition can sit among the host-level keys
    // instead of inside a host block.
    auto tree = std::make_shared<ResolverTree>();
    tree->id = std::uint64_t{1} << 62;  // far from the ids that built trees take
    auto node_of = [](std::string_view text) {
        auto node = std::make_shared<ResolverNode>();
        node->layer = std::make_shared<const ServerConfigurationBlock>(block_of(text));
        return node;
    };
    // An empty key list addresses the root of the host tree, whose block applies whatever the host
    // is.
    resolver_tree_insert(tree->host_tree, {}) = node_of("root /any");
    std::vector<PredicateKey> keys = split_host_labels("shop.example.com");
    // The condition follows the three host labels, so /post is reached when the whole name matches
    // and the request is a POST.
    keys.push_back(PredicateKey::make_condition({is_post}, false));
    resolver_tree_insert(tree->host_tree, keys) = node_of("root /post");
    const std::shared_ptr<const ResolverTree> shared = tree;
    // The sequence switches between methods in both directions and repeats POST once. An answer
    // kept from the previous request would be wrong at each switch.
    for (const char* method : {"GET", "POST", "POST", "GET", "POST"}) {
        auto context = request(method);
        auto r = resolve_configuration(shared, std::nullopt, "shop.example.com", "/", context);
        ASSERT_TRUE(r);
        // The conversion to string_view makes this a comparison of text; two char pointers would
        // be compared by address.
        EXPECT_EQ(render(r->resolved.configuration),
                  std::string_view(method) == "POST" ? "/any,/post = /post" : "/any = /any")
            << method;
    }
}

}  // namespace
}  // namespace tarvex::http_server

namespace tarvex::http_server {
namespace {

TEST(Resolver, PlainHostAndLocationAllocateNothing) {
    Hosts hosts = {{filters("example.com"), block_of("root /a; location /static { root /s }")},
                   {filters(std::nullopt), block_of("root /any")}};
    auto tree = assemble_resolver_tree(hosts, std::make_shared<ServerConfigurationBlock>());
    ASSERT_TRUE(tree);
    auto context = request("GET");
    // The address is parsed before counting starts, so that the loop measures the lookup alone.
    const auto local = make_address("192.0.2.1");
    // The first lookup makes the shared layer list of this sequence of blocks.
    ASSERT_TRUE(resolve_configuration(*tree, local, "example.com", "/static/app.js", context));
    // The counter is cleared before counting is switched on, and counting is switched off before
    // the expectations, so that allocations made by the test framework are not counted.
    tarvex::testing::counted_allocations = 0;
    tarvex::testing::counting_allocations = true;
    std::size_t layers = 0;
    for (int i = 0; i < 100; ++i) {
        auto r = resolve_configuration(*tree, local, "example.com", "/static/app.js", context);
        layers += r ? r->resolved.configuration.layers().size() : 0;
    }
    tarvex::testing::counting_allocations = false;
    // Each lookup yields four layers: the empty global block, /any, /a and /s. A failed lookup
    // adds 0, so 400 also proves that all 100 succeeded.
    EXPECT_EQ(layers, 400u);
    EXPECT_EQ(tarvex::testing::counted_allocations, 0u);
}

}  // namespace
}  // namespace tarvex::http_server
