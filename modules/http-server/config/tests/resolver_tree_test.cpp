/*
 * Checks how host names, addresses and URL paths turn into predicate keys, and how a host's block
 * turns into scoped blocks, error handlers and a resolver tree. The key tests flatten key lists
 * into one line of text with `render`, so a mismatch prints both lists in readable form. The block
 * tests wrap a snippet with `block_of`, run `parse_resolver_blocks` on it and, where placement
 * matters, pass the result to `build_resolver_tree`. The `root` directives in the snippets act as
 * tags: `roots` reads them back to tell which block ended up where.
 */
#include "modules/http-server/config/resolver_tree.hpp"

#include <tuple>

#include <gtest/gtest.h>

#include "modules/http-server/config/tests/config_fixture.hpp"

namespace tarvex::http_server {
namespace {

using boost::asio::ip::make_address;
using core::ServerConfigurationBlock;

// Joins the keys with single spaces; an empty list gives an empty string. The separator test works
// because each case adds some text, even an empty segment ("seg:"). The switch has no default, so
// a new kind needs its own case or it vanishes from the output.
std::string render(const std::vector<PredicateKey>& keys) {
    std::string out;
    for (const PredicateKey& key : keys) {
        if (!out.empty()) {
            out += " ";
        }
        switch (key.kind) {
            case PredicateKeyKind::Loopback:
                out += "loopback";
                break;
            case PredicateKeyKind::Ipv4Octet:
                out += "v4:" + std::to_string(key.octet);
                break;
            case PredicateKeyKind::Ipv6Octet:
                out += "v6:" + std::to_string(key.octet);
                break;
            case PredicateKeyKind::HostLabel:
                out += "label:" + key.text;
                break;
            case PredicateKeyKind::HostWildcard:
                out += "*";
                break;
            case PredicateKeyKind::HostEnd:
                out += "end";
                break;
            case PredicateKeyKind::PathSegment:
                out += "seg:" + key.text;
                break;
            case PredicateKeyKind::Condition:
                out += "cond";
                break;
        }
    }
    return out;
}

TEST(PredicateKeys, HostsAddressesAndPaths) {
    // Labels come out last first, so hosts of one domain share the start of their key lists. The
    // closing "end" keeps example.com from being a mere prefix of shop.example.com. One trailing
    // dot is dropped, letter case is kept, and a host without labels gives no keys at all, not
    // even "end".
    const std::pair<std::string, std::string> hosts[] = {
        {"shop.example.com", "label:com label:example label:shop end"},
        {"example.com.", "label:com label:example end"},
        {"*.example.com", "label:com label:example * end"},
        {"*", "* end"},
        {"", ""},
        {".", ""},
        {"Shop.COM", "label:COM label:Shop end"},
    };
    for (const auto& [host, keys] : hosts) {
        EXPECT_EQ(render(split_host_labels(host)), keys) << host;
    }
    const std::pair<std::string, std::string> addresses[] = {
        {"127.0.0.1", "loopback"},
        {"127.1.2.3", "loopback"},
        {"::1", "loopback"},
        {"10.0.0.1", "v4:10 v4:0 v4:0 v4:1"},
        {"::ffff:127.0.0.1",
         "v6:0 v6:0 v6:0 v6:0 v6:0 v6:0 v6:0 v6:0 v6:0 v6:0 v6:255 v6:255 v6:127 v6:0 v6:0 v6:1"},
    };
    for (const auto& [address, keys] : addresses) {
        EXPECT_EQ(render(host_filter_keys(make_address(address), std::nullopt)), keys) << address;
    }
    // With both an address and a host given, the address keys come first and the reversed host
    // labels follow.
    EXPECT_EQ(render(host_filter_keys(make_address("10.0.0.1"), "a.b")),
              "v4:10 v4:0 v4:0 v4:1 label:b label:a end");
    // A leading slash shows as an empty first segment, which sets "/docs" apart from "docs".
    // Doubled and trailing slashes add no keys, and an empty path counts as "/".
    const std::pair<std::string, std::string> paths[] = {
        {"/api/docs", "seg: seg:api seg:docs"},
        {"/api//docs/", "seg: seg:api seg:docs"},
        {"/", "seg:"},
        {"", "seg:"},
        {"docs", "seg:docs"},
    };
    for (const auto& [path, keys] : paths) {
        EXPECT_EQ(render(path_keys(path)), keys) << path;
    }
}

// Copies each view's text into an owned key so that both forms go through the same renderer and
// can be compared as strings.
std::string render(const KeyViews& views) {
    std::vector<PredicateKey> keys;
    for (const KeyView& view : views) {
        keys.push_back({view.kind, view.octet, std::string(view.text)});
    }
    return render(keys);
}

// The lookup's key lists are views made apart from the stored keys; both must agree.
TEST(PredicateKeys, LookupKeysAgreeWithStoredKeys) {
    // No expected text is spelled out here, only agreement between the two overloads, so odd hosts
    // such as "a..b" and "**" can be listed without fixing their keys.
    for (std::string_view host : {"shop.example.com", "example.com.", "*.example.com", "*", "", ".",
                                  "a..b", "127.0.0.1", "x*.y", "**"}) {
        KeyViews views;
        split_host_labels(host, views);
        EXPECT_EQ(render(views), render(split_host_labels(host))) << host;
    }
    // The count is that of the segments after the leading slashes, empty ones included.
    const std::tuple<std::string_view, std::string_view, std::size_t> paths[] = {
        {"/api/docs", "seg: seg:api seg:docs", 2},
        {"/api//docs/", "seg: seg:api seg:docs", 4},
        {"/", "seg:", 1},
        {"///", "seg:", 1},
        {"", "seg:", 1},
        {"docs", "seg:docs", 1},
        {"docs/", "seg:docs", 2},
        {"//a", "seg: seg:a", 1},
        {"/small.txt", "seg: seg:small.txt", 1},
    };
    for (const auto& [path, keys, count] : paths) {
        // The list starts with a foreign key to show that path_keys appends. Were the list cleared
        // first, the erase below would remove the first path key and the comparison would fail.
        KeyViews views{{PredicateKeyKind::HostEnd, 0, {}}};
        // For "/api//docs/" the rest after the leading slash splits into "api", "", "docs" and "":
        // the count is 4, though only two of these become keys.
        EXPECT_EQ(path_keys(path, views), count) << path;
        views.erase(views.begin());
        EXPECT_EQ(render(views), keys) << path;
        EXPECT_EQ(render(views), render(path_keys(path))) << path;
    }
}

ServerConfigurationBlock block_of(std::string_view text) {
    return testing::only_host(testing::parse_config("fixture.test { " + std::string(text) + " }"));
}

// First argument of each `root` entry, in stored order; empty when the block has none. The
// argument must be a string, as it is dereferenced unchecked.
std::vector<std::string> roots(const core::DirectiveMap& map) {
    std::vector<std::string> out;
    if (auto it = map.find("root"); it != map.end()) {
        for (const auto& entry : it->second) {
            out.push_back(*entry.args[0].as_string());
        }
    }
    return out;
}

TEST(ResolverBlocks, NestedBlocksAreReadApartAndMerged) {
    // `location 7` has a number where a path belongs and is left out, which is why only four
    // scoped blocks are expected below.
    auto parsed = parse_resolver_blocks(block_of(R"cfg(
        root /host
        match m { request.method == "GET" }
        if m { root /if1 }
        location /api { root /a1 }
        location 7 { root /ignored }
        if_not m { root /not }
        location /api/ { root /a-slash }
        location /api { root /a2; location x { root /x } }
        if m { root /if2 }
        handle_error 404 { root /e1 }
        handle_error "404" { root /no-status }
        handle_error 65940 500 { root /e2 }
    )cfg"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Directives that open nested blocks are taken out of the plain directive map; `root` stays in
    // it.
    EXPECT_FALSE(parsed->directives->contains("location"));
    EXPECT_FALSE(parsed->directives->contains("if"));
    EXPECT_FALSE(parsed->directives->contains("handle_error"));
    EXPECT_EQ(roots(*parsed->directives), std::vector<std::string>{"/host"});

    // Locations first, then `if`, then `if_not`, whatever the file order.
    ASSERT_EQ(parsed->scoped_blocks.size(), 4u);
    // The two /api blocks become one entry with their roots in file order, and the location nested
    // in the second comes along.
    EXPECT_EQ(parsed->scoped_blocks[0].path, "/api");
    EXPECT_EQ(roots(*parsed->scoped_blocks[0].block->directives),
              (std::vector<std::string>{"/a1", "/a2"}));
    EXPECT_EQ(parsed->scoped_blocks[0].block->scoped_blocks.size(), 1u);
    // Scoped blocks are told apart by path text, so /api/ is still separate from /api at this
    // stage.
    EXPECT_EQ(parsed->scoped_blocks[1].path, "/api/");
    EXPECT_EQ(parsed->scoped_blocks[2].kind, ScopedBlock::Kind::If);
    EXPECT_EQ(roots(*parsed->scoped_blocks[2].block->directives),
              (std::vector<std::string>{"/if1", "/if2"}));
    EXPECT_EQ(parsed->scoped_blocks[3].kind, ScopedBlock::Kind::IfNot);

    // 65940 is 404 in the low 16 bits; a status written as text makes a handler without one.
    ASSERT_EQ(parsed->error_handlers.size(), 2u);
    // The 500 in `handle_error 65940 500` makes no handler of its own: the block joins the one for
    // 404.
    EXPECT_EQ(parsed->error_handlers[0].status, 404);
    EXPECT_EQ(roots(*parsed->error_handlers[0].block->directives),
              (std::vector<std::string>{"/e1", "/e2"}));
    EXPECT_FALSE(parsed->error_handlers[1].status);

    // /api and /api/ have the same keys: the later one stays in the tree.
    auto node = build_resolver_tree(*parsed);
    EXPECT_FALSE(node->layer->span);
    EXPECT_TRUE(node->layer->matchers.empty());
    EXPECT_EQ(node->status_error_handlers.at(404).size(), 1u);
    EXPECT_EQ(node->default_error_handlers.size(), 1u);
    // The path starts with a slash, so the walk to "api" first passes the edge of the empty
    // segment.
    const auto* empty = node->subtree.find_edge({PredicateKeyKind::PathSegment, 0, ""});
    ASSERT_NE(empty, nullptr);
    const auto* api = empty->child->find_edge({PredicateKeyKind::PathSegment, 0, "api"});
    ASSERT_NE(api, nullptr);
    ASSERT_TRUE(api->child->value);
    // The later block replaces the earlier one here instead of merging with it: /a1 and /a2 are
    // gone.
    EXPECT_EQ(roots(*api->child->value->layer->directives), std::vector<std::string>{"/a-slash"});
    // `if m` and `if_not m` share a matcher but hang in the tree as two separate children.
    EXPECT_EQ(node->subtree.matcher_children.size(), 2u);
}

TEST(ResolverBlocks, FaultsEndTheRead) {
    // The second case shows a fault inside a nested block coming out of the outer read. `if nope`
    // lacks both a matcher and a block, and the undefined matcher is the one reported.
    const std::pair<std::string, std::string> cases[] = {
        {"location /a", "Location directive must have a block"},
        {"location /a { location /b }", "Location directive must have a block"},
        {"if nope { root /x }", "Undefined matcher 'nope'"},
        {"if nope", "Undefined matcher 'nope'"},
        {"match m { a == 1 }\nif m", "`if` directive must have a block"},
        {"match m { a == 1 }\nif_not m", "`if_not` directive must have a block"},
        {"handle_error 404", "Error directive must have a block"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = parse_resolver_blocks(block_of(text));
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), message) << text;
    }
}

TEST(ResolverBlocks, ConditionWithABadLiteralPatternLeavesNoTrace) {
    auto parsed = parse_resolver_blocks(block_of(R"cfg(
        match bad { request.uri.path ~ "(?=x)" }
        match good { request.uri.path ~ "^/x" }
        if bad { root /bad }
        if good { root /good }
    )cfg"));
    // The lookahead in `bad` is not reported as a read error; its `if` block is simply absent from
    // the built tree, while `good` keeps its place.
    ASSERT_TRUE(parsed);
    auto node = build_resolver_tree(*parsed);
    ASSERT_EQ(node->subtree.matcher_children.size(), 1u);
    EXPECT_EQ(roots(*node->subtree.matcher_children[0].child->value->layer->directives),
              std::vector<std::string>{"/good"});
}

TEST(ResolverBlocks, NestedBlocksVisitsEveryBlockDepthFirst) {
    auto block = block_of(R"cfg(
        root /0
        match m { a == 1 }
        location /l { root /l; if m { root /l-if } }
        if m { root /if; handle_error { root /if-err } }
        handle_error 500 { root /err }
    )cfg");
    std::vector<std::string> seen;
    for (const ServerConfigurationBlock* b : nested_blocks(block)) {
        // `front` needs a root in each visited block, so each nested block in the snippet has one.
        seen.push_back(roots(*b->directives).front());
    }
    // Each block comes before those nested in it. Among siblings `if` precedes `handle_error`, and
    // locations come last, unlike `scoped_blocks`, where locations lead.
    EXPECT_EQ(seen, (std::vector<std::string>{"/0", "/if", "/if-err", "/err", "/l", "/l-if"}));
}

}  // namespace
}  // namespace tarvex::http_server
