/*
 * Carries events from an exporter's sinks over its queue to the module that exports them, across
 * configuration reloads. The provider builds the sinks; a loader contributes the module that
 * drains the queue, either one kept for the process or a new one per generation. In the second
 * case load() ties a fresh token to the outcome of the reload, and GenerationConsumerGate watches
 * that token and the reload signal to let its consumer take messages, pause or end.
 */
#include "types/observability/exporter.hpp"

#include <mutex>

#include "core/server_counters.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::observability {

const SharedControlPlaneMetadata& InitMarkerRecord::control_plane_metadata() const {
    static const SharedControlPlaneMetadata none;
    return none;
}

const SharedObservabilityEvent& init_marker_event() {
    static const SharedObservabilityEvent event = std::make_shared<const ObservabilityEvent>(
        AccessLogEvent{std::make_shared<const InitMarkerRecord>()});
    return event;
}

ExporterState::ExporterState(std::string provider_name, QueueSink::Kinds kinds, bool init_marker)
    : provider_name_(std::move(provider_name)), kinds_(kinds), init_marker_(init_marker) {}

std::shared_ptr<ObservabilityQueue> ExporterState::queue() const {
    return ObservabilityQueue::for_exporter(provider_name_);
}

Result<void> ExporterProvider::build_sink(SinkBuildContext& context) {
    // Queued before the sink exists, so the marker precedes whatever this sink sends. The event is
    // shared by all sinks; the block and control plane passed along are the sink's own.
    if (state_->init_marker())
        enqueue_event(*state_->queue(), init_marker_event(), context.block, context.control_plane,
                      state_->provider_name());
    context.sink = QueueSink::shared(state_->queue(), state_->provider_name(), context.block,
                                     context.control_plane, state_->kinds());
    return {};
}

void register_exporter_provider(core::TypedRegistries& registries,
                                const SharedExporterState& state) {
    core::register_provider<ObservabilityProviderRegistry>(
        registries, state->provider_name(), [state]() -> std::shared_ptr<ObservabilityProvider> {
            return std::make_shared<ExporterProvider>(state);
        });
}

void ProcessExporterLoader::register_provider_validators(core::ProviderValidators& validators) {
    validators[{state_->provider_name(), "observability"}] = make_validator();
}

core::TypedRegistriesHandle ProcessExporterLoader::register_providers(
    core::TypedRegistriesHandle registries) {
    register_exporter_provider(*registries, state_);
    return registries;
}

Result<void> ProcessExporterLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    if (!configuration || !observability_provider_in_use(*configuration, state_->provider_name()))
        return {};
    // A module made earlier but not yet started is contributed again as the same object; it keeps
    // the token and registries it was made with, and the registries of this call go unused.
    if (module_) {
        if (!module_->started())
            modules.push_back(module_);
        return {};
    }
    module_ =
        make_module(state_->queue(), core::CancellationToken::create(), std::move(registries));
    if (module_)
        modules.push_back(module_);
    return {};
}

QueueSink::Kinds metric_only_kinds() {
    QueueSink::Kinds kinds;
    kinds.access_log = false;
    kinds.log = false;
    kinds.metric = true;
    kinds.traces = false;
    return kinds;
}

// Held through a shared_ptr because the reload callback in load() uses it and may run after the
// loader is gone.
struct GenerationExporterLoader::Tokens {
    std::mutex mutex;
    std::shared_ptr<core::CancellationToken> running;
};

GenerationExporterLoader::GenerationExporterLoader(SharedExporterState state)
    : state_(std::move(state)), tokens_(std::make_shared<Tokens>()) {}

void GenerationExporterLoader::register_provider_validators(core::ProviderValidators& validators) {
    validators[{state_->provider_name(), "observability"}] = make_validator();
}

core::TypedRegistriesHandle GenerationExporterLoader::register_providers(
    core::TypedRegistriesHandle registries) {
    register_exporter_provider(*registries, state_);
    return registries;
}

std::shared_ptr<core::CancellationToken> GenerationExporterLoader::running_token() const {
    std::lock_guard lock(tokens_->mutex);
    return tokens_->running;
}

Result<void> GenerationExporterLoader::load(
    core::TypedRegistriesHandle, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    auto fresh = core::CancellationToken::create();
    // Reloads are all or nothing: the running consumer is stopped only once this generation
    // has started; when it fails, what it started is stopped instead.
    std::shared_ptr<core::ReloadStatus> record = core::reload_status().load();
    // Registered even when this configuration does not name the provider, so that a successful
    // reload that drops it still stops the old consumer. Say t1 is running: if generation 2 fails,
    // t2 is cancelled and t1 stays; if generation 3 then succeeds, t3 becomes the running token
    // and t1 is cancelled.
    record->finished->on_cancel(
        [tokens = tokens_, fresh, weak = std::weak_ptr<core::ReloadStatus>(record)] {
            // Weak, since the record reaches this callback through `finished` and a strong
            // reference would close a cycle. A record already gone counts as not failed.
            auto status = weak.lock();
            bool failed = status && status->error().has_value();
            if (failed) {
                fresh->cancel();
                return;
            }
            std::shared_ptr<core::CancellationToken> previous;
            {
                std::lock_guard lock(tokens->mutex);
                previous = std::exchange(tokens->running, fresh);
            }
            // Done outside the lock, so that a callback of the old token may call running_token(),
            // which takes the same mutex.
            if (previous)
                previous->cancel();
        });
    if (configuration && observability_provider_in_use(*configuration, state_->provider_name()))
        if (auto module = make_module_for(state_->queue(), fresh, *configuration))
            modules.push_back(std::move(module));
    return {};
}

GenerationConsumerGate::GenerationConsumerGate(std::shared_ptr<ObservabilityQueue> queue,
                                               std::shared_ptr<core::CancellationToken> generation)
    : queue_(std::move(queue)),
      generation_(std::move(generation)),
      record_(core::reload_status().load()) {
    // An idle consumer sleeps in async_receive(); this wake makes it look at the token without
    // waiting for a message. The callback holds the queue, not the gate.
    generation_callback_ = generation_->on_cancel([q = queue_] { q->wake_receivers(); });
    watch_reload();
}

void GenerationConsumerGate::settle_queue_length() {
    released_.flush();
    // After 40 messages taken in a row the counter is lowered once, by 40; until then it reads
    // that much too high. A batch counts as one message.
    if (taken_ > 0)
        core::server_counters().queue_length.fetch_sub(static_cast<std::int64_t>(taken_),
                                                       std::memory_order_relaxed);
    taken_ = 0;
}

GenerationConsumerGate::~GenerationConsumerGate() {
    // Comes before settle_queue_length(), whose flush then covers this batch too.
    if (batch_.batch)
        released_.release(std::move(batch_));
    settle_queue_length();
    // The tokens are shared and may outlive the gate, so its callbacks are taken off them.
    generation_->remove_callback(generation_callback_);
    if (reload_)
        reload_->remove_callback(reload_callback_);
}

void GenerationConsumerGate::watch_reload() {
    if (reload_)
        reload_->remove_callback(reload_callback_);
    reload_ = core::RELOAD_SIGNAL.current();
    reload_callback_ = reload_->on_cancel([q = queue_] { q->wake_receivers(); });
}

// True means go on consuming, false means end. The first two waits race the generation token, and
// an index() of 1 says that the token won.
boost::asio::awaitable<bool> GenerationConsumerGate::wait_reload_outcome() {
    using namespace boost::asio::experimental::awaitable_operators;
    // The next generation publishes its record before it begins; wait for it to end.
    auto started = co_await (record_->started->wait() || generation_->wait());
    if (started.index() == 1)
        co_return false;
    std::shared_ptr<core::ReloadStatus> next = core::reload_status().load();
    auto finished = co_await (next->finished->wait() || generation_->wait());
    if (finished.index() == 1)
        co_return false;
    // After a failure the failed generation's record becomes the one held, so that the next reload
    // is awaited from there.
    if (next->error()) {
        record_ = std::move(next);
        watch_reload();
        co_return true;
    }
    // Success alone does not end the consumer: it waits until the callback set in load() has
    // cancelled its token.
    co_await generation_->wait();
    co_return false;
}

bool GenerationConsumerGate::batch_left() const {
    return batch_.batch && (batch_next_ < batch_.batch->events.size() ||
                            batch_access_next_ < batch_.batch->access_logs.size());
}

std::optional<ObservabilityMessage> GenerationConsumerGate::next_of_batch() {
    if (!batch_.batch)
        return std::nullopt;
    // Events and access logs lie in two lists, merged here by events_before. With two events and
    // one record whose events_before is 1: 1 <= 0 fails, so event 0 goes out; then 1 <= 1 holds
    // and the record goes out; then event 1.
    const EventBatch& batch = *batch_.batch;
    // An access-log record comes before the events emitted after it.
    if (batch_access_next_ < batch.access_logs.size() &&
        batch.access_logs[batch_access_next_].events_before <= batch_next_) {
        const EventBatch::AccessLog& access = batch.access_logs[batch_access_next_++];
        auto event = std::make_shared<const ObservabilityEvent>(AccessLogEvent{access.entry});
        return ObservabilityMessage{std::move(event), batch_.block, batch_.control_plane,
                                    batch_.origin};
    }
    if (batch_next_ < batch.events.size()) {
        // Shares the batch's ownership: the batch goes back to its thread as a whole.
        SharedObservabilityEvent event(batch_.batch, &batch.events[batch_next_++]);
        return ObservabilityMessage{std::move(event), batch_.block, batch_.control_plane,
                                    batch_.origin};
    }
    // Handed out completely, and the consumer has let go of the last event before asking again.
    released_.release(std::move(batch_));
    batch_ = {};
    batch_next_ = 0;
    batch_access_next_ = 0;
    return std::nullopt;
}

std::optional<ObservabilityMessage> GenerationConsumerGate::accept(ObservabilityMessage&& message) {
    if (!message.batch) {
        // The extra reference is taken before the message is moved out to the caller, and leaves
        // out the block and control plane.
        released_.release(
            {message.event, nullptr, nullptr, message.origin, nullptr, message.aggregate});
        return std::move(message);
    }
    if (batch_.batch)
        released_.release(std::move(batch_));
    batch_ = std::move(message);
    batch_next_ = 0;
    batch_access_next_ = 0;
    // Gives none for an empty batch, which is let go of at once; next() then looks for another
    // message.
    return next_of_batch();
}

boost::asio::awaitable<std::optional<ObservabilityMessage>> GenerationConsumerGate::next() {
    for (;;) {
        if (auto event = next_of_batch())
            co_return event;
        if (generation_->is_cancelled())
            co_return std::nullopt;
        // Checked before the queue, so that no further message is taken once a reload is
        // signalled. Settling first keeps the counter right through a wait of unknown length.
        if (reload_->is_cancelled()) {
            settle_queue_length();
            if (!co_await wait_reload_outcome())
                co_return std::nullopt;
            continue;
        }
        if (auto message = queue_->try_receive()) {
            ++burst_;
            ++taken_;
            if (auto out = accept(std::move(*message)))
                co_return out;
            continue;
        }
        settle_queue_length();
        // Say 5 messages were taken and the queue is now empty: this pass resets burst_, pauses 2
        // ms and looks again. Only if that look finds nothing either does the loop reach the
        // receive below.
        if (burst_ > 0) {
            // Busy: look again shortly rather than be woken by every sender, which would cost
            // each emitting thread a wake-up.
            burst_ = 0;
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                            std::chrono::milliseconds(2));
            co_await pause.async_wait(boost::asio::use_awaitable);
            continue;
        }
        // The predicate lets the wait end without a message when either token is cancelled; the
        // loop then starts over and the checks at its top decide.
        auto message = co_await queue_->async_receive(
            [this] { return generation_->is_cancelled() || reload_->is_cancelled(); });
        if (message) {
            burst_ = 1;
            ++taken_;
            if (auto out = accept(std::move(*message)))
                co_return out;
            continue;
        }
        // No message can also mean a cancelled token, so only a closed queue ends the consumer
        // here.
        if (queue_->closed())
            co_return std::nullopt;
    }
}

}  // namespace tarvex::observability
