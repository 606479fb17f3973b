// The forward proxy's settings reader, destination checks, authority splitters, deny list and
// error texts, on blocks built by hand.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/http-fproxy/module.hpp"
#include "modules/http-fproxy/proxy.hpp"

namespace tarvex::http_fproxy {
namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using V = core::ServerConfigurationValue;
namespace ip = boost::asio::ip;

// One directive of a hand-built block. Listing the same name twice gives two entries under that
// name, in the order written, because block() appends rather than replaces.
struct D {
    std::string name;
    std::vector<V> args;
    std::optional<ServerConfigurationBlock> children;
};

// Takes the list by value so that arguments and nested blocks can be moved out of it. A nested
// block is built first by an inner call and handed in as `children`.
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
V b(bool v) {
    return V::boolean(v);
}

// The settings for a request whose layers are given innermost first.
SettingsOutcome read(std::vector<std::vector<D>> layers) {
    core::ConfigurationLayers list;
    // The tests write the innermost layer first, while the stored list runs from outermost to
    // innermost, hence the reverse walk: {location, host} is stored as host, location. Without it
    // InnermostEntryWins would see the host's entry win.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
        list.push_back(std::make_shared<const ServerConfigurationBlock>(block(std::move(*it))));
    core::LayeredConfiguration configuration(
        std::make_shared<const core::ConfigurationLayers>(std::move(list)));
    return read_forward_proxy_settings(configuration);
}

// Wraps the directives in a single layer holding one `forward_proxy { ... }` entry without
// arguments. If the reader gives anything but settings, the expectation records a failure and
// std::get then throws, so a test never goes on with made-up settings.
ForwardProxySettings settings_of(std::vector<D> child) {
    auto outcome = read({{{"forward_proxy", {}, block(std::move(child))}}});
    EXPECT_TRUE(std::holds_alternative<ForwardProxySettings>(outcome));
    return std::get<ForwardProxySettings>(outcome);
}

// An absent directive and an explicit false both mean Disabled. The two enabled forms differ: a
// bare `true` leaves the port and domain lists empty, whereas a block, even an empty one, brings
// ports 80 and 443 and the built-in deny list.
TEST(ForwardProxySettings, DisabledAndDefaults) {
    EXPECT_TRUE(std::holds_alternative<Disabled>(read({{}})));
    EXPECT_TRUE(std::holds_alternative<Disabled>(read({{{"forward_proxy", {b(false)}, {}}}})));
    auto bare = std::get<ForwardProxySettings>(read({{{"forward_proxy", {b(true)}, {}}}}));
    EXPECT_TRUE(bare.allow_ports.empty());
    EXPECT_TRUE(bare.allow_domains.empty());
    EXPECT_TRUE(bare.connect_method);
    auto empty = settings_of({});
    EXPECT_EQ(empty.allow_ports, (std::vector<std::uint16_t>{80, 443}));
    EXPECT_EQ(empty.deny_ips.size(), default_deny_list().size());
}

TEST(ForwardProxySettings, InnermostEntryWins) {
    // A location that switches the proxy off inside a host that allows everything.
    auto outcome = read({{{"forward_proxy", {b(false)}, {}}},
                         {{"forward_proxy", {}, block({{"allow_domains", {s("*")}, {}}})}}});
    // The inner false hides the outer entry as a whole; the host's `allow_domains` is not merged
    // in.
    EXPECT_TRUE(std::holds_alternative<Disabled>(outcome));
}

TEST(ForwardProxySettings, Values) {
    // Apart from `http_version`, the reader drops values it cannot use instead of failing. Of the
    // four ports only 8080 stays: 0 and 70000 are out of range and "x" is no number.
    auto st =
        settings_of({{"allow_ports", {n(8080), n(0), n(70000), s("x")}, {}},
                     {"deny_ips", {s("10.0.0.0/8"), s("bogus"), n(3)}, {}},
                     {"connect_method", {b(false), b(true)}, {}},
                     {"http_version", {s("1.0")}, {}},
                     {"allow_domains", {s("*"), s("*.example.com"), s("*plain"), s("")}, {}}});
    EXPECT_EQ(st.allow_ports, (std::vector<std::uint16_t>{8080}));
    ASSERT_EQ(st.deny_ips.size(), 1u);
    // With two values present the first one counts.
    EXPECT_FALSE(st.connect_method);
    EXPECT_EQ(st.http_version, HttpVersionChoice::Http10);
    // No string is dropped here, not even the empty one. A leading star is cut off in each case,
    // but only "*" alone and "*." make a wildcard: "*.example.com" keeps ".example.com" as a
    // suffix, while "*plain" becomes the exact name "plain".
    ASSERT_EQ(st.allow_domains.size(), 4u);
    EXPECT_TRUE(st.allow_domains[0].wildcard);
    EXPECT_EQ(st.allow_domains[0].pattern, "");
    EXPECT_EQ(st.allow_domains[1].pattern, ".example.com");
    EXPECT_TRUE(st.allow_domains[1].wildcard);
    EXPECT_EQ(st.allow_domains[2].pattern, "plain");
    EXPECT_FALSE(st.allow_domains[2].wildcard);
    // Loopback passes a deny list that does not name it.
    EXPECT_FALSE(is_denied(st.deny_ips, ip::make_address("127.0.0.1")));

    // An unknown version text fails the whole read, unlike a bad port or network. A value that is
    // no string, such as the number 1 below, falls back to 1.1 instead.
    auto bad = read({{{"forward_proxy", {}, block({{"http_version", {s("2.0")}, {}}})}}});
    ASSERT_TRUE(std::holds_alternative<ConfigError>(bad));
    EXPECT_EQ(std::get<ConfigError>(bad).message,
              "Invalid `http_version`: 2.0. Expected 1.0 or 1.1");
    EXPECT_EQ(settings_of({{"http_version", {n(1)}, {}}}).http_version, HttpVersionChoice::Http11);
    // Once `allow_ports` is written the defaults are gone: with no usable value the list stays
    // empty and does not return to 80 and 443.
    EXPECT_TRUE(settings_of({{"allow_ports", {s("x")}, {}}}).allow_ports.empty());
}

TEST(ForwardProxyChecks, DomainRules) {
    ForwardProxySettings st;
    // The suffix keeps its dot, so names at any depth below example.com match but example.com
    // itself does not. Letter case counts, which is why the upper-case host is refused.
    st.allow_domains = {{".example.com", true}};
    struct Case {
        std::string_view host;
        bool allowed;
    };
    for (const Case& c : {Case{"a.example.com", true}, Case{"a.b.example.com", true},
                          Case{"example.com", false}, Case{"A.EXAMPLE.COM", false}}) {
        EXPECT_EQ(domain_allowed(st, c.host), c.allowed) << c.host;
    }
    // An exact rule compares the whole text: another case, a trailing dot or a subdomain is a
    // different host.
    st.allow_domains = {{"example.com", false}};
    EXPECT_TRUE(domain_allowed(st, "example.com"));
    EXPECT_FALSE(domain_allowed(st, "Example.com"));
    EXPECT_FALSE(domain_allowed(st, "example.com."));
    EXPECT_FALSE(domain_allowed(st, "www.example.com"));
    // An empty suffix ends every host, the empty one included, which is how "*" allows everything.
    // With no rules at all, nothing is allowed.
    st.allow_domains = {{"", true}};
    EXPECT_TRUE(domain_allowed(st, ""));
    EXPECT_TRUE(domain_allowed(st, "anything"));
    st.allow_domains.clear();
    EXPECT_FALSE(domain_allowed(st, "anything"));
}

TEST(ForwardProxyChecks, DenyList) {
    std::vector<IpNetwork> defaults;
    for (auto text : default_deny_list())
        defaults.push_back(*parse_deny_value(text));
    struct Case {
        std::string_view address;
        bool denied;
    };
    for (const Case& c :
         {Case{"127.0.0.1", true}, Case{"::ffff:127.0.0.1", true}, Case{"::1", true},
          Case{"10.1.2.3", true}, Case{"169.254.169.254", true}, Case{"fe80::1", true},
          Case{"fc00::1", true}, Case{"64:ff9b::a00:1", true}, Case{"2002:a00:1::", true},
          Case{"224.0.0.1", true}, Case{"255.255.255.255", true}, Case{"ff02::1", true},
          Case{"198.18.0.10", false}, Case{"2001:db8::10", false}, Case{"8.8.8.8", false},
          Case{"172.32.0.1", false}}) {
        EXPECT_EQ(is_denied(defaults, ip::make_address(std::string(c.address))), c.denied)
            << c.address;
    }
    // IPv4-compatible and IPv4-translated spellings are judged by the IPv4 address they carry,
    // also against a list of the operator's own.
    const std::vector<IpNetwork> own{*parse_deny_value("10.0.0.0/8")};
    for (const Case& c : {Case{"::127.0.0.1", true}, Case{"::ffff:0:127.0.0.1", true},
                          Case{"::ffff:0:a9fe:a9fe", true}, Case{"::8.8.8.8", false},
                          Case{"::ffff:0:8.8.8.8", false}, Case{"::1:ffff:0:7f00:1", false}}) {
        EXPECT_EQ(is_denied(defaults, ip::make_address(std::string(c.address))), c.denied)
            << c.address;
    }
    for (const Case& c : {Case{"::10.1.2.3", true}, Case{"::ffff:0:10.1.2.3", true},
                          Case{"::ffff:10.1.2.3", true}, Case{"::11.1.2.3", false}}) {
        EXPECT_EQ(is_denied(own, ip::make_address(std::string(c.address))), c.denied) << c.address;
    }
    // A plain IPv4-mapped value is stored as IPv4; a CIDR keeps its family.
    EXPECT_TRUE(is_denied({*parse_deny_value("::ffff:127.0.0.1")}, ip::make_address("127.0.0.1")));
    EXPECT_FALSE(
        is_denied({*parse_deny_value("::ffff:127.0.0.0/104")}, ip::make_address("127.0.0.1")));
    // The prefix may be at most 32 for IPv4 and 128 for IPv6, must be present after a slash and
    // must be plain digits. An address needs all its parts, so "1.2.3" is refused.
    for (std::string_view bad :
         {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "host", "", "10.0.0.0/-1", "1.2.3"})
        EXPECT_FALSE(parse_deny_value(bad)) << bad;
    // Host bits are allowed and cover as the network.
    EXPECT_TRUE(is_denied({*parse_deny_value("10.0.0.1/8")}, ip::make_address("10.9.9.9")));
}

TEST(ForwardProxyChecks, ConnectAuthority) {
    struct Case {
        std::string_view authority;
        std::string_view host;
        std::uint16_t port;
    };
    // A CONNECT target without a usable port gets 443, whether the port is missing, empty, not a
    // number or above 65535. Brackets are taken off the host and text after them that is no port
    // is ignored. Without brackets the last colon splits, so "::1:8080" gives ::1 and 8080.
    for (const Case& c :
         {Case{"[::1]:8443", "::1", 8443}, Case{"[::1]", "::1", 443}, Case{"[::1]x9", "::1", 443},
          Case{"example.com", "example.com", 443}, Case{"example.com:", "example.com", 443},
          Case{"example.com:http", "example.com", 443}, Case{"example.com:-1", "example.com", 443},
          Case{"example.com:65536", "example.com", 443},
          Case{"example.com:+8080", "example.com", 8080}, Case{"::1:8080", "::1", 8080}}) {
        HostPort hp = split_connect_authority(c.authority);
        EXPECT_EQ(hp.host, c.host) << c.authority;
        EXPECT_EQ(hp.port, c.port) << c.authority;
    }
    // The URI splitter drops the user part up to the @, keeps the brackets on the host and
    // defaults to port 80.
    HostPort uri = split_uri_authority("user:pw@[2001:db8::10]:8080");
    EXPECT_EQ(uri.host, "[2001:db8::10]");
    EXPECT_EQ(uri.port, 8080);
    EXPECT_EQ(split_uri_authority("example.com").port, 80);
    // An empty port is the default one; a port that is no port number is not.
    for (std::string_view authority : {"example.com:", "example.com:8080", "[::1]:"})
        EXPECT_FALSE(split_uri_authority(authority).bad_port) << authority;
    // Where the CONNECT splitter falls back quietly, this one sets bad_port, also for stray text
    // between the closing bracket and the colon.
    for (std::string_view authority : {"example.com:65536", "example.com:99999", "[::1]:1x",
                                       "u@example.com:-1", "[::1]x:8080", "[::1]]:8080"})
        EXPECT_TRUE(split_uri_authority(authority).bad_port) << authority;
}

TEST(ForwardProxyErrors, TextsLabelsLevels) {
    // display() names the port, while summary() stays the same for every port.
    ForwardProxyError port;
    port.kind = ForwardProxyError::Kind::PortDenied;
    port.port = 8080;
    EXPECT_EQ(port.display(), "port 8080 denied by ACL");
    EXPECT_EQ(port.label(), "acl_denied");
    EXPECT_EQ(port.summary(), "Forward proxy: port denied by ACL");
    ForwardProxyError denied;
    denied.kind = ForwardProxyError::Kind::ResolvedIpDenied;
    denied.text = "internal";
    denied.address = ip::make_address("10.0.0.5");
    EXPECT_EQ(denied.display(), "host 'internal' resolved to denied IP 10.0.0.5");
    EXPECT_EQ(denied.label(), "dns_denied_ip");
    // Tunnel failures share one kind; `step` picks both the wording and the level. The Upgrade
    // text has no room for a cause, so it is cleared before the second check.
    ForwardProxyError copy;
    copy.kind = ForwardProxyError::Kind::TunnelFailed;
    copy.step = ForwardProxyError::Step::Copy;
    copy.text = "h:443";
    copy.cause = "reset";
    EXPECT_EQ(copy.display(), "CONNECT tunnel error for h:443: reset");
    EXPECT_EQ(copy.level(), 1);
    copy.step = ForwardProxyError::Step::Upgrade;
    copy.cause.reset();
    EXPECT_EQ(copy.display(), "no upgrade future for CONNECT h:443");
    EXPECT_EQ(copy.level(), 0);
}

TEST(ForwardProxyResolution, LiteralsNeedNoRuntime) {
    boost::asio::io_context io;
    std::vector<IpNetwork> deny{*parse_deny_value("127.0.0.0/8")};
    auto run = [&](std::string host) {
        auto f = boost::asio::co_spawn(io, resolve_destination(std::move(host), deny),
                                       boost::asio::use_future);
        // run() leaves the context stopped once it is out of work. Without restart() the next
        // run() would return at once, the coroutine would never finish and f.get() would wait
        // forever.
        io.restart();
        io.run();
        return f.get();
    };
    auto refused = run("::ffff:127.0.0.1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ForwardProxyError::Kind::ResolvedIpDenied);
    auto bracketed = run("[2001:db8::10]");
    ASSERT_TRUE(bracketed);
    EXPECT_EQ(bracketed->front(), ip::make_address("2001:db8::10"));
    // No runtime captured in this process: a name cannot be looked up.
    auto name = run("localhost");
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().kind, ForwardProxyError::Kind::DnsRuntimeUnavailable);
    EXPECT_EQ(name.error().display(),
              "secondary runtime not available for DNS resolution of localhost");
}

}  // namespace
}  // namespace tarvex::http_fproxy
