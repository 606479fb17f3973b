#pragma once

// Modules never talk to exporters directly: they hand events to their ObservabilityEmitter,
// which samples span starts and passes every event on to the sinks that the configuration's
// observability blocks name. Emitting never waits for an exporter.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "types/observability/control_plane.hpp"
#include "types/observability/observability_blocks.hpp"
#include "types/observability/observability_event.hpp"
#include "types/observability/observability_queue.hpp"
#include "types/observability/span_records.hpp"
#include "types/observability/trace_sampler.hpp"

namespace tarvex::observability {

class QueueSink;

// What a metric is apart from its points: one object with static storage per metric, which its
// points name by address. Gathering such a point compares no texts and copies neither texts nor
// bucket bounds; only a series' first point is made into a MetricEvent.
struct MetricDescriptor {
    FixedText name;
    FixedText description;
    FixedText unit;
    InstrumentKind instrument;
};

// A point by its parts, lent for one call: what a MetricEvent of the descriptor with these
// attributes and this value holds, without making one.
struct MetricPointRef {
    const MetricDescriptor& descriptor;
    std::span<const Attribute> attributes;
    MetricValue value;
    // 0, or the caller's code of the attribute list, such that points of one descriptor with the
    // same code have equal attributes: a gathering thread then finds their series by the code
    // instead of comparing the attributes. A caller that emits many points of a few lists (one
    // per request) computes it once from what the list is made of.
    std::uint64_t attributes_key = 0;
};

// The point as an event of its own, with a copy of its attributes.
MetricEvent to_event(const MetricPointRef& point, const std::optional<TraceContext>& context);

// Hands completed spans over as records to one sink on one thread, for a caller that hands over
// several there (a pipeline's stage steps): the sink, the thread's slot in it and the thread's
// loop are found once, when it is made, rather than for every record. Used only on the thread
// that made it, while the sink lives. An empty one (false) takes nothing.
class SpanStepWriter {
  public:
    explicit operator bool() const noexcept { return sink_ != nullptr; }
    // As append_span_record: false when nothing was handed over.
    bool append(const SpanStepRecord& record) const;
    // A stage step, as the same SpanStepRecord would be.
    bool append(const SpanStepGroup& group, const SpanStepParts& step) const;
    // A stage step without status or attributes, as append(group, step) of those parts: written
    // straight into the thread's block (after the group's parts when they are not the last
    // there) when the block has room and nothing of the thread's is to be queued before it.
    bool append_step(const SpanStepGroup& group, std::string_view stage, bool inverse,
                     std::uint64_t start_unix_nano, std::uint64_t end_unix_nano) const;
    // Steps of one group in the order they ended, as their SpanStepRecords one after the other
    // would be, in one call: how many of them, from the first on, were handed over.
    std::size_t append(const SpanStepGroup& group, std::span<const SpanStepParts> steps) const;

  private:
    friend class QueueSink;
    QueueSink* sink_ = nullptr;
    void* slot_ = nullptr;  // the thread's QueueSink::ThreadOwners
    boost::asio::io_context* loop_ = nullptr;
    std::uint16_t origin_ = 0;
};

// One exporter's entry point for the events of one observability block. Called from any thread
// at once; implementations keep what they need and push it onto their queue without waiting.
class ObservabilitySink {
  public:
    virtual ~ObservabilitySink() = default;
    // The event is given up by the emitter (the only sink).
    virtual void emit(ObservabilityEvent event) = 0;
    // The same event goes to several sinks.
    virtual void emit_shared(SharedObservabilityEvent event) = 0;
    virtual bool wants_traces() const = 0;
    virtual bool wants_logs() const = 0;
    // Sinks that say false here are never handed metric points / access-log records, so
    // request handling can skip building them when no sink takes them.
    virtual bool wants_metrics() const { return true; }
    virtual bool wants_access_logs() const { return true; }
    // Sinks that say true here gather metric points per series on the emitting thread: they
    // take a point that gather_metric accepts through gather() without owning it. `context`
    // stands for the point's own trace context.
    virtual bool gathers_metrics() const { return false; }
    virtual void gather(const MetricEvent& metric, const std::optional<TraceContext>& context) {
        MetricEvent copy = metric;
        copy.exemplar_context = context;
        emit(ObservabilityEvent(std::move(copy)));
    }
    // The same for a point given by its parts.
    virtual void gather(const MetricPointRef& point, const std::optional<TraceContext>& context) {
        gather(to_event(point, std::nullopt), context);
    }
    // The same for several points of one trace context, in their order.
    virtual void gather(std::span<const MetricPointRef> points,
                        const std::optional<TraceContext>& context) {
        for (const MetricPointRef& point : points)
            gather(point, context);
    }
    // Sinks may take spans as records (span_records.hpp), already sampled and stamped: true
    // when this one took it (or discards spans). False leaves the span to the caller, who hands
    // it over as an event.
    virtual bool append_span(const SpanStartRecord&) { return false; }
    virtual bool append_span(const SpanEndRecord&) { return false; }
    virtual bool append_span(const SpanStepRecord&) { return false; }
    // A writer of this thread's span records for this sink, when it takes them on this thread
    // (and does not drop spans); an empty one otherwise.
    virtual SpanStepWriter span_step_writer() { return {}; }
    // Sinks may take an access-log record without its event being made and handed through
    // emit() first: true when this one took it (or discards access logs). False leaves the
    // record to the caller, who emits it as an event.
    virtual bool append_access_log(std::shared_ptr<const HttpAccessLogEntry>&) { return false; }
};

struct SinkBuildContext {
    SharedObservabilityBlock block;
    SharedControlPlaneMetadata control_plane;
    // Where build_sink leaves its sink; it may leave none.
    std::shared_ptr<ObservabilitySink> sink;
};

// Implemented by each exporter and registered under its provider name.
class ObservabilityProvider {
  public:
    virtual ~ObservabilityProvider() = default;
    virtual std::string_view name() const = 0;
    virtual Result<void> build_sink(SinkBuildContext& context) = 0;
};

// Immutable once built and shared by everything the module runs.
class ObservabilityEmitter {
  public:
    ObservabilityEmitter() = default;
    ObservabilityEmitter(std::vector<std::shared_ptr<ObservabilitySink>> sinks,
                         std::optional<TraceSampler> sampler);

    const std::vector<std::shared_ptr<ObservabilitySink>>& sinks() const { return sinks_; }
    const std::optional<TraceSampler>& sampler() const { return sampler_; }
    // Whether any sink exports span events / application log records: callers skip building
    // events nobody takes.
    bool wants_traces() const { return wants_traces_; }
    bool wants_logs() const { return wants_logs_; }
    bool wants_metrics() const { return wants_metrics_; }
    bool wants_access_logs() const { return wants_access_logs_; }
    // Whether every sink that takes metric points gathers them (and at least one takes them).
    bool gathers_metrics() const { return gathers_metrics_; }

  private:
    std::vector<std::shared_ptr<ObservabilitySink>> sinks_;
    std::optional<TraceSampler> sampler_;
    bool wants_traces_ = false;
    bool wants_logs_ = false;
    bool wants_metrics_ = false;
    bool wants_access_logs_ = false;
    bool gathers_metrics_ = false;
};

using SharedObservabilityEmitter = std::shared_ptr<const ObservabilityEmitter>;

// Drops span starts the sampler rejects (nothing else is sampled: a span end always goes on)
// and hands the event to every sink: by move to a single sink, shared among several. False only
// for a span start that the sampler dropped: true means a span end for that key will follow.
bool emit_event(const ObservabilityEmitter& emitter, ObservabilityEvent event);
// The same; a module without an emitter discards the event.
bool emit_event(const SharedObservabilityEmitter& emitter, ObservabilityEvent event);

// Span starts and ends given as records: the sampler reads a start in its event form, as
// emit_event's does, and the spans it keeps are stamped with the time now (unless they have a
// time) and handed to a single sink as the record when it takes records, else as the event.
// Same result as emit_event. A caller that gives the time spares the record's copy.
bool emit_span(const ObservabilityEmitter& emitter, const SpanStartRecord& record);
bool emit_span(const ObservabilityEmitter& emitter, const SpanEndRecord& record);
// A completed span, sampled by the caller at its start (with stage_span_start's form): as the
// record to a single sink that takes it, else as the event.
void emit_span(const ObservabilityEmitter& emitter, const SpanStepRecord& record);
// The record to the emitter's single sink; false when there are several sinks or the sink did
// not take it, so that nothing was handed over.
bool append_span_record(const ObservabilityEmitter& emitter, const SpanStepRecord& record);
// The emitter's single sink's writer for the calling thread: what append_span_record hands
// records to. Empty when there are several sinks or the sink gives none.
SpanStepWriter span_step_writer(const ObservabilityEmitter& emitter);

// An access-log record, as emit_event of its AccessLogEvent would hand it over: to a single sink
// that takes it as it is, else as the event.
void emit_access_log(const ObservabilityEmitter& emitter,
                     std::shared_ptr<const HttpAccessLogEntry> entry);

// Whether a point can be gathered per series: a counter's unsigned increment, an up-down
// counter's signed delta or a histogram's float or unsigned observation, without baggage in
// its trace context (labels may come from it, which needs every point on its own).
bool gatherable_metric(const MetricEvent& metric);
bool gatherable_metric(const MetricEvent& metric, const std::optional<TraceContext>& context);

// Hands the point to the sinks without building an event, when every sink that takes metrics
// gathers them and the calling thread can: true when so. False when nothing was handed to any
// sink; the caller then emits the point with emit_event. The second form reads the point's
// trace context from `context` instead of its own, which saves the caller a copy.
bool gather_metric(const ObservabilityEmitter& emitter, const MetricEvent& metric);
bool gather_metric(const ObservabilityEmitter& emitter, const MetricEvent& metric,
                   const std::optional<TraceContext>& context);
// The same for a point given by its parts, with `context` as its trace context.
bool gather_metric(const ObservabilityEmitter& emitter, const MetricPointRef& point,
                   const std::optional<TraceContext>& context);
// Gathers the point when the sinks and the calling thread can, else emits it with emit_event.
void record_metric(const ObservabilityEmitter& emitter, const MetricPointRef& point,
                   const std::optional<TraceContext>& context);
// The same for several points of one trace context, in their order, as record_metric of each
// would: the checks, the thread's slot and the call into each sink once for all of them.
void record_metrics(const ObservabilityEmitter& emitter, std::span<const MetricPointRef> points,
                    const std::optional<TraceContext>& context);

// The sink most exporters need: keeps the event kinds it is told to and puts them, with its
// block and control-plane metadata, on its exporter's queue.
class QueueSink : public ObservabilitySink, public std::enable_shared_from_this<QueueSink> {
  public:
    struct Kinds {
        bool access_log = true;
        bool log = true;
        bool metric = true;
        bool traces = true;  // span starts and ends
        // Counter, up-down counter and histogram points emitted on a primary thread are
        // gathered per thread and queued as one message of up to kMaxBatchEvents points, at the
        // latest kBatchDelay after the first. For consumers that read through
        // GenerationConsumerGate, which hands the points out one by one in emitted order.
        bool batch_metrics = false;
        // The same for every kind of event but gauge points: for consumers that take the
        // batches apart themselves and whose events of one thread keep their order.
        bool batch_events = false;
        // With batch_metrics: points that gatherable_metric accepts are summed (counters,
        // up-down counters) or listed (histogram observations) per series on each thread and
        // queued, at the latest kBatchDelay after the first, as one message of one entry per
        // series (MetricAggregateBatch). Points of one thread keep their order: what was
        // gathered is queued before a point that is not; other events keep no order with them.
        // For consumers that apply a series' points in any order with the same result and read
        // the entries themselves.
        bool aggregate_metrics = false;
        // Spans given as records (append_span) are written into a block per thread and queued
        // as one message of the block (ObservabilityMessage::spans). For consumers that read
        // the blocks themselves (SpanRecordReader).
        bool span_records = false;
        bool operator==(const Kinds&) const = default;
    };
    static constexpr std::chrono::milliseconds kBatchDelay{2};

    // The sink of these settings that is already in use, else a new one. Every connection asks
    // its providers for sinks: with one sink each, a busy thread's events were spread over the
    // blocks and batches of every connection it served, each queued on its own (a message per
    // few requests instead of one per block), and each connection paid for slots on every
    // thread. A sink serves any number of threads and callers at once, so one per block and
    // metadata is enough; it lives while any emitter holds it.
    static std::shared_ptr<QueueSink> shared(std::shared_ptr<ObservabilityQueue> queue,
                                             std::string_view provider_name,
                                             SharedObservabilityBlock block,
                                             SharedControlPlaneMetadata control_plane, Kinds kinds);

    QueueSink(std::shared_ptr<ObservabilityQueue> queue, std::string provider_name,
              SharedObservabilityBlock block, SharedControlPlaneMetadata control_plane,
              Kinds kinds);
    // Queues what the threads have gathered and not queued yet.
    ~QueueSink() override;

    void emit(ObservabilityEvent event) override;
    void emit_shared(SharedObservabilityEvent event) override;
    bool wants_traces() const override { return kinds_.traces; }
    bool wants_logs() const override { return kinds_.log; }
    bool wants_metrics() const override { return kinds_.metric; }
    bool wants_access_logs() const override { return kinds_.access_log; }
    bool gathers_metrics() const override { return kinds_.metric && kinds_.aggregate_metrics; }
    void gather(const MetricEvent& metric, const std::optional<TraceContext>& context) override;
    void gather(const MetricPointRef& point, const std::optional<TraceContext>& context) override;
    void gather(std::span<const MetricPointRef> points,
                const std::optional<TraceContext>& context) override;
    // On a primary thread, into the thread's block of span records, queued as one message once
    // full or at the latest kBatchDelay after its first record. Span events of the thread keep
    // their order with its records: what one holds is queued before the other takes more.
    bool append_span(const SpanStartRecord& record) override;
    bool append_span(const SpanEndRecord& record) override;
    bool append_span(const SpanStepRecord& record) override;
    SpanStepWriter span_step_writer() override;
    // On a primary thread, into the thread's batch of events, where emit() would put its event.
    bool append_access_log(std::shared_ptr<const HttpAccessLogEntry>& entry) override;

    bool accepts(ObservabilityEventKind kind) const;

  private:
    // Every queued message holds the block and the metadata. Threads count their references in
    // control blocks of their own, which keep the sink's, so that request threads do not
    // contend for one reference count; the pointers stay the same.
  public:
    // A point's series as words: its name and kind, then per attribute its name, the kind of
    // its value and the value (fixed texts by where they are, owned texts by a hash of their
    // bytes and their length). Points of more attributes are not gathered.
    static constexpr std::size_t kMaxKeyAttributes = 8;
    struct SeriesKey {
        // Only the first `used` are set.
        std::array<std::uint64_t, 2 + 4 * kMaxKeyAttributes> words;
        std::uint32_t used = 0;
        bool owned_text = false;  // whose bytes are compared too
    };

  private:
    // One series' points gathered on one thread since they were last queued; its `metric` is
    // the first point ever seen.
    struct Gathered : MetricAggregate {
        SeriesKey key{};
    };
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t index = 0;  // of the series, plus one; 0 when free
    };
    // The series a thread has seen, found by a hash of the point's key.
    struct GatherTable {
        std::vector<Gathered> series;
        std::vector<Slot> slots;             // open addressing
        std::vector<std::uint32_t> changed;  // series with points, in order of their first
        std::size_t points = 0;
        // The series each metric's last point went to (index plus one, 0 for none), by its
        // name's place: a metric's points mostly follow the one before, and comparing a point
        // with that series' first point costs less than making and looking up its key.
        std::array<std::uint32_t, 32> recent{};
        // The series of points given with an attributes key (MetricPointRef), by descriptor and
        // key, direct-mapped: a point that misses is looked up as any other and takes the slot.
        struct KeyedSeries {
            const MetricDescriptor* descriptor = nullptr;
            std::uint64_t key = 0;
            std::uint32_t index = 0;  // of the series, plus one
        };
        std::array<KeyedSeries, 64> keyed{};
        // The batches this thread queued, in the order it did: one that every reader has let go
        // is filled again, its lists keeping their room, rather than a new one made.
        std::vector<std::shared_ptr<MetricAggregateBatch>> batches;
        std::size_t next_batch = 0;
    };
    // Each thread writes its own; apart, so that threads do not share cache lines.
    struct alignas(64) ThreadOwners {
        SharedObservabilityBlock block;
        SharedControlPlaneMetadata control_plane;
        // Metric points gathered on this thread, not queued yet.
        std::shared_ptr<EventBatch> pending;
        std::unique_ptr<GatherTable> gathered;
        // Span records written on this thread, not queued yet.
        std::unique_ptr<SpanRecordBlock> spans;
        bool pending_spans = false;  // whether `pending` holds a span event
        bool flush_armed = false;
        bool ready = false;  // whether block and control_plane are set
    };
    // The thread's slot, set up on its first use.
    ThreadOwners& owners(std::uint16_t origin) {
        ThreadOwners& own = thread_owners_[origin];
        if (!own.ready) [[unlikely]]
            prepare(own);
        return own;
    }
    void prepare(ThreadOwners& own);
    void enqueue(const SharedObservabilityEvent& event);
    // Whether the event goes into the thread's batch; it is moved there when so.
    bool batched(ObservabilityEvent& event);
    bool batchable(const ObservabilityEvent& event) const;
    static bool batchable_event(const ObservabilityEvent& event);
    // Whether the point was gathered into the thread's table. `Point` is a MetricEvent or a
    // MetricPointRef, read through the adapters in the source.
    template <typename Point>
    bool gathered(const Point& point, const std::optional<TraceContext>& context);
    // The part of gathered() after the thread's slot is found; `exemplar` is the point's
    // sampled trace context, if any.
    template <typename Point>
    bool gather_into(ThreadOwners& own, const Point& point, const TraceContext* exemplar);
    // Once points were gathered: the thread's timer armed, or what it holds queued now.
    void after_gathering(ThreadOwners& own, std::uint16_t origin, boost::asio::io_context& loop);
    // Queues the thread's batch, then what it gathered: the batch's points came first.
    void flush(ThreadOwners& own);
    void flush_batch(ThreadOwners& own);
    void flush_gathered(ThreadOwners& own);
    void flush_spans(ThreadOwners& own);
    // Queues the calling thread's span records, if any: a span event follows them.
    void flush_thread_spans();
    template <typename Record>
    bool append_record(const Record& record);
    // The part of append_record after the thread's slot and loop are found.
    template <typename... Record>
    bool append_to(ThreadOwners& own, std::uint16_t origin, boost::asio::io_context& loop,
                   const Record&... record);
    friend class SpanStepWriter;
    static std::shared_ptr<MetricAggregateBatch> reusable_batch(GatherTable& table);
    template <typename Point>
    static bool find_series(GatherTable& table, const Point& point, Gathered*& series);
    // Makes sure the thread's points are queued within kBatchDelay; false when nothing could
    // keep the sink alive until then (they are to be queued at once).
    bool arm_flush(ThreadOwners& own, std::uint16_t origin, boost::asio::io_context& loop);

    std::shared_ptr<ObservabilityQueue> queue_;
    std::string provider_name_;
    SharedObservabilityBlock block_;
    SharedControlPlaneMetadata control_plane_;
    Kinds kinds_;
    // By origin number (released_messages.hpp): each is only touched by the thread that holds
    // that number.
    std::unique_ptr<ThreadOwners[]> thread_owners_;
};

}  // namespace tarvex::observability
