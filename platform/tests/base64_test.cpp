#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64Test, EncodesAndDecodesTheRfcVectors) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "+/+/"},
    };
    for (const auto& [plain, padded, unpadded] : cases) {
        EXPECT_EQ(encode_base64(bytes_of(plain), true), padded);
        EXPECT_EQ(encode_base64(bytes_of(plain), false), unpadded);
        EXPECT_EQ(decode_base64_padded(padded), bytes_of(plain)) << padded;
        EXPECT_EQ(decode_base64_unpadded(unpadded), bytes_of(plain)) << unpadded;
    }
}

TEST(Base64Test, RefusesEveryOtherForm) {
    // Padded form: padding missing or extra, unused bits set, foreign bytes, "=" inside.
    for (std::string_view text : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zh==", "Zm9=", "Zm-v",
                                  "Zm 9v", "Zg==Zm9v", "Zm=v", "Zm9v\n"}) {
        EXPECT_FALSE(decode_base64_padded(text)) << text;
    }
    // Unpadded form: any "=", a lone last character, unused bits set.
    for (std::string_view text : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zh", "Zm9", "Zm_v"}) {
        EXPECT_FALSE(decode_base64_unpadded(text)) << text;
    }
}

}  // namespace
}  // namespace tarvex::platform
