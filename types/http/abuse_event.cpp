/*
 * Holds the one abuse-event sink of the process: the first non-null sink published takes the slot
 * under a lock, and readers fetch it afterwards without locking.
 */
#include "types/http/abuse_event.hpp"

#include <atomic>
#include <mutex>

namespace tarvex::http {

namespace {

std::atomic<AbuseEventSink*> published{nullptr};

}  // namespace

std::string_view abuse_event_kind_name(AbuseEventKind kind) noexcept {
    switch (kind) {
        case AbuseEventKind::RateLimitExceeded:
            return "rate_limit_exceeded";
        case AbuseEventKind::BruteForceFailure:
            return "brute_force_failure";
        case AbuseEventKind::Custom:
            return "custom";
        case AbuseEventKind::ErrorRate:
            return "error_rate";
    }
    // Reached only by a value outside the enumerators.
    return "custom";
}

bool publish_abuse_event_sink(std::shared_ptr<AbuseEventSink> sink) {
    // A null sink leaves the slot open for a later call.
    if (!sink) {
        return false;
    }
    static std::mutex lock;
    // Owns the published sink for the rest of the process; readers use the raw pointer.
    static std::shared_ptr<AbuseEventSink> owner;
    std::lock_guard guard(lock);
    if (owner) {
        return false;
    }
    owner = std::move(sink);
    // Release pairs with the acquire in the reader: a thread that sees the pointer also sees the
    // finished object.
    published.store(owner.get(), std::memory_order_release);
    return true;
}

AbuseEventSink* abuse_event_sink() noexcept {
    return published.load(std::memory_order_acquire);
}

}  // namespace tarvex::http
