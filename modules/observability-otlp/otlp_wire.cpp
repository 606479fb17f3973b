/*
 * Writes OpenTelemetry attributes and scopes straight into a byte string in protobuf wire format,
 * without building message objects. Protobuf puts the length of a nested message before its
 * content, so each writer computes its sizes from the inside out and then emits the bytes in
 * order. Attribute values are dispatched by their variant type to one writer per kind. Text values
 * go through a UTF-8 check that replaces bad bytes in place, because a changed length would break
 * the prefixes already written.
 */
#include "modules/observability-otlp/otlp_wire.hpp"

#include <bit>

namespace tarvex::otlp::wire {

namespace {

// Writes a varint at `p`; returns the end.
char* write_varint(char* p, std::uint64_t v) {
    // Emits seven bits per byte, lowest first, with the high bit set on all but the last. 300 is
    // written as 0xAC 0x02: the low byte of 300 | 0x80, then 300 >> 7 = 2.
    while (v >= 0x80) {
        *p++ = static_cast<char>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

// KeyValue { key = 1; AnyValue value = 2 } around an AnyValue of `value_size` bytes, whose
// content the caller writes next. The fixed parts go out in one append each.
void open_key_value(std::string& out, std::uint32_t field, std::string_view key,
                    std::size_t value_size) {
    // An empty key is left out entirely, which a protobuf reader takes as the default empty
    // string. The size has to agree with the branch below that skips it.
    const std::size_t key_part = key.empty() ? 0 : 1 + varint_size(key.size()) + key.size();
    const std::size_t size = key_part + 1 + varint_size(value_size) + value_size;
    // The longest run held here is a field tag (up to 5 bytes), two length varints (up to 10 each)
    // and a one-byte tag, 26 bytes in all. The key itself never goes through this buffer.
    char head[32];
    char* p = write_varint(head, (std::uint64_t{field} << 3) | Length);
    p = write_varint(p, size);
    if (!key.empty()) {
        *p++ = 0x0a;  // key = 1
        p = write_varint(p, key.size());
        out.append(head, p - head);
        out.append(key.data(), key.size());
        // The bytes so far have been copied to `out`, so the buffer can be reused from its start.
        p = head;
    }
    *p++ = 0x12;  // value = 2
    p = write_varint(p, value_size);
    out.append(head, p - head);
}

// A KeyValue with a string value whose key is `prefix` followed by `key`, sized first and
// written with one growth of the buffer.
void put_text_value(std::string& out, std::uint32_t field, std::string_view prefix,
                    std::string_view key, std::string_view text) {
    const std::size_t key_size = prefix.size() + key.size();
    // The string_value field is counted and written even for empty text, so the value arrives as
    // an empty string and not as one with no type set.
    const std::size_t value_size = 1 + varint_size(text.size()) + text.size();
    const std::size_t key_part = key_size == 0 ? 0 : 1 + varint_size(key_size) + key_size;
    // For key "a" and text "hi", value_size is 1 + 1 + 2 = 4, key_part is 1 + 1 + 1 = 3 and size
    // is 3 + 1 + 1 + 4 = 9. With a one-byte field tag and a one-byte length, the buffer grows by
    // 11.
    const std::size_t size = key_part + 1 + varint_size(value_size) + value_size;
    const std::size_t tag = (std::uint64_t{field} << 3) | Length;
    const std::size_t at = out.size();
    // Growth must equal exactly what is written below; a change to either side needs the same
    // change in the sizes above.
    out.resize(at + varint_size(tag) + varint_size(size) + size);
    // The pointer is taken after the resize, which may move the buffer.
    char* p = write_varint(out.data() + at, tag);
    p = write_varint(p, size);
    if (key_size != 0) {
        *p++ = 0x0a;  // key = 1
        p = write_varint(p, key_size);
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!prefix.empty())
            std::memcpy(p, prefix.data(), prefix.size());
        p += prefix.size();
        if (!key.empty())
            std::memcpy(p, key.data(), key.size());
        p += key.size();
    }
    *p++ = 0x12;  // value = 2
    p = write_varint(p, value_size);
    *p++ = 0x0a;  // string_value = 1
    p = write_varint(p, text.size());
    if (!text.empty()) {
        std::memcpy(p, text.data(), text.size());
        keep_utf8(p, text.size());
    }
}

void put_text_value(std::string& out, std::uint32_t field, std::string_view key,
                    std::string_view text) {
    put_text_value(out, field, {}, key, text);
}

void put_bool_value(std::string& out, std::uint32_t field, std::string_view key, bool v) {
    // The value is a one-byte tag and a one-byte 0 or 1, hence 2. False is written out as well, so
    // that the value keeps its type.
    open_key_value(out, field, key, 2);
    put_tag(out, 2, Varint);
    out.push_back(v ? '\1' : '\0');
}

void put_int_value(std::string& out, std::uint32_t field, std::string_view key, std::int64_t v) {
    // Negative numbers are sent as their 64-bit two's complement, so -1 takes ten varint bytes and
    // a value_size of 11.
    const auto bits = static_cast<std::uint64_t>(v);
    open_key_value(out, field, key, 1 + varint_size(bits));
    put_tag(out, 3, Varint);
    put_varint(out, bits);
}

void put_double_value(std::string& out, std::uint32_t field, std::string_view key, double v) {
    // One tag byte plus eight bytes for the double's bit pattern.
    open_key_value(out, field, key, 9);
    put_fixed64_always(out, 4, std::bit_cast<std::uint64_t>(v));
}

}  // namespace

void put_string_attribute(std::string& out, std::uint32_t field, std::string_view key,
                          std::string_view value) {
    put_text_value(out, field, key, value);
}

// Joins prefix and key in the output without a temporary string: "http." and "method" give the key
// "http.method".
void put_string_attribute(std::string& out, std::uint32_t field, std::string_view key_prefix,
                          std::string_view key, std::string_view value) {
    put_text_value(out, field, key_prefix, key, value);
}

namespace {

// Both attribute variants hold text, a flag, an integer or a double.
template <typename Variant>
void put_variant_attribute(std::string& out, std::uint32_t field, std::string_view key,
                           const Variant& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The final branch takes whatever is not text, bool or int64, so another numeric type
            // added to a variant would be sent as a double unless it gets a branch of its own.
            if constexpr (std::is_same_v<T, std::string> ||
                          std::is_same_v<T, observability::FixedText>)
                put_text_value(out, field, key, v);
            else if constexpr (std::is_same_v<T, bool>)
                put_bool_value(out, field, key, v);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                put_int_value(out, field, key, v);
            else
                put_double_value(out, field, key, v);
        },
        value);
}

}  // namespace

void put_attribute(std::string& out, std::uint32_t field, std::string_view key,
                   const observability::AttributeValue& value) {
    put_variant_attribute(out, field, key, value);
}

void put_attribute(std::string& out, std::uint32_t field, std::string_view key,
                   const OtlpValue& value) {
    put_variant_attribute(out, field, key, value);
}

// Replaces each byte that does not belong to a well-formed sequence with '?', keeping the length.
// The narrowed ranges for the second byte refuse overlong forms (after E0 and F0), surrogates
// (after ED) and code points above U+10FFFF (after F4).
void repair_utf8(char* p, std::size_t size) {
    // The cast matters where char is signed: 0xC3 would otherwise compare as a negative number.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    // The bounds test comes first, so a sequence cut off at the end counts as malformed instead of
    // being read past.
    auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < size && byte(i) >= low && byte(i) <= high;
    };
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = byte(i);
        std::size_t n = 0;
        if (c < 0x80)
            n = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            n = continuation(i + 1) ? 2 : 0;
        else if (c >= 0xE0 && c <= 0xEF)
            n = continuation(i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) &&
                        continuation(i + 2)
                    ? 3
                    : 0;
        else if (c >= 0xF0 && c <= 0xF4)
            n = continuation(i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) &&
                        continuation(i + 2) && continuation(i + 3)
                    ? 4
                    : 0;
        if (n == 0) {
            p[i++] = '?';
            continue;
        }
        i += n;
    }
}

std::string utf8_text(std::string_view text) {
    std::string out(text);
    keep_utf8(out.data(), out.size());
    return out;
}

void put_scope(std::string& out, std::uint32_t field, std::string_view name) {
    // An empty name gives a scope of size 0 that is still present in the output. The size counts
    // nothing for the name then, so put_bytes has to write nothing for it either.
    const std::size_t size = name.empty() ? 0 : 1 + varint_size(name.size()) + name.size();
    put_tag(out, field, Length);
    put_varint(out, size);
    put_bytes(out, 1, name);
}

}  // namespace tarvex::otlp::wire
