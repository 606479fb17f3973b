/*
 * Turns the fields of an access-log record into OTLP attributes, either collected in a vector or
 * encoded at once as protobuf KeyValues in a caller's buffer; a null out_ selects collecting. The
 * record_ methods map a field name to its attribute key and pass key and value on to the emit
 * methods. core_fields and header_line know their keys beforehand, so when streaming they encode
 * by hand, skipping the name lookup. A change to a key or to the encoding therefore has to be made
 * on both routes. Each direct write first asks room() for an upper bound, then advances a raw
 * cursor past the bytes really used.
 */
#include "modules/observability-otlp/access_log_visitor.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "modules/observability-otlp/otlp_wire.hpp"
#include "types/http/short_copy.hpp"

namespace tarvex::otlp {

namespace {

// Accepts the whole text or nothing: "12a", an empty text and a number beyond 64 signed bits all
// give nullopt.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    // from_chars takes a leading minus but not a plus, so "+42" has to lose its sign first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text == "-")
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// OTLP integers are signed. A plain cast would turn 2^64 - 1 into -1; here it becomes 2^63 - 1,
// the largest value that fits.
std::int64_t clamp_to_signed(std::uint64_t v) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > max ? max : v);
}

// Pairs the record's own field name with the attribute key it is sent under.
struct Rename {
    std::string_view field;
    std::string_view key;
};

// Searched in order by record_str, after names with a "." have already returned, so an entry with
// a dotted field would never match.
constexpr Rename kTextNames[] = {
    {"path", "url.path"},
    {"path_and_query", "url.full"},
    {"method", "http.request.method"},
    {"scheme", "url.scheme"},
    {"version", "network.protocol.version"},
    {"client_ip_canonical", "client.address"},
    {"server_ip_canonical", "server.address"},
    {"auth_user", "user.name"},
};

// Searched by record_u64 only. content_length can also arrive as text, and record_str then sends
// it under the same key.
constexpr Rename kNumberNames[] = {
    {"status", "http.response.status_code"},
    {"content_length", "http.response.body.size"},
    {"client_port", "client.port"},
    {"server_port", "server.port"},
};

}  // namespace

// The result views either the caller's name or name_, so it holds only until the next call that
// builds a name. The argument must not view name_ itself, which is cleared before the name is
// appended. With text_field, "header_accept" gives "http.request.header.accept"; a number or flag
// of that name gives "tarvex.custom.header_accept".
std::string_view OtlpAccessLogVisitor::other_name(std::string_view name, bool text_field) {
    if (name.find('.') != std::string_view::npos)
        return name;
    name_.clear();
    if (text_field && name.starts_with("header_"))
        name_.append("http.request.header.").append(name.substr(7));
    else if (text_field && name.starts_with("res_header_"))
        name_.append("http.response.header.").append(name.substr(11));
    else
        name_.append("tarvex.custom.").append(name);
    return name_;
}

void OtlpAccessLogVisitor::emit(std::string_view key, OtlpValue&& value) {
    if (!out_) {
        attributes_.push_back({std::string(key), std::move(value)});
        return;
    }
    // Text takes its own route because its room depends on the value's length, while the bound
    // below counts no text at all.
    if (const auto* text = std::get_if<std::string>(&value)) {
        emit_text(key, *text);
        return;
    }
    // Taken by reference, so the writes below move the buffer's own cursor. The variant must hold
    // a bool, an integer or a double by now: std::get throws on anything else, so a further type
    // needs its own branch.
    wire::RawWriter& w = out_->room(wire::key_value_bound(key.size(), 0));
    if (const auto* flag = std::get_if<bool>(&value))
        wire::raw_bool_attribute(w, field_, key, *flag);
    else if (const auto* number = std::get_if<std::int64_t>(&value))
        wire::raw_int_attribute(w, field_, key, *number);
    else
        wire::raw_double_attribute(w, field_, key, std::get<double>(value));
}

void OtlpAccessLogVisitor::emit_text(std::string_view key, std::string_view value) {
    if (out_)
        wire::raw_text_attribute(out_->room(wire::key_value_bound(key.size(), value.size())),
                                 field_, {}, key, value);
    else
        attributes_.push_back({std::string(key), std::string(value)});
}

void OtlpAccessLogVisitor::emit_int(std::string_view key, std::int64_t value) {
    emit(key, value);
}

void OtlpAccessLogVisitor::record_str(std::string_view name, std::string_view value) {
    // Header fields are most of the calls, and no field of the tables below starts like one:
    // they are settled first, their key written in two pieces instead of being put together.
    if (name.size() > 7 && (name[0] == 'h' || name[0] == 'r')) {
        std::string_view prefix;
        std::size_t skip = 0;
        // "header_host" is split into the constant prefix and "host", which starts at offset 7.
        if (name.starts_with("header_")) {
            prefix = "http.request.header.";
            skip = 7;
        } else if (name.starts_with("res_header_")) {
            prefix = "http.response.header.";
            skip = 11;
        }
        // A header name with a "." is not settled here; it falls through to the dotted case and
        // keeps its full field name as the key.
        if (skip != 0 && name.find('.') == std::string_view::npos) {
            // The bound counts the whole name although its first `skip` bytes are not written, so
            // it errs on the large side.
            if (out_)
                wire::raw_text_attribute(
                    out_->room(wire::key_value_bound(prefix.size() + name.size(), value.size())),
                    field_, prefix, name.substr(skip), value);
            else
                emit_text(other_name(name, true), value);
            return;
        }
    }
    // No field of the tables holds a ".", and a dotted name is its own key: the log fields that
    // modules add are such names.
    if (name.find('.') != std::string_view::npos) {
        emit_text(name, value);
        return;
    }
    for (const auto& r : kTextNames)
        if (r.field == name) {
            emit_text(r.key, value);
            return;
        }
    // Text such as "1024" is sent as an integer, matching record_u64. Text that does not parse
    // drops the attribute: the return stands outside the test so that it cannot reach the
    // "tarvex.custom." fallback.
    if (name == "content_length") {
        if (auto n = parse_signed(value))
            emit_int("http.response.body.size", *n);
        return;
    }
    // These have to be stopped before the last line, which would otherwise send them under
    // "tarvex.custom." names.
    if (name == "span_id" || name == "trace_id" || name == "timestamp" || name == "client_ip" ||
        name == "server_ip")
        return;
    emit_text(other_name(name, true), value);
}

void OtlpAccessLogVisitor::record_u64(std::string_view name, std::uint64_t value) {
    for (const auto& r : kNumberNames)
        if (r.field == name) {
            emit_int(r.key, clamp_to_signed(value));
            return;
        }
    emit_int(other_name(name, false), clamp_to_signed(value));
}

void OtlpAccessLogVisitor::record_f64(std::string_view name, double value) {
    if (name == "duration_secs") {
        emit("http.server.request.duration", value);
        return;
    }
    emit(other_name(name, false), value);
}

void OtlpAccessLogVisitor::record_bool(std::string_view name, bool value) {
    emit(other_name(name, false), value);
}

namespace {

// Writes KeyValues at a position of a buffer already sized for them.
struct KeyValueWriter {
    // Held by reference: every write advances the cursor of whoever made this writer.
    wire::RawWriter& w;
    // Number of the repeated field each KeyValue belongs to; below 16 its tag fits in one byte.
    std::uint32_t field;

    // What a KeyValue with this key and an AnyValue of `value_size` bytes can take at most.
    static constexpr std::size_t bound(std::size_t key_size, std::size_t value_size) {
        // Every tag and length that can vary is counted at ten bytes, the longest varint. For
        // url.path with a 9-byte text, core_fields passes 9 + 11 = 20 and gets 20 + 2 + 8 + 20 +
        // 20 + 2 = 72, while the short form writes 25.
        return 2 * 10 + 2 + key_size + 2 * 10 + value_size + 2;
    }
    // Inlined, so that each constant key is copied without a call.
    [[gnu::always_inline]] void open(std::string_view key, std::size_t value_size) {
        // The usual field, under 128 bytes: each length is one byte, and the key's own bytes
        // are constants.
        const std::size_t short_size = 4 + key.size() + value_size;
        // A total under 128 also keeps the key's and value's lengths under 128, so one test covers
        // all three length bytes. Field 15 gives the tag 15 * 8 + 2 = 122, still one byte.
        if (short_size < 0x80 && field < 16) {
            char* p = w.p;
            p[0] = static_cast<char>((field << 3) | wire::Length);
            p[1] = static_cast<char>(short_size);
            p[2] = 0x0a;  // key = 1
            p[3] = static_cast<char>(key.size());
            std::memcpy(p + 4, key.data(), key.size());
            p += 4 + key.size();
            p[0] = 0x12;  // value = 2
            p[1] = static_cast<char>(value_size);
            w.p = p + 2;
            return;
        }
        // Counts the content only; the KeyValue's own tag and length come on top of it.
        const std::size_t size = 1 + wire::varint_size(key.size()) + key.size() + 1 +
                                 wire::varint_size(value_size) + value_size;
        w.tag(field, wire::Length);
        w.varint(size);
        w.bytes_always(1, key);  // key = 1
        w.tag(2, wire::Length);  // value = 2
        w.varint(value_size);
    }
    [[gnu::always_inline]] void text(std::string_view key, std::string_view value) {
        open(key, 1 + wire::varint_size(value.size()) + value.size());
        // Tested apart from open(), because a long key can push the KeyValue past 128 bytes while
        // the text's own length still takes one. An empty text still gets its tag and a zero
        // length, so the attribute is present.
        if (value.size() < 0x80) {
            w.p[0] = 0x0a;  // string_value = 1
            w.p[1] = static_cast<char>(value.size());
            w.p += 2;
            w.text(value);
            return;
        }
        w.tag(1, wire::Length);  // string_value = 1
        w.varint(value.size());
        w.text(value);
    }
    [[gnu::always_inline]] void integer(std::string_view key, std::int64_t value) {
        // Protobuf encodes an int64 through its unsigned bits: 200 takes two varint bytes, making
        // the value 3 bytes with its tag, and a negative number takes ten.
        const auto bits = static_cast<std::uint64_t>(value);
        open(key, 1 + wire::varint_size(bits));
        w.tag(3, wire::Varint);  // int_value = 3
        w.varint(bits);
    }
    [[gnu::always_inline]] void real(std::string_view key, double value) {
        // One tag byte and the eight bytes of the double.
        open(key, 9);
        w.fixed64_always(4, std::bit_cast<std::uint64_t>(value));  // double_value = 4
    }
};

// The same keys as in kTextNames, kNumberNames and record_f64; they have to agree, or collected
// and streamed records would differ.
constexpr std::string_view kPath = "url.path", kFull = "url.full", kMethod = "http.request.method",
                           kVersion = "network.protocol.version", kScheme = "url.scheme",
                           kClientPort = "client.port", kClientAddress = "client.address",
                           kServerPort = "server.port", kServerAddress = "server.address",
                           kUser = "user.name", kStatus = "http.response.status_code",
                           kBodySize = "http.response.body.size",
                           kDuration = "http.server.request.duration";

}  // namespace

void OtlpAccessLogVisitor::core_fields(const observability::AccessLogCoreFields& f) {
    if (!out_) {
        // Collected: the calls the record's visit() makes for the same fields.
        record_str("path", f.path);
        record_str("path_and_query", f.path_and_query);
        record_str("method", f.method);
        record_str("version", f.version);
        record_str("scheme", f.scheme);
        if (f.has_client) {
            record_u64("client_port", f.client_port);
            record_str("client_ip_canonical", f.client_ip_canonical);
        }
        if (f.has_server) {
            record_u64("server_port", f.server_port);
            record_str("server_ip_canonical", f.server_ip_canonical);
        }
        record_str("auth_user", f.auth_user);
        record_u64("status", f.status);
        if (f.content_length)
            record_u64("content_length", *f.content_length);
        record_f64("duration_secs", f.duration_secs);
        return;
    }
    using K = KeyValueWriter;
    // The longest 64-bit varint; the 1 added below is the value's tag. For texts, 11 stands for a
    // tag and a length of at most ten bytes. Optional fields are counted even when absent, which
    // only reserves more.
    constexpr std::size_t number = 10;
    const std::size_t bound =
        K::bound(kPath.size(), f.path.size() + 11) +
        K::bound(kFull.size(), f.path_and_query.size() + 11) +
        K::bound(kMethod.size(), f.method.size() + 11) +
        K::bound(kVersion.size(), f.version.size() + 11) +
        K::bound(kScheme.size(), f.scheme.size() + 11) + K::bound(kClientPort.size(), number + 1) +
        K::bound(kClientAddress.size(), f.client_ip_canonical.size() + 11) +
        K::bound(kServerPort.size(), number + 1) +
        K::bound(kServerAddress.size(), f.server_ip_canonical.size() + 11) +
        K::bound(kUser.size(), f.auth_user.size() + 11) + K::bound(kStatus.size(), number + 1) +
        K::bound(kBodySize.size(), number + 1) + K::bound(kDuration.size(), 9);
    // A cursor of its own, so that the compiler keeps it in a register across the stores.
    wire::RawWriter raw = out_->room(bound);
    K w{raw, field_};
    // Same fields, order and conditions as the collecting branch above; keep the two in step.
    w.text(kPath, f.path);
    w.text(kFull, f.path_and_query);
    w.text(kMethod, f.method);
    w.text(kVersion, f.version);
    w.text(kScheme, f.scheme);
    if (f.has_client) {
        w.integer(kClientPort, f.client_port);
        w.text(kClientAddress, f.client_ip_canonical);
    }
    if (f.has_server) {
        w.integer(kServerPort, f.server_port);
        w.text(kServerAddress, f.server_ip_canonical);
    }
    w.text(kUser, f.auth_user);
    w.integer(kStatus, f.status);
    if (f.content_length)
        w.integer(kBodySize, clamp_to_signed(*f.content_length));
    w.real(kDuration, f.duration_secs);
    // `raw` is a copy, so the buffer does not count these bytes until it is stored back. Nothing
    // may call room() in between.
    out_->cursor() = raw;
}

namespace {

// Whether a word holds a "." byte: the test for a zero byte, exact for the word as a whole.
template <typename Word>
bool has_dot(Word w) {
    constexpr Word ones = ~Word{0} / 0xff;
    // A "." becomes a zero byte. Subtracting one from it borrows and sets its top bit, and ~x
    // discards bytes whose top bit was set already. The borrow can also mark a "/" in the byte
    // just above a dot, so only zero or non-zero means anything, not which bits are set.
    const Word x = w ^ (ones * '.');
    return ((x - ones) & ~x & (ones * 0x80)) != 0;
}

// Copies `text` to `out`, without a call when it is short (most header names and values are);
// answers whether it holds a "." when `find_dot`.
template <bool find_dot>
[[gnu::always_inline]] inline bool copy_text(char* out, std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n > 16) {
        std::memcpy(out, p, n);
        return find_dot && text.find('.') != std::string_view::npos;
    }
    // The two words together cover all 8 to 16 bytes, overlapping when there are fewer than 16, so
    // a dot anywhere shows in at least one of them.
    if (n >= 8) {
        const auto [first, last] = http::copy_as_two_words<std::uint64_t>(out, p, n);
        return find_dot && (has_dot(first) || has_dot(last));
    }
    if (n >= 4) {
        const auto [first, last] = http::copy_as_two_words<std::uint32_t>(out, p, n);
        return find_dot && (has_dot(first) || has_dot(last));
    }
    // At most three bytes are left; an empty text copies nothing and holds no dot.
    bool dot = false;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = p[i];
        dot |= p[i] == '.';
    }
    return find_dot && dot;
}

constexpr std::string_view kRequestHeader = "http.request.header.",
                           kResponseHeader = "http.response.header.";

}  // namespace

void OtlpAccessLogVisitor::header_line(bool response, std::string_view name,
                                       std::string_view value) {
    const std::string_view field_prefix = response ? "res_header_" : "header_";
    if (out_) {
        // The KeyValue sized first and written in place: the key's prefix is a constant, the
        // name and the value are short copies, and the name's bytes are looked at for a "."
        // as they are copied.
        const std::string_view prefix = response ? kResponseHeader : kRequestHeader;
        const std::size_t key_size = prefix.size() + name.size();
        // Widened before the shift, so a large field number loses no bits.
        const std::uint64_t tag = (std::uint64_t{field_} << 3) | wire::Length;
        // The usual line: the KeyValue under 128 bytes, so that each of its lengths is one byte.
        const std::size_t short_size = key_size + value.size() + 6;
        if (short_size < 0x80 && tag < 0x80) {
            // Only the position is copied. The buffer's cursor stays put until the line is
            // complete, which is what lets a dotted name abandon it.
            char* p = out_->room(2 + short_size).p;
            char* const start = p;
            p[0] = static_cast<char>(tag);
            p[1] = static_cast<char>(short_size);
            p[2] = 0x0a;  // key = 1
            p[3] = static_cast<char>(key_size);
            if (response)
                std::memcpy(p + 4, kResponseHeader.data(), kResponseHeader.size());
            else
                std::memcpy(p + 4, kRequestHeader.data(), kRequestHeader.size());
            p += 4 + prefix.size();
            if (!copy_text<true>(p, name)) {
                p += name.size();
                p[0] = 0x12;  // value = 2
                // The value message is the string's tag, its length byte and the text.
                p[1] = static_cast<char>(value.size() + 2);
                p[2] = 0x0a;  // string_value = 1
                p[3] = static_cast<char>(value.size());
                copy_text<false>(p + 4, value);
                // Runs in place after the copy. The lengths are already written, so the text has
                // to keep its size.
                wire::keep_utf8(p + 4, value.size());
                out_->cursor().p = start + 2 + short_size;
                return;
            }
            // A dotted name keeps its field name, as the visitor takes the field: what was
            // written here is written over.
        } else {
            // Sizes are worked out from the inside outwards, as each length precedes what it
            // measures. A 200-byte value under a 26-byte key gives 1 + 2 + 200 = 203 here and 1 +
            // 1 + 26 + 1 + 2 + 203 = 234 for the KeyValue.
            const std::size_t value_size = 1 + wire::varint_size(value.size()) + value.size();
            const std::size_t size = 1 + wire::varint_size(key_size) + key_size + 1 +
                                     wire::varint_size(value_size) + value_size;
            wire::RawWriter w = out_->room(wire::varint_size(tag) + wire::varint_size(size) + size);
            w.varint(tag);
            w.varint(size);
            *w.p++ = 0x0a;  // key = 1
            w.varint(key_size);
            if (response)
                std::memcpy(w.p, kResponseHeader.data(), kResponseHeader.size());
            else
                std::memcpy(w.p, kRequestHeader.data(), kRequestHeader.size());
            w.p += prefix.size();
            // With a dot in the name, `w` is dropped without being stored back, so nothing written
            // so far counts.
            if (!copy_text<true>(w.p, name)) {
                w.p += name.size();
                *w.p++ = 0x12;  // value = 2
                w.varint(value_size);
                *w.p++ = 0x0a;  // string_value = 1
                w.varint(value.size());
                copy_text<false>(w.p, value);
                wire::keep_utf8(w.p, value.size());
                w.p += value.size();
                out_->cursor() = w;
                return;
            }
        }
    }
    // Reached when collecting, or when streaming a name with a ".". The full field name is rebuilt
    // so that record_str applies its usual rules: "x.y" in a request is sent as "header_x.y".
    name_.assign(field_prefix).append(name);
    // A copy is needed because record_str may call other_name, which clears name_ while still
    // reading the name it was given.
    std::string field = name_;
    record_str(field, value);
}

}  // namespace tarvex::otlp
