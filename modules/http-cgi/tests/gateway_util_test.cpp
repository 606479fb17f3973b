/*
 * Exercises the parts shared by the CGI gateways with unit tests, with no server or child process
 * started. A request and a context are built by hand, the stage step and then the request step
 * turn them into environment variables, and the tests read these back by name and by position.
 * Other tests feed program output, given as text or in small pieces, to the head search, the head
 * parser and the two readers that split head from body. The rest covers time-outs from
 * configuration layers, shell word splitting and the choice of an interpreter, which needs real
 * files in a temporary directory.
 */
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "modules/http-cgi/util/cgi_configuration.hpp"
#include "modules/http-cgi/util/cgi_response.hpp"
#include "modules/http-cgi/util/gateway_common.hpp"
#include "modules/http-cgi/util/gateway_environment.hpp"

namespace tarvex::http_cgi {
namespace {

http::HttpRequest request_for(std::string_view target) {
    http::HttpRequest request;
    request.uri = *http::Uri::parse(target);
    return request;
}

// A replaced name gives up its old place instead of being overwritten there: A, B, A leaves B=2
// and then A=3. Later tests rely on this order when they look at the last entry.
TEST(GatewayEnvironment, SetMovesAPresentNameToTheEnd) {
    GatewayEnvironment env;
    env.set("A", "1");
    env.set("B", "2");
    env.set("A", "3");
    ASSERT_EQ(env.entries().size(), 2u);
    EXPECT_EQ(env.entries()[1], (GatewayEnvironment::Entry{"A", "3"}));
}

// Many names, some alike in length and letters: each set and find sees exactly the names set.
TEST(GatewayEnvironment, ManyNamesKeepTheirOrderAndValues) {
    // A name is "V", the last digit of i and i/10 times "X", so ten names share each length and
    // differ in one character alone. A lookup that compared just the length, or the length and the
    // ends, would mix them up.
    GatewayEnvironment env;
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        names.push_back("V" + std::to_string(i % 10) +
                        std::string(static_cast<std::size_t>(i / 10), 'X'));
        env.set(names.back(), std::to_string(i));
    }
    EXPECT_FALSE(env.contains("V0XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"));  // longer than any set
    EXPECT_FALSE(env.contains("W0"));
    // Name 42 is "V2XXXX". Setting it again must leave the count at 300 and move that entry to the
    // back, while the names that stood behind it still have to be found after the shift.
    env.set(names[42], "again");
    ASSERT_EQ(env.size(), names.size());
    EXPECT_EQ(env.entries().back(), (GatewayEnvironment::Entry{names[42], "again"}));
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(env.contains(names[i])) << names[i];
        EXPECT_EQ(*env.find(names[i]), i == 42 ? "again" : std::to_string(i));
    }
}

// Values larger than a block and many small ones: every text stays intact through a move and a
// copy of the environment, and a value appended to keeps its place.
TEST(GatewayEnvironment, TextsSurviveMovesCopiesAndGrowth) {
    GatewayEnvironment env;
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < 200; ++i) {
        // Every seventh value has 5000 bytes or more and the others have i bytes, so N0 has 5000,
        // N1 has one and N14 has 5014. The fill letter changes with i, which makes a text read
        // from the wrong place show up.
        std::string value(static_cast<std::size_t>(i % 7 == 0 ? 5000 + i : i), 'a' + i % 26);
        expected.emplace_back("N" + std::to_string(i), value);
        env.set(expected.back().first, value);
    }
    // N3 holds "ddd" and becomes "ddd, tail". Appending does not move the entry, unlike a set, and
    // appending to an absent name returns false and creates nothing, which the later size
    // comparison confirms.
    ASSERT_TRUE(env.append_to("N3", ", ", "tail"));
    expected[3].second += ", tail";
    EXPECT_FALSE(env.append_to("absent", ", ", "x"));
    // A value taken from the environment itself.
    env.set("N5", *env.find("N14"));
    // The expected list repeats what the set did: N5 goes to the end with N14's 5014 letters, then
    // its old entry at index 5 is erased. The push has to come first, because the erase shifts N14
    // from index 14 to 13.
    expected.push_back({"N5", expected[14].second});
    expected.erase(expected.begin() + 5);
    GatewayEnvironment moved(std::move(env));
    const GatewayEnvironment copied = moved;
    // The copy is made from the moved-to environment, so its texts are checked after both
    // operations. The cast gives the two pointers one type; without it the braced list, holding a
    // const and a non-const pointer, would not compile.
    for (const GatewayEnvironment* e : {static_cast<const GatewayEnvironment*>(&moved), &copied}) {
        ASSERT_EQ(e->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(e->entries()[i].first, expected[i].first);
            EXPECT_EQ(e->entries()[i].second, expected[i].second) << expected[i].first;
        }
    }
}

// The text size follows every change: new names, replaced ones, appended values, moves.
TEST(GatewayEnvironment, TextSizeFollowsTheEntries) {
    // Counts the name and value bytes afresh from the entries. No "=" and no terminator is
    // included, so a protocol that adds its own framing has to account for that separately.
    const auto summed = [](const GatewayEnvironment& env) {
        std::size_t n = 0;
        for (const auto& [name, value] : env.entries())
            n += name.size() + value.size();
        return n;
    };
    GatewayEnvironment env;
    EXPECT_EQ(env.text_size(), 0u);
    auto request = request_for("/a?b=c");
    request.headers.append("Accept", "x");
    request.headers.append("accept", "yy");
    request.headers.append("Cookie", "k=v");
    http::HttpContext context;
    // The configured QUERY_STRING has the name of a variable the gateway provides by itself.
    // Whichever value stays, the replaced one must leave the count, or the size would drift from
    // the sum.
    add_stage_variables(env, context, request, nullptr, {{"QUERY_STRING", "configured"}});
    EXPECT_EQ(env.text_size(), summed(env));
    add_request_variables(env, request);
    EXPECT_EQ(env.text_size(), summed(env));
    // A replacement that shrinks and an append that grows: HTTP_ACCEPT goes from "x, yy" to "z",
    // four bytes fewer, and HTTP_COOKIE from "k=v" to "k=v; more", six bytes more.
    env.set("HTTP_ACCEPT", "z");
    EXPECT_TRUE(env.append_to("HTTP_COOKIE", "; ", "more"));
    EXPECT_EQ(env.text_size(), summed(env));
    GatewayEnvironment moved(std::move(env));
    EXPECT_EQ(moved.text_size(), summed(moved));
    EXPECT_EQ(env.text_size(), 0u);  // NOLINT: the moved-from environment is empty
    const GatewayEnvironment copied(moved);
    EXPECT_EQ(copied.text_size(), moved.text_size());
}

TEST(GatewayEnvironment, RequestVariables) {
    http::HttpContext context;
    context.remote_address =
        http::SocketAddress{boost::asio::ip::make_address("::ffff:10.0.0.1"), 5000};
    context.local_address = http::SocketAddress{boost::asio::ip::make_address("2001:db8::1"), 80};
    // A target ending in a bare "?" keeps that mark in REQUEST_URI, and QUERY_STRING is present
    // but empty.
    auto request = request_for("/a/b?");
    // Repeated headers are folded into one variable whatever the case of their names. Cookies are
    // joined with "; ", since a comma would not separate them for a cookie parser; the two Accept
    // values are joined with ", ".
    request.headers.append("Cookie", "a=1");
    request.headers.append("cookie", "b=2");
    request.headers.append("Accept", "x");
    request.headers.append("Accept", "y");
    // If "_" and "." were mapped to an underscore, these two would both become HTTP_X_A, the
    // variable of a header named "x-a". They get no variable, so a client cannot pass one header
    // off as another.
    request.headers.append("x_a", "merged?");
    request.headers.append("x.a", "merged?");
    request.headers.append("Content-Length", "5");
    request.version = http::HttpVersion::Http2;
    GatewayEnvironment env;
    // With null paths the stage step has no script to describe, hence no SCRIPT_FILENAME below.
    // The configured names are given in lower case and arrive in upper case, and the configured
    // SERVER_SOFTWARE takes the place of the built-in one.
    add_stage_variables(env, context, request, nullptr,
                        {{"server_software", "Other"}, {"foo", "bar"}});
    add_request_variables(env, request);
    EXPECT_EQ(*env.find("REQUEST_URI"), "/a/b?");
    EXPECT_EQ(*env.find("QUERY_STRING"), "");
    EXPECT_EQ(*env.find("HTTP_COOKIE"), "a=1; b=2");
    EXPECT_EQ(*env.find("HTTP_ACCEPT"), "x, y");
    EXPECT_FALSE(env.contains("HTTP_X_A"));
    EXPECT_EQ(*env.find("CONTENT_LENGTH"), "5");
    EXPECT_EQ(*env.find("REMOTE_ADDR"), "10.0.0.1");
    EXPECT_EQ(*env.find("REMOTE_PORT"), "5000");
    EXPECT_EQ(*env.find("SERVER_ADDR"), "2001:db8::1");
    EXPECT_EQ(*env.find("SERVER_PROTOCOL"), "HTTP/2.0");
    EXPECT_EQ(*env.find("SERVER_SOFTWARE"), "Other");
    EXPECT_EQ(*env.find("FOO"), "bar");
    EXPECT_FALSE(env.contains("SCRIPT_FILENAME"));
    // The request step sets this one after the header variables, so it closes the list once both
    // steps have run.
    EXPECT_EQ(env.entries().back().first, "GATEWAY_INTERFACE");
}

// The Host header wins over the authority of the target, which serves when there is no such
// header. The name is lower-cased and loses its port: "B.Test:81" gives "b.test", and "[::1]:81"
// gives "[::1]", where the colons inside the brackets are not taken for a port. With neither
// source the variable is absent, not empty.
TEST(GatewayEnvironment, ServerNameIsTheHostThatServesTheRequest) {
    const http::HttpContext context;
    struct Case {
        std::string_view target;
        std::optional<std::string_view> host;
        std::optional<std::string_view> expected;
    };
    for (const Case& c : {
             Case{"http://Other.Test:8080/x", "b.test", "b.test"},
             Case{"http://Other.Test:8080/x", std::nullopt, "other.test"},
             Case{"/x", "B.Test:81", "b.test"},
             Case{"/x", "[::1]:81", "[::1]"},
             Case{"/x", std::nullopt, std::nullopt},
         }) {
        auto request = request_for(c.target);
        if (c.host)
            request.headers.append("Host", *c.host);
        GatewayEnvironment env;
        add_stage_variables(env, context, request, nullptr, {});
        if (c.expected) {
            ASSERT_TRUE(env.contains("SERVER_NAME")) << c.target;
            EXPECT_EQ(*env.find("SERVER_NAME"), *c.expected) << c.target;
        } else {
            EXPECT_FALSE(env.contains("SERVER_NAME")) << c.target;
        }
    }
}

// After a rewrite the two variables come from different URIs. REQUEST_URI is what the client sent,
// "/old?x=1", while QUERY_STRING belongs to the rewritten "/new", which has no query and so gives
// an empty text.
TEST(GatewayEnvironment, RequestUriBeforeRewriting) {
    http::HttpContext context;
    context.received_uri = *http::Uri::parse("/old?x=1");
    auto request = request_for("/new");
    GatewayEnvironment env;
    add_stage_variables(env, context, request, nullptr, {});
    add_request_variables(env, request);
    EXPECT_EQ(*env.find("REQUEST_URI"), "/old?x=1");
    EXPECT_EQ(*env.find("QUERY_STRING"), "");
}

TEST(GatewayEnvironment, PathVariables) {
    http::HttpContext context;
    auto request = request_for("/cgi-bin/a.cgi/x/y");
    // The path info inside GatewayPaths has no leading slash; the stage step adds it back, so
    // "x/y" becomes PATH_INFO "/x/y". Passing it with a slash would break that convention.
    GatewayPaths inside{"/www/cgi-bin/a.cgi", "/www", std::string("x/y")};
    GatewayEnvironment env;
    add_stage_variables(env, context, request, &inside, {});
    EXPECT_EQ(*env.find("SCRIPT_NAME"), "/cgi-bin/a.cgi");
    EXPECT_EQ(*env.find("PATH_INFO"), "/x/y");
    EXPECT_EQ(*env.find("PATH_TRANSLATED"), "/www/cgi-bin/a.cgi/x/y");
    // A script outside the root has no URL path that could be derived from the root, so
    // SCRIPT_NAME is left out. Missing path info is treated differently: PATH_INFO and
    // PATH_TRANSLATED are still set, to empty texts.
    GatewayPaths outside{"/srv/a.cgi", "/www", std::nullopt};
    GatewayEnvironment env2;
    add_stage_variables(env2, context, request, &outside, {});
    EXPECT_FALSE(env2.contains("SCRIPT_NAME"));
    EXPECT_EQ(*env2.find("PATH_INFO"), "");
    EXPECT_EQ(*env2.find("PATH_TRANSLATED"), "");
    // Normalizing strips the leading slash that path info must have. A text without one is dropped
    // altogether instead of being taken as it stands.
    EXPECT_EQ(normalize_gateway_paths_now("/a", "/", std::string("noslash")).path_info,
              std::nullopt);
}

// Paths with a "." or ".." component need the file system; any other dot leaves them usable as
// they are, viewed rather than copied.
TEST(GatewayEnvironment, PlainPaths) {
    struct Case {
        const char* script;
        const char* root;
        bool plain;
    };
    // The first five rows have dots inside a longer component, "..." included, and stay plain. The
    // last two show that a relative script or a relative root is refused as well, even without any
    // dot component.
    const Case cases[] = {
        {"/www/a.php", "/www", true},
        {"/www/.hidden/a.php", "/www", true},
        {"/www/a.", "/www", true},
        {"/www/.../a.php", "/www", true},
        {"/www/a..b/c.php", "/www", true},
        {"/www/./a.php", "/www", false},
        {"/www/../a.php", "/www", false},
        {"/www/a/..", "/www", false},
        {"/www/a/.", "/www", false},
        {"/www/a.php", "/www/.", false},
        {"/www/a.php", "/srv/../www", false},
        {"www/a.php", "/www", false},
        {"/www/a.php", "www", false},
    };
    // The views point into the texts passed in, so those outlive them.
    const std::optional<std::string> path_info("/x/y");
    for (const Case& c : cases) {
        const std::filesystem::path script(c.script);
        const std::filesystem::path root(c.root);
        // The check and the function that builds the views must agree on each row: a caller that
        // asks the first may rely on the second giving a value.
        EXPECT_EQ(gateway_paths_plain(script, root), c.plain) << c.script << " in " << c.root;
        const auto views = plain_gateway_paths(script, root, path_info);
        ASSERT_EQ(views.has_value(), c.plain) << c.script << " in " << c.root;
        if (!views)
            continue;
        // Comparing the pointers, not the characters, is what proves that the script is viewed in
        // place. The views are therefore usable no longer than the path objects they were made
        // from.
        EXPECT_EQ(views->script.data(), script.native().data());
        EXPECT_EQ(views->root, c.root);
        EXPECT_EQ(views->path_info, std::optional<std::string_view>("x/y"));
    }
    const std::filesystem::path script("/www/a.php");
    const std::filesystem::path root("/www");
    // Both results are dereferenced directly because these paths are plain. Path info that is
    // absent or lacks its slash leaves the views themselves intact and empties just that field.
    EXPECT_EQ(plain_gateway_paths(script, root, std::nullopt)->path_info, std::nullopt);
    EXPECT_EQ(plain_gateway_paths(script, root, std::string("noslash"))->path_info, std::nullopt);
}

// SCRIPT_NAME follows the components of the two paths, as a path iteration yields them.
TEST(GatewayEnvironment, ScriptNameByComponents) {
    struct Case {
        const char* script;
        const char* root;
        const char* name;  // null: no SCRIPT_NAME
    };
    // "/www2/a.php" starts with the text "/www" but not with that component, so it is outside the
    // root. Runs of slashes collapse: "/www//sub///a.php" gives "/sub/a.php". A trailing slash on
    // the script survives, as in "/dir/", while one on the root is ignored. A script equal to its
    // root yields "/".
    const Case cases[] = {
        {"/www/a.php", "/www", "/a.php"},
        {"/www/a.php", "/www/", "/a.php"},
        {"/www/sub/a.php", "/www//", "/sub/a.php"},
        {"/a.php", "/", "/a.php"},
        {"/www", "/www", "/"},
        {"/www2/a.php", "/www", nullptr},
        {"/ww/a.php", "/www", nullptr},
        {"/www//sub///a.php", "/www", "/sub/a.php"},
        {"/www/dir/", "/www", "/dir/"},
        {"/srv/a.php", "/www/x", nullptr},
        {"/", "/", "/"},
        {"/www/", "/www/", "/"},
        {"/www/sub/", "/www", "/sub/"},
        {"/www//a.php", "/www/", "/a.php"},
        {"/www/a.php", "/www/a.php/", "/"},
        {"/www", "/www/a", nullptr},
        {"www/a.php", "www", "/a.php"},
        {"www/a.php", "/www", nullptr},
    };
    for (const Case& c : cases) {
        http::HttpContext context;
        auto request = request_for("/");
        // The paths are put in directly, without normalizing them, so that doubled and trailing
        // slashes and relative paths reach the code that derives SCRIPT_NAME.
        GatewayPaths paths{c.script, c.root, std::nullopt};
        GatewayEnvironment env;
        add_stage_variables(env, context, request, &paths, {});
        if (c.name == nullptr) {
            EXPECT_FALSE(env.contains("SCRIPT_NAME")) << c.script << " in " << c.root;
        } else {
            ASSERT_TRUE(env.contains("SCRIPT_NAME")) << c.script << " in " << c.root;
            EXPECT_EQ(*env.find("SCRIPT_NAME"), c.name) << c.script << " in " << c.root;
        }
    }
}

// A layer holding one directive with one value (none: a layer without it).
std::shared_ptr<const core::ServerConfigurationBlock> layer_with(
    const char* name, std::optional<core::ServerConfigurationValue> value) {
    auto block = std::make_shared<core::ServerConfigurationBlock>();
    if (value) {
        core::ServerConfigurationDirectiveEntry entry;
        entry.args.push_back(*value);
        block->directives_mut()[name] = {std::move(entry)};
    }
    return block;
}

// The order given is the order kept, outermost layer first; lookups start from the other end, so
// the last block passed here has precedence.
core::LayeredConfiguration layers_of(
    std::vector<std::shared_ptr<const core::ServerConfigurationBlock>> layers) {
    return core::LayeredConfiguration(
        std::make_shared<const core::ConfigurationLayers>(std::move(layers)));
}

// The read time-out and the admin address come from the first layer that names them, each
// configuration its own, however often they are asked for.
TEST(GatewaySettings, TimeoutAndAdminFromTheFirstLayerThatNamesThem) {
    using V = core::ServerConfigurationValue;
    using std::chrono::seconds;
    struct Case {
        std::optional<V> inner, outer;
        std::chrono::nanoseconds timeout;
    };
    // An inner value that cannot be used still hides the outer one: "soon" and 0 both lead to the
    // default of 300 seconds, not to the outer 9. Just a layer that lacks the directive lets the
    // search go on, as in the third row. Bare numbers are seconds.
    const Case cases[] = {
        {V::string("2s"), V::number(9), seconds(2)},
        {V::number(7), std::nullopt, seconds(7)},
        {std::nullopt, V::number(9), seconds(9)},
        {V::string("soon"), V::number(9), seconds(300)},
        {V::number(0), V::number(9), seconds(300)},
        {std::nullopt, std::nullopt, seconds(300)},
    };
    // The second round asks for the same settings again after all the other configurations have
    // been used. A result remembered for the wrong configuration would then return another row's
    // time-out or address.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            // The address differs from row to row and sits in a layer between the two time-outs,
            // so finding it means passing the inner layer, which does not name it.
            const std::string admin = "admin" + std::to_string(i) + "@example.com";
            http::HttpContext context;
            // Outermost first: the inner layer is looked at first.
            context.configuration = layers_of({layer_with("timeout", c.outer),
                                               layer_with("admin_email", V::string(admin)),
                                               layer_with("timeout", c.inner)});
            EXPECT_EQ(gateway_read_timeout(context), c.timeout) << i;
            auto request = request_for("/");
            GatewayEnvironment env;
            add_stage_variables(env, context, request, nullptr, {});
            ASSERT_TRUE(env.contains("SERVER_ADMIN")) << i;
            EXPECT_EQ(*env.find("SERVER_ADMIN"), admin) << i;
        }
    }
}

TEST(GatewayEnvironment, AddressTexts) {
    namespace ip = boost::asio::ip;
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"10.20.100.9", "10.20.100.9"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::1", "::1"},
        {"2001:db8::42", "2001:db8::42"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(address_text(ip::make_address(in)), out) << in;
        // The variables get the same text, written in place, whatever the port's width.
        http::HttpContext context;
        // The remote port is as narrow as a port can be written and the local one as wide, so text
        // placed after or before the address would show if a length were taken wrongly.
        context.remote_address = http::SocketAddress{ip::make_address(in), 7};
        context.local_address = http::SocketAddress{ip::make_address(in), 65535};
        auto request = request_for("/");
        GatewayEnvironment env;
        add_stage_variables(env, context, request, nullptr, {});
        EXPECT_EQ(*env.find("REMOTE_ADDR"), out) << in;
        EXPECT_EQ(*env.find("SERVER_ADDR"), out) << in;
        EXPECT_EQ(*env.find("REMOTE_PORT"), "7");
        EXPECT_EQ(*env.find("SERVER_PORT"), "65535");
    }
    // Ports of every width, and at both ends of each.
    for (const unsigned port :
         {0u, 9u, 10u, 99u, 100u, 999u, 1000u, 8080u, 9999u, 10000u, 65535u}) {
        http::HttpContext context;
        // The cast is needed because the braces of SocketAddress do not accept a narrowing
        // conversion from unsigned to 16 bits. The values listed all fit.
        context.remote_address =
            http::SocketAddress{ip::make_address("10.0.0.1"), static_cast<std::uint16_t>(port)};
        auto request = request_for("/");
        GatewayEnvironment env;
        add_stage_variables(env, context, request, nullptr, {});
        EXPECT_EQ(*env.find("REMOTE_PORT"), std::to_string(port));
    }
}

// Every byte class at the start, inside and at the end of names short and long: letters go
// upper case, "-" becomes "_", and any other byte leaves the header without a variable.
TEST(GatewayEnvironment, HttpVariableNames) {
    // Several refused bytes are the direct neighbours of accepted ranges in ASCII: "/" and ":"
    // enclose the digits, "@" and "[" the upper-case letters, "`" and "{" the lower-case ones, and
    // "," comes just before "-". A range check that is off by one fails here. The name with a zero
    // byte carries an explicit length, since a plain literal would be cut at that byte.
    const std::pair<std::string_view, const char*> cases[] = {
        {"x-forwarded-for", "HTTP_X_FORWARDED_FOR"},
        {"User-Agent", "HTTP_USER_AGENT"},
        {"a", "HTTP_A"},
        {"Z9-", "HTTP_Z9_"},
        {"0123456789", "HTTP_0123456789"},
        {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
         "HTTP_ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {"", nullptr},
        {"x_a", nullptr},
        {"x.a", nullptr},
        {"!abc", nullptr},
        {"abcdefghijklmnop@", nullptr},
        {"a[b", nullptr},
        {"a`b", nullptr},
        {"a{b", nullptr},
        {"a/b", nullptr},
        {"a:b", nullptr},
        {"a,b", nullptr},
        {"a b", nullptr},
        {std::string_view("a\0b", 3), nullptr},
        {"caf\xc3\xa9", nullptr},
        {"\xff", nullptr},
    };
    for (const auto& [header, variable] : cases) {
        const auto name = http_variable_name(header);
        ASSERT_EQ(name.has_value(), variable != nullptr) << header;
        if (name)
            EXPECT_EQ(*name, variable) << header;
        // The request step writes the same name, or leaves the header out.
        auto request = request_for("/");
        request.headers.append(header, "v");
        GatewayEnvironment env;
        add_request_variables(env, request);
        // The request step alone sets five variables for this bare request. A header with a usable
        // name makes six, and a refused one must leave exactly five, so it cannot have slipped in
        // under some other name.
        EXPECT_EQ(env.size(), variable != nullptr ? 6u : 5u) << header;
        if (variable != nullptr) {
            ASSERT_TRUE(env.contains(variable)) << header;
            EXPECT_EQ(*env.find(variable), "v");
        }
    }
}

// ASCII texts of every length up to past three words, with one byte changed at every place:
// a byte that starts no sequence, a cut sequence and a whole one.
TEST(GatewayEnvironment, Utf8ChecksEveryLengthAndPlace) {
    // 26 bytes are three words of eight and two more, so a check that works by words meets every
    // alignment of the changed byte, in a word as well as in the tail. Length zero skips the inner
    // loop and shows that an empty text is valid.
    for (std::size_t n = 0; n <= 26; ++n) {
        const std::string ascii(n, 'a');
        EXPECT_TRUE(is_valid_utf8(ascii)) << n;
        for (std::size_t at = 0; at < n; ++at) {
            std::string bad = ascii;
            bad[at] = '\xff';
            EXPECT_FALSE(is_valid_utf8(bad)) << n << " at " << at;
            // The lead byte of a two-byte sequence stands last here, so the check must notice that
            // the text ends before the second byte and not read past it.
            std::string cut = ascii.substr(0, at) + "\xc3";
            EXPECT_FALSE(is_valid_utf8(cut)) << n << " at " << at;
            std::string whole = ascii;
            whole.replace(at, 1, "\xc3\xa9");
            EXPECT_TRUE(is_valid_utf8(whole)) << n << " at " << at;
        }
    }
}

// `output` may go on into the body, as in the first case; the test cuts it at the end of the head
// before parsing. The error text is compared when `status` is negative.
struct HeadCase {
    std::string_view output;
    int status;  // -1: fails with `error`
    std::string_view error;
};

TEST(CgiResponseHead, Cases) {
    // The code may follow an HTTP version and blanks or tabs, and a leading "+" is accepted. The
    // last Status line wins: 200 followed by 404 gives 404. Location without a Status means 302,
    // but an explicit Status prevails in either order, even 200. Interim codes such as 100, 101
    // and 103 are refused, because the head read here is the final answer; 99 and 1000 fall
    // outside the range of codes.
    const HeadCase cases[] = {
        {"Content-Type: text/plain\n\nhi", 200, ""},
        {"Status: 404 Not Found\r\n\r\n", 404, ""},
        {"Status: HTTP/1.1 403 Forbidden\n\n", 403, ""},
        {"Status: 404\tNot Found\n\n", 404, ""},
        {"Status:\tHTTP/1.1\t403 \t Forbidden\r\n\r\n", 403, ""},
        {"Status: 200 OK\nStatus: 404\tGone\n\n", 404, ""},
        // A value that names no code is the program's fault, never a silent 200.
        {"Status: abc\n\n", -1, "HTTP response error: invalid status code"},
        {"Status: 404Not Found\n\n", -1, "HTTP response error: invalid status code"},
        {"Status:\n\n", -1, "HTTP response error: invalid status code"},
        {"Status: HTTP/1.1\n\n", -1, "HTTP response error: invalid status code"},
        {"Status: +\n\n", -1, "HTTP response error: invalid status code"},
        {"Status: -200\n\n", -1, "HTTP response error: invalid status code"},
        {"Status: 70000\n\n", -1, "HTTP response error: invalid status code"},
        {"Location: /x\n\n", 302, ""},
        {"Status: 301\nLocation: /x\n\n", 301, ""},
        {"Location: /x\nStatus: 200\n\n", 200, ""},
        {"Status: +201\n\n", 201, ""},
        {"Status: 99\n\n", -1, "HTTP response error: invalid status code"},
        {"Status: 100 Continue\n\n", -1, "HTTP response error: invalid status code"},
        {"Status: 101 Switching Protocols\nUpgrade: websocket\n\n", -1,
         "HTTP response error: invalid status code"},
        {"Status: 103\nLink: </a>\n\n", -1, "HTTP response error: invalid status code"},
        {"Status: 200\n\n", 200, ""},
        {"Status: 1000\n\n", -1, "HTTP response error: invalid status code"},
        {"X-A: a\x01"
         "b\n\n",
         -1, "HTTP response error: failed to parse header value"},
        {"Bad Name: x\n\n", -1, "HTTP response error: invalid header name"},
    };
    for (const HeadCase& c : cases) {
        auto end = find_header_block_end(c.output, 0);
        ASSERT_TRUE(end) << c.output;
        // The end found is the offset just past the blank line, so the block passed on includes
        // its terminator and none of the body.
        auto head = parse_cgi_head(c.output.substr(0, *end));
        if (c.status < 0) {
            ASSERT_FALSE(head) << c.output;
            EXPECT_EQ(head.error().message(), c.error);
        } else {
            ASSERT_TRUE(head) << c.output;
            EXPECT_EQ(head->status, c.status) << c.output;
            // Status is consumed as the response code and must not also reach the client as a
            // header.
            EXPECT_FALSE(head->headers.contains("status"));
        }
    }
    // All 129 lines are well formed and have different names, so it is their number alone that
    // fails the head.
    std::string many;
    for (int i = 0; i < 129; ++i)
        many += "X-" + std::to_string(i) + ": v\n";
    many += "\n";
    auto head = parse_cgi_head(many);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message(), "HTTP response error: too many headers");
}

// Every byte value at every place of a value long enough for words and a tail: only control
// characters other than a tab fail the head; the value is passed on as written.
TEST(CgiResponseHead, ValueBytesAtEveryPlace) {
    for (int byte = 0; byte < 256; ++byte) {
        const auto c = static_cast<char>(byte);
        // The comparison uses the int, not the char: where char is signed, bytes from 0x80 up
        // would be negative and count as control characters. Such bytes are accepted in a value,
        // and DEL is refused.
        const bool control = (byte < 0x20 && byte != '\t') || byte == 0x7F;
        const bool blank = byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n';
        // 21 bytes are two words of eight and a tail of five, so the byte under test visits each
        // position of both.
        for (std::size_t at = 0; at < 21; ++at) {
            std::string value(21, 'v');
            value[at] = c;
            const std::string block = "X-Value: " + value + "\n\n";
            auto head = parse_cgi_head(block);
            // A CR or LF ends the line there; the head it gives is another case.
            if (c == '\r' || c == '\n')
                continue;
            if (control) {
                ASSERT_FALSE(head) << byte << " at " << at;
                EXPECT_EQ(head.error().message(),
                          "HTTP response error: failed to parse header value");
                continue;
            }
            ASSERT_TRUE(head) << byte << " at " << at;
            // A blank at index 0 or 20 touches the edge of the value, where it is
            // indistinguishable from the space around it. There the head just has to parse; the
            // text is compared for blanks further in and for all other accepted bytes.
            if (!blank || (at > 0 && at < 20))
                EXPECT_EQ(head->headers.find("x-value"), std::optional<std::string_view>(value))
                    << byte << " at " << at;
        }
    }
}

// Names go to the response in lower case; a byte outside the token characters anywhere in a
// name fails the head.
TEST(CgiResponseHead, NameBytesAtEveryPlace) {
    const std::string_view token_specials = "!#$%&'*+-.^_`|~";
    for (int byte = 1; byte < 256; ++byte) {
        const auto c = static_cast<char>(byte);
        if (c == ':' || c == '\r' || c == '\n')
            continue;  // they end the name, or the line
        // isalnum needs a value in the unsigned char range, which `byte` has. In the default "C"
        // locale it accepts ASCII letters and digits alone, so bytes from 0x80 up count as invalid
        // in a name, although a value may hold them.
        const bool token = std::isalnum(byte) != 0 || token_specials.find(c) != std::string::npos;
        for (std::size_t at = 0; at < 11; ++at) {
            std::string name = "X-Powered-B";
            name[at] = c;
            auto head = parse_cgi_head(name + ": v\n\n");
            if (!token) {
                ASSERT_FALSE(head) << byte << " at " << at;
                EXPECT_EQ(head.error().message(), "HTTP response error: invalid header name");
                continue;
            }
            ASSERT_TRUE(head) << byte << " at " << at;
            std::string lower = name;
            for (char& l : lower)
                l = static_cast<char>(std::tolower(static_cast<unsigned char>(l)));
            // One header must come out, which rules out the line being split or dropped when an
            // unusual but valid character stands in its name.
            ASSERT_EQ(head->headers.size(), 1u);
            EXPECT_EQ(head->headers.begin()->name, lower);
        }
    }
}

// The head ends at two equal line characters in a row, or at the fourth of an alternating run,
// whichever comes first. For "a\r\n\r\nb" the run covers offsets 1 to 4, so the result is 5, the
// first body byte. A single line break between two letters starts a run that the next letter
// cancels.
TEST(CgiResponseHead, TerminatorRuns) {
    EXPECT_EQ(find_header_block_end("a\n\nb", 0), 3u);
    EXPECT_EQ(find_header_block_end("a\r\rb", 0), 3u);
    EXPECT_EQ(find_header_block_end("a\r\n\r\nb", 0), 5u);
    EXPECT_EQ(find_header_block_end("a\n\r\n\rb", 0), 5u);
    EXPECT_EQ(find_header_block_end("a\r\nb\r\n", 0), std::nullopt);
    // A terminator split across reads is found from three bytes back.
    EXPECT_EQ(find_header_block_end("a: b\r\n\r\nrest", 5), 8u);
    EXPECT_EQ(find_header_block_end("hello", 0), std::nullopt);
}

// Gives its bytes in pieces of a fixed size.
class PiecesSource final : public ByteSource {
  public:
    PiecesSource(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
    boost::asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size) override {
        // Once the bytes are used up the third term is 0, and a read of 0 bytes is how a source
        // reports its end. Until then a read may give fewer bytes than asked for, as a pipe does.
        const std::size_t n = std::min({size, piece_, bytes_.size() - at_});
        std::memcpy(data, bytes_.data() + at_, n);
        at_ += n;
        co_return n;
    }

  private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

// Heads small and larger than the first room, read whole or in pieces: the head is parsed and
// the body is every byte behind it, in order; output without a head is all body.
TEST(CgiResponseRead, HeadAndBodyAcrossReads) {
    struct Case {
        std::size_t head_padding;  // bytes of an extra header line
        std::size_t body_size;
        std::size_t piece;
        bool has_head;
    };
    // With 4070 bytes of padding the head is 4107 bytes long, so the first 4096-byte piece stops
    // seven bytes before the end of the padding, and the second brings the terminator together
    // with the 50 body bytes. With pieces of three, the 28-byte head ends in the tenth read, which
    // also carries the first two bytes of the body.
    const Case cases[] = {
        {0, 13, 1 << 20, true}, {0, 13, 3, true},        {6000, 9000, 1000, true},
        {4070, 50, 4096, true}, {20000, 10, 7000, true}, {0, 10000, 999, false},
    };
    for (const Case& c : cases) {
        std::string head;
        if (c.has_head) {
            head = "Content-Type: text/plain\r\n";
            if (c.head_padding > 0)
                head += "X-Pad: " + std::string(c.head_padding, 'p') + "\r\n";
            head += "\r\n";
        }
        std::string body;
        // The text without a head contains no line break, so the search for a head can end just
        // when the source does, and everything collected until then has to be handed over as body.
        for (std::size_t i = 0; i < c.body_size; ++i)
            body.push_back(static_cast<char>(c.has_head ? 'a' + i % 26 : 'A' + i % 26));
        boost::asio::io_context io;
        std::optional<Result<CgiResponse>> got;
        std::string read_body;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                got = co_await read_cgi_response(
                    std::make_unique<PiecesSource>(head + body, c.piece));
                if (!*got)
                    co_return;
                // An error ends the loop through the outer test, an empty optional through the
                // inner one. Either way the bytes collected so far are compared below, so a body
                // cut by an error fails the test.
                while (auto chunk = co_await (**got).body->next_chunk()) {
                    if (!*chunk)
                        break;
                    read_body.append(**chunk);
                }
            },
            boost::asio::detached);
        // Runs until the coroutine has finished, which is why it may capture the locals of this
        // loop by reference and why they can be read afterwards.
        io.run();
        const std::string label = std::to_string(c.head_padding) + "/" + std::to_string(c.piece);
        ASSERT_TRUE(got && *got) << label;
        if (c.has_head) {
            // The size of the block includes the blank line that ends it.
            EXPECT_EQ((**got).head.block_size, head.size()) << label;
            EXPECT_EQ((**got).head.headers.find("content-type"), std::string_view("text/plain"))
                << label;
        }
        EXPECT_EQ(read_body, body) << label;
    }
}

// A head read from a source the caller keeps: the bytes read behind the head and what the
// source gives afterwards are the body, in order; output without a head ends the source and is
// all in the rest.
TEST(CgiResponseRead, HeadFromAKeptSource) {
    struct Case {
        std::size_t body_size;
        std::size_t piece;
        bool has_head;
    };
    // The head is 23 bytes long, so in the third row the first piece of 30 also takes seven body
    // bytes, which must come back in `rest`. The fourth row has a head and no body, and the last
    // has no output at all.
    const Case cases[] = {{13, 1 << 20, true}, {9000, 1000, true},  {50, 30, true},
                          {0, 7, true},        {10000, 999, false}, {0, 5, false}};
    for (const Case& c : cases) {
        const std::string head = c.has_head ? "Status: 201\r\nX-A: b\r\n\r\n" : "";
        std::string body;
        for (std::size_t i = 0; i < c.body_size; ++i)
            body.push_back(static_cast<char>('a' + i % 26));
        PiecesSource source(head + body, c.piece);
        boost::asio::io_context io;
        std::optional<Result<CgiHeadRead>> got;
        std::string after;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                got = co_await read_cgi_head(source);
                // `ended` means that the source was read to its end while looking for a head;
                // reading on would add nothing, because `rest` already holds all of the output.
                if (!*got || (**got).ended)
                    co_return;
                char room[512];
                for (;;) {
                    auto n = co_await source.read_some(room, sizeof room);
                    if (!n || *n == 0)
                        break;
                    after.append(room, *n);
                }
            },
            boost::asio::detached);
        io.run();
        const std::string label = std::to_string(c.body_size) + "/" + std::to_string(c.piece);
        ASSERT_TRUE(got && *got) << label;
        EXPECT_EQ((**got).ended, !c.has_head) << label;
        // Output without a head, empty output included, is reported with status 200 and not as an
        // error.
        EXPECT_EQ((**got).head.status, c.has_head ? 201 : 200) << label;
        EXPECT_EQ((**got).rest + after, body) << label;
    }
}

// The block's end as a byte-by-byte scan finds it, against texts of letters, CR and LF read
// from any point.
TEST(CgiResponseHead, TerminatorRunsAgainstAPlainScan) {
    const auto plain = [](std::string_view b, std::size_t from) -> std::optional<std::size_t> {
        // `from` may be one past the text, so it is clamped first. It may also lie within a run of
        // line characters, so the scan goes back to where the run starts; otherwise "\r\n\r\n"
        // entered at its second byte would count three characters and be missed.
        std::size_t i = std::min(from, b.size());
        while (i > 0 && (b[i - 1] == '\r' || b[i - 1] == '\n'))
            --i;
        std::size_t run = 0;
        char last = 0;
        for (; i < b.size(); ++i) {
            if (b[i] != '\r' && b[i] != '\n') {
                run = 0;
                continue;
            }
            // The order of the two tests matters: a repeated character ends the block before the
            // counter moves, and a different one raises it towards four. The `run > 0` condition
            // keeps `last` from an earlier run out of it, so "\nb\n" is not taken for two equal
            // characters in a row.
            if ((run > 0 && b[i] == last) || ++run == 4)
                return i + 1;
            last = b[i];
        }
        return std::nullopt;
    };
    // A fixed seed gives the same texts on each run, so a failure can be repeated. The arithmetic
    // is unsigned and wraps by definition, and the upper bits are returned because the low bits of
    // such a generator repeat after short periods.
    std::uint32_t seed = 12345;
    const auto random = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const std::size_t size = random(40);
        for (std::size_t i = 0; i < size; ++i)
            text.push_back("ab\r\n"[random(round % 2 ? 4 : 3) + (round % 2 ? 0 : 1)]);
        // Yields 0 up to size + 1, so a start at the very end and one past it are tried too. Odd
        // rounds draw from all four characters and even ones leave out "a", which makes line
        // characters two in three and long runs frequent.
        const std::size_t from = random(static_cast<std::uint32_t>(size + 2));
        ASSERT_EQ(find_header_block_end(text, from), plain(text, from))
            << testing::PrintToString(text) << " from " << from;
    }
}

TEST(ShellWords, Splits) {
    using W = std::vector<std::string>;
    EXPECT_EQ(split_shell_words("python3 -u"), (W{"python3", "-u"}));
    // Single quotes keep everything; inside double quotes a backslash disappears before "$" but
    // stays before "x"; outside quotes it makes the space part of the word; and "#" at the start
    // of a word drops the rest.
    EXPECT_EQ(split_shell_words("a 'b c' \"d\\$e\\x\" f\\ g # rest"),
              (W{"a", "b c", "d$e\\x", "f g"}));
    // Nothing but blanks is a valid text with no words, unlike an open quote or a trailing
    // backslash, which gives no result at all. Callers have to tell the two apart.
    EXPECT_EQ(split_shell_words("   "), W{});
    EXPECT_EQ(split_shell_words("\"open"), std::nullopt);
    EXPECT_EQ(split_shell_words("trailing\\"), std::nullopt);
}

// Configured names come out of the configuration in upper case, the later of two names alike
// but for case winning; the stage sets them as they are, and upper-cases any other it is given.
TEST(GatewayEnvironment, ConfiguredNamesInUpperCase) {
    using V = core::ServerConfigurationValue;
    core::ServerConfigurationBlock block;
    auto& entries = block.directives_mut()["environment"];
    for (const auto& [name, value] :
         {std::pair{"foo", "1"}, {"Server_Software", "Other"}, {"FOO", "2"}, {"path_Info", "/p"}}) {
        core::ServerConfigurationDirectiveEntry entry;
        entry.args = {V::string(name), V::string(value)};
        entries.push_back(std::move(entry));
    }
    const http::HttpContext context;
    const ConfiguredEnvironment configured = read_environment_entries(&block, context);
    // "foo" and "FOO" are one name after upper-casing, so four entries become three and the value
    // 2 replaces 1.
    EXPECT_EQ(configured, (ConfiguredEnvironment{
                              {"FOO", "2"}, {"SERVER_SOFTWARE", "Other"}, {"PATH_INFO", "/p"}}));
    GatewayPaths paths{"/www/a.php", "/www", std::nullopt};
    for (const ConfiguredEnvironment& given :
         {configured,
          ConfiguredEnvironment{{"foo", "2"}, {"server_software", "Other"}, {"Path_info", "/p"}}}) {
        auto request = request_for("/");
        GatewayEnvironment env;
        // The same result is expected from names already in upper case and from names in mixed
        // case. The paths carry no path info, so the built-in PATH_INFO would be empty; the
        // configured "/p" replaces it and, being set last, ends the list.
        add_stage_variables(env, context, request, &paths, given);
        EXPECT_EQ(*env.find("FOO"), "2");
        EXPECT_EQ(*env.find("SERVER_SOFTWARE"), "Other");
        EXPECT_EQ(*env.find("PATH_INFO"), "/p");
        EXPECT_FALSE(env.contains("foo"));
        EXPECT_EQ(env.entries().back(), (GatewayEnvironment::Entry{"PATH_INFO", "/p"}));
    }
}

TEST(CgiCommand, FromScriptTableAndConfiguration) {
    // The process id in the name keeps test processes running side by side from writing into or
    // removing each other's scripts.
    const auto dir =
        std::filesystem::temp_directory_path() / ("cgi_cmd_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The stream is a temporary that closes at the end of its statement, so the text is in the
    // file before the path is returned.
    auto write = [&](std::string name, std::string text) {
        std::ofstream(dir / name) << text;
        return dir / name;
    };
    CgiConfiguration cfg;
    // The words of the first line come first and the script's path is added as the last argument.
    // The next script has no such line and gets its interpreter from the table by its extension.
    auto a = write("a.py", "#!python3 -u\nprint()\n");
    EXPECT_EQ(*determine_cgi_command_now(a, cfg),
              (std::vector<std::string>{"python3", "-u", a.native()}));
    auto b = write("b.py", "print()\n");
    EXPECT_EQ(*determine_cgi_command_now(b, cfg),
              (std::vector<std::string>{"python3", b.native()}));
    // With neither a first line naming an interpreter nor a table entry, the script itself would
    // have to be run, and a file created through a stream has no execute permission.
    auto c = write("c.cgi", "echo\n");
    EXPECT_EQ(determine_cgi_command_now(c, cfg).error().message(),
              "Cannot determine the executable The CGI program is not executable");
    // The extension is looked up with its case as written: ".PL" does not match ".pl", so no
    // interpreter is found.
    auto d = write("TEST.PL", "print 1;\n");
    EXPECT_FALSE(determine_cgi_command_now(d, cfg));
    // A first line whose quote is left open cannot be split into words, and the table decides
    // instead, giving bash for ".sh". A line with nothing after "#!", as in the next script, is an
    // error of its own.
    auto e = write("e.sh", "#!\"open\n");
    EXPECT_EQ(determine_cgi_command_now(e, cfg)->front(), "bash");
    auto f = write("f.x", "#!   \n");
    EXPECT_EQ(determine_cgi_command_now(f, cfg).error().message(),
              "Cannot determine the executable The CGI program shebang line is empty");
    auto g = write("g.pl", "x");
    EXPECT_EQ(determine_cgi_command_now(g, cfg)->front(), "perl");  // one byte: by the table
    // An entry without a value switches off the built-in interpreter for that extension. The same
    // file that was run with perl a moment ago now has none and fails.
    cfg.interpreters[".pl"] = std::nullopt;
    EXPECT_FALSE(determine_cgi_command_now(g, cfg));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvex::http_cgi
