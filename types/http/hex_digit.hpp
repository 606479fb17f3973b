#pragma once

namespace tarvex::http {

// The value of one hexadecimal digit of either case, or -1 for any other byte: what the
// percent-decoders and the hex readers of the tree share.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace tarvex::http
