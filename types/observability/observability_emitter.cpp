#include "types/observability/observability_emitter.hpp"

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
        if (thread_owners_[origin].pending)
            flush_batch(thread_owners_[origin]);
}

QueueSink::ThreadOwners& QueueSink::owners(std::uint16_t origin) {
    ThreadOwners& own = thread_owners_[origin];
    if (own.block == nullptr && block_ != nullptr)
        own.block = separately_counted(block_);
    if (own.control_plane == nullptr && control_plane_ != nullptr)
        own.control_plane = separately_counted(control_plane_);
    return own;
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

void QueueSink::flush_batch(ThreadOwners& own) {
    std::shared_ptr<EventBatch> batch = std::move(own.pending);
    own.pending = nullptr;
    enqueue_batch(*queue_, std::move(batch), own.block, own.control_plane, provider_name_);
}

// Points of one thread go out together: one queue message, one count and one wake-up check
// for up to kMaxBatchEvents points instead of one each. Only on a primary thread, whose event
// loop runs the timer that queues a batch that does not fill.
bool QueueSink::batched(ObservabilityEvent& event) {
    boost::asio::io_context* loop = core::current_primary_context();
    if (loop == nullptr)
        return false;
    const std::uint16_t origin = current_origin();
    if (origin >= kMaxOrigins)
        return false;
    ThreadOwners& own = owners(origin);
    if (!own.pending) {
        own.pending = std::make_shared<EventBatch>();
        own.pending->events.reserve(kMaxBatchEvents);
    }
    own.pending->events.push_back(std::move(event));
    if (own.pending->events.size() >= kMaxBatchEvents) {
        flush_batch(own);
        return true;
    }
    if (!own.flush_armed) {
        std::shared_ptr<QueueSink> self = weak_from_this().lock();
        if (!self) {
            // Not owned by a shared pointer: nothing could keep it alive for the timer.
            flush_batch(own);
            return true;
        }
        own.flush_armed = true;
        auto timer = std::make_shared<boost::asio::steady_timer>(*loop, kBatchDelay);
        // Runs on this thread (a primary loop has one), which alone touches this slot; it keeps
        // the sink alive until then, so that the points reach the queue.
        timer->async_wait([timer, self = std::move(self), origin](boost::system::error_code) {
            ThreadOwners& own = self->thread_owners_[origin];
            own.flush_armed = false;
            if (own.pending)
                self->flush_batch(own);
        });
    }
    return true;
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
    if (batchable(event) && batched(event))
        return;
    enqueue(std::make_shared<const ObservabilityEvent>(std::move(event)));
}

void QueueSink::emit_shared(SharedObservabilityEvent event) {
    if (!event || !accepts(event->kind()))
        return;
    if (batchable(*event)) {
        ObservabilityEvent copy = *event;
        if (batched(copy))
            return;
    }
    enqueue(event);
}

}  // namespace tarvex::observability
