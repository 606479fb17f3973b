#include "modules/http-basicauth/util/basic_credentials.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::http_basicauth {
namespace {

TEST(ParseBasicCredentialsTest, ReadsCanonicalValues) {
    struct Case {
        std::string value;
        std::string user;
        std::string password;
    };
    const std::vector<Case> cases = {
        {"Basic YWxpY2U6c2VjcmV0", "alice", "secret"},
        {"BASIC YWxpY2U6c2VjcmV0", "alice", "secret"},
        {"bAsIc \t YWxpY2U6c2VjcmV0\t ", "alice", "secret"},
        {"Basic OnB3", "", "pw"},                    // empty user name
        {"Basic YTo=", "a", ""},                     // empty password
        {"Basic YTpiOmM6", "a", "b:c:"},             // colons stay in the password
        {"Basic w6Q6w7Y=", "\xc3\xa4", "\xc3\xb6"},  // UTF-8
    };
    for (const Case& c : cases) {
        auto parsed = parse_basic_credentials(c.value);
        ASSERT_TRUE(parsed) << c.value;
        EXPECT_EQ(parsed->user, c.user) << c.value;
        EXPECT_EQ(parsed->password, c.password) << c.value;
    }
}

TEST(ParseBasicCredentialsTest, RefusesEverythingElse) {
    const std::vector<std::string> cases = {
        "",
        "Basic",
        "Basic ",
        "Basi YTpi",
        "Bearer YWxpY2U6c2VjcmV0",
        "BasicYWxpY2U6c2VjcmV0",
        "Basic YWxpY2U6c2VjcmV0=",   // padding where none belongs
        "Basic YTo",                 // padding left off
        "Basic YTp=",                // unused bits set
        "Basic YWxpY2U",             // no colon ("alice", unpadded anyway)
        "Basic YWxpY2U=",            // no colon
        "Basic YW xpY2U6c2VjcmV0",   // space inside
        "Basic YWxpY2U6c2VjcmV0\n",  // line feed is not trimmed
        "Basic /w==",                // not UTF-8 (0xFF), and no colon
        "Basic gDph",                // 0x80 ':' 'a': not UTF-8
        "Basic Og==Og==",            // padding inside
    };
    for (const std::string& value : cases) {
        EXPECT_FALSE(parse_basic_credentials(value)) << value;
    }
}

TEST(EscapeForLogTest, EscapesControlCharactersOnly) {
    EXPECT_EQ(escape_for_log("alice"), "alice");
    EXPECT_EQ(escape_for_log("a\nb\x1b[31m\x7f"), "a\\x0ab\\x1b[31m\\x7f");
    EXPECT_EQ(escape_for_log("\xc2\x9b"
                             "1m \xc3\xa4"),
              "\\u009b1m \xc3\xa4");
    EXPECT_EQ(escape_for_log("dom\\user"), "dom\\user");
}

}  // namespace
}  // namespace tarvex::http_basicauth
