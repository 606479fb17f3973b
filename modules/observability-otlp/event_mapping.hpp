#pragma once

// Access-log records, application log records and span starts and ends as OTLP log records and
// spans, handed to the pipelines' buffers. Runs inside the exporter task only.

#include <array>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/registries.hpp"
#include "modules/observability-otlp/otlp_settings.hpp"
#include "modules/observability-otlp/pipeline/pipelines.hpp"
#include "modules/observability-otlp/span_record_views.hpp"
#include "types/observability/observability_blocks.hpp"
#include "types/observability/observability_event.hpp"
#include "types/observability/span_key.hpp"
#include "types/observability/span_records.hpp"

namespace tarvex::otlp {

inline constexpr std::size_t kSpanCacheCapacity = 65536;

// A started span waiting for its end, already in its wire form: `bytes` holds the fields up to
// the start time, room for the end time and the attributes so far; the end appends to it.
struct PendingSpan {
    std::string bytes;
    std::size_t end_time_at = 0;  // where the end time's nine bytes go
    std::string links;            // the encoded links, written after the attributes
    std::array<std::uint8_t, 16> trace_id{};
    std::array<std::uint8_t, 8> span_id{};
    std::uint64_t start_time = 0;
    std::uint32_t flags = 0;
};

// Pending spans by key, least recently used first out. Looked up by the event's key as it is
// (no key string is built for a lookup). Every start and end of every request passes through
// here, so nothing is allocated per span once the cache has seen its usual load: the spans live
// in entries that are reused from a free list, allocated a chunk at a time as the cache first
// grows, each with its key inline beside its links, and are found through an open-addressed
// index that doubles as the cache first fills, up to twice the capacity. A cache that holds the
// spans of the requests in flight thus probes an index of a few cache lines, not one of a
// megabyte where every probe misses. The recency order links the entries by their numbers.
class SpanCache {
  public:
    explicit SpanCache(std::size_t capacity = kSpanCacheCapacity);
    SpanCache(SpanCache&& other) noexcept;
    SpanCache& operator=(SpanCache&& other) noexcept;

    // Inserts as most recently used; gives back the span it pushed out (same key, or the least
    // recently used one when full).
    std::optional<PendingSpan> insert(std::string_view key, PendingSpan span);
    // Marks the span as most recently used; null without one.
    const PendingSpan* touch(std::string_view key);
    // The same for a key that many lookups in a row share (the parent of a pipeline's stage
    // steps): while nothing else touched or changed the cache since the last such lookup of the
    // same text, its span is still the most recently used and is given back without a lookup.
    const PendingSpan* touch_repeated(std::string_view key);
    std::optional<PendingSpan> remove(std::string_view key);
    // The same as remove(), with the span handed to `finish` where it lies instead of being
    // moved out; false, calling nothing, without one. `finish` must not change the cache.
    template <typename Finish>
    bool take(std::string_view key, Finish&& finish);
    std::size_t size() const { return size_; }
    void clear();

  private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    // Entries are numbered: chunk number times kChunk plus the place in the chunk.
    static constexpr std::uint32_t kChunkBits = 10;
    static constexpr std::uint32_t kChunk = 1u << kChunkBits;
    static constexpr std::size_t kFirstSlots = 64;
    // The links and the key first: a lookup and the recency update read one cache line.
    struct Entry {
        std::uint32_t newer = kNone;
        std::uint32_t older = kNone;  // the next free entry while on the free list
        observability::SpanKey key;
        PendingSpan span;
    };
    // One index slot: an entry number plus one (0: empty) and the low half of its key's hash,
    // which gives the slot the key's probe starts from and ends most probes of other keys
    // without a look at the entry.
    struct Slot {
        std::uint32_t entry = 0;
        std::uint32_t hash = 0;
    };

    static std::uint64_t hash_of(std::string_view key);
    Entry& at(std::uint32_t n) { return chunks_[n >> kChunkBits][n & (kChunk - 1)]; }
    // The index slot holding `key`, or kNone.
    std::uint32_t find(std::string_view key, std::uint64_t hash) const;
    void erase_slot(std::uint32_t slot);
    void place(std::uint32_t entry, std::uint32_t hash);
    // Twice the slots, when the entries in use fill more than half of them.
    void grow_index();
    std::uint32_t new_entry();
    void unlink(std::uint32_t n);
    void push_front(std::uint32_t n);

    std::size_t capacity_;
    std::size_t size_ = 0;
    // The key of the latest repeated lookup and its span. Null span: nothing remembered.
    observability::SpanKey last_key_;
    const PendingSpan* last_span_ = nullptr;
    // A power of two, made at the first insert and doubled as entries come, to at least twice
    // the capacity (max_slots_).
    std::vector<Slot> index_;
    std::uint32_t mask_ = 0;
    std::size_t max_slots_ = 0;
    std::vector<std::unique_ptr<Entry[]>> chunks_;
    std::uint32_t made_ = 0;  // entries made so far, in use or free
    std::uint32_t free_ = kNone;
    std::uint32_t newest_ = kNone;
    std::uint32_t oldest_ = kNone;
};

template <typename Finish>
bool SpanCache::take(std::string_view key, Finish&& finish) {
    last_span_ = nullptr;
    const std::uint32_t slot = find(key, hash_of(key));
    if (slot == kNone)
        return false;
    const std::uint32_t n = index_[slot].entry - 1;
    erase_slot(slot);
    unlink(n);
    --size_;
    Entry& entry = at(n);
    entry.older = free_;
    free_ = n;
    // The entry is free from here on; nothing reuses it before the next insert.
    finish(entry.span);
    return true;
}

struct TracesPipelineEntry {
    SpanCache cache;
    std::vector<observability::BaggagePromotionRule> baggage_rules;
    std::shared_ptr<SpanBuffer> buffer;
    std::shared_ptr<DoneSignal> done;
    observability::SharedControlPlaneMetadata control_plane;
};

struct LogsPipelineEntry {
    std::vector<observability::BaggagePromotionRule> baggage_rules;
    std::shared_ptr<LogBuffer> buffer;
    std::shared_ptr<DoneSignal> done;
    observability::SharedControlPlaneMetadata control_plane;
};

// Where the mapper reads the time; tests pin it.
using UnixNanoClock = std::uint64_t (*)();

// The 64-bit Mersenne Twister: from a seed, the numbers std::mt19937_64 draws, but with a draw
// that is inlined into the id writers (the library's is a call for every id), the state
// regenerated out of line once every 312 draws.
class IdRandom {
  public:
    explicit IdRandom(std::uint64_t seed);
    std::uint64_t operator()() {
        if (next_ == kWords) [[unlikely]]
            refill();
        std::uint64_t x = state_[next_++];
        x ^= (x >> 29) & 0x5555555555555555ULL;
        x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
        x ^= (x << 37) & 0xFFF7EEE000000000ULL;
        return x ^ (x >> 43);
    }

  private:
    static constexpr std::size_t kWords = 312;
    [[gnu::noinline]] void refill();
    std::array<std::uint64_t, kWords> state_;
    std::size_t next_ = kWords;
};

class EventMapper {
  public:
    explicit EventMapper(core::TypedRegistriesHandle registries = nullptr,
                         UnixNanoClock clock = now_unix_nano,
                         std::optional<std::uint64_t> seed = std::nullopt);

    void map_access_log(const observability::HttpAccessLogEntry& entry,
                        const OtlpSettings& settings,
                        const observability::ObservabilityBlockConfig& block,
                        LogsPipelineEntry& logs);
    void map_access_log(const observability::AccessLogEvent& event, const OtlpSettings& settings,
                        const observability::ObservabilityBlockConfig& block,
                        LogsPipelineEntry& logs) {
        if (event.entry)
            map_access_log(*event.entry, settings, block, logs);
    }
    void map_application_log(const observability::LogEvent& event, const OtlpSettings& settings,
                             LogsPipelineEntry& logs);
    void map_span_start(const observability::SpanStartEvent& event, TracesPipelineEntry& traces);
    void map_span_end(const observability::SpanEndEvent& event, TracesPipelineEntry& traces);
    // Spans that arrive started and ended (stage steps, the file resolution): their parent is
    // looked up as for a start, and they go to the span buffer at once, with their own start
    // and end times, in the record's order.
    void map_completed_span(const observability::CompletedSpanEvent& event,
                            TracesPipelineEntry& traces);
    // A thread's span records, in order, each as its event would be.
    void map_span_block(const observability::SpanRecordBlock& block, TracesPipelineEntry& traces);

  private:
    // What a span start gives its span besides its attributes, from an event or a record.
    struct StartHead {
        std::string_view name;
        bool has_context = false;
        std::string_view context_trace_id;
        std::string_view context_span_id;
        bool sampled = true;
        std::string_view trace_state;
        std::optional<std::string_view> baggage;
        observability::SpanParentKind parent = observability::SpanParentKind::None;
        std::string_view parent_key;   // Local: the parent's key; Remote: its trace id
        std::string_view parent_span;  // Remote
        std::uint64_t time_unix_nano = 0;
    };
    struct BlockMapping;

    std::array<std::uint8_t, 16> random_trace_id();
    std::array<std::uint8_t, 8> random_span_id();
    // A completed span of an event, in the members a StepView has.
    template <typename List>
    struct EventStep {
        std::string_view name;
        std::string_view stage;
        bool inverse = false;
        std::optional<std::string_view> status;
        const List& start_attributes;
        const List& end_attributes;
        std::uint64_t start_unix_nano = 0;
        std::uint64_t end_unix_nano = 0;
    };
    // One completed span (a stage step when its name is empty), with its parent already looked
    // up, written straight into the span buffer. `step` is a StepView or an EventStep: the
    // span's fields are read from it rather than passed one by one, as the steps are most of
    // the spans.
    template <typename Step>
    void map_step(const PendingSpan* parent, const Step& step,
                  const observability::SharedControlPlaneMetadata& metadata,
                  TracesPipelineEntry& traces);
    // The span as built at its start, put into the cache. Not inlined into the block's reader,
    // so that profiles count the starts by its calls.
    template <typename DynamicList, typename FixedList>
    [[gnu::noinline]] void start_span(const StartHead& head, const DynamicList& dynamic_attributes,
                                      const FixedList& attributes,
                                      const std::vector<observability::SpanLink>* links,
                                      const observability::SharedControlPlaneMetadata& metadata,
                                      std::string_view key, TracesPipelineEntry& traces);
    // Not inlined either, so that profiles count the ends by its calls.
    template <typename List>
    [[gnu::noinline]] void end_span(std::string_view key, std::optional<std::string_view> status,
                                    const List& attributes, std::uint64_t time_unix_nano,
                                    TracesPipelineEntry& traces);
    void finish_evicted(PendingSpan&& span, TracesPipelineEntry& traces);
    // Hands a closed span to the buffer, or drops it when the buffer is full.
    void send_pending(PendingSpan& span, TracesPipelineEntry& traces);

    core::TypedRegistriesHandle registries_;
    UnixNanoClock clock_;
    IdRandom random_;
    std::string scratch_;         // the legacy access-log line, reused
    std::string record_scratch_;  // an access log's record as it is written, reused
    // Emptied byte buffers of spans sent, for the spans to start: a started span's bytes take
    // the room of a slot's earlier span instead of an allocation of their own.
    static constexpr std::size_t kSpareSpanBytes = 256;
    std::vector<std::string> spare_;
};

}  // namespace tarvex::otlp
