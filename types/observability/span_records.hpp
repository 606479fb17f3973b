#pragma once

// Span records: the compact form in which a request thread hands its spans to an exporter.
//
// Building a span as an ObservabilityEvent fills vectors of attributes, owned strings and
// shared pointers, each a heap block that the exporter reads on another core and that comes
// back to be freed later, cold. A request's spans instead go, as described by views on the
// caller's stack, into a block of bytes that belongs to the thread: variable texts are copied
// inline, one record after the other. A full block (or one a couple of milliseconds old) goes
// to the exporter as one queued message, and comes back to the thread that wrote it to be
// written again while still warm.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/prefetch.hpp"
#include "types/http/short_copy.hpp"
#include "types/observability/observability_event.hpp"
#include "types/observability/span_record_layout.hpp"

namespace tarvex::observability {

// An attribute given by views: its name, and a fixed text (static storage), a text that the
// event form would own, a flag, an integer or a double. Or, in a span start's dynamic
// attributes (names the event form owns), a run of
// attributes already in the form records hold them (append_attribute_run): attributes that are
// the same for every request of a connection are then copied as bytes rather than written one by
// one. A run is written out as its attributes, so no reader of a block ever meets one.
struct AttributeRef {
    enum class Kind : std::uint8_t { Fixed, Text, Bool, Int, Double, Run };
    // No initialisers: callers keep arrays of them on the stack and fill what they use, with
    // the functions below.
    std::string_view name;
    Kind kind;
    std::string_view text;
    std::int64_t integer;  // Bool: 0 or 1
    double number;

    static AttributeRef fixed(std::string_view name, std::string_view value) {
        return {name, Kind::Fixed, value, 0, 0};
    }
    static AttributeRef owned(std::string_view name, std::string_view value) {
        return {name, Kind::Text, value, 0, 0};
    }
    static AttributeRef flag(std::string_view name, bool value) {
        return {name, Kind::Bool, {}, value ? 1 : 0, 0};
    }
    static AttributeRef int64(std::string_view name, std::int64_t value) {
        return {name, Kind::Int, {}, value, 0};
    }
    static AttributeRef float64(std::string_view name, double value) {
        return {name, Kind::Double, {}, 0, value};
    }
    // The `count` attributes that append_attribute_run wrote into `bytes`.
    static AttributeRef run(std::string_view bytes, std::uint16_t count) {
        return {{}, Kind::Run, bytes, count, 0};
    }
};

// Appends the attributes to `out` as a run, for AttributeRef::run: false, with `out` as it was,
// when one of them is a run itself or has a text longer than records take. A run's texts are
// its own copies: in the event form every text of a run is an owned text.
bool append_attribute_run(std::span<const AttributeRef> attributes, std::string& out);

struct RemoteParentRef {
    std::string_view trace_id;
    std::string_view span_id;
    const std::optional<std::string>* baggage = nullptr;
    std::optional<bool> sampled;
};

enum class SpanParentKind : std::uint8_t { None, Local, Remote };

// The start of a span that will have an end (SpanStartEvent). Names are fixed texts.
struct SpanStartRecord {
    std::string_view key;
    FixedText name;
    SpanParentKind parent = SpanParentKind::None;
    std::string_view local_parent;  // parent Local: the parent span's key
    RemoteParentRef remote;         // parent Remote
    const std::optional<TraceContext>* trace_context = nullptr;
    // Only the dynamic attributes may hold runs (AttributeRef::run), no other list of a record.
    std::span<const AttributeRef> attributes;
    std::span<const AttributeRef> dynamic_attributes;  // names built at run time
    const std::vector<SpanLink>* links = nullptr;
    const SharedControlPlaneMetadata* control_plane = nullptr;
    std::uint64_t time_unix_nano = 0;
};

// The end of a started span (SpanEndEvent).
struct SpanEndRecord {
    std::string_view key;
    FixedText name;
    std::optional<std::string_view> status;  // absent for success, else the error text
    std::span<const AttributeRef> attributes;
    const SharedControlPlaneMetadata* control_plane = nullptr;
    std::uint64_t time_unix_nano = 0;
};

// A span without children, handed over once it has ended (CompletedSpanEvent without later
// steps): a stage step when `name` is empty, else a named span with its start attributes.
struct SpanStepRecord {
    std::string_view parent_key;
    FixedText label;
    std::string_view stage;
    bool inverse = false;
    FixedText name;
    std::span<const AttributeRef> start_attributes;
    std::optional<std::string_view> status;
    std::span<const AttributeRef> end_attributes;
    const SharedControlPlaneMetadata* control_plane = nullptr;
    std::uint64_t start_unix_nano = 0;
    std::uint64_t end_unix_nano = 0;
};

// What every step of one pipeline shares: its parent's key, its label and its metadata. A
// pipeline's tracker keeps one, so that a step's record is written from it and from the step's
// own parts, without a SpanStepRecord made and read field by field for each step.
struct SpanStepGroup {
    std::string_view parent_key;
    FixedText label;
    const SharedControlPlaneMetadata* control_plane = nullptr;
    // Unique among the groups of the thread that writes the block (next_span_step_group_id),
    // so that a block holds the group's parts once and its steps after them refer to them; 0:
    // every step holds them.
    std::uint64_t id = 0;
};
// A group id of the calling thread's, never given before on it.
std::uint64_t next_span_step_group_id();

// A stage step's own parts: the record of SpanStepRecord with the group's parts and no name
// or start attributes. `status` is null for success.
struct SpanStepParts {
    std::string_view stage;
    bool inverse = false;
    const std::string_view* status = nullptr;
    std::span<const AttributeRef> end_attributes;
    std::uint64_t start_unix_nano = 0;
    std::uint64_t end_unix_nano = 0;
};

// The full step record of a group's step, for the paths that take whole records (a sink
// without a thread block, a writer called off its own thread). The record's texts are the
// group's and the parts'.
SpanStepRecord step_record(const SpanStepGroup& group, const SpanStepParts& step);

// The event forms, for sinks that take events and for the sampler.
SpanStartEvent to_event(const SpanStartRecord& record);
SpanEndEvent to_event(const SpanEndRecord& record);
CompletedSpanEvent to_event(const SpanStepRecord& record);

// One thread's records, in the order they were written. Written by one thread, then only read.
class SpanRecordBlock {
  public:
    static constexpr std::size_t kCapacity = 32 * 1024;

    SpanRecordBlock() = default;
    SpanRecordBlock(const SpanRecordBlock&) = delete;
    SpanRecordBlock& operator=(const SpanRecordBlock&) = delete;

    // False, with nothing written, when the record does not fit in what is left, or when it
    // is of a shape records do not take (a start with links); the caller then hands the span
    // over as an event.
    bool append(const SpanStartRecord& record);
    bool append(const SpanEndRecord& record);
    bool append(const SpanStepRecord& record);
    // The same as appending the step's SpanStepRecord.
    bool append(const SpanStepGroup& group, const SpanStepParts& step);
    // The same as appending each step's SpanStepRecord in turn, all or none: false, with
    // nothing written, when they do not fit together in what is left.
    bool append(const SpanStepGroup& group, std::span<const SpanStepParts> steps);
    // A step without status or attributes, written as append(group, step) would write it:
    // false, with nothing written, when it does not fit or when the group has no id. Inline for
    // a step of the group whose steps the block holds last: most of a pipeline's steps are of
    // this kind, and they follow each other.
    [[gnu::always_inline]] bool append_plain_step(const SpanStepGroup& group,
                                                  std::string_view stage, bool inverse,
                                                  std::uint64_t start_unix_nano,
                                                  std::uint64_t end_unix_nano) {
        using Head = span_layout::GroupStepHead;
        if (group.id != group_ || group.id == 0) [[unlikely]]
            return append_first_plain_step(group, stage, inverse, start_unix_nano,
                                           end_unix_nano);
        // used_ never passes kCapacity, and a stage that fits has a 16-bit size.
        if (stage.size() + sizeof(Head) > kCapacity - used_)
            return false;
        put_plain_step(bytes_ + used_, stage, inverse, start_unix_nano, end_unix_nano);
        used_ += sizeof(Head) + stage.size();
        ++records_;
        ask_ahead();
        return true;
    }

    std::size_t records() const { return records_; }
    bool empty() const { return records_ == 0; }
    std::size_t bytes_used() const { return used_; }
    // Empties it for reuse.
    void clear();
    // Asks for the first lines of a block taken for reuse, before its first record: the block
    // was last read on the reader's core.
    void ask_first_lines() noexcept {
        asked_ = core::prefetch_ahead<core::PrefetchFor::Writing>(bytes_, asked_,
                                                                  4 * core::kCacheLine);
    }

    // Records whose every text is a view of the block: valid as long as the block is. Read by
    // SpanRecordReader.
    const unsigned char* data() const { return bytes_; }
    const SharedControlPlaneMetadata& control_plane(std::uint16_t index) const {
        return kept_[index];
    }

  private:
    template <typename Record>
    bool append_record(const Record& record);
    // append_plain_step for a step whose group's parts go before it.
    bool append_first_plain_step(const SpanStepGroup& group, std::string_view stage, bool inverse,
                                 std::uint64_t start_unix_nano,
                                 std::uint64_t end_unix_nano);
    // Writes the step's head and stage at `at`, where there is room for them.
    static void put_plain_step(unsigned char* at, std::string_view stage, bool inverse,
                               std::uint64_t start_unix_nano, std::uint64_t end_unix_nano) noexcept {
        const span_layout::GroupStepHead head{
            static_cast<std::uint8_t>(span_layout::RecordType::GroupStep),
            inverse ? span_layout::kStepInverse : std::uint8_t{0},
            static_cast<std::uint16_t>(stage.size()),
            0,
            0,
            start_unix_nano,
            end_unix_nano};
        std::memcpy(at, &head, sizeof head);
        http::copy_text(reinterpret_cast<char*>(at + sizeof head), stage.data(), stage.size());
    }
    // A block is used again once its reader is done with it, so the lines ahead of the records
    // were last held by the reader's core: each is asked for, for writing, a few lines before
    // the records reach it, instead of every new line stalling the writing thread. Each line
    // once, records being shorter than a line, and never past the block, whose neighbours may
    // be another thread's.
    void ask_ahead() noexcept {
        constexpr std::size_t kAhead = 6 * core::kCacheLine;
        asked_ = core::prefetch_ahead<core::PrefetchFor::Writing>(
            bytes_, asked_, std::min(kCapacity, used_ + kAhead));
    }
    // The index of the metadata in kept_, adding it when it differs from the last one kept.
    std::uint16_t keep(const SharedControlPlaneMetadata* metadata);

    std::size_t used_ = 0;
    // The lines of the first asked_ bytes have been asked for, for writing (ask_ahead).
    std::size_t asked_ = 0;
    std::size_t records_ = 0;
    std::uint64_t group_ = 0;  // the id of the group written last, 0 for none
    std::vector<SharedControlPlaneMetadata> kept_;
    unsigned char bytes_[kCapacity];
    static_assert(kCapacity <= 0xffff, "what fits in a block has a 16-bit size");
};

// Hands a block to the calling thread for writing: the one it gave back last, if any.
std::unique_ptr<SpanRecordBlock> take_span_block();
// A shared handle whose last release gives the block back to the calling thread's spare
// blocks when that is the thread that took it (released_messages.hpp brings it there), and
// frees it otherwise.
std::shared_ptr<const SpanRecordBlock> share_span_block(std::unique_ptr<SpanRecordBlock> block);

// Reads a block's records back as events, in order. The events are the reader's own, reused
// from record to record; their texts are views of the block and their metadata pointers do not
// own what they point to, so a visitor uses them during its call only.
class SpanRecordReader {
  public:
    struct Visitor {
        virtual ~Visitor() = default;
        virtual void start(const SpanStartEvent& event) = 0;
        virtual void end(const SpanEndEvent& event) = 0;
        virtual void completed(const CompletedSpanEvent& event) = 0;
    };
    void read(const SpanRecordBlock& block, Visitor& visitor);

  private:
    SpanStartEvent start_;
    SpanEndEvent end_;
    CompletedSpanEvent completed_;
    // The group the block's steps refer to, as its record gave it.
    SpanKey group_parent_key_;
    std::string_view group_label_;
    std::uint16_t group_metadata_ = 0;
};

}  // namespace tarvex::observability
