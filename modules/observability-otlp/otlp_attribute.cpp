#include "modules/observability-otlp/otlp_attribute.hpp"

#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "modules/observability-otlp/otlp_wire.hpp"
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
                value->set_string_value(wire::utf8_text(v));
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
                v->set_string_value(wire::utf8_text(x));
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

#ifdef __SSE2__
// Sixteen hexadecimal digits to their eight bytes, all at once; false when any of them is no
// digit. Bytes from 0x80 up compare as negative and so fall in neither range.
bool decode_hex16(const char* text, std::uint8_t* out) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
    // 'A'..'F' become 'a'..'f' with the case bit set.
    const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff)
        return false;
    // Each digit's value: its low four bits, plus 9 for a letter.
    const __m128i nibbles = _mm_add_epi8(_mm_and_si128(c, _mm_set1_epi8(0x0f)),
                                         _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Each 16-bit lane holds a pair, the first digit low: first << 4 | second.
    const __m128i pairs =
        _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00ff)), 4),
                     _mm_srli_epi16(nibbles, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
    return true;
}
#endif

}  // namespace

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex_id(std::string_view text) {
    if (text.size() != 2 * N)
        return std::nullopt;
    std::array<std::uint8_t, N> id{};
#ifdef __SSE2__
    if constexpr (N % 8 == 0) {
        // Ids are decoded on every span and log record: sixteen digits at a time.
        std::uint64_t any = 0;
        for (std::size_t i = 0; i < N / 8; ++i) {
            if (!decode_hex16(text.data() + 16 * i, id.data() + 8 * i))
                return std::nullopt;
            std::uint64_t part;
            std::memcpy(&part, id.data() + 8 * i, 8);
            any |= part;
        }
        // An id of zeros only is no id.
        if (any == 0)
            return std::nullopt;
        return id;
    }
#endif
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

template std::optional<std::array<std::uint8_t, 16>> parse_hex_id<16>(std::string_view);
template std::optional<std::array<std::uint8_t, 8>> parse_hex_id<8>(std::string_view);

std::optional<std::array<std::uint8_t, 16>> parse_trace_id(std::string_view text) {
    return parse_hex_id<16>(text);
}
std::optional<std::array<std::uint8_t, 8>> parse_span_id(std::string_view text) {
    return parse_hex_id<8>(text);
}

}  // namespace tarvex::otlp
