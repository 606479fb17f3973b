/*
 * Checks how a configuration value made of literal and variable parts turns into text, first
 * against a plain map of variables and then against an HTTP context. Small helpers build the
 * parts, and a fixture prepares the process environment that names beginning with "env." are read
 * from. A name that can't be resolved comes back as its own placeholder in double braces, so a
 * failed lookup stays visible in the output. Numbers, floats and booleans give no result at all.
 */
#include "types/http/interpolation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvex::http {
namespace {

using core::InterpolationPart;
using core::ServerConfigurationValue;

ServerConfigurationValue parts(std::vector<InterpolationPart> p) {
    return ServerConfigurationValue::interpolated(std::move(p));
}
InterpolationPart lit(std::string t) {
    return InterpolationPart::literal(std::move(t));
}
InterpolationPart var(std::string t) {
    return InterpolationPart::variable(std::move(t));
}

class Interpolation : public ::testing::Test {
  protected:
    // The binary variable holds two bytes that are not valid UTF-8; the table below expects such a
    // value to be treated like an unset one. The explicit unset removes a value inherited from the
    // shell.
    void SetUp() override {
        ::setenv("TARVEX_TEST_ENV", "from-env", 1);
        ::setenv("TARVEX_TEST_BINARY", "\xff\xfe", 1);
        ::unsetenv("TARVEX_TEST_UNSET");
    }
    // The environment belongs to the whole process, so these values would otherwise reach later
    // tests.
    void TearDown() override {
        ::unsetenv("TARVEX_TEST_ENV");
        ::unsetenv("TARVEX_TEST_BINARY");
    }
};

TEST_F(Interpolation, AgainstSuppliedVariables) {
    // "empty" is present with an empty value, which must render as nothing, unlike an absent name,
    // which keeps its placeholder.
    const std::map<std::string, std::string, std::less<>> vars = {
        {"domain", "example.com"}, {"empty", ""}, {"env", "plain-env"}};
    const std::pair<ServerConfigurationValue, std::string> cases[] = {
        {ServerConfigurationValue::string("as is {{x}}"), "as is {{x}}"},
        {parts({}), ""},
        {parts({lit("a"), lit("b")}), "ab"},
        {parts({lit("*."), var("domain")}), "*.example.com"},
        {parts({var("missing"), lit("-"), var("missing")}), "{{missing}}-{{missing}}"},
        {parts({lit("["), var("empty"), lit("]")}), "[]"},
        {parts({var("env.TARVEX_TEST_ENV")}), "from-env"},
        {parts({var("env.TARVEX_TEST_UNSET")}), "{{env.TARVEX_TEST_UNSET}}"},
        {parts({var("env.TARVEX_TEST_BINARY")}), "{{env.TARVEX_TEST_BINARY}}"},
        {parts({var("env.")}), "{{env.}}"},
        {parts({var("env")}), "plain-env"},  // no dot: an ordinary name
        {parts({var("environment")}), "{{environment}}"},
        {parts({var("Domain")}), "{{Domain}}"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(value_as_interpolated_string(value, vars), expected);
    }
    for (const auto& other :
         {ServerConfigurationValue::number(5), ServerConfigurationValue::floating(1.5),
          ServerConfigurationValue::boolean(true)}) {
        // No result differs from an empty one: the case with no parts above yields an empty
        // string.
        EXPECT_FALSE(value_as_interpolated_string(other, vars));
    }
}

TEST_F(Interpolation, AgainstARequest) {
    HttpContext context;
    // The request is optional in the context and has to exist before its headers can be filled.
    context.request.emplace();
    context.request->headers.append("x-tenant", "blue");
    context.variables["canary.variant"] = "b";
    const auto value =
        parts({lit("/"), var("request.header.x-tenant"), lit("/"), var("canary.variant"), lit("/"),
               var("request.header.x-missing"), lit("/"), var("env.TARVEX_TEST_ENV")});
    EXPECT_EQ(interpolate_request_value(value, context),
              "/blue/b/{{request.header.x-missing}}/from-env");
    // Values are inserted verbatim and never interpolated again.
    context.variables["canary.variant"] = "{{request.header.x-tenant}}";
    EXPECT_EQ(interpolate_request_value(parts({var("canary.variant")}), context),
              "{{request.header.x-tenant}}");
    EXPECT_FALSE(interpolate_request_value(ServerConfigurationValue::boolean(false), context));
}

}  // namespace
}  // namespace tarvex::http
