/*
 * Turns bytes into base64 text and back, in groups of three bytes and four characters. The
 * decoders share a reverse table computed at compile time from the encoder's alphabet, so the two
 * directions cannot disagree. The padded decoder strips the "=" signs and leaves the rest to the
 * unpadded one.
 */
#include "platform/base64.hpp"

#include <array>

namespace tarvex::platform {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0 to 63 for the alphabet's characters, 0xFF for every other byte.
constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> values{};
    for (auto& v : values) {
        v = 0xFF;
    }
    for (std::uint8_t i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(ALPHABET[i])] = i;
    }
    return values;
}
constexpr std::array<std::uint8_t, 256> VALUES = make_values();

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes, bool padded) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += ALPHABET[(group >> 18) & 63];
        out += ALPHABET[(group >> 12) & 63];
        out += ALPHABET[(group >> 6) & 63];
        out += ALPHABET[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, and the missing low bits are zero. The single byte 0x4D gives
        // indexes 19 and 16, so "TQ", followed by two "=" signs when padded.
        const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += ALPHABET[(group >> 18) & 63];
        out += ALPHABET[(group >> 12) & 63];
        if (rest == 2) {
            out += ALPHABET[(group >> 6) & 63];
        }
        if (padded) {
            out.append(3 - rest, '=');
        }
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text) {
    // One character left over holds 6 bits, less than a byte, so no encoding has such a length.
    // Refusing it here means `count` ends at 0, 2 or 3.
    const std::size_t tail = text.size() % 4;
    if (tail == 1) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    std::size_t count = 0;
    for (char c : text) {
        const std::uint8_t v = VALUES[static_cast<unsigned char>(c)];
        if (v == 0xFF) {
            return std::nullopt;
        }
        group = (group << 6) | v;
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    // "TQ" leaves 19 * 64 + 16 = 1232, whose low four bits are zero, and 1232 >> 4 is 0x4D. "TR"
    // leaves 1233 and is refused, as it would otherwise give the same byte.
    if (count == 2) {
        // 12 bits: one byte and four unused bits.
        if ((group & 0x0F) != 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 4));
    } else if (count == 3) {
        // 18 bits: two bytes and two unused bits.
        if ((group & 0x03) != 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 10));
        out.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64_padded(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // At most two signs are stripped; one further inside has no value in the table and makes the
    // unpadded decoder refuse the text. An empty text decodes to no bytes.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    // A last group of one character and three "=" signs cannot carry a byte.
    if (padding == 2 && text.size() >= 3 && text[text.size() - 3] == '=') {
        return std::nullopt;
    }
    return decode_base64_unpadded(text.substr(0, text.size() - padding));
}

}  // namespace tarvex::platform
