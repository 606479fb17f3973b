#pragma once

// The bounded queue between the sinks of one exporter and that exporter's task. Producers on
// any thread put messages on it without ever waiting; a full queue refuses the message, and
// enqueue_event counts the drop. The exporter drains it with try_receive, receive_for (on a
// thread of its own) or async_receive (in a coroutine).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "types/observability/control_plane.hpp"

namespace tarvex::observability {

struct ObservabilityEvent;
using SharedObservabilityEvent = std::shared_ptr<const ObservabilityEvent>;
struct ObservabilityBlockConfig;
struct EventBatch;
struct MetricAggregateBatch;
class SpanRecordBlock;

inline constexpr std::size_t kObservabilityQueueCapacity = 131072;

// One queued event with the settings of the sink that queued it.
struct ObservabilityMessage {
    std::shared_ptr<const ObservabilityEvent> event;
    // Tells the consumer which block's settings apply to this event.
    std::shared_ptr<const ObservabilityBlockConfig> block;
    SharedControlPlaneMetadata control_plane;
    // The thread that queued it (see released_messages.hpp), which frees it once consumers
    // hand it back.
    std::uint16_t origin = 0xffff;
    // Set instead of `event` when one thread's sink queued several events as one message
    // (QueueSink::Kinds::batch_metrics); GenerationConsumerGate hands them out one by one.
    std::shared_ptr<const EventBatch> batch;
    // Set instead of `event` for the metric points one thread's sink gathered per series
    // (QueueSink::Kinds::aggregate_metrics); GenerationConsumerGate hands it out as it is.
    std::shared_ptr<const MetricAggregateBatch> aggregate;
    // Set instead of `event` for the span records one thread's sink wrote (span_records.hpp),
    // in the order they were written.
    std::shared_ptr<const SpanRecordBlock> spans;
};

class ObservabilityQueue {
  public:
    // The capacity is rounded up to a power of two.
    explicit ObservabilityQueue(std::size_t capacity = kObservabilityQueueCapacity);
    ~ObservabilityQueue();
    ObservabilityQueue(const ObservabilityQueue&) = delete;
    ObservabilityQueue& operator=(const ObservabilityQueue&) = delete;

    // The process-wide queue of the exporter with this provider name, created on first use.
    static std::shared_ptr<ObservabilityQueue> for_exporter(std::string_view provider_name);

    // Never waits. False when the queue is full or closed; the message is then left in place.
    bool try_send(ObservabilityMessage& message);

    // Takes the oldest message, if any. Does not touch the process counters: the consumer
    // subtracts from queue_length itself, once per message taken.
    std::optional<ObservabilityMessage> try_receive();

    // Waits up to `timeout` for a message. No value on time-out, or when the queue is closed
    // and empty.
    std::optional<ObservabilityMessage> receive_for(std::chrono::milliseconds timeout);

    // Waits, on a thread of its own, for as long as it takes. No value once the queue is closed
    // and empty, or once `stop` answers true: stop is asked before every wait, and
    // wake_receivers() makes a waiting receiver ask again.
    std::optional<ObservabilityMessage> receive_unless(const std::function<bool()>& stop);

    // Waits without blocking the thread. No value once the queue is closed and empty.
    boost::asio::awaitable<std::optional<ObservabilityMessage>> async_receive();
    // The same, but also gives up (no value) once `stop` answers true; stop is asked before
    // every wait, and wake_receivers() makes waiting receivers ask again.
    boost::asio::awaitable<std::optional<ObservabilityMessage>> async_receive(
        std::function<bool()> stop);
    void wake_receivers() { wake_waiters(); }

    // A closed queue refuses new messages and wakes every waiting receiver; what it holds can
    // still be taken. reopen() accepts messages again (an exporter started by a new
    // configuration generation).
    void close();
    void reopen();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    std::size_t capacity() const { return mask_ + 1; }
    // Approximate while producers or consumers are active.
    std::size_t size() const;

  private:
    struct Cell;
    struct Waiter {
        std::uint64_t id;
        std::function<void()> wake;
    };

    // Whether a sender has claimed a cell that no receiver has taken yet (published or not).
    bool has_pending() const;
    // receive_for (with a deadline) and receive_unless (with a stop test, and no deadline).
    std::optional<ObservabilityMessage> receive_waiting(
        std::optional<std::chrono::steady_clock::time_point> deadline,
        const std::function<bool()>& stop);
    std::uint64_t add_waiter(std::function<void()> wake);
    void remove_waiter(std::uint64_t id);
    void wake_waiters();

    std::unique_ptr<Cell[]> cells_;
    std::size_t mask_;
    alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
    alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
    alignas(64) std::atomic<std::size_t> waiter_count_{0};
    std::atomic<bool> closed_{false};

    std::mutex waiters_mutex_;
    std::vector<Waiter> waiters_;
    std::uint64_t next_waiter_id_ = 1;
};

// Puts one message on an exporter's queue without waiting. Counts it in queue_length, or, when
// the queue is full or closed, counts a drop in events_dropped and logs one warning per process
// (for the first drop of any exporter).
void enqueue_event(ObservabilityQueue& queue,
                   const std::shared_ptr<const ObservabilityEvent>& event,
                   const std::shared_ptr<const ObservabilityBlockConfig>& block,
                   const SharedControlPlaneMetadata& control_plane, std::string_view provider_name);

// The same for a batch of events, counted as one message in queue_length. A batch is refused
// (its events counted as dropped) once the queue holds more messages than its capacity in
// events allows for batches, so that batching does not multiply the memory a stalled exporter
// can hold.
void enqueue_batch(ObservabilityQueue& queue, std::shared_ptr<const EventBatch> batch,
                   const std::shared_ptr<const ObservabilityBlockConfig>& block,
                   const SharedControlPlaneMetadata& control_plane, std::string_view provider_name);

// The same for a thread's gathered points, counted as one message in queue_length, refused
// (its points counted as dropped) under the same rule as a batch.
void enqueue_aggregate(ObservabilityQueue& queue, std::shared_ptr<const MetricAggregateBatch> batch,
                       const std::shared_ptr<const ObservabilityBlockConfig>& block,
                       const SharedControlPlaneMetadata& control_plane,
                       std::string_view provider_name);

// The same for a thread's span records, counted as one message in queue_length, refused (its
// records counted as dropped) under the same rule as a batch.
void enqueue_span_block(ObservabilityQueue& queue, std::shared_ptr<const SpanRecordBlock> spans,
                        const std::shared_ptr<const ObservabilityBlockConfig>& block,
                        const SharedControlPlaneMetadata& control_plane,
                        std::string_view provider_name);

namespace detail {
// Where the once-per-process drop warning goes; null (the default) is the process logger at
// WARN. Installing a writer arms the warning again, so a test can observe the first drop.
using DropWarningWriter = void (*)(std::string_view message);
void set_drop_warning_writer(DropWarningWriter writer);
}  // namespace detail

}  // namespace tarvex::observability
