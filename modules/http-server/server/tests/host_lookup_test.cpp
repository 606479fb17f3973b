#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/http-server/server/host_filter_map.hpp"
#include "modules/http-server/server/hostname_radix_tree.hpp"

namespace tarvex::http_server {
namespace {

using boost::asio::ip::make_address;

std::optional<std::string> get(const HostnameRadixTree<std::string>& tree, std::string_view name) {
    const std::string* v = tree.get(name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

struct TreeCase {
    std::vector<std::string> entries;  // each entry's value is its own name
    std::string query;
    std::optional<std::string> expected;
};

TEST(HostnameRadixTree, FindsTheMostSpecificEntry) {
    const std::vector<TreeCase> cases = {
        {{"b.c"}, "b.c.", "b.c"},
        {{"b.c"}, ".b.c", "b.c"},
        {{"b.c"}, "b..c", "b.c"},
        {{"b.c."}, "b.c", "b.c."},
        {{"*.b.c"}, "b.c", std::nullopt},
        {{"*.b.c"}, "a.b.c", "*.b.c"},
        {{"*.b.c"}, "z.a.b.c", "*.b.c"},
        {{"*.c", "a.b.c", "d.b.c"}, "b.c", "*.c"},
        {{"*.b.c", "*.c"}, "a.b.c", "*.b.c"},
        {{"*.b.c", "*.c"}, "a.e.c", "*.c"},
        {{"a.b.c", "*.b.c"}, "a.b.c", "a.b.c"},
        {{"a.b.c", "*.b.c"}, "d.b.c", "*.b.c"},
        {{"*.c", "b.c"}, "a.b.c", "*.c"},
        {{"f.*.b.c"}, "f.*.b.c", "f.*.b.c"},
        {{"f.*.b.c"}, "f.x.b.c", std::nullopt},
        {{"*.*.b.c"}, "a.*.b.c", "*.*.b.c"},
        {{"*.*.b.c"}, "a.d.b.c", std::nullopt},
        {{"B.C"}, "b.c", std::nullopt},
        {{"a.b.c"}, "b.c", std::nullopt},
        {{"a.b.c"}, "x.a.b.c", std::nullopt},
        {{"*"}, "anything.example", "*"},
        {{"*"}, "", std::nullopt},
        {{"*", ""}, "...", ""},
        {{"x.example.com", "y.example.com", "example.org"}, "y.example.com", "y.example.com"},
        {{"x.example.com", "y.example.com", "example.org"}, "example.com", std::nullopt},
    };
    for (const TreeCase& c : cases) {
        HostnameRadixTree<std::string> tree;
        for (const std::string& e : c.entries)
            tree.insert(e, e);
        EXPECT_EQ(get(tree, c.query), c.expected) << "query '" << c.query << "'";
    }
}

TEST(HostnameRadixTree, LaterInsertReplacesSameKindOnly) {
    HostnameRadixTree<std::string> tree;
    tree.insert("b.c", "first");
    tree.insert("*.b.c", "wild");
    tree.insert("b.c", "second");
    EXPECT_EQ(get(tree, "b.c"), "second");
    EXPECT_EQ(get(tree, "x.b.c"), "wild");
    // Splitting an edge keeps values below it.
    tree.insert("q.a.b.c", "deep");
    tree.insert("r.a.b.c", "other");
    EXPECT_EQ(get(tree, "q.a.b.c"), "deep");
    EXPECT_EQ(get(tree, "r.a.b.c"), "other");
    EXPECT_EQ(get(tree, "a.b.c"), "wild");
    HostnameRadixTree<std::string> copy = tree;
    EXPECT_EQ(get(copy, "q.a.b.c"), "deep");
}

TEST(NormalizeHostName, Table) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"A.B.c", "a.b.c"},
        {"a.b.c.:443", "a.b.c"},
        {"a.b.c:", "a.b.c"},
        {"a.b.c:80x", "a.b.c:80x"},
        {"[2001:db8::1]:8443", "2001:db8::1"},
        {"[FE80::1]", "fe80::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"[::1", std::nullopt},
        {"[]", ""},
        {"  a.b.c.. ", "a.b.c"},
        {"...", std::nullopt},
        {"", std::nullopt},
        {" \t", std::nullopt},
        {"\xc3\x89X.com", "\xc3\x89x.com"},
        {"\xc2\xa0"
         "host\xe2\x80\x83",
         "host"},
        {"Example.COM:8080", "example.com"},
        {"127.0.0.1:18080", "127.0.0.1"},
        {":80", std::nullopt},
        {".:80", std::nullopt},
        {"a :80", "a"},
        {"a\xe2\x80\x83:80", "a"},
        {"a.:80", "a"},
        {"A:80:90", "a:80:90"},
        {"A:8x", "a:8x"},
        {"a b.C", "a b.c"},
        {"a\xc3\x89" "B", "a\xc3\x89" "b"},
        {"\ta.B:1", "a.b"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalize_host_name(in), out) << "input '" << in << "'";
        // The same text again is answered from the thread's last result.
        EXPECT_EQ(normalize_host_name(in), out) << "input '" << in << "' again";
    }
    // A text longer than any host name is not kept, and a shorter one after it is new.
    const std::string long_name(300, 'A');
    EXPECT_EQ(normalize_host_name(long_name), std::string(300, 'a'));
    EXPECT_EQ(normalize_host_name(long_name), std::string(300, 'a'));
    EXPECT_EQ(normalize_host_name("B"), "b");
}

TEST(HostFilterMap, PrecedenceAndAddressFolding) {
    HostFilterMap<std::string> map;
    map.insert(make_address("192.0.2.1"), "example.com", "address+name");
    map.insert(std::nullopt, "example.com", "name");
    map.insert(make_address("::ffff:192.0.2.2"), std::nullopt, "address");
    map.insert(std::nullopt, "*.example.com", "wildcard");
    auto lookup = [&](std::optional<std::string> addr, std::optional<std::string_view> name) {
        std::optional<boost::asio::ip::address> a;
        if (addr)
            a = make_address(*addr);
        const std::string* v = map.lookup(a, name);
        return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    EXPECT_EQ(lookup("192.0.2.1", "example.com"), "address+name");
    EXPECT_EQ(lookup("::ffff:192.0.2.1", "example.com"), "address+name");
    EXPECT_EQ(lookup("192.0.2.9", "example.com"), "name");
    EXPECT_EQ(lookup("192.0.2.2", "example.com"), "address");
    EXPECT_EQ(lookup("192.0.2.2", std::nullopt), "address");
    EXPECT_EQ(lookup("192.0.2.9", std::nullopt), std::nullopt);
    EXPECT_EQ(lookup(std::nullopt, "a.example.com"), "wildcard");
    EXPECT_EQ(lookup(std::nullopt, std::nullopt), std::nullopt);
    map.insert(std::nullopt, std::nullopt, "default");
    map.insert(std::nullopt, std::nullopt, "later default");
    EXPECT_EQ(lookup("192.0.2.9", std::nullopt), "later default");
    EXPECT_EQ(lookup("192.0.2.9", "other.org"), "later default");
    ASSERT_NE(map.lookup_by_address(make_address("::ffff:192.0.2.2")), nullptr);
    EXPECT_EQ(map.lookup_by_address(make_address("192.0.2.1")), nullptr);
}

}  // namespace
}  // namespace tarvex::http_server
