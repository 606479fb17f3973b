/*
 * Checks the text form of password hashes, $identifier$parameters$salt$key, in both directions.
 * Splitting at "$" gives five fields, the first of them empty. Good strings are formatted and
 * parsed back, then looser spellings are accepted and malformed ones refused.
 */
#include "platform/password_hash_string.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::platform {
namespace {

// 16 bytes of salt and 32 of key: 0, 1, 2, ...
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i);
    return out;
}
// Base64 without padding: 16 bytes are 128 bits, so 22 characters, the last with four unused bits.
// The 32 key bytes take 43 characters, the last with two unused bits.
constexpr std::string_view SALT = "AAECAwQFBgcICQoLDA0ODw";
constexpr std::string_view KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Joins the fields without checking them, so that the tests can build malformed strings too.
std::string hash(std::string_view id, std::string_view params, std::string_view salt = SALT,
                 std::string_view key = KEY) {
    return fmt::format("${}${}${}${}", id, params, salt, key);
}

TEST(PasswordHashStringTest, FormatsAndParsesBackEveryDigest) {
    // The key is 32 bytes for each digest, so its length does not have to match the digest's own
    // output size.
    for (auto digest : {PasswordHashDigest::Sha1, PasswordHashDigest::Sha256,
                        PasswordHashDigest::Sha384, PasswordHashDigest::Sha512}) {
        const std::string text =
            format_password_hash_string(digest, 600000, counting(16), counting(32));
        EXPECT_EQ(text, hash(password_hash_identifier(digest), "600000"));
        auto parsed = parse_password_hash_string(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->digest, digest);
        EXPECT_EQ(parsed->iterations, 600000u);
        EXPECT_EQ(parsed->salt, counting(16));
        EXPECT_EQ(parsed->key, counting(32));
    }
}

TEST(PasswordHashStringTest, AcceptsPairsPlusSignsAndPadding) {
    struct Case {
        std::string text;
        std::uint32_t iterations;
    };
    // The pairs may come in either order, and l has to equal the decoded key's length, here 32.
    // 4294967295 is the largest count that fits in 32 bits. Padding brings the salt to 24
    // characters and the key to 44.
    const std::vector<Case> cases = {
        {hash("pbkdf2-sha256", "i=1000,l=32"), 1000},
        {hash("pbkdf2-sha256", "l=32,i=1000"), 1000},
        {hash("pbkdf2-sha256", "i=5,i=7"), 7},  // a later pair replaces an earlier one
        {hash("pbkdf2-sha256", "+12"), 12},
        {hash("pbkdf2-sha256", "i=+3"), 3},
        {hash("pbkdf2-sha256", "4294967295"), 4294967295u},
        {hash("pbkdf2-sha256", "1", std::string(SALT) + "==", std::string(KEY) + "="), 1},
    };
    for (const Case& c : cases) {
        auto parsed = parse_password_hash_string(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->iterations, c.iterations) << c.text;
        EXPECT_EQ(parsed->key.size(), 32u);
    }
}

TEST(PasswordHashStringTest, RefusesMalformedStrings) {
    // Many cases sit right beside an accepted one: 4294967296 is one past the limit, l=16
    // contradicts the 32-byte key, and l=32 alone gives no iteration count. Changing the salt's
    // last character from w to x sets an unused bit, which would otherwise let two texts stand for
    // the same bytes. A lone character holds six bits, too few for a byte.
    const std::vector<std::string> cases = {
        "",
        "$pbkdf",
        "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA",
        hash("pbkdf2-md5", "1000"),
        hash("PBKDF2-SHA256", "1000"),
        hash("pbkdf2-sha256", "0"),
        hash("pbkdf2-sha256", "i=0"),
        hash("pbkdf2-sha256", "-5"),
        hash("pbkdf2-sha256", "4294967296"),
        hash("pbkdf2-sha256", ""),
        hash("pbkdf2-sha256", "l=32"),
        hash("pbkdf2-sha256", "i=1000,l=16"),
        hash("pbkdf2-sha256", "x=5"),
        hash("pbkdf2-sha256", "ii=5"),
        hash("pbkdf2-sha256", "i=5,"),
        hash("pbkdf2-sha256", "i5"),
        hash("pbkdf2-sha256", "i="),
        hash("pbkdf2-sha256", "1000") + "$extra",                 // six fields
        "x" + hash("pbkdf2-sha256", "1000"),                      // first field not empty
        "$pbkdf2-sha256$1000$" + std::string(SALT),               // four fields
        hash("pbkdf2-sha256", "1000", ""),                        // empty salt
        hash("pbkdf2-sha256", "1000", "===="),                    // salt of only padding
        hash("pbkdf2-sha256", "1000", "AAECAwQFBgcICQoLDA0ODx"),  // unused bits set
        hash("pbkdf2-sha256", "1000", SALT, "A"),                 // a lone character
        hash("pbkdf2-sha256", "1000", "AA=A"),                    // "=" inside
        hash("pbkdf2-sha256", "1000", "AA.A"),
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(parse_password_hash_string(text)) << text;
    }
}

}  // namespace
}  // namespace tarvex::platform
