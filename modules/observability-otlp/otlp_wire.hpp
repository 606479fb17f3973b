#pragma once

// The protobuf wire form of the OTLP messages the hot path sends, written straight from the
// events into a byte buffer: no message objects, no allocation per field. Fields are written in
// field-number order with the smallest varints, as the protobuf library itself serializes them,
// so a receiver cannot tell the two apart.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "modules/observability-otlp/otlp_attribute.hpp"
#include "types/http/short_copy.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::otlp::wire {

enum WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Length = 2, Fixed32 = 5 };

inline std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

inline void put_varint(std::string& out, std::uint64_t v) {
    char buf[10];
    std::size_t n = 0;
    while (v >= 0x80) {
        buf[n++] = static_cast<char>(v | 0x80);
        v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out.append(buf, n);
}

// Protobuf string fields hold UTF-8, and a receiver that checks (proto3 asks it to) refuses
// the whole export over one bad byte. Texts from requests (header values, decoded paths, user
// names, trace state) may be any bytes: every byte outside a well-formed sequence becomes "?",
// which keeps each size computed beforehand.
void repair_utf8(char* p, std::size_t size);

[[gnu::always_inline]] inline bool is_ascii(const char* p, std::size_t n) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, p + i, 8);
        any |= x;
    }
    for (; i < n; ++i)
        any |= static_cast<unsigned char>(p[i]);
    return (any & 0x8080808080808080ULL) == 0;
}

// Makes the `n` text bytes just written at `p` UTF-8.
[[gnu::always_inline]] inline void keep_utf8(char* p, std::size_t n) {
    if (!is_ascii(p, n))
        repair_utf8(p, n);
}

// `text` as UTF-8, for the message objects of the protobuf library.
std::string utf8_text(std::string_view text);

inline void put_tag(std::string& out, std::uint32_t field, WireType type) {
    put_varint(out, (std::uint64_t{field} << 3) | type);
}

// Little-endian, as the wire has it: one store where that is the machine's order too (the byte
// loop is not merged into one by the compiler).
inline void put_fixed64_raw(char* at, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &v, 8);
    } else {
        for (int i = 0; i < 8; ++i)
            at[i] = static_cast<char>(v >> (8 * i));
    }
}

// A fixed64 field, always written (also when zero), in one append.
inline void put_fixed64_always(std::string& out, std::uint32_t field, std::uint64_t v) {
    char buf[18];
    std::uint64_t tag = (std::uint64_t{field} << 3) | Fixed64;
    std::size_t n = 0;
    while (tag >= 0x80) {
        buf[n++] = static_cast<char>(tag | 0x80);
        tag >>= 7;
    }
    buf[n++] = static_cast<char>(tag);
    put_fixed64_raw(buf + n, v);
    out.append(buf, n + 8);
}

// Scalars of proto3 are left out at their default value.
inline void put_fixed64(std::string& out, std::uint32_t field, std::uint64_t v) {
    if (v != 0)
        put_fixed64_always(out, field, v);
}

inline void put_fixed32(std::string& out, std::uint32_t field, std::uint32_t v) {
    if (v == 0)
        return;
    put_tag(out, field, Fixed32);
    char buf[4];
    for (int i = 0; i < 4; ++i)
        buf[i] = static_cast<char>(v >> (8 * i));
    out.append(buf, 4);
}

inline void put_uint(std::string& out, std::uint32_t field, std::uint64_t v) {
    if (v == 0)
        return;
    put_tag(out, field, Varint);
    put_varint(out, v);
}

// A length-delimited field written even when empty (a oneof member, a set sub-message).
inline void put_bytes_always(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_tag(out, field, Length);
    put_varint(out, bytes.size());
    out.append(bytes.data(), bytes.size());
}

inline void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
    if (!bytes.empty())
        put_bytes_always(out, field, bytes);
}

// A string field: as put_bytes_always(), made UTF-8.
inline void put_text_always(std::string& out, std::uint32_t field, std::string_view text) {
    put_bytes_always(out, field, text);
    keep_utf8(out.data() + out.size() - text.size(), text.size());
}

inline void put_text(std::string& out, std::uint32_t field, std::string_view text) {
    if (!text.empty())
        put_text_always(out, field, text);
}

// Writes fields at a raw position of a buffer the caller has already sized: for a run of fields
// whose total is bounded up front, one growth of the buffer instead of an append per field.
struct RawWriter {
    char* p;

    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            *p++ = static_cast<char>(v | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<char>(v);
    }
    void tag(std::uint32_t field, WireType type) { varint((std::uint64_t{field} << 3) | type); }
    // Copies `b`: the keys, names and values written here are mostly short, and a short copy
    // takes no call.
    void copy(std::string_view b) {
        http::copy_short(p, b.data(), b.size());
        p += b.size();
    }
    void bytes_always(std::uint32_t field, std::string_view b) {
        tag(field, Length);
        varint(b.size());
        copy(b);
    }
    void bytes(std::uint32_t field, std::string_view b) {
        if (!b.empty())
            bytes_always(field, b);
    }
    // Copies a string field's text, made UTF-8 (see repair_utf8()).
    void text(std::string_view b) {
        char* at = p;
        copy(b);
        keep_utf8(at, b.size());
    }
    void text_field(std::uint32_t field, std::string_view b) {
        if (b.empty())
            return;
        tag(field, Length);
        varint(b.size());
        text(b);
    }
    void fixed64_always(std::uint32_t field, std::uint64_t v) {
        tag(field, Fixed64);
        put_fixed64_raw(p, v);
        p += 8;
    }
    // Left out at zero, as put_fixed64() and put_fixed32() do.
    void fixed64(std::uint32_t field, std::uint64_t v) {
        if (v != 0)
            fixed64_always(field, v);
    }
    void fixed32(std::uint32_t field, std::uint32_t v) {
        if (v == 0)
            return;
        tag(field, Fixed32);
        for (int i = 0; i < 4; ++i)
            *p++ = static_cast<char>(v >> (8 * i));
    }
    void uint(std::uint32_t field, std::uint64_t v) {
        if (v == 0)
            return;
        tag(field, Varint);
        varint(v);
    }
    // The most a field of `size` payload bytes can take with a tag below 2^11.
    static constexpr std::size_t bound(std::size_t size) { return 2 + 10 + size; }
};

// Writes at a raw cursor into the end of a string that is made room for ahead: each field asks
// for the most it can take, and the string grows (keeping what is written) only when that does
// not fit, instead of a size check, a possible growth and a zero fill per append. finish() cuts
// the string to what was written; nothing else may change the string until then.
class GrowingWriter {
  public:
    GrowingWriter(std::string& out, std::size_t room) : out_(out) {
        const std::size_t at = out_.size();
        out_.resize(at + room);
        w_.p = out_.data() + at;
        end_ = out_.data() + out_.size();
    }
    // Writes from the start of `out`, over what it holds: for a buffer that takes one piece
    // after another and whose size only grows, so that its room is not filled with zeros again
    // for every piece. written() gives the piece; finish() is not called.
    struct Reuse {};
    GrowingWriter(std::string& out, std::size_t room, Reuse) : out_(out) {
        if (out_.size() < room)
            out_.resize(room);
        w_.p = out_.data();
        end_ = out_.data() + out_.size();
    }
    GrowingWriter(const GrowingWriter&) = delete;
    GrowingWriter& operator=(const GrowingWriter&) = delete;

    // The cursor, with at least `n` bytes of room after it.
    RawWriter& room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - w_.p) < n)
            grow(n);
        return w_;
    }
    // The cursor as it is, for writes already made room for.
    RawWriter& cursor() { return w_; }
    void finish() { out_.resize(static_cast<std::size_t>(w_.p - out_.data())); }
    // What was written from the start of the string.
    std::string_view written() const {
        return {out_.data(), static_cast<std::size_t>(w_.p - out_.data())};
    }

  private:
    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(w_.p - out_.data());
        out_.resize(std::max(2 * out_.size(), used + n));
        w_.p = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    RawWriter w_{nullptr};
    char* end_ = nullptr;
};

// The most a KeyValue of a `key_size`-byte key and a `text_size`-byte text (or a scalar) takes.
constexpr std::size_t key_value_bound(std::size_t key_size, std::size_t text_size) {
    return 48 + key_size + text_size;
}

// A KeyValue { key = 1; AnyValue value = 2 } as field `field`, its key `prefix` and `key`, its
// value's content `value_size` bytes that the caller writes next. The same bytes as the
// appending writers below give.
inline void raw_open_key_value(RawWriter& w, std::uint32_t field, std::string_view prefix,
                               std::string_view key, std::size_t value_size) {
    const std::size_t key_size = prefix.size() + key.size();
    const std::size_t key_part = key_size == 0 ? 0 : 1 + varint_size(key_size) + key_size;
    w.tag(field, Length);
    w.varint(key_part + 1 + varint_size(value_size) + value_size);
    if (key_size != 0) {
        *w.p++ = 0x0a;  // key = 1
        w.varint(key_size);
        w.copy(prefix);
        w.copy(key);
    }
    *w.p++ = 0x12;  // value = 2
    w.varint(value_size);
}

// A KeyValue with a string value whose key is `prefix` followed by `key`, at most
// key_value_bound(prefix.size() + key.size(), text.size()) bytes.
inline void raw_text_attribute(RawWriter& w, std::uint32_t field, std::string_view prefix,
                               std::string_view key, std::string_view text) {
    const std::size_t key_size = prefix.size() + key.size();
    // Most attributes are short: with a key, every length one byte and a field tag of one
    // byte, the KeyValue's head is six constant-sized bytes.
    if (field < 16 && key_size != 0 && key_size + text.size() < 122) {
        const std::size_t value_size = 2 + text.size();
        char* p = w.p;
        p[0] = static_cast<char>(field << 3 | Length);
        p[1] = static_cast<char>(2 + key_size + 2 + value_size);
        p[2] = 0x0a;  // key = 1
        p[3] = static_cast<char>(key_size);
        w.p = p + 4;
        w.copy(prefix);
        w.copy(key);
        p = w.p;
        p[0] = 0x12;  // value = 2
        p[1] = static_cast<char>(value_size);
        p[2] = 0x0a;  // string_value = 1
        p[3] = static_cast<char>(text.size());
        w.p = p + 4;
        w.text(text);
        return;
    }
    raw_open_key_value(w, field, prefix, key, 1 + varint_size(text.size()) + text.size());
    *w.p++ = 0x0a;  // string_value = 1
    w.varint(text.size());
    w.text(text);
}

// A KeyValue with a flag, an integer or a double, at most key_value_bound(key.size(), 0) bytes.
inline void raw_bool_attribute(RawWriter& w, std::uint32_t field, std::string_view key, bool v) {
    raw_open_key_value(w, field, {}, key, 2);
    *w.p++ = 0x10;  // bool_value = 2
    *w.p++ = v ? '\1' : '\0';
}
inline void raw_int_attribute(RawWriter& w, std::uint32_t field, std::string_view key,
                              std::int64_t v) {
    const auto bits = static_cast<std::uint64_t>(v);
    raw_open_key_value(w, field, {}, key, 1 + varint_size(bits));
    *w.p++ = 0x18;  // int_value = 3
    w.varint(bits);
}
inline void raw_double_attribute(RawWriter& w, std::uint32_t field, std::string_view key,
                                 double v) {
    raw_open_key_value(w, field, {}, key, 9);
    w.fixed64_always(4, std::bit_cast<std::uint64_t>(v));  // double_value = 4
}

// A sub-message whose length is known only once it is written: one byte is kept for the length
// and the content moves when it turns out longer than 127 bytes.
class Nested {
  public:
    Nested(std::string& out, std::uint32_t field) : out_(out) {
        put_tag(out_, field, Length);
        at_ = out_.size();
        out_.push_back('\0');
    }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    ~Nested() { close(); }

    void close() {
        if (closed_)
            return;
        closed_ = true;
        const std::size_t length = out_.size() - at_ - 1;
        const std::size_t extra = varint_size(length) - 1;
        if (extra > 0) {
            out_.resize(out_.size() + extra);
            char* base = out_.data() + at_;
            std::memmove(base + 1 + extra, base + 1, length);
        }
        char* p = out_.data() + at_;
        std::uint64_t v = length;
        while (v >= 0x80) {
            *p++ = static_cast<char>(v | 0x80);
            v >>= 7;
        }
        *p = static_cast<char>(v);
    }

  private:
    std::string& out_;
    std::size_t at_;
    bool closed_ = false;
};

// One KeyValue of a repeated attributes field with a string value.
void put_string_attribute(std::string& out, std::uint32_t field, std::string_view key,
                          std::string_view value);
// The same with the key in two pieces, `key_prefix` then `key`.
void put_string_attribute(std::string& out, std::uint32_t field, std::string_view key_prefix,
                          std::string_view key, std::string_view value);
// One KeyValue with an event attribute's value (text, boolean, integer or float).
void put_attribute(std::string& out, std::uint32_t field, std::string_view key,
                   const observability::AttributeValue& value);
void put_attribute(std::string& out, std::uint32_t field, std::string_view key,
                   const OtlpValue& value);

// An InstrumentationScope with only its name.
void put_scope(std::string& out, std::uint32_t field, std::string_view name);

}  // namespace tarvex::otlp::wire
