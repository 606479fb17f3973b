#pragma once

// What every exporter module shares: its queue for the whole life of the process, the provider
// that builds its sinks, and the loader of an exporter whose module is made once per process
// (console, log files). Exporters made once per generation reuse the state and the provider.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/module.hpp"
#include "core/reload_status.hpp"
#include "types/observability/observability_backends.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/observability_queue.hpp"
#include "types/observability/released_messages.hpp"

namespace tarvex::observability {

// The empty access-log record (kind "init") that the sinks of exporters made once per
// generation queue when they are built: the consumer reads the block's settings from it and
// opens its endpoint or connection before the first metric arrives.
class InitMarkerRecord final : public HttpAccessLogEntry {
  public:
    std::string_view kind() const override { return "init"; }
    void visit(AccessLogFieldVisitor&) const override {}
    const TraceContext* trace_context() const override { return nullptr; }
    std::optional<std::chrono::system_clock::time_point> timestamp() const override {
        return std::nullopt;
    }
    const SharedControlPlaneMetadata& control_plane_metadata() const override;
    std::shared_ptr<const LogFieldMap> log_fields() const override { return nullptr; }
};

// One shared marker event for the whole process.
const SharedObservabilityEvent& init_marker_event();

// One exporter's process-lifetime state: its provider name and the kinds its sinks take. The
// queue comes into being on first use (a sink or a module) and is never replaced, so events
// queued by one generation's sinks reach whichever module drains it.
class ExporterState {
  public:
    // `init_marker`: every sink built queues the init marker first.
    ExporterState(std::string provider_name, QueueSink::Kinds kinds, bool init_marker = false);

    const std::string& provider_name() const { return provider_name_; }
    const QueueSink::Kinds& kinds() const { return kinds_; }
    bool init_marker() const { return init_marker_; }
    std::shared_ptr<ObservabilityQueue> queue() const;

  private:
    std::string provider_name_;
    QueueSink::Kinds kinds_;
    bool init_marker_ = false;
};

using SharedExporterState = std::shared_ptr<const ExporterState>;

// The exporter's ObservabilityProvider: every sink it builds puts the kinds the exporter takes
// on the exporter's queue, with the sink's block and metadata.
class ExporterProvider final : public ObservabilityProvider {
  public:
    explicit ExporterProvider(SharedExporterState state) : state_(std::move(state)) {}
    std::string_view name() const override { return state_->provider_name(); }
    Result<void> build_sink(SinkBuildContext& context) override;

  private:
    SharedExporterState state_;
};

// Appends (provider name, factory) to the observability provider registry.
void register_exporter_provider(core::TypedRegistries& registries,
                                const SharedExporterState& state);

// The module of such an exporter: started once, by the first generation that gets to start it.
class ProcessExporterModule : public core::Module {
  public:
    bool started() const { return started_.load(std::memory_order_acquire); }

  protected:
    // True for the first caller only.
    bool mark_started() { return !started_.exchange(true, std::memory_order_acq_rel); }
    // A start that failed may be tried again by a later generation.
    void clear_started() { started_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> started_{false};
};

// The loader of an exporter whose module is made by the first generation that names its
// provider and then kept, draining the queue, until the process ends. A generation that fails
// before its modules start leaves the module unstarted; the next generation naming the provider
// contributes it again.
class ProcessExporterLoader : public core::ModuleLoader {
  public:
    void register_provider_validators(core::ProviderValidators& validators) override;
    core::TypedRegistriesHandle register_providers(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;

    const SharedExporterState& state() const { return state_; }
    // The module made so far, if any.
    const std::shared_ptr<ProcessExporterModule>& module() const { return module_; }

  protected:
    explicit ProcessExporterLoader(SharedExporterState state) : state_(std::move(state)) {}

    virtual std::shared_ptr<core::ProviderValidator> make_validator() const = 0;
    // The module over a receiving side of the queue, a fresh token and the registries.
    virtual std::shared_ptr<ProcessExporterModule> make_module(
        std::shared_ptr<ObservabilityQueue> queue, std::shared_ptr<core::CancellationToken> token,
        core::TypedRegistriesHandle registries) const = 0;

  private:
    SharedExporterState state_;
    std::shared_ptr<ProcessExporterModule> module_;
};

// The loader of an exporter whose module is made afresh by every generation that names its
// provider (Prometheus, StatsD). A generation's consumer keeps running until the next
// generation has started: a reload that fails leaves it serving, and the module a failed
// generation started is stopped again.
class GenerationExporterLoader : public core::ModuleLoader {
  public:
    void register_provider_validators(core::ProviderValidators& validators) override;
    core::TypedRegistriesHandle register_providers(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;

    const SharedExporterState& state() const { return state_; }
    // The token of the generation whose consumer serves now (null before the first).
    std::shared_ptr<core::CancellationToken> running_token() const;

  protected:
    explicit GenerationExporterLoader(SharedExporterState state);

    virtual std::shared_ptr<core::ProviderValidator> make_validator() const = 0;
    virtual std::shared_ptr<core::Module> make_module(
        std::shared_ptr<ObservabilityQueue> queue,
        std::shared_ptr<core::CancellationToken> token) const = 0;
    // The generation's module, for exporters that need to know the generation's own blocks.
    virtual std::shared_ptr<core::Module> make_module_for(
        std::shared_ptr<ObservabilityQueue> queue, std::shared_ptr<core::CancellationToken> token,
        const core::ServerConfiguration& configuration) const {
        (void)configuration;
        return make_module(std::move(queue), std::move(token));
    }

  private:
    struct Tokens;
    SharedExporterState state_;
    std::shared_ptr<Tokens> tokens_;
};

// The kinds of an exporter that takes metric points and nothing else.
QueueSink::Kinds metric_only_kinds();

// The loader of a per-generation exporter of metric points (Prometheus, StatsD): its sinks
// queue the init marker first, its validator is made bare and its module from the queue and
// the generation token alone.
template <typename Validator, typename ExporterModule>
class MetricGenerationExporterLoader : public GenerationExporterLoader {
  protected:
    explicit MetricGenerationExporterLoader(std::string provider_name,
                                            QueueSink::Kinds kinds = metric_only_kinds())
        : GenerationExporterLoader(
              std::make_shared<const ExporterState>(std::move(provider_name), kinds, true)) {}

    std::shared_ptr<core::ProviderValidator> make_validator() const override {
        return std::make_shared<Validator>();
    }
    std::shared_ptr<core::Module> make_module(
        std::shared_ptr<ObservabilityQueue> queue,
        std::shared_ptr<core::CancellationToken> token) const override {
        return std::make_shared<ExporterModule>(std::move(queue), std::move(token));
    }
};

// What a per-generation consumer takes from its queue. Once a reload is signalled it takes
// nothing more and waits for the outcome: when the reload fails it goes on; when it succeeds
// the loader cancels the generation token and the consumer ends, leaving what is queued for
// the next generation's consumer.
class GenerationConsumerGate {
  public:
    GenerationConsumerGate(std::shared_ptr<ObservabilityQueue> queue,
                           std::shared_ptr<core::CancellationToken> generation);
    ~GenerationConsumerGate();
    GenerationConsumerGate(const GenerationConsumerGate&) = delete;
    GenerationConsumerGate& operator=(const GenerationConsumerGate&) = delete;

    // The next message, or none when the consumer is to end. Run on one strand. Takes care of
    // the queue-length counter for the messages it hands out.
    boost::asio::awaitable<std::optional<ObservabilityMessage>> next();

    const std::shared_ptr<core::CancellationToken>& generation() const { return generation_; }
    // Whether next() would hand out a message without waiting (approximate).
    bool ready() const {
        return batch_left() ||
               (queue_->size() > 0 && !generation_->is_cancelled() && !reload_->is_cancelled());
    }

  private:
    boost::asio::awaitable<bool> wait_reload_outcome();
    void watch_reload();
    // A message taken off the queue as next() hands it out: a batch becomes the one in hand,
    // and its first event is handed out.
    std::optional<ObservabilityMessage> accept(ObservabilityMessage&& message);
    // The next event of the batch in hand; none when it is done (it is then let go of).
    std::optional<ObservabilityMessage> next_of_batch();
    bool batch_left() const;

    std::shared_ptr<ObservabilityQueue> queue_;
    std::shared_ptr<core::CancellationToken> generation_;
    std::shared_ptr<core::CancellationToken> reload_;
    std::shared_ptr<core::ReloadStatus> record_;
    core::CancellationToken::CallbackId generation_callback_ = 0;
    core::CancellationToken::CallbackId reload_callback_ = 0;
    std::size_t burst_ = 0;  // messages taken since the last wait
    // Messages taken but not yet subtracted from the queue-length counter: the counter is
    // settled before every wait, not once per message, so that the consumer does not fight
    // the emitting threads over its cache line.
    std::size_t taken_ = 0;
    // A reference to every event handed out, so that the last one is let go of on the thread
    // that built the event (see released_messages.hpp).
    ReleasedMessages released_;
    // The batch being handed out and the index of its next event. Its events are handed out
    // even after a reload is signalled: the batch is the message in hand.
    ObservabilityMessage batch_;
    std::size_t batch_next_ = 0;         // the next of its events to hand out
    std::size_t batch_access_next_ = 0;  // and of its access-log records
    void settle_queue_length();
};

}  // namespace tarvex::observability
