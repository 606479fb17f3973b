/*
 * Keeps one process-wide count that readers compare but never reset, so several of them can notice
 * the same request.
 */
#include "platform/log_reopen.hpp"

#include <atomic>

namespace tarvex::platform {
namespace {

std::atomic<std::uint64_t> reopen_requests{0};

}  // namespace

void request_log_reopen() noexcept {
    reopen_requests.fetch_add(1, std::memory_order_release);
}

std::uint64_t log_reopen_requests() noexcept {
    return reopen_requests.load(std::memory_order_acquire);
}

}  // namespace tarvex::platform
