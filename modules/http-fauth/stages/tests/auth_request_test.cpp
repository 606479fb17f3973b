/*
 * Checks how build_auth_request turns a client request and its settings into the request for the
 * backend. A context with fixed peer and local addresses is built, the function is called
 * directly, and the resulting URL and headers are compared; nothing is sent. The cases cover which
 * headers survive, how the URL and x-forwarded-uri follow the target, and the messages of failed
 * builds.
 */
#include "modules/http-fauth/stages/auth_request.hpp"

#include <gtest/gtest.h>

#include "types/http/ip_address.hpp"

namespace tarvex::http_fauth {
namespace {

// The peer is IPv6 and the local address IPv4 so that one request shows both notations in the
// forwarded header. The target must parse, since the result is dereferenced unchecked.
http::HttpContext context_for(std::string_view target, std::string method = "GET") {
    http::HttpContext context;
    http::HttpRequest request;
    request.method = std::move(method);
    request.uri = *http::Uri::parse(target);
    context.request = std::move(request);
    context.remote_address = http::SocketAddress{*http::parse_ip_address("2001:db8::5"), 5000};
    context.local_address = http::SocketAddress{*http::parse_ip_address("192.0.2.10"), 443};
    context.encrypted = true;
    return context;
}

// Collects every value under the name, so comparing with a one-element list also proves there is
// no duplicate, and a header with an empty value ({""}) differs from an absent one ({}).
std::vector<std::string> values(const http::HeaderMap& headers, std::string_view name) {
    std::vector<std::string> out;
    headers.for_each_value(name, [&](std::string_view v) {
        out.emplace_back(v);
        return true;
    });
    return out;
}

TEST(AuthRequestTest, KeepsTheRequestButNothingOfItsConnectionOrBody) {
    auto context = context_for("/a/b?x=1", "POST");
    auto& headers = context.request->headers;
    // X-Hop is an ordinary name that has to go only because Connection lists it; the two Cookie
    // fields must stay separate and in order.
    for (auto [name, value] : {std::pair{"Host", "site.test"},
                               {"Content-Length", "12"},
                               {"Transfer-Encoding", "chunked"},
                               {"TE", "trailers"},
                               {"Trailer", "x"},
                               {"Expect", "100-continue"},
                               {"Keep-Alive", "5"},
                               {"Proxy-Connection", "keep-alive"},
                               {"Upgrade", "h2c"},
                               {"Connection", "close, X-Hop"},
                               {"X-Hop", "secret"},
                               {"Cookie", "a=1"},
                               {"Cookie", "b=2"}}) {
        headers.append(name, value);
    }
    ForwardedAuthSettings settings;
    settings.backend_url = "http://auth.test/check";
    // The configured content-length must be dropped as well, because the sub-request carries no
    // body; x-add shows that other additions get through.
    settings.additions = {{"content-length", "5"}, {"x-add", "1"}};
    auto built = build_auth_request(context, settings);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->method, "POST");
    EXPECT_EQ(built->url, "http://auth.test/check");
    std::vector<std::string> names;
    for (const auto& field : built->headers)
        names.push_back(field.name);
    // Compares the whole list in order, so a leaked header, a missing one or a changed position
    // fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"host", "cookie", "cookie", "x-forwarded-host",
                                               "x-add", "x-forwarded-for", "forwarded", "x-real-ip",
                                               "x-forwarded-proto", "x-forwarded-uri",
                                               "x-forwarded-method", "connection"}));
    EXPECT_EQ(values(built->headers, "x-forwarded-host"), (std::vector<std::string>{"site.test"}));
    EXPECT_EQ(values(built->headers, "connection"), (std::vector<std::string>{"keep-alive"}));
    // The IPv6 peer is bracketed and quoted, the IPv4 address stands bare, and neither carries its
    // port.
    EXPECT_EQ(values(built->headers, "forwarded"),
              (std::vector<std::string>{"for=\"[2001:db8::5]\";proto=https;by=192.0.2.10"}));
    EXPECT_EQ(values(built->headers, "x-forwarded-for"), (std::vector<std::string>{"2001:db8::5"}));
    EXPECT_EQ(values(built->headers, "x-forwarded-uri"), (std::vector<std::string>{"/a/b?x=1"}));
}

TEST(AuthRequestTest, AppendsThePathAndQueryWhenAsked) {
    ForwardedAuthSettings settings;
    settings.backend_url = "http://auth.test/check";
    settings.append_uri = true;
    struct Case {
        std::string target;
        std::string url;
        std::string forwarded_uri;
    };
    // "/p?" keeps its empty query, question mark included. The authority form "example.com:443"
    // has no path: the backend URL stays as configured and x-forwarded-uri is present but empty.
    for (const Case& c :
         std::vector<Case>{{"/a/b?x=1", "http://auth.test/check/a/b?x=1", "/a/b?x=1"},
                           {"/p?", "http://auth.test/check/p?", "/p?"},
                           {"example.com:443", "http://auth.test/check", ""}}) {
        // A colon occurs only in the authority-form target, which belongs to CONNECT.
        auto context =
            context_for(c.target, c.target.find(':') != std::string::npos ? "CONNECT" : "GET");
        auto built = build_auth_request(context, settings);
        ASSERT_TRUE(built) << c.target;
        EXPECT_EQ(built->url, c.url);
        EXPECT_EQ(values(built->headers, "x-forwarded-uri"),
                  (std::vector<std::string>{c.forwarded_uri}));
    }
}

// Each step leaves one cause of failure: no request, then a line break in a header value, then a
// space in the URL. The replacements are cleared in between, or the bad value would still be there
// when the URL is tested.
TEST(AuthRequestTest, BuildFailures) {
    ForwardedAuthSettings settings;
    settings.backend_url = "http://auth.test/check";
    http::HttpContext empty;
    EXPECT_EQ(build_auth_request(empty, settings).error().message(), "No request in context");
    auto context = context_for("/");
    settings.replacements = {{"x-a", "line\nbreak"}};
    EXPECT_EQ(build_auth_request(context, settings).error().message(),
              "failed to parse header value");
    settings.replacements.clear();
    settings.backend_url = "http://auth.test/a b";
    EXPECT_EQ(build_auth_request(context, settings).error().message(),
              "Failed to get headers for auth request");
}

}  // namespace
}  // namespace tarvex::http_fauth
