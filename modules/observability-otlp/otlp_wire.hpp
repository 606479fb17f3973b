#pragma once

// The protobuf wire form of the OTLP messages the hot path sends, written straight from the
// events into a byte buffer: no message objects, no allocation per field. Fields are written in
// field-number order with the smallest varints, as the protobuf library itself serializes them,
// so a receiver cannot tell the two apart.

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
    void fixed64_always(std::uint32_t field, std::uint64_t v) {
        tag(field, Fixed64);
        put_fixed64_raw(p, v);
        p += 8;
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
