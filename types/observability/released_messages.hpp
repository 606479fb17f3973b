#pragma once

// Events are built on the threads that handle requests and let go by exporter threads. Memory
// freed by a thread other than the one that allocated it goes back to its owner through the
// allocator's slow path, and the owner then allocates from pages it has to reclaim first; under
// load that cost the request threads more than building the records did. So an exporter hands
// each message it is done with back to the thread that queued it, in batches, and that thread
// frees them itself the next time it queues an event.

#include <array>
#include <cstddef>
#include <cstdint>

#include "types/observability/observability_queue.hpp"

namespace tarvex::observability {

inline constexpr std::uint16_t kNoOrigin = 0xffff;
inline constexpr std::size_t kMaxOrigins = 256;

// The calling thread's origin number, claimed on first use and given back when the thread ends;
// kNoOrigin while every number is taken (exporters then free that thread's messages themselves).
std::uint16_t current_origin();

// Frees what exporters have handed back to the calling thread. One relaxed load when nothing
// has come back.
void collect_released_messages();

// The messages one consumer is done with, gathered per origin. Not thread-safe: each consumer
// owns its own.
class ReleasedMessages {
  public:
    ReleasedMessages() = default;
    ~ReleasedMessages();
    ReleasedMessages(const ReleasedMessages&) = delete;
    ReleasedMessages& operator=(const ReleasedMessages&) = delete;

    // Takes the message; it is freed by its origin thread (or here, when it has none).
    void release(ObservabilityMessage&& message);
    // Hands every partly filled batch back; consumers call it when they go idle.
    void flush();

    struct Batch;

  private:
    std::array<Batch*, kMaxOrigins> open_{};
};

namespace detail {
// Messages handed back to an origin and not collected yet (for tests).
std::size_t released_pending(std::uint16_t origin);
}  // namespace detail

}  // namespace tarvex::observability
