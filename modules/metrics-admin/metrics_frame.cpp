/*
 * Runs a metrics task for as long as its module lives. The loader creates the module with the
 * resolved emitter, `start` spawns the task on the secondary runtime, and the destructor cancels
 * the token that the task's sleeps wait on.
 */
#include "modules/metrics-admin/metrics_frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "types/observability/observability_backends.hpp"

namespace tarvex::metrics_admin {

namespace asio = boost::asio;

MetricsModule::MetricsModule(std::string_view name, TaskFunction task,
                             observability::SharedObservabilityEmitter emitter)
    : name_(name), task_(task), emitter_(std::move(emitter)) {}

MetricsModule::~MetricsModule() {
    // The task holds its own reference to the token, so it can still see the cancellation once the
    // module is gone.
    stop_->cancel();
}

Result<void> MetricsModule::start(const core::ModuleStartContext& context) {
    if (!context.secondary_runtime)
        return {};
    // The strand keeps the task's timer wait and token wait from running handlers concurrently.
    asio::co_spawn(asio::make_strand(context.secondary_runtime->executor()), task_(emitter_, stop_),
                   asio::detached);
    return {};
}

Result<void> MetricsLoader::load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                                 std::shared_ptr<const core::ServerConfiguration> configuration) {
    auto emitter = observability::resolve_observability_backends(*registries, *configuration);
    if (!emitter)
        return tl::unexpected(emitter.error());
    // Later loads stop here without adding the module to their list again.
    if (module_)
        return {};
    module_ = std::make_shared<MetricsModule>(name_, task_, std::move(*emitter));
    modules.push_back(module_);
    return {};
}

asio::awaitable<bool> sleep_unless_stopped(std::shared_ptr<core::CancellationToken> stop,
                                           std::chrono::steady_clock::duration period) {
    using namespace asio::experimental::awaitable_operators;
    if (stop->is_cancelled())
        co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, period);
    // `as_tuple` delivers errors as values instead of exceptions. Index 0 is the token and 1 the
    // timer; the second test covers both becoming ready together.
    auto first = co_await (stop->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return first.index() == 1 && !stop->is_cancelled();
}

}  // namespace tarvex::metrics_admin
