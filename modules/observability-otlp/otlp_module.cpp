#include "modules/observability-otlp/otlp_module.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "core/logger.hpp"
#include "core/runtime.hpp"

namespace tarvex::otlp {

struct OtlpModule::Finished {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
};

OtlpModule::OtlpModule(std::shared_ptr<observability::ObservabilityQueue> queue,
                       std::shared_ptr<core::CancellationToken> token,
                       core::TypedRegistriesHandle registries,
                       observability::SharedObservabilityEmitter own_emitter,
                       ExporterTaskOptions options)
    : queue_(std::move(queue)),
      token_(std::move(token)),
      registries_(std::move(registries)),
      own_emitter_(std::move(own_emitter)),
      options_(std::move(options)),
      finished_(std::make_shared<Finished>()) {}

OtlpModule::~OtlpModule() {
    token_->cancel();
}

bool OtlpModule::stop(std::chrono::nanoseconds limit) {
    token_->cancel();
    std::unique_lock lock(finished_->mutex);
    if (!finished_->started)
        return true;
    return finished_->cv.wait_for(lock, limit, [&] { return finished_->done; });
}

Result<void> OtlpModule::start(const core::ModuleStartContext& context) {
    if (!context.secondary_runtime)
        return make_error("The OTLP exporter needs the secondary runtime");
    if (!mark_started())
        return {};
    {
        std::lock_guard lock(finished_->mutex);
        finished_->started = true;
    }
    // The task keeps one thread of its own, and the pipelines another: the task's state (the
    // span cache, the buffers' producer side) stays in one core's cache instead of following
    // the task from worker to worker, and the exports' encoding and sends do not wait for the
    // mapping of the messages queued meanwhile, nor slow it down.
    boost::asio::any_io_executor task_executor = context.secondary_runtime->executor();
    ExporterTaskOptions options = options_;
    if (auto loops = context.secondary_runtime->single_thread_loops(); !loops.empty()) {
        task_executor = loops.front();
        if (!options.pipelines)
            options.pipelines = loops.size() > 1 ? boost::asio::any_io_executor(loops[1])
                                                 : context.secondary_runtime->executor();
    }
    auto task =
        std::make_shared<OtlpExporterTask>(queue_, own_emitter_, token_, registries_, options);
    boost::asio::co_spawn(
        task_executor, [task]() -> boost::asio::awaitable<void> { co_await task->run(); },
        [finished = finished_](std::exception_ptr error) {
            if (error)
                core::log_message(core::LogLevel::Error,
                                  "The OTLP exporter task ended with an error");
            std::lock_guard lock(finished->mutex);
            finished->done = true;
            finished->cv.notify_all();
        });
    // At shutdown the final exports are awaited here, while the runtime still runs them: each
    // pipeline's last export is bounded by the export time-out, and they run one after another
    // (traces, logs, metrics) only when the receivers are slow.
    auto token = token_;
    auto finished = finished_;
    const auto limit = options_.export_timeout;
    context.secondary_runtime->before_shutdown([token, finished, limit] {
        token->cancel();
        std::unique_lock lock(finished->mutex);
        if (!finished->cv.wait_for(lock, limit, [&] { return finished->done; }))
            core::log_message(core::LogLevel::Warn,
                              "The OTLP exporter did not finish its last exports in time");
    });
    return {};
}

}  // namespace tarvex::otlp
