#pragma once

// Process-wide counters of the exporter queues, read by the administration API and the admin
// metrics. Created on first use; every member is updated atomically from any thread.

#include <atomic>
#include <cstdint>

namespace tarvex::observability {

struct ObservabilityCounters {
    // Events that a full or closed exporter queue refused. Grows only.
    std::atomic<std::uint64_t> events_dropped{0};
    // Messages currently held by all exporter queues: +1 per queued message, -1 per message an
    // exporter takes off. Signed so that a consumer's decrement never wraps.
    std::atomic<std::int64_t> queue_length{0};
};

ObservabilityCounters& observability_counters();

}  // namespace tarvex::observability
