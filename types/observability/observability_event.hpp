#pragma once

// Everything the server makes observable travels as one ObservabilityEvent: an access-log
// record, an application log record, a metric data point, or the start or end of a span.
//
// Fixed texts (FixedText) are views of strings with static storage, such as literals: events
// outlive the code that emits them, in exporter queues and across reloads.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/http/trace_context.hpp"
#include "types/observability/control_plane.hpp"
#include "types/observability/http_access_log_entry.hpp"
#include "types/observability/span_key.hpp"

namespace tarvex::observability {

using FixedText = std::string_view;

// Text that is either a fixed text or owned by the event.
class FixedOrOwnedText {
  public:
    FixedOrOwnedText() = default;
    FixedOrOwnedText(FixedText fixed) : value_(fixed) {}  // NOLINT: implicit from literals
    FixedOrOwnedText(const char* fixed) : value_(FixedText(fixed)) {}  // NOLINT
    FixedOrOwnedText(std::string owned) : value_(std::move(owned)) {}  // NOLINT

    std::string_view view() const {
        return std::visit([](const auto& v) { return std::string_view(v); }, value_);
    }
    bool operator==(const FixedOrOwnedText& o) const { return view() == o.view(); }

  private:
    std::variant<FixedText, std::string> value_;
};

// Owned text, fixed text, boolean, signed 64-bit integer or 64-bit float.
using AttributeValue = std::variant<std::string, FixedText, bool, std::int64_t, double>;

// The text of a value that holds text (owned or fixed); no value for booleans and numbers.
std::optional<std::string_view> attribute_text(const AttributeValue& value);

struct Attribute {
    FixedText name;
    AttributeValue value;
};

struct DynamicAttribute {
    std::string name;
    AttributeValue value;
};

// 0 ERROR, 1 WARN, 2 INFO, 3 DEBUG: the process logger's numbering.
namespace log_level {
inline constexpr std::uint8_t Error = 0;
inline constexpr std::uint8_t Warn = 1;
inline constexpr std::uint8_t Info = 2;
inline constexpr std::uint8_t Debug = 3;
}  // namespace log_level

struct AccessLogEvent {
    std::shared_ptr<const HttpAccessLogEntry> entry;
};

struct LogEvent {
    std::uint8_t level = log_level::Info;
    std::string message;
    FixedOrOwnedText summary;  // the message without its variable parts
    std::vector<Attribute> attributes;
    std::optional<TraceContext> trace_context;
    FixedText target;  // "tarvex-" and the module name, e.g. "tarvex-http-proxy"
};

struct InstrumentKind {
    enum class Type : std::uint8_t { Counter, Gauge, UpDownCounter, Histogram };
    Type type = Type::Counter;
    // Histograms only: explicit bucket upper bounds. Shared so that emitting a point copies no
    // list.
    std::shared_ptr<const std::vector<double>> bucket_boundaries;

    static InstrumentKind counter() { return {Type::Counter, nullptr}; }
    static InstrumentKind gauge() { return {Type::Gauge, nullptr}; }
    static InstrumentKind up_down_counter() { return {Type::UpDownCounter, nullptr}; }
    static InstrumentKind histogram(std::shared_ptr<const std::vector<double>> bounds = nullptr) {
        return {Type::Histogram, std::move(bounds)};
    }
};

// Counters carry unsigned increments, up-down counters signed deltas, gauges the current value,
// histograms one observation.
using MetricValue = std::variant<std::uint64_t, std::int64_t, double>;

struct MetricEvent {
    FixedText name;  // dotted, e.g. "tarvex.proxy.requests"
    FixedText description;
    FixedText unit;  // "s", "By", "1" or a braced noun such as "{backend}"
    InstrumentKind instrument;
    MetricValue value = std::uint64_t{0};
    std::vector<Attribute> attributes;
    std::optional<TraceContext> exemplar_context;
};

struct NoParent {
    bool operator==(const NoParent&) const = default;
};
struct LocalParent {
    SpanKey key;  // the parent span's key
};
struct RemoteParent {
    std::string trace_id;
    std::string span_id;
    std::optional<std::string> baggage;
    std::optional<bool> sampled;  // absent: the caller did not say
};
using SpanParent = std::variant<NoParent, LocalParent, RemoteParent>;

struct SpanStartEvent {
    SpanKey key;  // the span's identity in the process; its SpanEndEvent has the same key
    FixedOrOwnedText name;
    SpanParent parent;
    std::optional<TraceContext> trace_context;
    std::vector<Attribute> attributes;
    // Attributes whose names are built at run time; the attribute-based sampler reads these.
    std::vector<DynamicAttribute> dynamic_attributes;
    std::vector<SpanLink> links;
    SharedControlPlaneMetadata control_plane;
    // When it started, in nanoseconds since the UNIX epoch; 0 until the emitter stamps it.
    std::uint64_t time_unix_nano = 0;
};

struct SpanEndEvent {
    SpanKey key;
    FixedOrOwnedText name;
    std::optional<std::string> status;  // absent for success, else the error text
    std::vector<Attribute> attributes;
    SharedControlPlaneMetadata control_plane;
    // When it ended, in nanoseconds since the UNIX epoch; 0 until the emitter stamps it.
    std::uint64_t time_unix_nano = 0;
};

// A stage step after the first of one completed-span record: the same parent, pipeline kind and
// control-plane metadata as the first.
struct LaterStageStep {
    std::string stage;
    bool inverse = false;
    std::optional<std::string> status;  // absent for success, else the error text
    std::vector<Attribute> end_attributes;
    std::uint64_t start_unix_nano = 0;
    std::uint64_t end_unix_nano = 0;
};

// A span without children, handed over once it has ended: nobody needs its start earlier, and
// one compact record replaces a start and an end event. Its parent is a span of the same
// request (a pipeline's). Most are the spans of stage steps (a stage's run or run_inverse):
// their name is the stage span prefix followed by the stage name (and ".inverse"), their one
// start attribute the stage name. A record with a `name` is another such span (the file
// resolution's), with the start attributes it lists. Times are nanoseconds since the UNIX epoch.
struct CompletedSpanEvent {
    SpanKey parent_key;                             // empty: none
    FixedText label;                                // the pipeline's kind, e.g. "http"
    std::string stage;
    bool inverse = false;
    FixedText name;  // empty for a stage step
    std::vector<Attribute> start_attributes;  // of a named span; a stage step has its stage name
    std::optional<std::string> status;  // absent for success, else the error text
    std::vector<Attribute> end_attributes;
    SharedControlPlaneMetadata control_plane;
    std::uint64_t start_unix_nano = 0;
    std::uint64_t end_unix_nano = 0;
    // The steps of the same pipeline that ended after this one and before the record was handed
    // over, in the order they ended: a pipeline hands its steps over a few at a time, as one
    // event, rather than one event each. None for a named span.
    std::vector<LaterStageStep> later_steps;
};

enum class ObservabilityEventKind : std::uint8_t {
    AccessLog,
    Log,
    Metric,
    SpanStart,
    SpanEnd,
    CompletedSpan
};

struct ObservabilityEvent {
    std::variant<AccessLogEvent, LogEvent, MetricEvent, SpanStartEvent, SpanEndEvent,
                 CompletedSpanEvent>
        value;

    ObservabilityEvent(AccessLogEvent e) : value(std::move(e)) {}  // NOLINT
    ObservabilityEvent(LogEvent e) : value(std::move(e)) {}        // NOLINT
    ObservabilityEvent(MetricEvent e) : value(std::move(e)) {}     // NOLINT
    ObservabilityEvent(SpanStartEvent e) : value(std::move(e)) {}  // NOLINT
    ObservabilityEvent(SpanEndEvent e) : value(std::move(e)) {}    // NOLINT
    ObservabilityEvent(CompletedSpanEvent e) : value(std::move(e)) {}  // NOLINT

    ObservabilityEventKind kind() const {
        return static_cast<ObservabilityEventKind>(value.index());
    }
    bool is_span() const {
        return kind() == ObservabilityEventKind::SpanStart ||
               kind() == ObservabilityEventKind::SpanEnd ||
               kind() == ObservabilityEventKind::CompletedSpan;
    }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
};

using SharedObservabilityEvent = std::shared_ptr<const ObservabilityEvent>;

// The wall clock's distance from the steady clock, as one thread keeps it, so that one read of
// the steady clock gives both. The kernel advances both clocks at the rate it disciplines them
// to: their distance changes only when the wall clock is set (a step, a leap second). It is
// measured again every kRemeasureNanos of steady time, which bounds how long a step goes
// unseen. A measurement that differs from the distance kept by no more than the reads can tell
// (kNoiseNanos, or how far apart its steady reads were) leaves the distance as it is, so that
// the times a thread gives never go back but for a step.
class WallClockOffset {
  public:
    static constexpr std::int64_t kRemeasureNanos = 100'000'000;
    static constexpr std::int64_t kNoiseNanos = 1'000;

    // Whether the distance is to be measured (again) at steady time `steady_nanos`.
    bool due(std::int64_t steady_nanos) const noexcept { return steady_nanos >= next_; }
    // A measurement: the wall clock read between two reads of the steady clock.
    void measured(std::int64_t steady_before, std::int64_t wall_nanos,
                  std::int64_t steady_after) noexcept;
    // The wall time, in nanoseconds since the UNIX epoch, at steady time `steady_nanos`.
    std::int64_t wall_nanos(std::int64_t steady_nanos) const noexcept {
        return steady_nanos + offset_;
    }

  private:
    std::int64_t offset_ = 0;
    std::int64_t next_ = 0;  // steady time of the next measurement; 0: none taken yet
};

// One instant in both clocks: the steady one, for durations and deadlines, and the wall clock,
// for what is exported.
struct SpanInstant {
    std::chrono::steady_clock::time_point steady;
    std::uint64_t unix_nano = 0;  // 0 before 1970

    std::chrono::system_clock::time_point system() const {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(unix_nano)));
    }
};

// The current instant, from one read of the steady clock and the calling thread's
// WallClockOffset.
SpanInstant span_clock_instant() noexcept;

// The current time in nanoseconds since the UNIX epoch; 0 before 1970. The times one thread
// gives, here and from span_clock_instant, are in order (InOrderTimes). Where the processor's cycle
// counter keeps the steady clock (platform/cycle_counter.hpp), a read is the counter's, scaled by
// what the thread last measured of the steady clock against it: the steady clock is read again
// every CycleClockScale::kWindowNanos, so a read is off it by no more than the clock's rate changed
// within a window (its noise, or a slew of the wall clock: microseconds at the most).
std::uint64_t span_clock_unix_nano() noexcept;

// The times one thread gives, kept in order against the small differences between its two
// clocks (a counter's read a little ahead of the steady clock's): a time less than kHoldNanos
// before the latest gives the latest again. A time further back is the wall clock set back, which
// the times follow.
class InOrderTimes {
  public:
    static constexpr std::uint64_t kHoldNanos = 100'000;
    std::uint64_t next(std::uint64_t unix_nano) noexcept {
        if (unix_nano < latest_ && latest_ - unix_nano < kHoldNanos)
            return latest_;
        latest_ = unix_nano;
        return unix_nano;
    }

  private:
    std::uint64_t latest_ = 0;
};

// The steady clock's rate against the cycle counter, as one thread measures it: from two
// readings of both, the later of which is where the thread's reads of the counter are scaled
// from, for one window of steady time. A reading that comes too soon after the one kept to
// measure the rate (less than kMinApartNanos) leaves the rate unknown and the reading kept as it
// was, so that the first reads of a thread go to the steady clock.
class CycleClockScale {
  public:
    static constexpr std::int64_t kWindowNanos = 10'000'000;
    static constexpr std::int64_t kMinApartNanos = 1'000'000;

    // A reading: the counter's `cycles` at steady time `steady_nanos`.
    void measured(std::uint64_t cycles, std::int64_t steady_nanos) noexcept;
    // Whether the counter's `cycles` lie in the window since the last reading kept, with a
    // rate known.
    bool covers(std::uint64_t cycles) const noexcept { return cycles - base_cycles_ < window_; }
    // The steady time at the counter's `cycles`, which covers().
    std::int64_t steady_nanos(std::uint64_t cycles) const noexcept {
        const auto scaled =
            static_cast<unsigned __int128>(cycles - base_cycles_) * nanos_per_cycle_ >> 32;
        return base_steady_ + static_cast<std::int64_t>(scaled);
    }

  private:
    std::uint64_t base_cycles_ = 0;
    std::int64_t base_steady_ = 0;       // 0: no reading kept yet
    std::uint64_t nanos_per_cycle_ = 0;  // 32.32 fixed point
    std::uint64_t window_ = 0;           // in cycles; 0 while the rate is not known
};

// Gives a span start or end the time it happens at, unless it has one: exporters may take it off
// their queues much later, and in batches, and the spans of one request must keep their order
// in time with the stage spans, whose records carry their own times.
inline void stamp_span_time(ObservabilityEvent& event) {
    if (auto* start = std::get_if<SpanStartEvent>(&event.value)) {
        if (start->time_unix_nano == 0)
            start->time_unix_nano = span_clock_unix_nano();
    } else if (auto* end = std::get_if<SpanEndEvent>(&event.value)) {
        if (end->time_unix_nano == 0)
            end->time_unix_nano = span_clock_unix_nano();
    }
}

// Events of one sink queued by one thread as one message, in the order they were emitted.
// Access-log records, most of what a batch holds, lie apart from the other events, each with how
// many of those came before it: an event takes several cache lines, which the emitting thread,
// the exporter and the thread freeing the batch would each touch, and a record's entry here a
// third of one.
inline constexpr std::size_t kMaxBatchEvents = 64;
struct EventBatch {
    struct AccessLog {
        std::shared_ptr<const HttpAccessLogEntry> entry;
        std::uint32_t events_before = 0;  // how many of `events` were emitted before it
    };
    std::vector<ObservabilityEvent> events;
    std::vector<AccessLog> access_logs;

    std::size_t size() const noexcept { return events.size() + access_logs.size(); }
    bool empty() const noexcept { return events.empty() && access_logs.empty(); }
    void clear() noexcept {
        events.clear();
        access_logs.clear();
    }
    void add_access_log(std::shared_ptr<const HttpAccessLogEntry> entry) {
        access_logs.push_back({std::move(entry), static_cast<std::uint32_t>(events.size())});
    }
    // Everything in the order it was emitted: on_event(const ObservabilityEvent&) for an event,
    // on_access_log(std::size_t) with the record's place in `access_logs` for a record.
    template <typename OnEvent, typename OnAccessLog>
    void each_in_order(OnEvent&& on_event, OnAccessLog&& on_access_log) const {
        std::size_t next_event = 0;
        for (std::size_t at = 0; at < access_logs.size(); ++at) {
            for (; next_event < access_logs[at].events_before; ++next_event)
                on_event(events[next_event]);
            on_access_log(at);
        }
        for (; next_event < events.size(); ++next_event)
            on_event(events[next_event]);
    }
};

// The exemplar of one gathered point: the ids of its sampled trace context.
struct PointExemplar {
    std::array<char, 32> trace_id{};
    std::array<char, 16> span_id{};

    std::string_view trace_id_view() const { return {trace_id.data(), trace_id.size()}; }
    std::string_view span_id_view() const { return {span_id.data(), span_id.size()}; }
};

// Points of one series gathered on one thread (QueueSink::Kinds::aggregate_metrics) and handed
// over as one entry. `metric` is the first of them without its trace context, and its value is
// not used. Counters and up-down counters: `total` is the sum of the increments or deltas, and
// `exemplar` that of the last point (none when the last point had none), with the last
// increment (a delta's 64 bits) as its value. Histograms: every observation, in emitted order,
// and beside it (while `exemplars` reaches that far) its exemplar. Points whose trace context
// carries baggage are not gathered: labels may come from it.
struct MetricAggregate {
    std::shared_ptr<const MetricEvent> metric;
    MetricValue total = std::uint64_t{0};
    std::optional<PointExemplar> exemplar;
    std::uint64_t exemplar_value = 0;
    std::vector<double> observations;
    std::vector<std::optional<PointExemplar>> exemplars;
    std::uint32_t points = 0;
};

// The entries one thread gathered since it last handed some over, in the order of the first
// point of each.
struct MetricAggregateBatch {
    std::vector<MetricAggregate> entries;
    std::size_t points = 0;
};

// The request's log fields as "[a=1 b=2] " (name order, trailing blank); empty when there are
// none.
std::string format_log_fields(const LogFieldMap* fields);

}  // namespace tarvex::observability
