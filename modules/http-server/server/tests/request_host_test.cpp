#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvex::http_server
