#include "modules/observability-otlp/otlp_attribute.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "opentelemetry/proto/common/v1/common.pb.h"

namespace tarvex::otlp {

OtlpValue to_otlp_value(const observability::AttributeValue& value) {
    return std::visit(
        [](const auto& v) -> OtlpValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, observability::FixedText>)
                return std::string(v);
            else
                return v;
        },
        value);
}

void fill_key_value(opentelemetry::proto::common::v1::KeyValue& out,
                    const OtlpAttribute& attribute) {
    out.set_key(attribute.key);
    auto* value = out.mutable_value();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                value->set_string_value(v);
            else if constexpr (std::is_same_v<T, bool>)
                value->set_bool_value(v);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                value->set_int_value(v);
            else
                value->set_double_value(v);
        },
        attribute.value);
}

void fill_key_value(opentelemetry::proto::common::v1::KeyValue& out, std::string_view key,
                    const observability::AttributeValue& value) {
    out.set_key(std::string(key));
    auto* v = out.mutable_value();
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string> ||
                          std::is_same_v<T, observability::FixedText>)
                v->set_string_value(std::string(x));
            else if constexpr (std::is_same_v<T, bool>)
                v->set_bool_value(x);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                v->set_int_value(x);
            else
                v->set_double_value(x);
        },
        value);
}

namespace {
// Each byte's value as a hexadecimal digit, 0xff for a byte that is none: ids are decoded on
// every span and log record, so a digit costs one load instead of three range tests.
constexpr std::array<std::uint8_t, 256> kHexDigits = [] {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table)
        v = 0xff;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        table[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    return table;
}();

// Eight hexadecimal digits, loaded as one little-endian word (the first digit in the low
// byte), to their four bytes; false when any of them is no digit. Each test runs on all eight
// bytes at once: a byte below 0x80 plus a constant below 0x80 carries into no other byte.
bool decode_hex_word(std::uint64_t x, std::uint32_t& out) {
    constexpr std::uint64_t ones = ~std::uint64_t{0} / 0xff;
    constexpr std::uint64_t high = ones * 0x80;
    if ((x & high) != 0)
        return false;
    // '0'..'9': at least 0x30 and at most 0x39.
    const std::uint64_t digit = (x + ones * (0x80 - 0x30)) & ~(x + ones * (0x80 - 0x3a)) & high;
    // 'a'..'f', and 'A'..'F' once the case bit is set.
    const std::uint64_t lower = x | ones * 0x20;
    const std::uint64_t letter =
        (lower + ones * (0x80 - 0x61)) & ~(lower + ones * (0x80 - 0x67)) & high;
    if ((digit | letter) != high)
        return false;
    // Each byte's value: its low four bits, plus 9 for a letter.
    const std::uint64_t nibbles = (x & ones * 0x0f) + (letter >> 7) * 9;
    // Pairs of nibbles into the even bytes, then the even bytes side by side.
    std::uint64_t v = ((nibbles << 4) | (nibbles >> 8)) & 0x00ff00ff00ff00ffull;
    v = (v | (v >> 8)) & 0x0000ffff0000ffffull;
    v = (v | (v >> 16)) & 0x00000000ffffffffull;
    out = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex_id(std::string_view text) {
    if (text.size() != 2 * N)
        return std::nullopt;
    std::array<std::uint8_t, N> id{};
    if constexpr (std::endian::native == std::endian::little && N % 4 == 0) {
        // Ids are decoded on every span and log record: eight digits at a time.
        std::uint32_t any = 0;
        for (std::size_t i = 0; i < N / 4; ++i) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + 8 * i, 8);
            std::uint32_t bytes;
            if (!decode_hex_word(word, bytes))
                return std::nullopt;
            std::memcpy(id.data() + 4 * i, &bytes, 4);
            any |= bytes;
        }
        // An id of zeros only is no id.
        if (any == 0)
            return std::nullopt;
        return id;
    } else {
        unsigned bad = 0;
        unsigned any = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const std::uint8_t hi = kHexDigits[static_cast<unsigned char>(text[2 * i])];
            const std::uint8_t lo = kHexDigits[static_cast<unsigned char>(text[2 * i + 1])];
            bad |= hi | lo;
            id[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 0x0f));
            any |= id[i];
        }
        // A non-digit has its high bits set; an id of zeros only is no id.
        if ((bad & 0xf0) != 0 || any == 0)
            return std::nullopt;
        return id;
    }
}

template std::optional<std::array<std::uint8_t, 16>> parse_hex_id<16>(std::string_view);
template std::optional<std::array<std::uint8_t, 8>> parse_hex_id<8>(std::string_view);

std::optional<std::array<std::uint8_t, 16>> parse_trace_id(std::string_view text) {
    return parse_hex_id<16>(text);
}
std::optional<std::array<std::uint8_t, 8>> parse_span_id(std::string_view text) {
    return parse_hex_id<8>(text);
}

}  // namespace tarvex::otlp
