#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/http-server/handler/head_checks.hpp"
#include "modules/http-server/handler/request_handler.hpp"
#include "modules/http-server/server/host_filter_map.hpp"
#include "modules/http-server/server/request_entry.hpp"

namespace tarvex::http_server {
namespace {

TEST(RequestHost, HostHeaderThenAuthorityThenServerName) {
    struct Case {
        std::optional<std::string> host_header;
        std::string target;
        std::optional<std::string> server_name;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"Example.COM:8443", "/", "tls.test", "example.com"},
        {"[2001:DB8::1]:443", "/", std::nullopt, "2001:db8::1"},
        // A Host value that is not text is ignored.
        {std::string("bad\x01name"), "http://authority.test/x", "tls.test", "authority.test"},
        {std::string("caf\xc3\xa9.test"), "/", "tls.test", "tls.test"},
        {std::nullopt, "http://Authority.Test:80/x", "tls.test", "authority.test"},
        {std::nullopt, "/", "tls.test", "tls.test"},
        {std::nullopt, "/", std::nullopt, std::nullopt},
        {"...", "/", "tls.test", "tls.test"},
    };
    for (const Case& c : cases) {
        http::HttpRequest request;
        auto uri = http::Uri::parse(c.target);
        ASSERT_TRUE(uri);
        request.uri = std::move(*uri);
        if (c.host_header)
            request.headers.append("Host", *c.host_header);
        EXPECT_EQ(settle_request_host(request, c.server_name), c.expected) << c.target;
    }
}

// An HTTP/2 or HTTP/3 request's Host lines give way to its authority before any stage reads
// them, so the authority alone names the host whose settings serve it; HTTP/1.1 keeps its Host
// line first, also beside an absolute-form target.
TEST(RequestHost, MultiplexedRequestsAreServedForTheirAuthority) {
    struct Case {
        http::HttpVersion version;
        std::string target;
        std::vector<std::string> host_lines;
        std::optional<std::string> expected;
    };
    using V = http::HttpVersion;
    const std::vector<Case> cases = {
        {V::Http2, "https://a.test/x", {"b.test"}, "a.test"},
        {V::Http3, "https://A.Test:8443/x", {"b.test", "c.test"}, "a.test"},
        {V::Http2, "https://[2001:DB8::1]/x", {"b.test"}, "2001:db8::1"},
        // Without an authority the Host line names the host, as one relayed from HTTP/1.1.
        {V::Http2, "/x", {"B.test"}, "b.test"},
        {V::Http11, "http://a.test/x", {"b.test"}, "b.test"},
    };
    for (const Case& c : cases) {
        http::HttpRequest request;
        request.version = c.version;
        request.uri = *http::Uri::parse(c.target);
        for (const std::string& line : c.host_lines)
            request.headers.append("Host", line);
        const std::optional<std::string> host = settle_request_host(request, "tls.test");
        EXPECT_EQ(host, c.expected) << c.target;
        // The Host line the stages read names the same host.
        normalize_multiplexed_head(request);
        ASSERT_TRUE(request.headers.find("host")) << c.target;
        EXPECT_EQ(normalize_host_name(*request.headers.find("host")), host) << c.target;
    }
}

// Skipping the head checks' Host repair on what the host's settling found clean must change
// nothing: the same outcome and the same header lines as when the check runs.
TEST(RequestHost, CleanHostHeaderNeedsNoRepair) {
    struct Case {
        std::vector<std::string> host_lines;
        bool clean;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{"example.com"}, true},
        {{"127.0.0.1:8080"}, true},
        {{" example.com \t"}, true},
        {{"[2001:db8::1]:443"}, true},
        {{"Example.com"}, false},
        {{"example.com."}, false},
        {{"example.com. "}, false},
        {{"example.com", "other.test"}, false},
        {{std::string("bad\x01name")}, false},
        {{std::string("caf\xc3\xa9.test")}, false},
    };
    auto make = [](const Case& c) {
        http::HttpRequest request;
        request.uri = *http::Uri::parse("/a");
        for (const std::string& line : c.host_lines)
            request.headers.append("Host", line);
        return request;
    };
    for (const Case& c : cases) {
        http::HttpRequest checked = make(c);
        http::HttpRequest skipped = make(c);
        bool clean = !c.clean;
        (void)settle_request_host(skipped, std::nullopt, &clean);
        EXPECT_EQ(clean, c.clean) << testing::PrintToString(c.host_lines);

        auto full = run_head_checks(checked, nullptr, false);
        auto fast = run_head_checks(skipped, nullptr, clean);
        ASSERT_EQ(full.has_value(), fast.has_value()) << testing::PrintToString(c.host_lines);
        if (!full) {
            EXPECT_EQ(full.error().message, fast.error().message);
        }
        EXPECT_EQ(checked.headers, skipped.headers) << testing::PrintToString(c.host_lines);
    }
}

// A clean value of plain name bytes names its host without the general rules: that name is the
// one they give.
TEST(RequestHost, PlainNameIsTheNormalisedName) {
    const std::vector<std::string> values = {
        "example.com",
        "example.com:8443",
        "127.0.0.1:8080",
        "a.",
        "a..:80",
        "...:80",
        "a_b~c!$&'()*+,;=",
        "xn--caf-dma.test",
        "",
        "Example.com",
        "example.com.",
        "[::1]:443",
        "a%41.test",
        " a.test ",
        "a:1:2",
        "a.test:",
        ":80",
        "a@b",
        "a.test:99999",
    };
    for (const std::string& value : values) {
        const HostValueLook look = look_at_host_value(value);
        EXPECT_EQ(look.clean, host_value_is_clean(value)) << value;
        if (look.plain_name) {
            EXPECT_TRUE(look.clean) << value;
            EXPECT_EQ(std::optional<std::string>(*look.plain_name), normalize_host_name(value))
                << value;
        }
        http::HttpRequest request;
        request.uri = *http::Uri::parse("/");
        request.headers.append("Host", value);
        EXPECT_EQ(settle_request_host(request, std::string("tls.test")),
                  normalize_host_name(value).value_or("tls.test"))
            << value;
    }
    EXPECT_EQ(look_at_host_value("a.test:8080").plain_name, "a.test");
    EXPECT_EQ(look_at_host_value("a..:80").plain_name, "a");
    EXPECT_FALSE(look_at_host_value("...:80").plain_name);
    EXPECT_FALSE(look_at_host_value("[::1]:443").plain_name);
}

// An HTTP/2 or HTTP/3 head's Host header is the line its authority makes: the host's settling
// says clean only where the head checks would leave that line alone, so that request entry can
// skip its own look and the checks their repair without a difference.
TEST(RequestHost, MultiplexedCleanFlagIsAboutTheAuthority) {
    struct Case {
        http::HttpVersion version;
        std::string target;
        std::vector<std::string> host_lines;
        bool clean;
    };
    using V = http::HttpVersion;
    const std::vector<Case> cases = {
        {V::Http2, "https://example.com/x", {}, true},
        {V::Http3, "https://example.com:8443/x", {}, true},
        {V::Http2, "https://Example.COM/x", {}, false},
        {V::Http3, "https://example.com./x", {}, false},
        {V::Http2, "https://example.com/x", {"Other.Test", "second.test"}, true},
        {V::Http2, "https://Example.com/x", {"example.com"}, false},
        {V::Http2, "https://[2001:db8::1]:443/x", {}, true},
        {V::Http2, "/x", {}, true},
        {V::Http2, "/x", {"Example.com"}, false},
        {V::Http11, "http://Example.com/x", {}, true},
        {V::Http11, "http://example.com/x", {"Example.com"}, false},
    };
    for (const Case& c : cases) {
        auto make = [&] {
            http::HttpRequest request;
            request.version = c.version;
            request.uri = *http::Uri::parse(c.target);
            for (const std::string& line : c.host_lines)
                request.headers.append("Host", line);
            return request;
        };
        http::HttpRequest checked = make();
        http::HttpRequest skipped = make();
        bool clean = !c.clean;
        (void)settle_request_host(skipped, std::nullopt, &clean);
        EXPECT_EQ(clean, c.clean) << c.target;

        normalize_multiplexed_head(checked);
        normalize_multiplexed_head(skipped);
        auto full = run_head_checks(checked, nullptr, false);
        auto fast = run_head_checks(skipped, nullptr, clean);
        ASSERT_EQ(full.has_value(), fast.has_value()) << c.target;
        EXPECT_EQ(checked.headers, skipped.headers) << c.target;
    }
}

// Each request of a connection gets the trace options of the host it names, whatever the
// connection's earlier requests named.
TEST(RequestHost, EveryRequestGetsItsOwnHostsTraceOptions) {
    auto for_a = std::make_shared<const HttpTraceOptions>();
    auto fallback = std::make_shared<const HttpTraceOptions>();
    auto table = std::make_shared<HostFilterMap<SharedTraceOptions>>();
    table->insert(std::nullopt, std::string_view("a.test"), for_a);
    table->insert(std::nullopt, std::nullopt, fallback);
    HttpPortConfiguration port;
    port.trace_options = table;
    SharedConnectionContext connection = build_connection_context({}, port);

    const HttpTraceOptions* seen = nullptr;
    std::optional<std::string> seen_host;
    RequestHandler handler(
        [&](HandleRequestInputs in) -> boost::asio::awaitable<Result<http::HttpResponseMessage>> {
            seen = in.trace_options.get();
            seen_host = in.host;
            co_return http::HttpResponseMessage{};
        });
    const std::vector<std::pair<std::string, const HttpTraceOptions*>> sequence = {
        {"a.test", for_a.get()}, {"b.test", fallback.get()}, {"A.Test:80", for_a.get()},
        {"a.test", for_a.get()}, {"c.test", fallback.get()}, {"b.test", fallback.get()},
    };
    for (const auto& [host, expected] : sequence) {
        http::HttpRequest request;
        request.uri = *http::Uri::parse("/");
        request.headers.append("Host", host);
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(
            io, serve_request(std::move(request), connection, handler, nullptr),
            boost::asio::use_future);
        io.run();
        ASSERT_TRUE(done.get());
        EXPECT_EQ(seen, expected) << host;
        EXPECT_EQ(seen_host, normalize_host_name(host)) << host;
    }
}

}  // namespace
}  // namespace tarvex::http_server
