/*
 * Checks the Base64 encoding, the key derivation and the hash string format against fixed values,
 * then checks hash_password by verification. Its salt is random, so its output cannot be compared
 * with a constant; instead verifies takes the string apart, derives a key from the salt found
 * there and compares it with the stored key. decode_unpadded and split are the helpers for that
 * way back.
 */
#include "utils/passwd/password_hash.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace tarvex::passwd {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Decodes unpadded standard Base64 by restoring the padding for the library's decoder.
std::vector<std::uint8_t> decode_unpadded(std::string text) {
    // 22 characters need 2 padding signs, 43 need 1, and a multiple of 4 needs none because of the
    // outer remainder.
    const std::size_t padding = (4 - text.size() % 4) % 4;
    text.append(padding, '=');
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    EXPECT_GE(n, 0) << text;
    // EVP_DecodeBlock counts the padding as decoded zero bytes. A 16-byte salt has 22 characters,
    // padded to 24, which decode to 18 bytes; taking off the 2 padding bytes leaves 16.
    out.resize(static_cast<std::size_t>(std::max(n, 0)) - padding);
    return out;
}

// Starting with one empty part means that a leading separator yields an empty first element and
// that n separators give n + 1 parts. Empty parts are kept.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// Input lengths 0 to 6 cover each remainder modulo 3: one byte left over gives two characters, two
// give three. The last case splits into the 6-bit values 62, 63, 62, 63, which are '+' and '/' in
// turn.
TEST(Base64Test, EncodesStandardAlphabetWithoutPadding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},  // the two characters beyond letters and digits
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(encode_base64_unpadded(bytes_of(input)), expected) << input;
    }
}

// PBKDF2 builds its output in blocks of one digest, here 32 bytes, so asking for 32 bytes gives
// the same start as the published 64-byte result.
TEST(DeriveKeyTest, MatchesThePublishedPbkdf2HmacSha256Vector) {
    // RFC 7914, section 11: P = "passwd", S = "salt", c = 1 (first 32 of its 64 bytes).
    std::array<std::uint8_t, 32> key{};
    ASSERT_TRUE(derive_key("passwd", bytes_of("salt"), 1, key));
    const std::array<std::uint8_t, 32> expected = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f,
                                                   0xec, 0x16, 0x91, 0xc2, 0x25, 0x44, 0xb6, 0x05,
                                                   0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde, 0x04, 0x65,
                                                   0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
    EXPECT_EQ(key, expected);
}

// Counting bytes make a swapped, shortened or reordered field visible in the expected text.
TEST(PasswordHashTest, FormatsSchemeCountSaltAndKey) {
    std::vector<std::uint8_t> salt(16);
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
        if (i < salt.size()) {
            salt[i] = static_cast<std::uint8_t>(i);
        }
    }
    EXPECT_EQ(format_password_hash(600000, salt, key),
              "$pbkdf2-sha256$600000$AAECAwQFBgcICQoLDA0ODw$"
              "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
}

// Checks the layout of a produced string and whether `password` verifies against it.
bool verifies(const std::string& hash, std::string_view password) {
    const auto parts = split(hash, '$');
    // Four '$' signs, 13 characters of scheme name, 6 digits, 22 characters of salt and 43 of key
    // add up to 88.
    EXPECT_EQ(hash.size(), 88U);
    // Returns before the parts are indexed; a string with four separators has five parts, the
    // first one empty.
    if (parts.size() != 5) {
        ADD_FAILURE() << hash;
        return false;
    }
    EXPECT_EQ(parts[0], "");
    EXPECT_EQ(parts[1], "pbkdf2-sha256");
    EXPECT_EQ(parts[2], "600000");
    EXPECT_EQ(parts[3].size(), 22U);
    EXPECT_EQ(parts[4].size(), 43U);
    EXPECT_EQ(hash.find('='), std::string::npos);
    const auto salt = decode_unpadded(parts[3]);
    const auto key = decode_unpadded(parts[4]);
    EXPECT_EQ(salt.size(), SALT_LENGTH);
    EXPECT_EQ(key.size(), KEY_LENGTH);
    std::vector<std::uint8_t> derived(KEY_LENGTH);
    // Derives with the constant rather than the count in the string; the check of parts[2] above
    // ties the two together.
    EXPECT_TRUE(derive_key(password, salt, PBKDF2_ITERATIONS, derived));
    return derived == key;
}

TEST(PasswordHashTest, HashesTheExactBytesWithAFreshSaltEachTime) {
    const std::string password = "P\xc3\xa4ssw\xc3\xb6rd  ";  // non-ASCII, trailing spaces
    // hash_password takes its argument by value and wipes that copy, so password still holds its
    // text for the second call and for the verification.
    const std::string first = hash_password(password);
    const std::string second = hash_password(password);
    EXPECT_NE(first, second);
    EXPECT_TRUE(verifies(first, password));
    EXPECT_TRUE(verifies(second, password));
    EXPECT_FALSE(verifies(first, "P\xc3\xa4ssw\xc3\xb6rd"));
    // The same letters decomposed (a + combining diaeresis) are other bytes.
    EXPECT_FALSE(verifies(first, "Pa\xcc\x88ssw\xc3\xb6rd  "));
}

// A zero-length password is accepted and gives a string of the same layout as other passwords.
TEST(PasswordHashTest, TheEmptyPasswordHashes) {
    const std::string hash = hash_password("");
    EXPECT_TRUE(verifies(hash, ""));
}

}  // namespace
}  // namespace tarvex::passwd
