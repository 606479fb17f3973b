/*
 * Starts the cache's persistence writer on the secondary runtime's executor, and succeeds without
 * starting it when that runtime is absent.
 */
#include "modules/http-cache/cache_module.hpp"

#include "core/runtime.hpp"
#include "modules/http-cache/store/persist/writer.hpp"

namespace tarvex::http_cache {

Result<void> HttpCacheModule::start(const core::ModuleStartContext& context) {
    if (context.secondary_runtime) {
        persistence_state().start(context.secondary_runtime->executor());
    }
    return {};
}

}  // namespace tarvex::http_cache
