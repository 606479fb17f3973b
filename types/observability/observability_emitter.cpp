#include "types/observability/observability_emitter.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/runtime.hpp"
#include "types/observability/released_messages.hpp"

namespace tarvex::observability {

ObservabilityEmitter::ObservabilityEmitter(std::vector<std::shared_ptr<ObservabilitySink>> sinks,
                                           std::optional<TraceSampler> sampler)
    : sinks_(std::move(sinks)), sampler_(std::move(sampler)) {
    for (const auto& sink : sinks_) {
        wants_traces_ = wants_traces_ || sink->wants_traces();
        wants_logs_ = wants_logs_ || sink->wants_logs();
        wants_metrics_ = wants_metrics_ || sink->wants_metrics();
        wants_access_logs_ = wants_access_logs_ || sink->wants_access_logs();
    }
    gathers_metrics_ = wants_metrics_;
    for (const auto& sink : sinks_)
        if (sink->wants_metrics() && !sink->gathers_metrics())
            gathers_metrics_ = false;
}

namespace {
// The calling thread's origin number, asked for once: it stays the thread's until it ends.
std::uint16_t thread_origin() {
    thread_local const std::uint16_t origin = current_origin();
    return origin;
}
}  // namespace

bool gatherable_metric(const MetricEvent& metric) {
    return gatherable_metric(metric, metric.exemplar_context);
}

namespace {
// Inlined: every point asks it, once on the emitter's side and once on the sink's.
[[gnu::always_inline]] inline bool gatherable_point(InstrumentKind::Type type,
                                                    const MetricValue& value,
                                                    const std::optional<TraceContext>& context) {
    if (context && context->baggage)
        return false;
    switch (type) {
        case InstrumentKind::Type::Counter:
            return std::holds_alternative<std::uint64_t>(value);
        case InstrumentKind::Type::UpDownCounter:
            return std::holds_alternative<std::int64_t>(value);
        case InstrumentKind::Type::Histogram:
            return !std::holds_alternative<std::int64_t>(value);
        case InstrumentKind::Type::Gauge:
            return false;
    }
    return false;
}

// What gathering reads of a point, in either of its forms.
FixedText point_name(const MetricEvent& metric) {
    return metric.name;
}
FixedText point_name(const MetricPointRef& point) {
    return point.descriptor.name;
}
InstrumentKind::Type point_type(const MetricEvent& metric) {
    return metric.instrument.type;
}
InstrumentKind::Type point_type(const MetricPointRef& point) {
    return point.descriptor.instrument.type;
}
std::span<const Attribute> point_attributes(const MetricEvent& metric) {
    return metric.attributes;
}
std::span<const Attribute> point_attributes(const MetricPointRef& point) {
    return point.attributes;
}
const MetricValue& point_value(const MetricEvent& metric) {
    return metric.value;
}
const MetricValue& point_value(const MetricPointRef& point) {
    return point.value;
}
// A series' first point, without a trace context.
std::shared_ptr<MetricEvent> first_point(const MetricEvent& metric) {
    auto first = std::make_shared<MetricEvent>(metric);
    first->exemplar_context.reset();
    return first;
}
std::shared_ptr<MetricEvent> first_point(const MetricPointRef& point) {
    return std::make_shared<MetricEvent>(to_event(point, std::nullopt));
}
}  // namespace

bool gatherable_metric(const MetricEvent& metric, const std::optional<TraceContext>& context) {
    return gatherable_point(metric.instrument.type, metric.value, context);
}

MetricEvent to_event(const MetricPointRef& point, const std::optional<TraceContext>& context) {
    MetricEvent metric;
    metric.name = point.descriptor.name;
    metric.description = point.descriptor.description;
    metric.unit = point.descriptor.unit;
    metric.instrument = point.descriptor.instrument;
    metric.value = point.value;
    metric.attributes.assign(point.attributes.begin(), point.attributes.end());
    metric.exemplar_context = context;
    return metric;
}

bool gather_metric(const ObservabilityEmitter& emitter, const MetricEvent& metric) {
    return gather_metric(emitter, metric, metric.exemplar_context);
}

bool gather_metric(const ObservabilityEmitter& emitter, const MetricEvent& metric,
                   const std::optional<TraceContext>& context) {
    if (!emitter.gathers_metrics() || !gatherable_metric(metric, context))
        return false;
    // Sinks gather on primary threads only, whose loop runs the timer that queues the points.
    if (core::current_primary_context() == nullptr || thread_origin() >= kMaxOrigins)
        return false;
    for (const auto& sink : emitter.sinks())
        if (sink->wants_metrics())
            sink->gather(metric, context);
    return true;
}

bool gather_metric(const ObservabilityEmitter& emitter, const MetricPointRef& point,
                   const std::optional<TraceContext>& context) {
    if (!emitter.gathers_metrics() ||
        !gatherable_point(point.descriptor.instrument.type, point.value, context))
        return false;
    if (core::current_primary_context() == nullptr || thread_origin() >= kMaxOrigins)
        return false;
    for (const auto& sink : emitter.sinks())
        if (sink->wants_metrics())
            sink->gather(point, context);
    return true;
}

namespace {
// Apart from the callers, whose gathering path then keeps a small frame.
[[gnu::noinline]] void emit_point(const ObservabilityEmitter& emitter, const MetricPointRef& point,
                                  const std::optional<TraceContext>& context) {
    emit_event(emitter, to_event(point, context));
}
}  // namespace

void record_metric(const ObservabilityEmitter& emitter, const MetricPointRef& point,
                   const std::optional<TraceContext>& context) {
    if (!gather_metric(emitter, point, context))
        emit_point(emitter, point, context);
}

void record_metrics(const ObservabilityEmitter& emitter, std::span<const MetricPointRef> points,
                    const std::optional<TraceContext>& context) {
    bool together = emitter.gathers_metrics() && core::current_primary_context() != nullptr &&
                    thread_origin() < kMaxOrigins;
    for (std::size_t i = 0; together && i < points.size(); ++i)
        together = gatherable_point(points[i].descriptor.instrument.type, points[i].value, context);
    if (!together) {
        for (const MetricPointRef& point : points)
            record_metric(emitter, point, context);
        return;
    }
    for (const auto& sink : emitter.sinks())
        if (sink->wants_metrics())
            sink->gather(points, context);
}

bool emit_event(const ObservabilityEmitter& emitter, ObservabilityEvent event) {
    if (emitter.sampler()) {
        if (const auto* start = event.get<SpanStartEvent>())
            if (!should_sample(*emitter.sampler(), *start))
                return false;
    }
    const auto& sinks = emitter.sinks();
    if (sinks.empty())
        return true;
    stamp_span_time(event);
    if (sinks.size() == 1) {
        sinks.front()->emit(std::move(event));
        return true;
    }
    auto shared = std::make_shared<const ObservabilityEvent>(std::move(event));
    for (const auto& sink : sinks)
        sink->emit_shared(shared);
    return true;
}

namespace {

// emit_event's hand-over, for an event already sampled.
void hand_to_sinks(const ObservabilityEmitter& emitter, ObservabilityEvent event) {
    const auto& sinks = emitter.sinks();
    if (sinks.empty())
        return;
    stamp_span_time(event);
    if (sinks.size() == 1) {
        sinks.front()->emit(std::move(event));
        return;
    }
    auto shared = std::make_shared<const ObservabilityEvent>(std::move(event));
    for (const auto& sink : sinks)
        sink->emit_shared(shared);
}

template <typename Record>
[[gnu::always_inline]] inline bool to_single_sink(const ObservabilityEmitter& emitter,
                                                  const Record& record) {
    const auto& sinks = emitter.sinks();
    return sinks.size() == 1 && sinks.front()->append_span(record);
}

}  // namespace

namespace {

// Inlined into emit_span: a request hands over several spans.
template <typename Record>
[[gnu::always_inline]] inline void hand_stamped_span(const ObservabilityEmitter& emitter,
                                                     const Record& record) {
    if (!to_single_sink(emitter, record))
        hand_to_sinks(emitter, to_event(record));
}

// A kept span start or end, stamped unless it has a time, to the sinks. Only a record without a
// time is copied, to be stamped.
template <typename Record>
bool hand_span(const ObservabilityEmitter& emitter, const Record& record) {
    if (emitter.sinks().empty())
        return true;
    if (record.time_unix_nano == 0) [[unlikely]] {
        Record stamped = record;
        stamped.time_unix_nano = span_clock_unix_nano();
        hand_stamped_span(emitter, stamped);
        return true;
    }
    hand_stamped_span(emitter, record);
    return true;
}

}  // namespace

bool emit_span(const ObservabilityEmitter& emitter, const SpanStartRecord& record) {
    if (emitter.sampler() && !should_sample(*emitter.sampler(), to_event(record)))
        return false;
    return hand_span(emitter, record);
}

bool emit_span(const ObservabilityEmitter& emitter, const SpanEndRecord& record) {
    return hand_span(emitter, record);
}

void emit_span(const ObservabilityEmitter& emitter, const SpanStepRecord& record) {
    if (!to_single_sink(emitter, record))
        hand_to_sinks(emitter, to_event(record));
}

bool append_span_record(const ObservabilityEmitter& emitter, const SpanStepRecord& record) {
    return to_single_sink(emitter, record);
}

SpanStepWriter span_step_writer(const ObservabilityEmitter& emitter) {
    const auto& sinks = emitter.sinks();
    return sinks.size() == 1 ? sinks.front()->span_step_writer() : SpanStepWriter();
}

void emit_access_log(const ObservabilityEmitter& emitter,
                     std::shared_ptr<const HttpAccessLogEntry> entry) {
    const auto& sinks = emitter.sinks();
    if (sinks.size() == 1 && sinks.front()->append_access_log(entry))
        return;
    emit_event(emitter, AccessLogEvent{std::move(entry)});
}

bool emit_event(const SharedObservabilityEmitter& emitter, ObservabilityEvent event) {
    if (emitter)
        return emit_event(*emitter, std::move(event));
    return true;
}

QueueSink::QueueSink(std::shared_ptr<ObservabilityQueue> queue, std::string provider_name,
                     SharedObservabilityBlock block, SharedControlPlaneMetadata control_plane,
                     Kinds kinds)
    : queue_(std::move(queue)),
      provider_name_(std::move(provider_name)),
      block_(std::move(block)),
      control_plane_(std::move(control_plane)),
      kinds_(kinds),
      thread_owners_(new ThreadOwners[kMaxOrigins]) {}

std::shared_ptr<QueueSink> QueueSink::shared(std::shared_ptr<ObservabilityQueue> queue,
                                             std::string_view provider_name,
                                             SharedObservabilityBlock block,
                                             SharedControlPlaneMetadata control_plane,
                                             Kinds kinds) {
    // A live sink holds its queue, block and metadata, so none of their addresses can have
    // been taken by another object while its entry locks.
    struct Entry {
        const void* queue;
        const void* block;
        const void* control_plane;
        std::string provider_name;
        Kinds kinds;
        std::weak_ptr<QueueSink> sink;
    };
    static std::mutex mutex;
    static std::vector<Entry> entries;
    std::lock_guard lock(mutex);
    std::erase_if(entries, [](const Entry& entry) { return entry.sink.expired(); });
    for (const Entry& entry : entries)
        if (entry.queue == queue.get() && entry.block == block.get() &&
            entry.control_plane == control_plane.get() && entry.provider_name == provider_name &&
            entry.kinds == kinds)
            if (auto sink = entry.sink.lock())
                return sink;
    auto sink =
        std::make_shared<QueueSink>(queue, std::string(provider_name), block, control_plane, kinds);
    entries.push_back(
        {queue.get(), block.get(), control_plane.get(), std::string(provider_name), kinds, sink});
    return sink;
}

namespace {
// A pointer equal to `shared` whose references are counted apart from it.
template <typename T>
std::shared_ptr<const T> separately_counted(const std::shared_ptr<const T>& shared) {
    if (!shared)
        return nullptr;
    auto holder = std::make_shared<const std::shared_ptr<const T>>(shared);
    return std::shared_ptr<const T>(holder, holder->get());
}
}  // namespace

QueueSink::~QueueSink() {
    // The last reference is gone, so no thread touches its slot any more.
    for (std::size_t origin = 0; origin < kMaxOrigins; ++origin)
        flush(thread_owners_[origin]);
}

void QueueSink::prepare(ThreadOwners& own) {
    own.ready = true;
    if (block_ != nullptr)
        own.block = separately_counted(block_);
    if (control_plane_ != nullptr)
        own.control_plane = separately_counted(control_plane_);
}

void QueueSink::enqueue(const SharedObservabilityEvent& event) {
    const std::uint16_t origin = current_origin();
    if (origin >= kMaxOrigins) {
        enqueue_event(*queue_, event, block_, control_plane_, provider_name_);
        return;
    }
    ThreadOwners& own = owners(origin);
    enqueue_event(*queue_, event, own.block, own.control_plane, provider_name_);
}

bool QueueSink::batchable(const ObservabilityEvent& event) const {
    if (kinds_.batch_events)
        return batchable_event(event);
    if (!kinds_.batch_metrics)
        return false;
    const auto* metric = event.get<MetricEvent>();
    // A gauge's last value wins: its points keep their place among other threads' points.
    return metric != nullptr && metric->instrument.type != InstrumentKind::Type::Gauge;
}

bool QueueSink::batchable_event(const ObservabilityEvent& event) {
    const auto* metric = event.get<MetricEvent>();
    return metric == nullptr || metric->instrument.type != InstrumentKind::Type::Gauge;
}

void QueueSink::flush(ThreadOwners& own) {
    if (own.spans)
        flush_spans(own);
    if (own.pending)
        flush_batch(own);
    if (own.gathered && !own.gathered->changed.empty())
        flush_gathered(own);
}

void QueueSink::flush_spans(ThreadOwners& own) {
    std::unique_ptr<SpanRecordBlock> spans = std::move(own.spans);
    if (spans->empty()) {
        own.spans = std::move(spans);
        return;
    }
    enqueue_span_block(*queue_, share_span_block(std::move(spans)), own.block, own.control_plane,
                       provider_name_);
}

void QueueSink::flush_thread_spans() {
    const std::uint16_t origin = current_origin();
    if (origin >= kMaxOrigins)
        return;
    ThreadOwners& own = thread_owners_[origin];
    if (own.spans && !own.spans->empty())
        flush_spans(own);
}

template <typename Record>
bool QueueSink::append_record(const Record& record) {
    if (!kinds_.traces)
        return true;  // as emit() would: dropped
    if (!kinds_.span_records)
        return false;
    boost::asio::io_context* loop = core::current_primary_context();
    if (loop == nullptr)
        return false;
    const std::uint16_t origin = thread_origin();
    if (origin >= kMaxOrigins)
        return false;
    return append_to(owners(origin), origin, *loop, record);
}

SpanStepWriter QueueSink::span_step_writer() {
    SpanStepWriter writer;
    // A sink that drops spans takes records without writing them: append_span says so.
    if (!kinds_.traces || !kinds_.span_records)
        return writer;
    boost::asio::io_context* loop = core::current_primary_context();
    const std::uint16_t origin = thread_origin();
    if (loop == nullptr || origin >= kMaxOrigins)
        return writer;
    writer.sink_ = this;
    writer.slot_ = &owners(origin);
    writer.loop_ = loop;
    writer.origin_ = origin;
    return writer;
}

// Inlined into both callers: the span path runs several times per request.
template <typename... Record>
[[gnu::always_inline]] inline bool QueueSink::append_to(ThreadOwners& own, std::uint16_t origin,
                                                        boost::asio::io_context& loop,
                                                        const Record&... record) {
    if (own.pending && own.pending_spans) [[unlikely]]
        flush_batch(own);
    if (!own.spans) [[unlikely]]
        own.spans = take_span_block();
    if (!own.spans->append(record...)) [[unlikely]] {
        if (own.spans->empty())
            return false;  // larger than a block, or a shape records do not take
        flush_spans(own);
        own.spans = take_span_block();
        if (!own.spans->append(record...))
            return false;
    }
    // Armed already, but for the block's first record.
    if (!own.flush_armed && !arm_flush(own, origin, loop))
        flush_spans(own);
    return true;
}

bool SpanStepWriter::append(const SpanStepRecord& record) const {
    // Made on this loop's thread; a caller that has moved to another thread goes the long way,
    // to that thread's slot.
    if (core::current_primary_context() != loop_)
        return sink_->append_span(record);
    return sink_->append_to(*static_cast<QueueSink::ThreadOwners*>(slot_), origin_, *loop_, record);
}

bool SpanStepWriter::append(const SpanStepGroup& group, const SpanStepParts& step) const {
    if (core::current_primary_context() != loop_) [[unlikely]]
        return sink_->append_span(step_record(group, step));
    return sink_->append_to(*static_cast<QueueSink::ThreadOwners*>(slot_), origin_, *loop_, group,
                            step);
}

namespace {
// append_step's way when the block cannot take the step as it is: apart, so that the usual
// way needs no frame for the parts.
[[gnu::noinline]] bool append_step_parts(const SpanStepWriter& writer, const SpanStepGroup& group,
                                         std::string_view stage, bool inverse,
                                         std::uint64_t start_unix_nano,
                                         std::uint64_t end_unix_nano) {
    SpanStepParts step;
    step.stage = stage;
    step.inverse = inverse;
    step.start_unix_nano = start_unix_nano;
    step.end_unix_nano = end_unix_nano;
    return writer.append(group, step);
}
}  // namespace

bool SpanStepWriter::append_step(const SpanStepGroup& group, std::string_view stage, bool inverse,
                                 std::uint64_t start_unix_nano,
                                 std::uint64_t end_unix_nano) const {
    // What append_to would find before it writes: on the writer's thread (whose slot it is),
    // a block taken whose flush is armed, and no span event of the thread's waiting to be queued
    // before the step.
    if (core::current_primary_context() == loop_) [[likely]] {
        auto& own = *static_cast<QueueSink::ThreadOwners*>(slot_);
        if (own.spans && own.flush_armed && !own.pending_spans &&
            own.spans->append_plain_step(group, stage, inverse, start_unix_nano, end_unix_nano))
            [[likely]]
            return true;
    }
    return append_step_parts(*this, group, stage, inverse, start_unix_nano, end_unix_nano);
}

std::size_t SpanStepWriter::append(const SpanStepGroup& group,
                                   std::span<const SpanStepParts> steps) const {
    std::size_t handed = 0;
    if (core::current_primary_context() != loop_) [[unlikely]] {
        while (handed < steps.size() && sink_->append_span(step_record(group, steps[handed])))
            ++handed;
        return handed;
    }
    auto& own = *static_cast<QueueSink::ThreadOwners*>(slot_);
    if (sink_->append_to(own, origin_, *loop_, group, steps)) [[likely]]
        return steps.size();
    // Together larger than a block: one by one, each as far as it goes.
    while (handed < steps.size() && sink_->append_to(own, origin_, *loop_, group, steps[handed]))
        ++handed;
    return handed;
}

bool QueueSink::append_span(const SpanStartRecord& record) {
    return append_record(record);
}
bool QueueSink::append_span(const SpanEndRecord& record) {
    return append_record(record);
}
bool QueueSink::append_span(const SpanStepRecord& record) {
    return append_record(record);
}

namespace {

// Event batches a thread keeps for reuse: a batch holds room for kMaxBatchEvents events, and
// under light load a thread queues one for nearly every request. About as many as are out at
// once while exporters hand messages back a few hundred at a time; beyond it they are freed.
constexpr std::size_t kReusedEventBatches = 256;

struct EventBatchPool;
// The calling thread's pool once it has taken a batch; null again once the pool is gone.
thread_local EventBatchPool* event_batch_pool_of_thread = nullptr;

struct EventBatchPool {
    std::vector<EventBatch*> free;
    EventBatchPool() { free.reserve(kReusedEventBatches); }
    ~EventBatchPool() {
        // Batches let go later in the thread's exit are freed.
        event_batch_pool_of_thread = nullptr;
        for (EventBatch* batch : free)
            delete batch;
    }
};

EventBatchPool& thread_event_batch_pool() {
    thread_local EventBatchPool pool;
    event_batch_pool_of_thread = &pool;
    return pool;
}

// Runs where the last reference goes: mostly on the thread that made the batch, when it frees
// what its exporters handed back. The events go at once, as they would with the batch, so that
// no record outlives its message; their room stays for the thread's next batch. A batch let go
// on another thread is freed.
struct ReturnEventBatch {
    EventBatchPool* owner;
    void operator()(EventBatch* batch) const noexcept {
        EventBatchPool* here = event_batch_pool_of_thread;
        if (here != nullptr && here == owner && here->free.size() < kReusedEventBatches) {
            batch->clear();
            here->free.push_back(batch);
            return;
        }
        delete batch;
    }
};

// An empty batch with room for kMaxBatchEvents events: one the calling thread got back, or a
// new one.
std::shared_ptr<EventBatch> take_event_batch() {
    EventBatchPool& pool = thread_event_batch_pool();
    EventBatch* batch = nullptr;
    if (!pool.free.empty()) {
        batch = pool.free.back();
        pool.free.pop_back();
    } else {
        auto made = std::make_unique<EventBatch>();
        made->events.reserve(kMaxBatchEvents);
        made->access_logs.reserve(kMaxBatchEvents);
        batch = made.release();
    }
    // The deleter takes the batch back even when the control block cannot be made.
    return std::shared_ptr<EventBatch>(batch, ReturnEventBatch{&pool});
}

}  // namespace

void QueueSink::flush_batch(ThreadOwners& own) {
    std::shared_ptr<EventBatch> batch = std::move(own.pending);
    own.pending = nullptr;
    own.pending_spans = false;
    enqueue_batch(*queue_, std::move(batch), own.block, own.control_plane, provider_name_);
}

namespace {
// Batches a thread keeps for reuse. A busy thread queues one each kBatchDelay, and exporters
// hand messages back to their thread a few hundred at a time (released_messages.cpp): the
// thread has about that many out at once, and keeps no more than those.
constexpr std::size_t kReusedAggregateBatches = 512;
}  // namespace

std::shared_ptr<MetricAggregateBatch> QueueSink::reusable_batch(GatherTable& table) {
    std::vector<std::shared_ptr<MetricAggregateBatch>>& ring = table.batches;
    if (!ring.empty()) {
        std::shared_ptr<MetricAggregateBatch>& oldest = ring[table.next_batch];
        // The table's is the only reference left: no reader holds the batch or can take it
        // again. The fence pairs with the release of the last reader's reference.
        if (oldest.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            table.next_batch = (table.next_batch + 1) % ring.size();
            return oldest;
        }
    }
    auto batch = std::make_shared<MetricAggregateBatch>();
    if (ring.size() < kReusedAggregateBatches) {
        // The newest, just before the oldest.
        ring.insert(ring.begin() + static_cast<std::ptrdiff_t>(table.next_batch), batch);
        table.next_batch = (table.next_batch + 1) % ring.size();
    }
    return batch;
}

void QueueSink::flush_gathered(ThreadOwners& own) {
    GatherTable& table = *own.gathered;
    std::shared_ptr<MetricAggregateBatch> batch = reusable_batch(table);
    // Entries are filled in place. A series and its entry swap their lists, which copies no
    // observation: the series takes the entry's former room for its next points (a batch only
    // comes back once every reader has let it go).
    batch->entries.resize(table.changed.size());
    for (std::size_t i = 0; i < table.changed.size(); ++i) {
        Gathered& series = table.series[table.changed[i]];
        MetricAggregate& entry = batch->entries[i];
        // A reused batch mostly holds the same series in the same place: no count to touch.
        if (entry.metric != series.metric)
            entry.metric = series.metric;
        entry.total = series.total;
        entry.exemplar = series.exemplar;
        entry.exemplar_value = series.exemplar_value;
        entry.observations.swap(series.observations);
        series.observations.clear();
        entry.exemplars.swap(series.exemplars);
        series.exemplars.clear();
        entry.points = series.points;
        if (std::holds_alternative<std::int64_t>(series.total))
            series.total = std::int64_t{0};
        else
            series.total = std::uint64_t{0};
        series.points = 0;
    }
    batch->points = table.points;
    table.changed.clear();
    table.points = 0;
    enqueue_aggregate(*queue_, std::move(batch), own.block, own.control_plane, provider_name_);
}

namespace {

// Loops whose flush timer went away, counted: a thread's remembered timer is only used while no
// loop has ended since it looked it up, so a new loop at a freed one's address finds its own.
std::atomic<std::uint64_t> ended_flush_timers{0};

// One flush timer per primary loop, kept by the loop itself as one of its services: it is made
// once and armed again for each window instead of a timer being made, registered and destroyed
// per window and sink, and it goes with the loop, so it never outlives it. The sinks with
// something waiting on this loop's thread are listed; each is kept alive until its turn, so
// that what it holds reaches its queue.
class LoopFlushTimer final : public boost::asio::execution_context::service {
  public:
    static inline boost::asio::execution_context::id id;

    struct Due {
        std::shared_ptr<QueueSink> sink;
        std::uint16_t origin;
        // Queues the sink's slot of that origin and marks it unarmed.
        void (*run)(QueueSink& sink, std::uint16_t origin);
    };

    explicit LoopFlushTimer(boost::asio::io_context& loop) : service(loop), timer_(loop) {}

    // False once the loop is ending: nothing would run the timer.
    bool add(Due due) {
        if (ended_) [[unlikely]]
            return false;
        due_.push_back(std::move(due));
        if (armed_)
            return true;
        armed_ = true;
        timer_.expires_after(QueueSink::kBatchDelay);
        // The handler holds nothing: a wait still pending when the loop ends is dropped with
        // the loop's other work, after shutdown() below has handled what was due.
        timer_.async_wait([this](boost::system::error_code error) {
            if (!error)
                fire();
        });
        return true;
    }

  private:
    void fire() {
        armed_ = false;
        // Flushing may gather again on this thread (a log of a freed record): that arms the
        // next window on the fresh list.
        firing_.swap(due_);
        for (Due& due : firing_)
            due.run(*due.sink, due.origin);
        // Letting go of a sink may be its last reference; its destructor queues the rest.
        firing_.clear();
    }

    // The loop ends with a window open. A primary loop ends on its own thread, which alone
    // touches its slots: what they hold is queued now, and they are left unarmed for the
    // thread's next loop. A slot of another thread is only let go of.
    void shutdown() override {
        ended_ = true;
        ended_flush_timers.fetch_add(1, std::memory_order_release);
        std::vector<Due> due;
        due.swap(due_);
        armed_ = false;
        const std::uint16_t here = thread_origin();
        for (Due& d : due)
            if (d.origin == here)
                d.run(*d.sink, d.origin);
        due.clear();
    }

    boost::asio::steady_timer timer_;
    std::vector<Due> due_;
    std::vector<Due> firing_;
    bool armed_ = false;
    bool ended_ = false;
};

// The calling thread's loop's timer. Looking a service up takes the loop's registry lock, so
// the thread remembers the last one it found.
LoopFlushTimer& loop_flush_timer(boost::asio::io_context& loop) {
    struct Remembered {
        boost::asio::io_context* loop = nullptr;
        LoopFlushTimer* timer = nullptr;
        std::uint64_t ended = 0;
    };
    thread_local Remembered remembered;
    const std::uint64_t ended = ended_flush_timers.load(std::memory_order_acquire);
    if (remembered.loop != &loop || remembered.ended != ended) [[unlikely]] {
        remembered.timer = &boost::asio::use_service<LoopFlushTimer>(loop);
        remembered.loop = &loop;
        remembered.ended = ended;
    }
    return *remembered.timer;
}

}  // namespace

bool QueueSink::arm_flush(ThreadOwners& own, std::uint16_t origin, boost::asio::io_context& loop) {
    if (own.flush_armed)
        return true;
    std::shared_ptr<QueueSink> self = weak_from_this().lock();
    if (!self)
        return false;
    // Runs on this thread (a primary loop has one), which alone touches this slot.
    auto run = [](QueueSink& sink, std::uint16_t at) {
        ThreadOwners& slot = sink.thread_owners_[at];
        slot.flush_armed = false;
        sink.flush(slot);
    };
    own.flush_armed = loop_flush_timer(loop).add({std::move(self), origin, run});
    return own.flush_armed;
}

// What emit() does with an access-log event that it batches, with the record put into the batch
// as its event in one step: no other kind of event waits for it, and it is no metric point.
bool QueueSink::append_access_log(std::shared_ptr<const HttpAccessLogEntry>& entry) {
    if (!kinds_.access_log)
        return true;  // as emit() would: dropped
    if (!kinds_.batch_events)
        return false;
    boost::asio::io_context* loop = core::current_primary_context();
    if (loop == nullptr)
        return false;
    const std::uint16_t origin = thread_origin();
    if (origin >= kMaxOrigins)
        return false;
    ThreadOwners& own = owners(origin);
    if (!own.pending)
        own.pending = take_event_batch();
    own.pending->add_access_log(std::move(entry));
    // Armed already, but for the batch's first event.
    if (own.pending->size() >= kMaxBatchEvents ||
        (!own.flush_armed && !arm_flush(own, origin, *loop)))
        flush_batch(own);
    return true;
}

// Points of one thread go out together: one queue message, one count and one wake-up check
// for up to kMaxBatchEvents points instead of one each. Only on a primary thread, whose event
// loop runs the timer that queues a batch that does not fill.
bool QueueSink::batched(ObservabilityEvent& event) {
    boost::asio::io_context* loop = core::current_primary_context();
    if (loop == nullptr)
        return false;
    const std::uint16_t origin = thread_origin();
    if (origin >= kMaxOrigins)
        return false;
    ThreadOwners& own = owners(origin);
    // A point that was not gathered follows what the thread gathered before it. Other events
    // keep no order with metric points, so they leave the thread's points gathering.
    if (own.gathered && !own.gathered->changed.empty() && event.get<MetricEvent>() != nullptr) {
        if (own.pending)
            flush_batch(own);
        flush_gathered(own);
    }
    if (!own.pending)
        own.pending = take_event_batch();
    own.pending_spans = own.pending_spans || event.is_span();
    if (auto* access = std::get_if<AccessLogEvent>(&event.value))
        own.pending->add_access_log(std::move(access->entry));
    else
        own.pending->events.push_back(std::move(event));
    if (own.pending->size() >= kMaxBatchEvents ||
        (!own.flush_armed && !arm_flush(own, origin, *loop)))
        flush_batch(own);
    return true;
}

namespace {

// Series a thread keeps apart per sink; points of further series are queued one by one.
constexpr std::size_t kMaxGatheredSeries = 4096;
// Points a thread gathers before it queues them without waiting for its timer.
constexpr std::size_t kMaxGatheredPoints = 8192;

std::uint64_t text_word(std::string_view text) {
    return reinterpret_cast<std::uintptr_t>(text.data());
}

// False when the point has too many attributes to be gathered.
bool series_key(FixedText name, InstrumentKind::Type type, std::span<const Attribute> attributes,
                QueueSink::SeriesKey& key) {
    if (attributes.size() > QueueSink::kMaxKeyAttributes)
        return false;
    auto* w = key.words.data();
    *w++ = text_word(name);
    *w++ = name.size() | (static_cast<std::uint64_t>(type) << 56);
    for (const Attribute& attribute : attributes) {
        *w++ = text_word(attribute.name);
        *w++ = attribute.name.size() | (static_cast<std::uint64_t>(attribute.value.index()) << 56);
        switch (attribute.value.index()) {
            case 0: {
                const auto& text = std::get<std::string>(attribute.value);
                *w++ = std::hash<std::string_view>{}(text);
                *w++ = text.size();
                key.owned_text = true;
                break;
            }
            case 1: {
                const FixedText text = std::get<FixedText>(attribute.value);
                *w++ = text_word(text);
                *w++ = text.size();
                break;
            }
            case 2:
                *w++ = std::get<bool>(attribute.value) ? 1 : 0;
                *w++ = 0;
                break;
            case 3:
                *w++ = static_cast<std::uint64_t>(std::get<std::int64_t>(attribute.value));
                *w++ = 0;
                break;
            default:
                *w++ = std::bit_cast<std::uint64_t>(std::get<double>(attribute.value));
                *w++ = 0;
                break;
        }
    }
    key.used = static_cast<std::uint32_t>(w - key.words.data());
    return true;
}

// Of the attributes only the values: series of one metric differ there, and the key is
// compared in full anyway. The words' products are independent of each other, so the loop is
// not one long chain of multiplications; the end mixes the high bits into the low ones that
// pick the slot.
std::uint64_t key_hash(const QueueSink::SeriesKey& key) {
    std::uint64_t h = 0x9e3779b97f4a7c15ull + key.words[0] * 0xff51afd7ed558ccdull + key.used;
    h = std::rotl(h, 7) + key.words[1] * 0xff51afd7ed558ccdull;
    for (std::uint32_t i = 4; i < key.used; i += 4)
        h = std::rotl(h, 7) + key.words[i] * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 32);
}

// Owned texts whose hashes and lengths agree are compared byte for byte.
bool same_owned_texts(const MetricEvent& a, std::span<const Attribute> b) {
    for (std::size_t i = 0; i < a.attributes.size(); ++i)
        if (const auto* text = std::get_if<std::string>(&a.attributes[i].value))
            if (*text != std::get<std::string>(b[i].value))
                return false;
    return true;
}

// Whether the point is of the series whose first point is `first`: what equal keys say, field
// by field, without making the point's key.
bool same_series(const MetricEvent& first, FixedText name, InstrumentKind::Type type,
                 std::span<const Attribute> attributes) {
    if (first.name.data() != name.data() || first.name.size() != name.size() ||
        first.instrument.type != type || first.attributes.size() != attributes.size())
        return false;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        const Attribute& a = first.attributes[i];
        const Attribute& b = attributes[i];
        if (a.name.data() != b.name.data() || a.name.size() != b.name.size() ||
            a.value.index() != b.value.index())
            return false;
        switch (b.value.index()) {
            case 0:
                if (std::get<std::string>(a.value) != std::get<std::string>(b.value))
                    return false;
                break;
            case 1: {
                const FixedText x = std::get<FixedText>(a.value);
                const FixedText y = std::get<FixedText>(b.value);
                if (x.data() != y.data() || x.size() != y.size())
                    return false;
                break;
            }
            case 2:
                if (std::get<bool>(a.value) != std::get<bool>(b.value))
                    return false;
                break;
            case 3:
                if (std::get<std::int64_t>(a.value) != std::get<std::int64_t>(b.value))
                    return false;
                break;
            default:
                if (std::bit_cast<std::uint64_t>(std::get<double>(a.value)) !=
                    std::bit_cast<std::uint64_t>(std::get<double>(b.value)))
                    return false;
                break;
        }
    }
    return true;
}

std::size_t recent_slot(FixedText name) {
    const auto at = reinterpret_cast<std::uintptr_t>(name.data());
    return ((at >> 3) ^ (at >> 8)) % 32;
}

std::size_t keyed_slot(const MetricDescriptor& descriptor, std::uint64_t key) {
    const auto at = reinterpret_cast<std::uintptr_t>(&descriptor);
    return ((at >> 4) ^ (key * 0x9e3779b97f4a7c15ull >> 40)) % 64;
}

}  // namespace

// The point's series in the table, added when it has none: false when the point has too many
// attributes or the table is full, and it is not gathered.
template <typename Point>
bool QueueSink::find_series(GatherTable& table, const Point& point, Gathered*& series) {
    SeriesKey key;
    if (!series_key(point_name(point), point_type(point), point_attributes(point), key))
        return false;
    const std::uint64_t hash = key_hash(key);
    std::size_t mask = table.slots.size() - 1;
    std::size_t at = hash & mask;
    for (; table.slots[at].index != 0; at = (at + 1) & mask) {
        if (table.slots[at].hash != hash)
            continue;
        Gathered& candidate = table.series[table.slots[at].index - 1];
        if (candidate.key.used == key.used &&
            std::memcmp(candidate.key.words.data(), key.words.data(),
                        key.used * sizeof(std::uint64_t)) == 0 &&
            (!key.owned_text || same_owned_texts(*candidate.metric, point_attributes(point)))) {
            series = &candidate;
            break;
        }
    }
    if (series == nullptr) {
        if (table.series.size() >= kMaxGatheredSeries)
            return false;
        Gathered& added = table.series.emplace_back();
        added.key.used = key.used;
        added.key.owned_text = key.owned_text;
        std::memcpy(added.key.words.data(), key.words.data(), key.used * sizeof(std::uint64_t));
        added.metric = first_point(point);
        if (point_type(point) == InstrumentKind::Type::UpDownCounter)
            added.total = std::int64_t{0};
        table.slots[at] = {hash, static_cast<std::uint32_t>(table.series.size())};
        series = &added;
        if (table.series.size() * 2 > table.slots.size()) {
            // Grown at half full, so probes stay short.
            std::vector<Slot> slots(table.slots.size() * 2);
            mask = slots.size() - 1;
            for (const Slot& slot : table.slots) {
                if (slot.index == 0)
                    continue;
                std::size_t to = slot.hash & mask;
                while (slots[to].index != 0)
                    to = (to + 1) & mask;
                slots[to] = slot;
            }
            table.slots = std::move(slots);
        }
    }
    return true;
}

template <typename Point>
bool QueueSink::gather_into(ThreadOwners& own, const Point& point, const TraceContext* exemplar) {
    const InstrumentKind::Type type = point_type(point);
    const MetricValue& value = point_value(point);
    if (!own.gathered) {
        own.gathered = std::make_unique<GatherTable>();
        own.gathered->slots.resize(64);
    }
    GatherTable& table = *own.gathered;
    Gathered* series = nullptr;
    GatherTable::KeyedSeries* keyed = nullptr;
    if constexpr (std::is_same_v<Point, MetricPointRef>) {
        if (point.attributes_key != 0) {
            keyed = &table.keyed[keyed_slot(point.descriptor, point.attributes_key)];
            if (keyed->descriptor == &point.descriptor && keyed->key == point.attributes_key)
                series = &table.series[keyed->index - 1];
        }
    }
    if (series == nullptr) {
        std::uint32_t& recent = table.recent[recent_slot(point_name(point))];
        if (recent != 0 && same_series(*table.series[recent - 1].metric, point_name(point), type,
                                       point_attributes(point)))
            series = &table.series[recent - 1];
        else if (!find_series(table, point, series))
            return false;
        recent = static_cast<std::uint32_t>(series - table.series.data()) + 1;
        if constexpr (std::is_same_v<Point, MetricPointRef>)
            if (keyed != nullptr)
                *keyed = {&point.descriptor, point.attributes_key, recent};
    }
    if (series->points == 0)
        table.changed.push_back(static_cast<std::uint32_t>(series - table.series.data()));
    ++series->points;
    ++table.points;
    auto exemplar_to = [exemplar](std::optional<PointExemplar>& to) {
        if (exemplar != nullptr)
            to.emplace(PointExemplar{exemplar->trace_id, exemplar->span_id});
        else
            to.reset();
    };
    switch (type) {
        case InstrumentKind::Type::Counter:
            std::get<std::uint64_t>(series->total) += std::get<std::uint64_t>(value);
            exemplar_to(series->exemplar);
            series->exemplar_value = std::get<std::uint64_t>(value);
            break;
        case InstrumentKind::Type::UpDownCounter: {
            // Wraps as the consumers' sums do.
            auto& total = std::get<std::int64_t>(series->total);
            total = static_cast<std::int64_t>(
                static_cast<std::uint64_t>(total) +
                static_cast<std::uint64_t>(std::get<std::int64_t>(value)));
            exemplar_to(series->exemplar);
            series->exemplar_value = static_cast<std::uint64_t>(std::get<std::int64_t>(value));
            break;
        }
        default:
            if (const auto* f = std::get_if<double>(&value))
                series->observations.push_back(*f);
            else
                series->observations.push_back(static_cast<double>(std::get<std::uint64_t>(value)));
            if (exemplar != nullptr) {
                // Every observation so far had one, mostly: one more at the end.
                if (series->exemplars.size() + 1 == series->observations.size())
                    series->exemplars.emplace_back(
                        PointExemplar{exemplar->trace_id, exemplar->span_id});
                else {
                    series->exemplars.resize(series->observations.size());
                    exemplar_to(series->exemplars.back());
                }
            }
            break;
    }
    return true;
}

void QueueSink::after_gathering(ThreadOwners& own, std::uint16_t origin,
                                boost::asio::io_context& loop) {
    // Armed already, but for the first point since the thread's last flush.
    if (own.gathered->points >= kMaxGatheredPoints ||
        (!own.flush_armed && !arm_flush(own, origin, loop)))
        flush(own);
}

template <typename Point>
bool QueueSink::gathered(const Point& point, const std::optional<TraceContext>& context) {
    boost::asio::io_context* loop = core::current_primary_context();
    if (loop == nullptr || !kinds_.aggregate_metrics ||
        !gatherable_point(point_type(point), point_value(point), context))
        return false;
    const std::uint16_t origin = thread_origin();
    if (origin >= kMaxOrigins)
        return false;
    ThreadOwners& own = owners(origin);
    // As the consumers read it: a context marked sampled gives the exemplar.
    const TraceContext* exemplar = context && context->sampled() ? &*context : nullptr;
    if (!gather_into(own, point, exemplar))
        return false;
    after_gathering(own, origin, *loop);
    return true;
}

void QueueSink::gather(const MetricEvent& metric, const std::optional<TraceContext>& context) {
    if (!accepts(ObservabilityEventKind::Metric))
        return;
    if (gathered(metric, context))
        return;
    MetricEvent copy = metric;
    copy.exemplar_context = context;
    emit(ObservabilityEvent(std::move(copy)));
}

namespace {
[[gnu::noinline]] void emit_point(QueueSink& sink, const MetricPointRef& point,
                                  const std::optional<TraceContext>& context) {
    sink.emit(ObservabilityEvent(to_event(point, context)));
}
}  // namespace

void QueueSink::gather(const MetricPointRef& point, const std::optional<TraceContext>& context) {
    if (!accepts(ObservabilityEventKind::Metric))
        return;
    if (!gathered(point, context))
        emit_point(*this, point, context);
}

void QueueSink::gather(std::span<const MetricPointRef> points,
                       const std::optional<TraceContext>& context) {
    if (!accepts(ObservabilityEventKind::Metric))
        return;
    boost::asio::io_context* loop = core::current_primary_context();
    const std::uint16_t origin = thread_origin();
    if (loop == nullptr || !kinds_.aggregate_metrics || origin >= kMaxOrigins ||
        (context && context->baggage)) {
        for (const MetricPointRef& point : points)
            emit_point(*this, point, context);
        return;
    }
    ThreadOwners& own = owners(origin);
    const TraceContext* exemplar = context && context->sampled() ? &*context : nullptr;
    for (const MetricPointRef& point : points) {
        // Each in its turn, as on its own: one that is not gathered follows those that were.
        if (gatherable_point(point.descriptor.instrument.type, point.value, std::nullopt) &&
            gather_into(own, point, exemplar))
            after_gathering(own, origin, *loop);
        else
            emit_point(*this, point, context);
    }
}

bool QueueSink::accepts(ObservabilityEventKind kind) const {
    switch (kind) {
        case ObservabilityEventKind::AccessLog:
            return kinds_.access_log;
        case ObservabilityEventKind::Log:
            return kinds_.log;
        case ObservabilityEventKind::Metric:
            return kinds_.metric;
        case ObservabilityEventKind::SpanStart:
        case ObservabilityEventKind::SpanEnd:
        case ObservabilityEventKind::CompletedSpan:
            return kinds_.traces;
    }
    return false;
}

void QueueSink::emit(ObservabilityEvent event) {
    if (!accepts(event.kind()))
        return;
    if (event.is_span())
        flush_thread_spans();
    if (kinds_.aggregate_metrics)
        if (const auto* metric = event.get<MetricEvent>();
            metric && gathered(*metric, metric->exemplar_context))
            return;
    if (batchable(event) && batched(event))
        return;
    enqueue(std::make_shared<const ObservabilityEvent>(std::move(event)));
}

void QueueSink::emit_shared(SharedObservabilityEvent event) {
    if (!event || !accepts(event->kind()))
        return;
    if (event->is_span())
        flush_thread_spans();
    if (kinds_.aggregate_metrics)
        if (const auto* metric = event->get<MetricEvent>();
            metric && gathered(*metric, metric->exemplar_context))
            return;
    if (batchable(*event)) {
        ObservabilityEvent copy = *event;
        if (batched(copy))
            return;
    }
    enqueue(event);
}

}  // namespace tarvex::observability
