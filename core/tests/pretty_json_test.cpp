#include "core/pretty_json.hpp"

#include <limits>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace tarvex::core {
namespace {

TEST(PrettyJson, NestedLayout) {
    boost::json::object o;
    o["name"] = "x";
    o["list"] = boost::json::array{1, boost::json::array{}, boost::json::object{}};
    o["none"] = nullptr;
    EXPECT_EQ(pretty_json(o),
              "{\n"
              "  \"name\": \"x\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    [],\n"
              "    {}\n"
              "  ],\n"
              "  \"none\": null\n"
              "}");
}

TEST(PrettyJson, StringEscapes) {
    EXPECT_EQ(pretty_json(boost::json::string("a\t\"b\"\\/\x01\xc3\xa9\n")),
              "\"a\\t\\\"b\\\"\\\\/\\u0001\xc3\xa9\\n\"");
}

TEST(PrettyJson, FloatForms) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},       {-2.0, "-2.0"},   {0.5, "0.5"},         {0.001, "0.001"},
        {1.5e300, "1.5e+300"}, {1e-10, "1e-10"}, {123456.789, "123456.789"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_double(c.value, out);
        EXPECT_EQ(out, c.text);
        // Shortest form reads back to the same value.
        EXPECT_EQ(boost::json::parse(out).as_double(), c.value);
    }
}

}  // namespace
}  // namespace tarvex::core
