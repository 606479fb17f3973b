#include "modules/admin-api/admin_api_module.hpp"

#include "core/runtime.hpp"

namespace tarvex::admin_api {

AdminApiModule::~AdminApiModule() {
    if (cancellation_)
        cancellation_->cancel();
}

Result<void> AdminApiModule::start(const core::ModuleStartContext& context) {
    if (cancellation_)
        cancellation_->cancel();
    cancellation_.reset();
    settings_ = std::move(pending_.settings);
    configuration_ = std::move(pending_.configuration);
    emitter_ = std::move(pending_.emitter);
    pending_ = {};
    if (!settings_)
        return {};
    cancellation_ = core::CancellationToken::create();
    if (!context.secondary_runtime)
        return {};
    ListenerHandles handles;
    handles.settings = settings_;
    handles.configuration = configuration_;
    handles.emitter = emitter_;
    handles.token = cancellation_;
    handles.shutdown = core::SHUTDOWN_SIGNAL.current();
    handles.options = options;
    // The listener accepts on the shared loop; its connections are served on loops of one
    // thread each, which start with the first listener.
    handles.loops = context.secondary_runtime->single_thread_loops();
    if (handles.loops.empty())
        return {};
    spawn_admin_listener(context.secondary_runtime->context().get_executor(), std::move(handles));
    return {};
}

}  // namespace tarvex::admin_api
