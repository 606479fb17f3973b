/*
 * Converts cache entries to binary journal frames and applies such frames to a zone again. A frame
 * is a 4-byte length, a 4-byte CRC, a kind byte and a payload that starts with the key; numbers
 * are big-endian. The encoders build whole frames, while apply_frame takes one without its length,
 * checks it, and either removes the key or has decode_entry rebuild the entry and inserts it.
 * Fields carry no names, so encode_store_record and decode_entry must keep the same order and
 * widths. Times are stored as wall-clock milliseconds and converted from and to the steady clock
 * at the edges.
 */
#include "modules/http-cache/store/persist/record.hpp"

#include <zlib.h>

#include <limits>

#include "types/http/header_name.hpp"

namespace tarvex::http_cache {

namespace {

using Clock = std::chrono::steady_clock;

void put8(std::string& out, std::uint8_t v) {
    out.push_back(static_cast<char>(v));
}
// High byte first: 0x1234 is written as 12 34. Cursor::number reads in the same order, so the
// format does not depend on the machine's byte order.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>(v >> shift));
    }
}
void put64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>(v >> shift));
    }
}
// Declared ahead because put_text needs it before its definition below.
bool valid_utf8(std::string_view s) noexcept;

// The length prefix has 16 bits, so 65535 bytes is the longest field. A longer one is refused with
// nothing written, since a truncated length would shift every field after it.
bool put_bytes(std::string& out, std::string_view bytes) {
    if (bytes.size() > 0xffff) {
        return false;
    }
    put16(out, static_cast<std::uint16_t>(bytes.size()));
    out.append(bytes);
    return true;
}
// A text field the reader takes only as UTF-8: bytes that are not (a request path can hold
// any) would make the reader stop at the record, and lose every record after it.
bool put_text(std::string& out, std::string_view text) {
    return valid_utf8(text) && put_bytes(out, text);
}
// A presence byte comes first, so an absent text and an empty one stay distinct. It is already
// written when the text is refused, so after false the buffer must be thrown away.
bool put_optional_text(std::string& out, const std::optional<std::string_view>& text) {
    put8(out, text ? 1 : 0);
    return !text || put_text(out, *text);
}
bool put_optional_bytes(std::string& out, const std::optional<std::string_view>& bytes) {
    put8(out, bytes ? 1 : 0);
    return !bytes || put_bytes(out, *bytes);
}
std::uint64_t seconds_to_ms(double seconds) {
    // Written as a negated comparison so that NaN ends up here too, along with zero and negative
    // values.
    if (!(seconds > 0)) {
        return 0;
    }
    const double ms = seconds * 1000.0;
    // Caps before the cast, because converting a double beyond the 64-bit range is undefined.
    // Fractions of a millisecond are dropped: 1.5 seconds gives 1500, 0.0004 gives 0.
    return ms >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(ms);
}
std::uint64_t seconds_to_ms(Seconds seconds) {
    // Dividing the limit instead of multiplying the value keeps the test itself from overflowing.
    return seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
}
void put_optional_duration(std::string& out, const std::optional<Seconds>& value) {
    put8(out, value ? 1 : 0);
    if (value) {
        put64(out, seconds_to_ms(*value));
    }
}

// Decodes each sequence to its code point, because checking the bit patterns of the bytes alone
// would let overlong forms and surrogates through. Empty text is valid.
bool valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + n and must lie inside the text: a two-byte lead
        // as the final byte has i + 1 equal to the size and is refused.
        if (i + n >= s.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (d & 0x3f);
        }
        // Refuses code points written in more bytes than they need, surrogates and values above
        // 0x10ffff. C0 AF, for example, decodes to 0x2f, which fits in one byte.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// Refuses control characters other than tab, CR and LF among them, so a decoded value cannot break
// a header line. Bytes from 0x80 up are allowed, which is why this is not a UTF-8 check.
bool visible_value(std::string_view v) noexcept {
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// A cursor over a payload; every read fails once the payload would run out.
struct Cursor {
    // A view into the caller's payload, shortened from the front by each read; the payload must
    // outlive the cursor.
    std::string_view rest;
    // Once false it stays false, so a run of reads can be checked once at its end.
    bool ok = true;

    // A failed read leaves out unchanged and consumes nothing.
    bool take(std::size_t n, std::string_view& out) {
        if (!ok || rest.size() < n) {
            ok = false;
            return false;
        }
        out = rest.substr(0, n);
        rest.remove_prefix(n);
        return true;
    }
    // Returns 0 on failure, which is also a valid value, so callers must look at ok before relying
    // on it. Up to 8 bytes fit the result.
    std::uint64_t number(std::size_t bytes) {
        std::string_view raw;
        if (!take(bytes, raw)) {
            return 0;
        }
        std::uint64_t v = 0;
        for (char c : raw) {
            v = (v << 8) | static_cast<unsigned char>(c);
        }
        return v;
    }
    std::optional<std::string> text() {
        const std::size_t n = number(2);
        std::string_view raw;
        // Invalid UTF-8 counts as a failed read and stops the cursor, just as a short payload
        // does.
        if (!ok || !take(n, raw) || !valid_utf8(raw)) {
            ok = false;
            return std::nullopt;
        }
        return std::string(raw);
    }
    std::optional<std::string> bytes() {
        const std::size_t n = number(2);
        std::string_view raw;
        if (!ok || !take(n, raw)) {
            return std::nullopt;
        }
        return std::string(raw);
    }
};

}  // namespace

std::uint32_t crc32_of(std::string_view bytes) noexcept {
    // The call with a null buffer yields zlib's starting value for the checksum.
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most UINT_MAX bytes per call; frames are far smaller.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    return static_cast<std::uint32_t>(crc);
}

std::string frame_record(std::uint8_t kind, std::string_view payload) {
    std::string out;
    out.reserve(9 + payload.size());
    // The length counts what follows it: 4 bytes of CRC, 1 of kind and the payload. A 10-byte
    // payload gives 15 in a frame of 19 bytes.
    put32(out, static_cast<std::uint32_t>(payload.size() + 5));
    // Holds the place of the CRC, which is filled in once the bytes it covers are there.
    put32(out, 0);
    put8(out, kind);
    out.append(payload);
    // Offset 8 skips length and CRC, so the checksum covers kind and payload, the same bytes
    // apply_frame checks.
    const std::uint32_t crc = crc32_of(std::string_view(out).substr(8));
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<char>(crc >> (24 - 8 * i));
    }
    return out;
}

// Gives callers the same test put_text applies, so they can tell whether a text can be recorded.
bool is_record_text(std::string_view text) noexcept {
    return valid_utf8(text);
}

std::string encode_remove_record(std::string_view key) {
    std::string payload;
    put_text(payload, key.substr(0, std::min<std::size_t>(key.size(), 0xffff)));
    return frame_record(kRemoveRecord, payload);
}

// Returns nullopt when a field does not fit its width, a text is not UTF-8 or the frame would be
// too long; an entry is refused whole rather than shortened. The payload is written straight
// behind a 9-byte gap for the frame header, which saves copying the body again through
// frame_record.
std::optional<std::string> encode_store_record(std::string_view key, const CacheEntry& entry,
                                               std::int64_t now_unix_ms, Clock::time_point now) {
    // An estimate for the reservation only; tags and vary names are not counted, and the string
    // grows if they need more.
    std::size_t size = 64 + key.size() + entry.base_key.size() + entry.request_path.size() +
                       entry.host.size() + (entry.body ? entry.body->size() : 0);
    for (const auto& field : *entry.headers) {
        size += 3 + field.name.size() + field.value.size();
    }
    std::string out;
    out.reserve(size + 9);
    out.resize(9);
    // The key must come first: apply_frame reads it for every kind of record and hands
    // decode_entry what follows.
    if (!put_text(out, key) || !put_text(out, entry.base_key)) {
        return std::nullopt;
    }
    put8(out, entry.private_ ? 1 : 0);
    put16(out, entry.status);
    if (entry.headers->size() > 0xffff) {
        return std::nullopt;
    }
    put16(out, static_cast<std::uint16_t>(entry.headers->size()));
    for (const auto& field : *entry.headers) {
        if (field.name.size() > 0xff || field.value.size() > 0xffff) {
            return std::nullopt;
        }
        put8(out, static_cast<std::uint8_t>(field.name.size()));
        for (char c : field.name) {
            // Lowercases ASCII letters by hand, so the locale has no influence.
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        put16(out, static_cast<std::uint16_t>(field.value.size()));
        out.append(field.value);
    }
    // A missing body and an empty one both become length 0, and decode_entry restores both as no
    // body.
    const std::size_t body = entry.body ? entry.body->size() : 0;
    if (body > 0xffffffffULL) {
        return std::nullopt;
    }
    put32(out, static_cast<std::uint32_t>(body));
    if (body) {
        out.append(entry.body->view());
    }
    // A steady-clock time means nothing in another run, so the entry's age is taken and subtracted
    // from the wall clock. Stored 5 seconds ago at wall time 1000000 ms, it is recorded as 995000.
    // A stored_at ahead of now counts as age 0.
    const auto age_ms = static_cast<std::int64_t>(
        now > entry.stored_at
            ? std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.stored_at).count()
            : 0);
    // Clamps at the smallest value, since the subtraction could otherwise overflow a signed
    // integer.
    const std::int64_t stored = now_unix_ms < std::numeric_limits<std::int64_t>::min() + age_ms
                                    ? std::numeric_limits<std::int64_t>::min()
                                    : now_unix_ms - age_ms;
    put64(out, static_cast<std::uint64_t>(stored));
    put64(out, seconds_to_ms(entry.ttl));
    put_optional_duration(out, entry.stale_while_revalidate);
    put_optional_duration(out, entry.stale_if_error);
    put8(out, entry.must_revalidate ? 1 : 0);
    put64(out, entry.reserved);
    if (!put_optional_text(out, entry.private_identity)) {
        return std::nullopt;
    }
    if (entry.tags.size() > 0xffff) {
        return std::nullopt;
    }
    put16(out, static_cast<std::uint16_t>(entry.tags.size()));
    for (const CacheTag& tag : entry.tags) {
        put8(out, tag.private_ ? 1 : 0);
        if (!put_text(out, tag.tag)) {
            return std::nullopt;
        }
    }
    if (!put_text(out, entry.request_path) || !put_text(out, entry.host) ||
        !put_optional_bytes(out, entry.etag()) || !put_optional_bytes(out, entry.last_modified())) {
        return std::nullopt;
    }
    if (entry.vary.headers.size() > 0xff) {
        return std::nullopt;
    }
    put8(out, static_cast<std::uint8_t>(entry.vary.headers.size()));
    for (const std::string& name : entry.vary.headers) {
        if (name.size() > 0xff) {
            return std::nullopt;
        }
        put8(out, static_cast<std::uint8_t>(name.size()));
        out.append(name);
    }
    if (entry.vary.cookies.size() > 0xffff) {
        return std::nullopt;
    }
    put16(out, static_cast<std::uint16_t>(entry.vary.cookies.size()));
    for (const std::string& cookie : entry.vary.cookies) {
        if (!put_text(out, cookie)) {
            return std::nullopt;
        }
    }
    if (!put_optional_text(out, entry.vary.value_variable)) {
        return std::nullopt;
    }
    // Stays the last field, because decode_entry recognises its absence by the payload ending
    // here.
    put8(out, entry.vary.litespeed_vary_off ? 1 : 0);
    const std::size_t length = out.size() - 4;
    if (length > kMaxFrameLength) {
        return std::nullopt;
    }
    // The kind must be in place before the CRC is computed, which covers it.
    out[8] = static_cast<char>(kStoreRecord);
    const std::uint32_t crc = crc32_of(std::string_view(out).substr(8));
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(length >> (24 - 8 * i));
        out[4 + i] = static_cast<char>(crc >> (24 - 8 * i));
    }
    return out;
}

// Rebuilds an entry from a store payload whose key has been removed. nullopt means that the
// payload is cut short, has bytes left over or holds a value outside its range.
std::optional<CacheEntry> decode_entry(std::string_view payload, std::int64_t now_unix_ms,
                                       Clock::time_point now) {
    Cursor c{payload};
    CacheEntry entry;
    auto base = c.text();
    if (!base) {
        return std::nullopt;
    }
    entry.base_key = std::move(*base);
    const auto private_flag = c.number(1);
    if (!c.ok || private_flag > 1) {
        return std::nullopt;
    }
    entry.private_ = private_flag == 1;
    entry.status = static_cast<std::uint16_t>(c.number(2));
    if (!c.ok || entry.status < 100 || entry.status > 999) {
        return std::nullopt;
    }
    const auto header_count = c.number(2);
    auto headers = std::make_shared<http::HeaderMap>();
    // Testing ok in the condition ends the loop at the first short read, whatever count the record
    // claims.
    for (std::uint64_t i = 0; c.ok && i < header_count; ++i) {
        std::string_view name;
        std::string_view value;
        c.take(c.number(1), name);
        c.take(c.number(2), value);
        // The same limits that HTTP puts on names apply to decoded ones, so a record cannot put a
        // malformed field into a response.
        if (!c.ok || name.empty() || http::header_name_error(name) || !visible_value(value)) {
            return std::nullopt;
        }
        headers->append(std::string(name), std::string(value));
    }
    entry.headers = std::move(headers);
    const auto body_length = c.number(4);
    std::string_view body;
    if (!c.take(body_length, body)) {
        return std::nullopt;
    }
    if (body_length > 0) {
        entry.body = std::make_shared<const StoredBytes>(body);
    }
    const auto stored = static_cast<std::int64_t>(c.number(8));
    entry.ttl = static_cast<double>(c.number(8)) / 1000.0;
    auto duration = [&]() -> std::optional<Seconds> {
        if (c.number(1) == 0) {
            return std::nullopt;
        }
        // Durations come back in whole seconds, while the TTL above keeps its milliseconds: 1500
        // gives 1 here and 1.5 there.
        return c.number(8) / 1000;
    };
    // Each call moves the cursor, so these two must stay in the order they were written.
    entry.stale_while_revalidate = duration();
    entry.stale_if_error = duration();
    entry.must_revalidate = c.number(1) != 0;
    entry.reserved = c.number(8);
    if (c.number(1) != 0) {
        // A failed read leaves ok false, which makes the reads of path and host below fail and the
        // record be refused.
        entry.private_identity = c.text();
    }
    const auto tag_count = c.number(2);
    for (std::uint64_t i = 0; c.ok && i < tag_count; ++i) {
        const auto flag = c.number(1);
        auto tag = c.text();
        if (!c.ok || flag > 1 || !tag) {
            return std::nullopt;
        }
        entry.tags.push_back({std::move(*tag), flag == 1});
    }
    auto path = c.text();
    auto host = c.text();
    if (!path || !host) {
        return std::nullopt;
    }
    entry.request_path = std::move(*path);
    entry.host = std::move(*host);
    // The validators are read from the stored header fields: these copies are only checked.
    for (int field = 0; field < 2; ++field) {
        if (c.number(1) != 0) {
            c.bytes();
        }
    }
    const auto vary_headers = c.number(1);
    for (std::uint64_t i = 0; c.ok && i < vary_headers; ++i) {
        std::string_view name;
        c.take(c.number(1), name);
        if (!c.ok || name.empty() || http::header_name_error(name)) {
            return std::nullopt;
        }
        entry.vary.headers.emplace_back(name);
    }
    const auto vary_cookies = c.number(2);
    for (std::uint64_t i = 0; c.ok && i < vary_cookies; ++i) {
        auto cookie = c.text();
        if (!cookie) {
            return std::nullopt;
        }
        entry.vary.cookies.push_back(std::move(*cookie));
    }
    if (c.number(1) != 0) {
        entry.vary.value_variable = c.text();
    }
    // A payload that ends before this flag is accepted and leaves the entry's default in place.
    if (c.ok && !c.rest.empty()) {
        entry.vary.litespeed_vary_off = c.number(1) != 0;
    }
    // Leftover bytes mean that the layout was not the one assumed, so the fields already read
    // cannot be relied on either.
    if (!c.ok || !c.rest.empty()) {
        return std::nullopt;
    }
    // The record does not hold these cookies; the entry gets an empty list rather than a null
    // pointer.
    entry.lsc_cookies = std::make_shared<const std::vector<std::string>>();
    // Back to the steady clock: a record from the future counts as stored just now; one older
    // than the clock's origin is placed at the origin, which still makes it expired.
    // The difference of two signed times can pass the largest int64 (a stored time near its
    // smallest value, as a clamped or damaged record has): taken unsigned, where it fits, and
    // capped, such a record counts as as old as can be.
    const std::int64_t age_ms =
        now_unix_ms > stored
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                  static_cast<std::uint64_t>(now_unix_ms) - static_cast<std::uint64_t>(stored),
                  std::numeric_limits<std::int64_t>::max()))
            : 0;
    const auto since_origin =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    entry.stored_at =
        age_ms >= since_origin ? Clock::time_point{} : now - std::chrono::milliseconds(age_ms);
    if (age_ms >= since_origin) {
        // Make sure an entry that old is seen as expired even though the clock cannot go back
        // that far.
        const double age_s = static_cast<double>(age_ms) / 1000.0;
        // With a clock origin 60 seconds back, an age of 3600 and a TTL of 600 seconds, stored_at
        // alone would show an age of 60. The negative TTL carries the expiry instead, and
        // apply_frame drops such an entry.
        if (age_s > entry.ttl + static_cast<double>(entry.stale_while_revalidate.value_or(0))) {
            entry.ttl = -1;
        }
    }
    return entry;
}

// Applies one frame to the zone. False means that the frame is damaged or of an unknown kind; true
// means that it was understood, even if its entry was then left out.
bool apply_frame(ZoneStore& zone, std::string_view frame, ReplayOutcome& outcome,
                 std::int64_t now_unix_ms, Clock::time_point now) {
    // frame: CRC (4), kind (1), payload.
    if (frame.size() < 7) {
        return false;
    }
    std::uint32_t stored_crc = 0;
    for (int i = 0; i < 4; ++i) {
        stored_crc = (stored_crc << 8) | static_cast<unsigned char>(frame[i]);
    }
    // Checked before any field is interpreted, so damaged bytes are not acted on.
    if (crc32_of(frame.substr(4)) != stored_crc) {
        return false;
    }
    const auto kind = static_cast<std::uint8_t>(frame[4]);
    std::string_view payload = frame.substr(5);
    const std::size_t key_length = (std::size_t(static_cast<unsigned char>(payload[0])) << 8) |
                                   static_cast<unsigned char>(payload[1]);
    if (key_length + 2 > payload.size()) {
        return false;
    }
    const std::string_view key = payload.substr(2, key_length);
    if (!valid_utf8(key)) {
        return false;
    }
    if (kind == kRemoveRecord) {
        // A remove record holds nothing but its key.
        if (payload.size() != key_length + 2) {
            return false;
        }
        if (EntryPtr removed = zone.remove(std::string(key))) {
            zone.forget_vary_rules(removed->base_key);
        }
        ++outcome.records;
        // Counted whether or not the key was in the zone.
        ++outcome.tombstones;
        return true;
    }
    if (kind != kStoreRecord) {
        return false;
    }
    auto entry = decode_entry(payload.substr(2 + key_length), now_unix_ms, now);
    if (!entry) {
        return false;
    }
    // Counted before the checks below, so records can exceed the sum of tombstones and restored
    // entries.
    ++outcome.records;
    // Files written before partial, 304 and 412 answers were refused may still hold some:
    // they answered one request and are not served to others.
    const bool answered_one_request =
        entry->status == 206 || entry->status == 304 || entry->status == 412;
    if (entry->ttl < 0 || entry->expired_at(now) || answered_one_request) {
        return true;
    }
    // The rule and the variant key are copied out of the entry here because the insert below moves
    // it away.
    zone.add_vary_rule(entry->base_key, {entry->vary, entry->private_});
    const std::string variant(key);
    zone.add_variant_key(entry->base_key, variant);
    // Evictions that the insert causes are collected, as the call requires, and dropped without a
    // report.
    EvictionBatch ignored;
    zone.insert(variant, std::make_shared<const CacheEntry>(std::move(*entry)), ignored);
    ++outcome.restored_entries;
    return true;
}

ReplayOutcome replay_buffer(ZoneStore& zone, std::string_view bytes, std::int64_t now_unix_ms,
                            Clock::time_point now) {
    // Feeds replay_frames from memory through a read callback. Each call copies at most n bytes
    // and shortens the view, so the next one continues behind them; an exhausted buffer returns 0.
    // With 10 bytes left and n of 8, the calls give 8, 2 and then 0.
    return replay_frames(
        zone,
        [&](char* out, std::size_t n) -> long {
            const std::size_t take = std::min(n, bytes.size());
            std::copy_n(bytes.data(), take, out);
            bytes.remove_prefix(take);
            return static_cast<long>(take);
        },
        now_unix_ms, now);
}

}  // namespace tarvex::http_cache
