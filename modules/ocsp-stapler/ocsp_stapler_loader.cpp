/*
 * Connects a loaded configuration to the process's shared OCSP service. Loading resolves the
 * configuration's observability backends into an emitter, or returns the error and adds no module;
 * starting the module publishes that emitter and, if a secondary runtime exists, makes sure the
 * refresh coroutine is running there.
 */
#include "modules/ocsp-stapler/ocsp_stapler_loader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "modules/ocsp-stapler/ocsp_refresh_task.hpp"
#include "modules/ocsp-stapler/ocsp_service.hpp"
#include "types/observability/observability_backends.hpp"

namespace tarvex::ocsp_stapler {

Result<void> OcspStaplerModule::start(const core::ModuleStartContext& context) {
    auto service = ocsp_service_handle();
    {
        std::unique_lock guard(service->emitter_lock);
        service->current_emitter = emitter_;
    }
    if (!context.secondary_runtime)
        return {};
    // The exchange tests and sets the flag in one step, so of two concurrent starts only one
    // spawns the task. It follows the runtime check, so a start without a secondary runtime leaves
    // the flag clear for a later one.
    if (service->task_started.exchange(true)) {
        core::log_message(core::LogLevel::Debug,
                          "OCSP stapling service already running (reusing existing instance)");
        return {};
    }
    auto strand = boost::asio::make_strand(context.secondary_runtime->executor());
    boost::asio::co_spawn(strand, ocsp_background_task(service), boost::asio::detached);
    return {};
}

Result<void> OcspStaplerModuleLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    auto emitter = observability::resolve_observability_backends(*registries, *configuration);
    if (!emitter)
        return tl::unexpected(emitter.error());
    modules.push_back(std::make_shared<OcspStaplerModule>(std::move(*emitter)));
    return {};
}

}  // namespace tarvex::ocsp_stapler
