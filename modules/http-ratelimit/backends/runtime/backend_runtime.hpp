#pragma once

// The runtime on which the Redis back-end does its network work: the secondary runtime,
// captured once by the rate-limit module's first start and kept for the process.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "modules/http-ratelimit/backends/rate_limit_backend.hpp"

namespace tarvex::http_ratelimit {

// Fills the cell when it is empty; later calls keep the first executor.
void capture_backend_runtime(boost::asio::any_io_executor executor);
bool backend_runtime_captured() noexcept;

using BackendTask = std::function<boost::asio::awaitable<CheckResult>()>;

// Runs the task there and hands its result back to the caller's executor. Without a captured
// runtime: "module not yet initialized", unless `in_runtime` says the caller already runs
// inside one, and then the task runs in place.
boost::asio::awaitable<CheckResult> run_on_backend_runtime(BackendTask task,
                                                           bool in_runtime = false);

}  // namespace tarvex::http_ratelimit
