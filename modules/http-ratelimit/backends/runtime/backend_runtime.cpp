/*
 * Keeps one process-wide executor and runs back-end tasks on it, turning a task's exception into
 * an "unavailable" error. The first capture fills the cell and raises an atomic flag, and each run
 * reads that flag to choose between the captured executor, running in place, and refusing.
 */
#include "modules/http-ratelimit/backends/runtime/backend_runtime.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::http_ratelimit {

namespace {

std::once_flag captured_once;
std::optional<boost::asio::any_io_executor> captured;
std::atomic<bool> filled{false};

}  // namespace

void capture_backend_runtime(boost::asio::any_io_executor executor) {
    std::call_once(captured_once, [&] {
        // The executor is stored before the release store, so a thread that sees the flag through
        // the acquire load also sees a complete `captured`. Swapping the two would let a reader
        // dereference an empty optional.
        captured.emplace(std::move(executor));
        filled.store(true, std::memory_order_release);
    });
}

bool backend_runtime_captured() noexcept {
    return filled.load(std::memory_order_acquire);
}

// `task` is taken by value so that the callable, with whatever it captured, stays in this
// coroutine's frame while the awaitable it made is running.
boost::asio::awaitable<CheckResult> run_on_backend_runtime(BackendTask task, bool in_runtime) {
    if (backend_runtime_captured()) {
        try {
            co_return co_await boost::asio::co_spawn(*captured, task(), boost::asio::use_awaitable);
        } catch (const std::exception& failure) {
            co_return tl::unexpected(RateLimitBackendError::unavailable(
                std::string("redis task join failed: ") + failure.what()));
        } catch (...) {
            co_return tl::unexpected(
                RateLimitBackendError::unavailable("redis task join failed: task panicked"));
        }
    }
    if (in_runtime) {
        co_return co_await task();
    }
    co_return tl::unexpected(RateLimitBackendError::unavailable("module not yet initialized"));
}

}  // namespace tarvex::http_ratelimit
