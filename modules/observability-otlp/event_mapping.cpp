#include "modules/observability-otlp/event_mapping.hpp"

#include "core/stage.hpp"
#include "modules/observability-otlp/access_log_visitor.hpp"
#include "modules/observability-otlp/otlp_wire.hpp"
#include "types/observability/baggage.hpp"
#include "types/observability/log_formatter.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

// Inlined here rather than called through the shared library: span keys are short, and the
// call would cost as much as the hash.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tarvex::otlp {

namespace obs = observability;

namespace {

std::uint64_t load_word(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The high and low halves of the full product, folded: every bit of each factor reaches the low
// bits, which pick a key's slot.
std::uint64_t fold_product(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

constexpr std::uint64_t kSeeds[4] = {0x9e3779b97f4a7c15, 0xd6e8feb86659fd93, 0xa0761d6478bd642f,
                                     0xe7037ed1a0b428db};

// Whether two texts of n bytes are the same, for the lengths keys have without a call: from one
// word to four, two or four overlapping words cover them.
bool same_text(const char* a, const char* b, std::size_t n) {
    if (n >= 8 && n <= 16)
        return ((load_word(a) ^ load_word(b)) | (load_word(a + n - 8) ^ load_word(b + n - 8))) == 0;
    if (n > 16 && n <= 32)
        return ((load_word(a) ^ load_word(b)) | (load_word(a + 8) ^ load_word(b + 8)) |
                (load_word(a + n - 16) ^ load_word(b + n - 16)) |
                (load_word(a + n - 8) ^ load_word(b + n - 8))) == 0;
    return std::memcmp(a, b, n) == 0;
}

bool same_key(std::string_view a, std::string_view b) {
    return a.size() == b.size() && same_text(a.data(), b.data(), a.size());
}

}  // namespace

// The keys the server numbers ("pipeline:" and up to 20 digits) are of 8 to 32 bytes: those are
// hashed from their words, with one or two products; other lengths go to XXH3.
std::uint64_t SpanCache::hash_of(std::string_view key) {
    const char* p = key.data();
    const std::size_t n = key.size();
    if (n >= 8 && n <= 16)
        return fold_product(load_word(p) ^ kSeeds[0], load_word(p + n - 8) ^ kSeeds[1] ^ n);
    if (n > 16 && n <= 32)
        return fold_product(load_word(p) ^ kSeeds[0], load_word(p + 8) ^ kSeeds[1]) ^
               fold_product(load_word(p + n - 16) ^ kSeeds[2],
                            load_word(p + n - 8) ^ kSeeds[3] ^ n);
    return XXH3_64bits(p, n);
}

SpanCache::SpanCache(std::size_t capacity) : capacity_(capacity) {}

SpanCache::SpanCache(SpanCache&& other) noexcept {
    *this = std::move(other);
}

SpanCache& SpanCache::operator=(SpanCache&& other) noexcept {
    if (this != &other) {
        capacity_ = other.capacity_;
        size_ = std::exchange(other.size_, 0);
        last_key_ = obs::SpanKey();
        last_span_ = nullptr;
        other.last_span_ = nullptr;
        index_ = std::move(other.index_);
        other.index_.clear();
        mask_ = std::exchange(other.mask_, 0);
        max_slots_ = std::exchange(other.max_slots_, 0);
        chunks_ = std::move(other.chunks_);
        other.chunks_.clear();
        made_ = std::exchange(other.made_, 0);
        free_ = std::exchange(other.free_, kNone);
        newest_ = std::exchange(other.newest_, kNone);
        oldest_ = std::exchange(other.oldest_, kNone);
    }
    return *this;
}

std::uint32_t SpanCache::find(std::string_view key, std::uint64_t hash) const {
    if (index_.empty())
        return kNone;
    const auto low = static_cast<std::uint32_t>(hash);
    for (std::uint32_t i = low & mask_;; i = (i + 1) & mask_) {
        const Slot& slot = index_[i];
        if (slot.entry == 0)
            return kNone;
        if (slot.hash == low) {
            const std::uint32_t n = slot.entry - 1;
            if (same_key(chunks_[n >> kChunkBits][n & (kChunk - 1)].key, key))
                return i;
        }
    }
}

void SpanCache::place(std::uint32_t entry, std::uint32_t hash) {
    std::uint32_t i = hash & mask_;
    while (index_[i].entry != 0)
        i = (i + 1) & mask_;
    index_[i] = Slot{entry + 1, hash};
}

void SpanCache::grow_index() {
    std::vector<Slot> old = std::exchange(index_, std::vector<Slot>(2 * index_.size()));
    mask_ = static_cast<std::uint32_t>(index_.size() - 1);
    // The slots keep their hashes' low halves, from which the new index places them.
    for (const Slot& slot : old)
        if (slot.entry != 0)
            place(slot.entry - 1, slot.hash);
}

// Linear probing without tombstones: the slots after the freed one that would no longer be
// reached from their home slot move back into the gap, so a lookup's probe still stops at the
// first empty slot.
void SpanCache::erase_slot(std::uint32_t gap) {
    for (std::uint32_t i = (gap + 1) & mask_;; i = (i + 1) & mask_) {
        const Slot slot = index_[i];
        if (slot.entry == 0)
            break;
        const std::uint32_t home = slot.hash & mask_;
        // Stays when its home lies cyclically in (gap, i].
        const bool stays = gap <= i ? (gap < home && home <= i) : (gap < home || home <= i);
        if (stays)
            continue;
        index_[gap] = slot;
        gap = i;
    }
    index_[gap] = Slot{};
}

std::uint32_t SpanCache::new_entry() {
    if (free_ != kNone) {
        const std::uint32_t n = free_;
        free_ = at(n).older;
        return n;
    }
    if ((made_ & (kChunk - 1)) == 0)
        chunks_.push_back(std::make_unique<Entry[]>(kChunk));
    return made_++;
}

void SpanCache::unlink(std::uint32_t n) {
    Entry& entry = at(n);
    (entry.newer != kNone ? at(entry.newer).older : newest_) = entry.older;
    (entry.older != kNone ? at(entry.older).newer : oldest_) = entry.newer;
    entry.newer = entry.older = kNone;
}

void SpanCache::push_front(std::uint32_t n) {
    Entry& entry = at(n);
    entry.newer = kNone;
    entry.older = newest_;
    if (newest_ != kNone)
        at(newest_).newer = n;
    newest_ = n;
    if (oldest_ == kNone)
        oldest_ = n;
}

std::optional<PendingSpan> SpanCache::insert(std::string_view key, PendingSpan span) {
    last_span_ = nullptr;
    if (index_.empty()) {
        max_slots_ = 8;
        while (max_slots_ < 2 * capacity_)
            max_slots_ *= 2;
        index_.assign(std::min<std::size_t>(max_slots_, kFirstSlots), Slot{});
        mask_ = static_cast<std::uint32_t>(index_.size() - 1);
    }
    const std::uint64_t hash = hash_of(key);
    std::optional<PendingSpan> out;
    if (const std::uint32_t slot = find(key, hash); slot != kNone) {
        // The same key again: the old span leaves, the new one takes its entry.
        const std::uint32_t n = index_[slot].entry - 1;
        Entry& entry = at(n);
        out = std::move(entry.span);
        entry.span = std::move(span);
        unlink(n);
        push_front(n);
        return out;
    }
    std::uint32_t n;
    if (size_ >= capacity_ && oldest_ != kNone) {
        // Full: the least recently used span leaves, and its entry takes the new one.
        n = oldest_;
        Entry& victim = at(n);
        erase_slot(find(victim.key, hash_of(victim.key)));
        out = std::move(victim.span);
        unlink(n);
    } else {
        n = new_entry();
        ++size_;
        if (2 * size_ > index_.size() && index_.size() < max_slots_)
            grow_index();
    }
    Entry& entry = at(n);
    entry.key.assign(key);
    entry.span = std::move(span);
    place(n, static_cast<std::uint32_t>(hash));
    push_front(n);
    return out;
}

const PendingSpan* SpanCache::touch(std::string_view key) {
    last_span_ = nullptr;
    const std::uint32_t slot = find(key, hash_of(key));
    if (slot == kNone)
        return nullptr;
    const std::uint32_t n = index_[slot].entry - 1;
    if (newest_ != n) {
        unlink(n);
        push_front(n);
    }
    return &at(n).span;
}

const PendingSpan* SpanCache::touch_repeated(std::string_view key) {
    if (last_span_ != nullptr && same_key(last_key_, key))
        return last_span_;
    const PendingSpan* found = touch(key);
    if (found != nullptr) {
        last_key_.assign(key);
        last_span_ = found;
    }
    return found;
}

std::optional<PendingSpan> SpanCache::remove(std::string_view key) {
    last_span_ = nullptr;
    const std::uint32_t slot = find(key, hash_of(key));
    if (slot == kNone)
        return std::nullopt;
    const std::uint32_t n = index_[slot].entry - 1;
    erase_slot(slot);
    unlink(n);
    Entry& entry = at(n);
    PendingSpan span = std::move(entry.span);
    entry.older = free_;
    free_ = n;
    --size_;
    return span;
}

void SpanCache::clear() {
    last_span_ = nullptr;
    last_key_ = obs::SpanKey();
    index_.clear();
    index_.shrink_to_fit();
    mask_ = 0;
    max_slots_ = 0;
    chunks_.clear();
    made_ = 0;
    size_ = 0;
    free_ = newest_ = oldest_ = kNone;
}

namespace {

// Field numbers of the messages written here.
namespace log_field {
constexpr std::uint32_t time = 1, severity_number = 2, severity_text = 3, body = 5, attributes = 6,
                        flags = 8, trace_id = 9, span_id = 10, observed_time = 11;
}
namespace span_field {
constexpr std::uint32_t trace_id = 1, span_id = 2, trace_state = 3, parent_span_id = 4, name = 5,
                        kind = 6, start_time = 7, end_time = 8, attributes = 9, links = 13,
                        status = 15, flags = 16;
}
constexpr std::uint32_t kSpanKindInternal = 1;
constexpr std::uint32_t kSpanKindServer = 2;
constexpr std::uint32_t kStatusCodeError = 2;

template <std::size_t N>
std::string_view view_of(const std::array<std::uint8_t, N>& id) {
    return {reinterpret_cast<const char*>(id.data()), N};
}

using wire::raw_open_key_value;
using wire::raw_text_attribute;

constexpr std::size_t attribute_bound(std::size_t key_size, std::size_t text_size) {
    return wire::key_value_bound(key_size, text_size);
}

// An AnyValue with a string, as a sub-message field.
void put_string_body(std::string& out, std::string_view text) {
    wire::put_tag(out, log_field::body, wire::Length);
    wire::put_varint(out, 1 + wire::varint_size(text.size()) + text.size());
    wire::put_text_always(out, 1, text);
}

void add_baggage(std::string& out, std::uint32_t field,
                 const std::optional<obs::TraceContext>& context,
                 const std::vector<obs::BaggagePromotionRule>& rules, obs::BaggageSignal signal) {
    if (!context || !context->baggage || rules.empty())
        return;
    for (const auto& [name, value] : obs::parse_baggage_header(*context->baggage, rules, signal))
        wire::put_string_attribute(out, field, name, value);
}

// The same, through a cursor.
void add_baggage(wire::GrowingWriter& out, std::uint32_t field, const obs::TraceContext* context,
                 const std::vector<obs::BaggagePromotionRule>& rules, obs::BaggageSignal signal) {
    if (!context || !context->baggage || rules.empty())
        return;
    for (const auto& [name, value] : obs::parse_baggage_header(*context->baggage, rules, signal))
        raw_text_attribute(out.room(attribute_bound(name.size(), value.size())), field, {}, name,
                           value);
}

constexpr std::string_view kControlPlanePrefix = "tarvex.control_plane.";

void add_control_plane(wire::GrowingWriter& out, std::uint32_t field,
                       const obs::SharedControlPlaneMetadata& own,
                       const obs::SharedControlPlaneMetadata& fallback) {
    const auto& metadata = own ? own : fallback;
    if (!metadata)
        return;
    for (const auto& [key, value] : *metadata)
        raw_text_attribute(
            out.room(attribute_bound(kControlPlanePrefix.size() + key.size(), value.size())), field,
            kControlPlanePrefix, key, value);
}

// A log record's body: an AnyValue with the string `a` `b` `c`, as a sub-message field.
void put_string_body(wire::GrowingWriter& out, std::string_view a, std::string_view b = {},
                     std::string_view c = {}) {
    using W = wire::RawWriter;
    const std::size_t n = a.size() + b.size() + c.size();
    W w = out.room(W::bound(W::bound(n)));
    w.tag(log_field::body, wire::Length);
    w.varint(1 + wire::varint_size(n) + n);
    w.tag(1, wire::Length);  // string_value = 1
    w.varint(n);
    char* text = w.p;
    w.copy(a);
    w.copy(b);
    w.copy(c);
    wire::keep_utf8(text, n);
    out.cursor() = w;
}

std::uint64_t to_unix_nano(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// flags, trace_id and span_id of a log record (fields 8 to 10), when the context has ids.
void put_trace_fields(std::string& out, const obs::TraceContext* context) {
    if (!context)
        return;
    auto trace_id = parse_trace_id(context->trace_id_view());
    auto span_id = parse_span_id(context->span_id_view());
    if (!trace_id || !span_id)
        return;
    wire::put_fixed32(out, log_field::flags, context->sampled() ? 1 : 0);
    wire::put_bytes(out, log_field::trace_id, view_of(*trace_id));
    wire::put_bytes(out, log_field::span_id, view_of(*span_id));
}

// The same as put_trace_fields(), through a cursor.
void put_trace_fields(wire::GrowingWriter& out, const obs::TraceContext* context) {
    if (!context)
        return;
    auto trace_id = parse_trace_id(context->trace_id_view());
    auto span_id = parse_span_id(context->span_id_view());
    if (!trace_id || !span_id)
        return;
    wire::RawWriter w = out.room(48);
    w.fixed32(log_field::flags, context->sampled() ? 1 : 0);
    w.bytes(log_field::trace_id, view_of(*trace_id));
    w.bytes(log_field::span_id, view_of(*span_id));
    out.cursor() = w;
}

// Sets a slot's scope, which mostly holds it already from the slot's earlier record.
void set_scope(std::string& scope, std::string_view name) {
    if (std::string_view(scope) != name)
        scope.assign(name);
}

// A span's fields up to the end time (left 0 for the end to fill in), bounded up front and
// written in one go, with `more` bytes of room after them for what the caller writes next at
// the cursor given back; the caller cuts the bytes to what it wrote.
wire::RawWriter write_span_head(PendingSpan& span, std::string_view trace_state,
                                const std::array<std::uint8_t, 8>* parent_span,
                                std::string_view name, std::size_t more) {
    std::string& out = span.bytes;
    // Room for the end's fields too, so that the span is not moved as it grows.
    out.reserve(768);
    using W = wire::RawWriter;
    out.resize(W::bound(16) + W::bound(8) + W::bound(trace_state.size()) + W::bound(8) +
               W::bound(name.size()) + 3 * W::bound(10) + more);
    W w{out.data()};
    w.bytes(span_field::trace_id, view_of(span.trace_id));
    w.bytes(span_field::span_id, view_of(span.span_id));
    w.text_field(span_field::trace_state, trace_state);
    if (parent_span)
        w.bytes(span_field::parent_span_id, view_of(*parent_span));
    w.bytes(span_field::name, name);
    w.uint(span_field::kind, name == "tarvex.request" ? kSpanKindServer : kSpanKindInternal);
    w.fixed64_always(span_field::start_time, span.start_time);
    span.end_time_at = static_cast<std::size_t>(w.p - out.data());
    w.fixed64_always(span_field::end_time, 0);
    return w;
}

template <typename Attribute>
std::size_t attribute_bound(const Attribute& a) {
    const auto text = obs::attribute_text(a.value);
    return attribute_bound(a.name.size(), text ? text->size() : 0);
}

template <typename Attribute>
void raw_attribute(wire::RawWriter& w, std::uint32_t field, const Attribute& a) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, obs::FixedText>) {
                raw_text_attribute(w, field, {}, a.name, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                raw_open_key_value(w, field, {}, a.name, 2);
                *w.p++ = 0x10;  // bool_value = 2
                *w.p++ = v ? '\1' : '\0';
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                const auto bits = static_cast<std::uint64_t>(v);
                raw_open_key_value(w, field, {}, a.name, 1 + wire::varint_size(bits));
                *w.p++ = 0x18;  // int_value = 3
                w.varint(bits);
            } else {
                raw_open_key_value(w, field, {}, a.name, 9);
                w.fixed64_always(4, std::bit_cast<std::uint64_t>(v));  // double_value = 4
            }
        },
        a.value);
}

// A record's attribute, in the bytes its event form's attribute gives.
void raw_attribute(wire::RawWriter& w, std::uint32_t field, const obs::AttributeRef& a) {
    switch (a.kind) {
        case obs::AttributeRef::Kind::Fixed:
        case obs::AttributeRef::Kind::Text:
            raw_text_attribute(w, field, {}, a.name, a.text);
            return;
        case obs::AttributeRef::Kind::Bool:
            raw_open_key_value(w, field, {}, a.name, 2);
            *w.p++ = 0x10;  // bool_value = 2
            *w.p++ = a.integer != 0 ? '\1' : '\0';
            return;
        case obs::AttributeRef::Kind::Int: {
            const auto bits = static_cast<std::uint64_t>(a.integer);
            raw_open_key_value(w, field, {}, a.name, 1 + wire::varint_size(bits));
            *w.p++ = 0x18;  // int_value = 3
            w.varint(bits);
            return;
        }
        case obs::AttributeRef::Kind::Double:
            raw_open_key_value(w, field, {}, a.name, 9);
            w.fixed64_always(4, std::bit_cast<std::uint64_t>(a.number));  // double_value = 4
            return;
        case obs::AttributeRef::Kind::Run:
            return;  // written out as its attributes: never in a block
    }
}

// A failed span's status: its error text and the error code.
void error_status(wire::RawWriter& w, std::string_view text) {
    // Status { message = 2; code = 3 }
    const std::size_t message = text.empty() ? 0 : 1 + wire::varint_size(text.size()) + text.size();
    w.tag(span_field::status, wire::Length);
    w.varint(message + 2);
    w.text_field(2, text);
    w.uint(3, kStatusCodeError);
}

// A stage step's name attribute, in the bytes raw_text_attribute() gives: its key is a
// constant, and with a usual stage name every length is one byte.
[[gnu::always_inline]] inline void stage_attribute(wire::RawWriter& w, std::string_view stage) {
    constexpr std::string_view key = core::kStageAttributeName;
    constexpr std::uint32_t field = span_field::attributes;
    static_assert(field < 16 && key.size() < 100);
    if (key.size() + stage.size() >= 122) {
        raw_text_attribute(w, field, {}, key, stage);
        return;
    }
    char* p = w.p;
    p[0] = static_cast<char>(field << 3 | wire::Length);
    p[1] = static_cast<char>(2 + key.size() + 2 + 2 + stage.size());
    p[2] = 0x0a;  // key = 1
    p[3] = static_cast<char>(key.size());
    std::memcpy(p + 4, key.data(), key.size());
    p += 4 + key.size();
    p[0] = 0x12;  // value = 2
    p[1] = static_cast<char>(2 + stage.size());
    p[2] = 0x0a;  // string_value = 1
    p[3] = static_cast<char>(stage.size());
    http::copy_short(p + 4, stage.data(), stage.size());
    w.p = p + 4 + stage.size();
}

// Writes every attribute of a list, in order.
template <typename List>
void raw_attributes(wire::RawWriter& w, std::uint32_t field, const List& list) {
    for (const auto& a : list)
        raw_attribute(w, field, a);
}

// A record's list written from its bytes in the block, in the bytes raw_attribute() gives for
// each of its attributes. Most are a text or a number under a short name, whose KeyValue has
// one-byte lengths only: those are written here without an attribute made for them.
void raw_record_attributes(wire::RawWriter& w, std::uint32_t field, const RecordAttributes& list) {
    using Head = obs::span_layout::AttributeHead;
    using Kind = obs::AttributeRef::Kind;
    const unsigned char* at = list.data();
    for (std::uint16_t i = 0; i < list.size(); ++i) {
        Head head;
        std::memcpy(&head, at, sizeof head);
        const char* name = reinterpret_cast<const char*>(at + sizeof head);
        const char* value = name + head.name_size;
        const auto kind = static_cast<Kind>(head.kind);
        const std::size_t name_size = head.name_size;
        if (field < 16 && name_size != 0 && name_size < 100) {
            const char tag = static_cast<char>(field << 3 | wire::Length);
            if ((kind == Kind::Fixed || kind == Kind::Text) && name_size + head.value_size < 122) {
                // KeyValue { key = 1; value = 2 { string_value = 1 } }
                const std::size_t text_size = head.value_size;
                char* p = w.p;
                p[0] = tag;
                p[1] = static_cast<char>(2 + name_size + 2 + 2 + text_size);
                p[2] = 0x0a;
                p[3] = static_cast<char>(name_size);
                http::copy_short(p + 4, name, name_size);
                p += 4 + name_size;
                p[0] = 0x12;
                p[1] = static_cast<char>(2 + text_size);
                p[2] = 0x0a;
                p[3] = static_cast<char>(text_size);
                http::copy_short(p + 4, value, text_size);
                wire::keep_utf8(p + 4, text_size);
                w.p = p + 4 + text_size;
                at += sizeof head + name_size + head.value_size;
                continue;
            }
            if (kind == Kind::Int) {
                // KeyValue { key = 1; value = 2 { int_value = 3 } }
                std::uint64_t bits;
                std::memcpy(&bits, value, 8);
                const std::size_t value_size = 1 + wire::varint_size(bits);
                char* p = w.p;
                p[0] = tag;
                p[1] = static_cast<char>(2 + name_size + 2 + value_size);
                p[2] = 0x0a;
                p[3] = static_cast<char>(name_size);
                http::copy_short(p + 4, name, name_size);
                p += 4 + name_size;
                p[0] = 0x12;
                p[1] = static_cast<char>(value_size);
                p[2] = 0x18;
                w.p = p + 3;
                w.varint(bits);
                at += sizeof head + name_size + head.value_size;
                continue;
            }
        }
        raw_attribute(w, field, *RecordAttributes::iterator(at, 1));
        at += sizeof head + name_size + head.value_size;
    }
}

// Lists are often empty (a stage step's start attributes always are): those take no call.
[[gnu::always_inline]] inline void raw_attributes(wire::RawWriter& w, std::uint32_t field,
                                                  const RecordAttributes& list) {
    if (!list.empty())
        raw_record_attributes(w, field, list);
}

// The most a list of attributes takes on the wire.
template <typename List>
std::size_t list_bound(const List& list) {
    std::size_t bound = 0;
    for (const auto& a : list)
        bound += attribute_bound(a);
    return bound;
}

// A record's list, without a pass over it: its bytes in the block hold every name and text
// that attribute_bound() counts, so one constant per attribute bounds it as well.
std::size_t list_bound(const RecordAttributes& list) {
    return attribute_bound(0, 0) * list.size() + list.bytes();
}

// A span's end: its end time, then after what its start wrote the end's attributes (none when
// `attributes` is null), the links, the status (when failed) and the flags, bounded up front and
// written in one pass.
template <typename List>
void close_span(PendingSpan& span, const List* attributes, std::uint64_t end_time,
                std::optional<std::string_view> status) {
    std::string& bytes = span.bytes;
    wire::put_fixed64_raw(bytes.data() + span.end_time_at + 1, end_time);
    using W = wire::RawWriter;
    std::size_t bound = span.links.size() + W::bound(4);
    if (attributes)
        bound += list_bound(*attributes);
    if (status)
        bound += W::bound(W::bound(status->size()) + W::bound(1));
    const std::size_t at = bytes.size();
    bytes.resize(at + bound);
    W w{bytes.data() + at};
    if (attributes)
        raw_attributes(w, span_field::attributes, *attributes);
    if (!span.links.empty()) {
        std::memcpy(w.p, span.links.data(), span.links.size());
        w.p += span.links.size();
    }
    if (status)
        error_status(w, *status);
    w.fixed32(span_field::flags, span.flags);
    bytes.resize(static_cast<std::size_t>(w.p - bytes.data()));
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (text)
        return std::string_view(*text);
    return std::nullopt;
}

}  // namespace

IdRandom::IdRandom(std::uint64_t seed) {
    state_[0] = seed;
    for (std::size_t i = 1; i < kWords; ++i)
        state_[i] = 6364136223846793005ULL * (state_[i - 1] ^ (state_[i - 1] >> 62)) + i;
}

void IdRandom::refill() {
    constexpr std::size_t kShift = 156;
    constexpr std::uint64_t kUpper = ~std::uint64_t{0} << 31, kLower = ~kUpper;
    constexpr std::uint64_t kMatrix = 0xB5026F5AA96619E9ULL;
    auto twist = [&](std::size_t k, std::size_t next, std::size_t far) {
        const std::uint64_t y = (state_[k] & kUpper) | (state_[next] & kLower);
        state_[k] = state_[far] ^ (y >> 1) ^ ((y & 1) != 0 ? kMatrix : 0);
    };
    std::size_t k = 0;
    for (; k < kWords - kShift; ++k)
        twist(k, k + 1, k + kShift);
    for (; k < kWords - 1; ++k)
        twist(k, k + 1, k + kShift - kWords);
    twist(kWords - 1, 0, kShift - 1);
    next_ = 0;
}

EventMapper::EventMapper(core::TypedRegistriesHandle registries, UnixNanoClock clock,
                         std::optional<std::uint64_t> seed)
    : registries_(std::move(registries)),
      clock_(clock ? clock : now_unix_nano),
      random_(seed ? *seed : std::random_device{}()) {}

std::array<std::uint8_t, 16> EventMapper::random_trace_id() {
    std::array<std::uint8_t, 16> id{};
    for (;;) {
        std::uint64_t a = random_();
        std::uint64_t b = random_();
        std::memcpy(id.data(), &a, 8);
        std::memcpy(id.data() + 8, &b, 8);
        if (a != 0 || b != 0)
            return id;
    }
}

std::array<std::uint8_t, 8> EventMapper::random_span_id() {
    std::array<std::uint8_t, 8> id{};
    for (;;) {
        std::uint64_t a = random_();
        if (a == 0)
            continue;
        std::memcpy(id.data(), &a, 8);
        return id;
    }
}

void EventMapper::map_access_log(const obs::HttpAccessLogEntry& entry, const OtlpSettings& settings,
                                 const obs::ObservabilityBlockConfig& block,
                                 LogsPipelineEntry& logs) {
    if (!logs.buffer)
        return;
    LogEntry* slot = log_slot(*logs.buffer);
    if (slot == nullptr)
        return;
    // Written into the mapper's own buffer, then copied over the slot's earlier record, whose
    // room it keeps: the buffer has room for the bounds of the usual record's score of
    // attributes (each bound well above what the attribute takes) and grows only for an
    // outsized one, and as its size never shrinks, that room is not zero-filled per record.
    wire::GrowingWriter out(record_scratch_, 1536, wire::GrowingWriter::Reuse{});
    // One reading of the clock stands for the record's time, when it has none of its own, and
    // for when the exporter saw it.
    const std::uint64_t now = clock_();
    if (settings.log_style == LogStyle::Legacy) {
        std::optional<std::string> line;
        if (registries_)
            line = obs::format_access_record(
                *registries_, obs::chosen_format_name(block.block, "format"), entry, block);
        out.room(wire::RawWriter::bound(8)).fixed64(log_field::time, now);
        put_string_body(out, line ? std::string_view(*line) : "<unknown access log>");
    } else {
        auto ts = entry.timestamp();
        out.room(wire::RawWriter::bound(8)).fixed64(log_field::time, ts ? to_unix_nano(*ts) : now);
        put_string_body(out, "Access log (", entry.kind(), ")");
        OtlpAccessLogVisitor visitor(out, log_field::attributes);
        if (!entry.write_fields(visitor))
            entry.visit(visitor);
    }
    const obs::TraceContext* context = entry.trace_context();
    add_baggage(out, log_field::attributes, context, logs.baggage_rules, obs::BaggageSignal::Logs);
    add_control_plane(out, log_field::attributes, entry.control_plane_metadata(),
                      logs.control_plane);
    put_trace_fields(out, context);
    out.room(wire::RawWriter::bound(8)).fixed64(log_field::observed_time, now);
    slot->record.assign(out.written());
    // An outsized record's room is not kept, as a slot's is not.
    if (record_scratch_.size() > kKeptEntryStorage)
        std::string().swap(record_scratch_);
    set_scope(slot->scope, "tarvex.access");
    logs.buffer->commit_push();
}

void EventMapper::map_application_log(const obs::LogEvent& event, const OtlpSettings& settings,
                                      LogsPipelineEntry& logs) {
    if (!logs.buffer)
        return;
    LogEntry* slot = log_slot(*logs.buffer);
    if (slot == nullptr)
        return;
    std::string& record = slot->record;
    record.clear();
    record.reserve(256 + event.message.size());
    const std::uint64_t now = clock_();
    wire::put_fixed64(record, log_field::time, now);
    std::string_view severity;
    std::uint32_t number;
    switch (event.level) {
        case obs::log_level::Error:
            number = 17;
            severity = "ERROR";
            break;
        case obs::log_level::Warn:
            number = 13;
            severity = "WARN";
            break;
        case obs::log_level::Info:
            number = 9;
            severity = "INFO";
            break;
        default:
            number = 5;
            severity = "DEBUG";
            break;
    }
    wire::put_uint(record, log_field::severity_number, number);
    wire::put_bytes(record, log_field::severity_text, severity);
    const bool modern = settings.log_style == LogStyle::Modern;
    put_string_body(record, modern ? event.summary.view() : std::string_view(event.message));
    wire::put_string_attribute(record, log_field::attributes, "log.target", event.target);
    if (modern)
        for (const auto& a : event.attributes)
            wire::put_attribute(record, log_field::attributes, a.name, a.value);
    add_baggage(record, log_field::attributes, event.trace_context, logs.baggage_rules,
                obs::BaggageSignal::Logs);
    put_trace_fields(record, event.trace_context ? &*event.trace_context : nullptr);
    wire::put_fixed64(record, log_field::observed_time, now);
    set_scope(slot->scope, "tarvex");
    logs.buffer->commit_push();
}

void EventMapper::finish_evicted(PendingSpan&& span, TracesPipelineEntry& traces) {
    close_span<std::vector<obs::Attribute>>(span, nullptr, std::max(clock_(), span.start_time),
                                            "Span evicted to prevent unbound memory growth");
    send_pending(span, traces);
}

void EventMapper::send_pending(PendingSpan& span, TracesPipelineEntry& traces) {
    if (!traces.buffer)
        return;
    std::string* slot = span_slot(*traces.buffer);
    if (slot == nullptr)
        return;
    // The span's bytes go to the slot; the slot's old room comes back for a span to start.
    slot->swap(span.bytes);
    traces.buffer->commit_push();
    if (spare_.size() < kSpareSpanBytes && span.bytes.capacity() != 0) {
        span.bytes.clear();
        spare_.push_back(std::move(span.bytes));
    }
}

void EventMapper::map_span_start(const obs::SpanStartEvent& event, TracesPipelineEntry& traces) {
    StartHead head;
    head.name = event.name.view();
    if (event.trace_context) {
        const obs::TraceContext& context = *event.trace_context;
        head.has_context = true;
        head.context_trace_id = context.trace_id_view();
        head.context_span_id = context.span_id_view();
        head.sampled = context.sampled();
        if (context.tracestate)
            head.trace_state = *context.tracestate;
        head.baggage = view_of(context.baggage);
    }
    if (const auto* local = std::get_if<obs::LocalParent>(&event.parent)) {
        head.parent = obs::SpanParentKind::Local;
        head.parent_key = local->key;
    } else if (const auto* remote = std::get_if<obs::RemoteParent>(&event.parent)) {
        head.parent = obs::SpanParentKind::Remote;
        head.parent_key = remote->trace_id;
        head.parent_span = remote->span_id;
    }
    head.time_unix_nano = event.time_unix_nano;
    start_span(head, event.dynamic_attributes, event.attributes, &event.links,
               event.control_plane ? event.control_plane : traces.control_plane, event.key, traces);
}

void EventMapper::map_completed_span(const obs::CompletedSpanEvent& record,
                                     TracesPipelineEntry& traces) {
    if (!traces.buffer)
        return;
    // What the starts of these spans would have been: children of the pipeline's span, without
    // a trace context, links or baggage of their own. Nothing changes the cache between the
    // steps of one record, so one lookup stands for the lookup of each.
    const PendingSpan* parent =
        record.parent_key.empty() ? nullptr : traces.cache.touch_repeated(record.parent_key);
    static const std::vector<obs::Attribute> none;
    const auto& metadata = record.control_plane ? record.control_plane : traces.control_plane;
    using Step = EventStep<std::vector<obs::Attribute>>;
    map_step(parent,
             Step{record.name, record.stage, record.inverse, view_of(record.status),
                  record.start_attributes, record.end_attributes, record.start_unix_nano,
                  record.end_unix_nano},
             metadata, traces);
    for (const obs::LaterStageStep& step : record.later_steps)
        map_step(parent,
                 Step{{},
                      step.stage,
                      step.inverse,
                      view_of(step.status),
                      none,
                      step.end_attributes,
                      step.start_unix_nano,
                      step.end_unix_nano},
                 metadata, traces);
}

struct EventMapper::BlockMapping {
    EventMapper& mapper;
    TracesPipelineEntry& traces;

    const obs::SharedControlPlaneMetadata& metadata(const obs::SharedControlPlaneMetadata* own) {
        return own != nullptr ? *own : traces.control_plane;
    }
    void start(const StartView& v) {
        StartHead head;
        head.name = v.name;
        if (v.has_context) {
            head.has_context = true;
            head.context_trace_id = v.context_trace_id;
            head.context_span_id = v.context_span_id;
            head.sampled = (v.context_flags & 1) != 0;
            if (v.tracestate)
                head.trace_state = *v.tracestate;
            head.baggage = v.baggage;
        }
        head.parent = v.parent;
        head.parent_key = v.parent_key;
        head.parent_span = v.parent_span;
        head.time_unix_nano = v.time_unix_nano;
        mapper.start_span(head, v.dynamic_attributes, v.attributes, nullptr,
                          metadata(v.control_plane), v.key, traces);
    }
    void end(const EndView& v) {
        mapper.end_span(v.key, v.status, v.attributes, v.time_unix_nano, traces);
    }
    void step(const StepView& v) {
        if (!traces.buffer)
            return;
        // The steps of one pipeline follow each other with one parent: one lookup for them all
        // while nothing else touches the cache.
        const PendingSpan* parent = traces.cache.touch_repeated(v.parent_key);
        mapper.map_step(parent, v, metadata(v.control_plane), traces);
    }
};

void EventMapper::map_span_block(const obs::SpanRecordBlock& block, TracesPipelineEntry& traces) {
    BlockMapping mapping{*this, traces};
    read_span_records(block, mapping);
}

template <typename Step>
void EventMapper::map_step(const PendingSpan* parent, const Step& step,
                           const obs::SharedControlPlaneMetadata& metadata,
                           TracesPipelineEntry& traces) {
    const std::string_view fixed_name = step.name;
    const std::string_view stage = step.stage;
    const bool inverse = step.inverse;
    const std::optional<std::string_view> status = step.status;
    const auto& start_attributes = step.start_attributes;
    const auto& end_attributes = step.end_attributes;
    const std::uint64_t start_unix_nano = step.start_unix_nano;
    const std::uint64_t end_unix_nano = step.end_unix_nano;
    // The whole span is known here, so it is written in one pass, straight into the buffer's
    // slot, sized up front for the most it can take, in the field order (and bytes) of a span
    // begun and then ended.
    std::string* slot = span_slot(*traces.buffer);
    if (slot == nullptr)
        return;
    const std::array<std::uint8_t, 16> trace_id = parent ? parent->trace_id : random_trace_id();
    const std::array<std::uint8_t, 8> span_id = random_span_id();
    const std::uint64_t start = start_unix_nano != 0 ? start_unix_nano : clock_();
    const std::uint64_t end = std::max(end_unix_nano != 0 ? end_unix_nano : clock_(), start);
    const std::size_t name_size =
        fixed_name.empty()
            ? core::kStageSpanPrefix.size() + stage.size() + (inverse ? sizeof(".inverse") - 1 : 0)
            : fixed_name.size();
    constexpr std::string_view control_plane_prefix = "tarvex.control_plane.";

    using W = wire::RawWriter;
    std::size_t bound = W::bound(16) + W::bound(8) + W::bound(8) + W::bound(name_size) +
                        3 * W::bound(10) + W::bound(16) + 8;
    if (metadata)
        for (const auto& [key, value] : *metadata)
            bound += attribute_bound(control_plane_prefix.size() + key.size(), value.size());
    if (fixed_name.empty())
        bound += attribute_bound(core::kStageAttributeName.size(), stage.size());
    bound += list_bound(start_attributes) + list_bound(end_attributes);
    if (status)
        bound += W::bound(W::bound(status->size()) + W::bound(1));

    std::string& bytes = *slot;
    bytes.resize(bound);
    W w{bytes.data()};
    w.bytes(span_field::trace_id, view_of(trace_id));
    w.bytes(span_field::span_id, view_of(span_id));
    if (parent)
        w.bytes(span_field::parent_span_id, view_of(parent->span_id));
    w.tag(span_field::name, wire::Length);
    w.varint(name_size);
    if (fixed_name.empty()) {
        std::memcpy(w.p, core::kStageSpanPrefix.data(), core::kStageSpanPrefix.size());
        w.p += core::kStageSpanPrefix.size();
        w.copy(stage);
        if (inverse) {
            std::memcpy(w.p, ".inverse", sizeof(".inverse") - 1);
            w.p += sizeof(".inverse") - 1;
        }
    } else {
        w.copy(fixed_name);
    }
    w.uint(span_field::kind, fixed_name == "tarvex.request" ? kSpanKindServer : kSpanKindInternal);
    w.fixed64_always(span_field::start_time, start);
    w.fixed64_always(span_field::end_time, end);
    if (metadata)
        for (const auto& [key, value] : *metadata)
            raw_text_attribute(w, span_field::attributes, control_plane_prefix, key, value);
    if (fixed_name.empty())
        stage_attribute(w, stage);
    raw_attributes(w, span_field::attributes, start_attributes);
    raw_attributes(w, span_field::attributes, end_attributes);
    if (status)
        error_status(w, *status);
    // flags = 16, fixed32 1: its tag takes two bytes.
    w.tag(span_field::flags, wire::Fixed32);
    *w.p++ = 1;
    *w.p++ = 0;
    *w.p++ = 0;
    *w.p++ = 0;
    bytes.resize(static_cast<std::size_t>(w.p - bytes.data()));
    traces.buffer->commit_push();
}

template <typename DynamicList, typename FixedList>
void EventMapper::start_span(const StartHead& head, const DynamicList& dynamic_attributes,
                             const FixedList& attributes, const std::vector<obs::SpanLink>* links,
                             const obs::SharedControlPlaneMetadata& metadata, std::string_view key,
                             TracesPipelineEntry& traces) {
    // A start stamped by its emitter keeps that time; the clock is for starts made elsewhere.
    const std::uint64_t start_time = head.time_unix_nano != 0 ? head.time_unix_nano : clock_();
    std::optional<std::array<std::uint8_t, 16>> context_trace;
    std::optional<std::array<std::uint8_t, 8>> context_span;
    if (head.has_context) {
        context_trace = parse_trace_id(head.context_trace_id);
        context_span = parse_span_id(head.context_span_id);
    }
    std::optional<std::array<std::uint8_t, 16>> parent_trace;
    std::optional<std::array<std::uint8_t, 8>> parent_span;
    if (head.parent == obs::SpanParentKind::Local) {
        if (const PendingSpan* parent = traces.cache.touch(head.parent_key)) {
            parent_trace = parent->trace_id;
            parent_span = parent->span_id;
        }
    } else if (head.parent == obs::SpanParentKind::Remote) {
        auto t = parse_trace_id(head.parent_key);
        auto s = parse_span_id(head.parent_span);
        if (t && s) {
            parent_trace = *t;
            parent_span = *s;
        }
    }
    PendingSpan span;
    if (!spare_.empty()) {
        span.bytes = std::move(spare_.back());
        spare_.pop_back();
    }
    span.trace_id = context_trace  ? *context_trace
                    : parent_trace ? *parent_trace
                                   : random_trace_id();
    span.span_id = context_span ? *context_span : random_span_id();
    span.flags = head.has_context && !head.sampled ? 0 : 1;
    span.start_time = start_time;

    // The attributes the start holds, bounded up front and written in one pass after the head.
    std::size_t bound = list_bound(dynamic_attributes) + list_bound(attributes);
    if (metadata)
        for (const auto& [k, value] : *metadata)
            bound += attribute_bound(kControlPlanePrefix.size() + k.size(), value.size());
    std::string& out = span.bytes;
    wire::RawWriter w = write_span_head(span, head.trace_state,
                                        parent_span ? &*parent_span : nullptr, head.name, bound);
    raw_attributes(w, span_field::attributes, dynamic_attributes);
    if (metadata)
        for (const auto& [k, value] : *metadata)
            raw_text_attribute(w, span_field::attributes, kControlPlanePrefix, k, value);
    raw_attributes(w, span_field::attributes, attributes);
    out.resize(static_cast<std::size_t>(w.p - out.data()));
    if (head.baggage && !traces.baggage_rules.empty())
        for (const auto& [name, value] : obs::parse_baggage_header(
                 *head.baggage, traces.baggage_rules, obs::BaggageSignal::Traces))
            wire::put_string_attribute(out, span_field::attributes, name, value);

    if (links != nullptr)
        for (const auto& link : *links) {
            auto t = parse_trace_id(link.trace_id);
            auto s = parse_span_id(link.span_id);
            if (!t || !s)
                continue;
            // Link { trace_id = 1; span_id = 2; attributes = 4; flags = 6 }
            wire::Nested l(span.links, span_field::links);
            wire::put_bytes(span.links, 1, view_of(*t));
            wire::put_bytes(span.links, 2, view_of(*s));
            for (const auto& [k, v] : link.attributes)
                wire::put_string_attribute(span.links, 4, k, v);
            wire::put_fixed32(span.links, 6, 1);
        }
    if (auto evicted = traces.cache.insert(key, std::move(span)))
        finish_evicted(std::move(*evicted), traces);
}

void EventMapper::map_span_end(const obs::SpanEndEvent& event, TracesPipelineEntry& traces) {
    end_span(event.key, view_of(event.status), event.attributes, event.time_unix_nano, traces);
}

template <typename List>
void EventMapper::end_span(std::string_view key, std::optional<std::string_view> status,
                           const List& attributes, std::uint64_t time_unix_nano,
                           TracesPipelineEntry& traces) {
    // Finished where it lies in the cache: the span is not moved out for its last fields.
    traces.cache.take(key, [&](PendingSpan& span) {
        const std::uint64_t end = time_unix_nano != 0 ? time_unix_nano : clock_();
        close_span(span, &attributes, std::max(end, span.start_time), status);
        send_pending(span, traces);
    });
}

}  // namespace tarvex::otlp
