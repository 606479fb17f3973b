#include "types/observability/observability_emitter.hpp"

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

void QueueSink::enqueue(const SharedObservabilityEvent& event) {
    const std::uint16_t origin = current_origin();
    if (origin >= kMaxOrigins) {
        enqueue_event(*queue_, event, block_, control_plane_, provider_name_);
        return;
    }
    ThreadOwners& own = thread_owners_[origin];
    if (own.block == nullptr && block_ != nullptr)
        own.block = separately_counted(block_);
    if (own.control_plane == nullptr && control_plane_ != nullptr)
        own.control_plane = separately_counted(control_plane_);
    enqueue_event(*queue_, event, own.block, own.control_plane, provider_name_);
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
            return kinds_.traces;
    }
    return false;
}

void QueueSink::emit(ObservabilityEvent event) {
    if (!accepts(event.kind()))
        return;
    enqueue(std::make_shared<const ObservabilityEvent>(std::move(event)));
}

void QueueSink::emit_shared(SharedObservabilityEvent event) {
    if (!event || !accepts(event->kind()))
        return;
    enqueue(event);
}

}  // namespace tarvex::observability
