// The one warning of the process about dropped observability events.

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "types/observability/observability_queue.hpp"

namespace tarvex::observability::detail {

namespace {

// Null: the process logger.
std::atomic<DropWarningWriter> drop_warning_writer{nullptr};
std::atomic<bool> drop_warned{false};

}  // namespace

void set_drop_warning_writer(DropWarningWriter writer) {
    drop_warning_writer.store(writer, std::memory_order_release);
    drop_warned.store(false, std::memory_order_release);
}

void warn_dropped_once(std::string_view provider_name) {
    DropWarningWriter writer = drop_warning_writer.load(std::memory_order_acquire);
    // A warning the logger would not write does not use up the one warning of the process.
    if (writer == nullptr && !core::log_enabled(core::LogLevel::Warn))
        return;
    if (drop_warned.exchange(true, std::memory_order_acq_rel))
        return;
    std::string message = fmt::format(
        "Observability event dropped (`{}` observability backend). This may be caused by high "
        "server load.",
        provider_name);
    if (writer != nullptr)
        writer(message);
    else
        core::log_message(core::LogLevel::Warn, message);
}

}  // namespace tarvex::observability::detail
