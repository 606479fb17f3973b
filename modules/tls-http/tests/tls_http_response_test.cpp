/*
 * Tests how the certificate endpoint's JSON reply is read and how the domain is added to the
 * request URI. The reply tables pin the exact error texts, so a change of wording or of position
 * counting in the parser shows up here.
 */
#include "modules/tls-http/tls_http_response.hpp"

#include <gtest/gtest.h>

#include "modules/tls-http/tls_http_exchange.hpp"

namespace tarvex::tls_http {
namespace {

TEST(TlsHttpResponse, ObjectAndArrayForms) {
    auto object = parse_tls_http_response(
        R"( {"x": [1, {"y": null}], "certificate": "C\u00fc", "private_key": "K\n"} )");
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ(object->certificate, "C\xc3\xbc");
    EXPECT_EQ(object->private_key, "K\n");
    // The array form goes by position: the key comes first and the chain second.
    auto array = parse_tls_http_response(R"(["key", "chain"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->private_key, "key");
    EXPECT_EQ(array->certificate, "chain");
}

TEST(TlsHttpResponse, ErrorsNameTheFaultAndItsPosition) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"certificate": "a"})", "missing field `private_key` at line 1 column 20"},
        {R"({"private_key": "a"})", "missing field `certificate` at line 1 column 20"},
        {R"({"certificate": "a", "certificate": "b"})",
         "duplicate field `certificate` at line 1 column 35"},
        {R"(["a"])",
         "invalid length 1, expected struct TlsHttpResponse with 2 elements at line 1 "
         "column 5"},
        {"5", "invalid type: integer `5`, expected struct TlsHttpResponse at line 1 column 1"},
        {R"(["a", "b"] x)", "trailing characters at line 1 column 12"},
        {"{\n\"certificate\": 1",
         "invalid type: integer `1`, expected a string at line 2 column 16"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = parse_tls_http_response(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), message) << text;
    }
}

TEST(TlsHttpResponse, DeepNestingIsRefused) {
    std::string deep = R"({"x": )" + std::string(500, '[') + std::string(500, ']') + "}";
    EXPECT_FALSE(parse_tls_http_response(deep));
}

TEST(EndpointUri, DomainIsAddedToTheQuery) {
    // An existing query is extended with "&", and an empty path becomes "/". Encoding works on
    // bytes, so the two bytes of the umlaut and the space turn into %C3%BC%20. An empty domain
    // still adds the parameter.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"https://e.test/cert", "h.test", "https://e.test/cert?domain=h.test"},
        {"https://e.test/get?a=1", "h", "https://e.test/get?a=1&domain=h"},
        {"https://e.test", "h", "https://e.test/?domain=h"},
        {"http://e.test:8080/c", "\xc3\xbc x", "http://e.test:8080/c?domain=%C3%BC%20x"},
        {"http://e.test/c", "", "http://e.test/c?domain="},
    };
    for (const auto& [base, domain, expected] : cases) {
        auto built = build_endpoint_uri(base, domain);
        ASSERT_TRUE(built) << base;
        EXPECT_EQ(*built, expected);
    }
}

}  // namespace
}  // namespace tarvex::tls_http
