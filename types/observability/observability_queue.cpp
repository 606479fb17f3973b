#include "types/observability/observability_queue.hpp"
#include "types/observability/span_records.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/server_counters.hpp"
#include "types/observability/observability_event.hpp"
#include "types/observability/released_messages.hpp"

namespace tarvex::observability {

// A bounded multi-producer, multi-consumer ring in the style of Vyukov's queue: every cell
// carries a sequence number that tells producers and consumers whose turn it is, so neither
// side takes a lock. Locks are taken only to park and wake idle receivers.
struct ObservabilityQueue::Cell {
    std::atomic<std::size_t> sequence{0};
    ObservabilityMessage message;
};

ObservabilityQueue::ObservabilityQueue(std::size_t capacity)
    : cells_(new Cell[std::bit_ceil(std::max<std::size_t>(capacity, 2))]),
      mask_(std::bit_ceil(std::max<std::size_t>(capacity, 2)) - 1) {
    for (std::size_t i = 0; i <= mask_; ++i)
        cells_[i].sequence.store(i, std::memory_order_relaxed);
}

ObservabilityQueue::~ObservabilityQueue() = default;

std::shared_ptr<ObservabilityQueue> ObservabilityQueue::for_exporter(
    std::string_view provider_name) {
    // Never destroyed: exporter threads may still drain their queue while the process exits.
    static auto* mutex = new std::mutex;
    static auto* queues =
        new std::map<std::string, std::shared_ptr<ObservabilityQueue>, std::less<>>;
    std::lock_guard lock(*mutex);
    auto it = queues->find(provider_name);
    if (it == queues->end())
        it = queues->emplace(std::string(provider_name), std::make_shared<ObservabilityQueue>())
                 .first;
    return it->second;
}

bool ObservabilityQueue::try_send(ObservabilityMessage& message) {
    if (closed_.load(std::memory_order_acquire))
        return false;
    Cell* cell;
    std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    for (;;) {
        cell = &cells_[pos & mask_];
        std::size_t seq = cell->sequence.load(std::memory_order_acquire);
        auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            // Sequentially consistent, like the waiter count below and the receivers' side (see
            // has_pending): a receiver that parks either sees this claim or is seen parked. On
            // x86 the exchange is a locked instruction whatever the order, so this costs nothing
            // over a relaxed one, where a fence after the publication costs a full barrier.
            if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst,
                                                   std::memory_order_relaxed))
                break;
        } else if (diff < 0) {
            return false;  // full
        } else {
            pos = enqueue_pos_.load(std::memory_order_relaxed);
        }
    }
    cell->message = std::move(message);
    cell->sequence.store(pos + 1, std::memory_order_release);

    // Ordered after the claim above: either a receiver's second look sees the claim, or this
    // sees the receiver parked.
    if (waiter_count_.load(std::memory_order_seq_cst) > 0)
        wake_waiters();
    return true;
}

bool ObservabilityQueue::has_pending() const {
    return enqueue_pos_.load(std::memory_order_seq_cst) !=
           dequeue_pos_.load(std::memory_order_acquire);
}

std::optional<ObservabilityMessage> ObservabilityQueue::try_receive() {
    Cell* cell;
    std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    for (;;) {
        cell = &cells_[pos & mask_];
        std::size_t seq = cell->sequence.load(std::memory_order_acquire);
        auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
        if (diff == 0) {
            if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                break;
        } else if (diff < 0) {
            return std::nullopt;  // empty
        } else {
            pos = dequeue_pos_.load(std::memory_order_relaxed);
        }
    }
    std::optional<ObservabilityMessage> out(std::move(cell->message));
    cell->message = {};
    cell->sequence.store(pos + mask_ + 1, std::memory_order_release);
    return out;
}

std::size_t ObservabilityQueue::size() const {
    std::size_t tail = enqueue_pos_.load(std::memory_order_acquire);
    std::size_t head = dequeue_pos_.load(std::memory_order_acquire);
    return tail > head ? tail - head : 0;
}

std::uint64_t ObservabilityQueue::add_waiter(std::function<void()> wake) {
    std::lock_guard lock(waiters_mutex_);
    std::uint64_t id = next_waiter_id_++;
    waiters_.push_back({id, std::move(wake)});
    // Before the receiver's second look (has_pending), in the order senders read it.
    waiter_count_.fetch_add(1, std::memory_order_seq_cst);
    return id;
}

void ObservabilityQueue::remove_waiter(std::uint64_t id) {
    std::lock_guard lock(waiters_mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
            waiters_.erase(it);
            waiter_count_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }
}

// Wakes every parked receiver once; each one removes itself and looks at the queue again.
void ObservabilityQueue::wake_waiters() {
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(waiters_mutex_);
        woken.swap(waiters_);
        waiter_count_.fetch_sub(woken.size(), std::memory_order_relaxed);
    }
    for (auto& w : woken)
        w.wake();
}

std::optional<ObservabilityMessage> ObservabilityQueue::receive_for(
    std::chrono::milliseconds timeout) {
    return receive_waiting(std::chrono::steady_clock::now() + timeout, nullptr);
}

std::optional<ObservabilityMessage> ObservabilityQueue::receive_unless(
    const std::function<bool()>& stop) {
    return receive_waiting(std::nullopt, stop);
}

std::optional<ObservabilityMessage> ObservabilityQueue::receive_waiting(
    std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::function<bool()>& stop) {
    struct Parking {
        std::mutex mutex;
        std::condition_variable cv;
        bool woken = false;
    };
    auto parking = std::make_shared<Parking>();
    auto past_deadline = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
    for (;;) {
        if (auto m = try_receive())
            return m;
        if (closed())
            return try_receive();
        {
            std::lock_guard lock(parking->mutex);
            parking->woken = false;
        }
        std::uint64_t id = add_waiter([parking] {
            std::lock_guard lock(parking->mutex);
            parking->woken = true;
            parking->cv.notify_all();
        });
        if (auto m = try_receive()) {
            remove_waiter(id);
            return m;
        }
        if (has_pending()) {
            // A sender has claimed a cell and is about to publish it; it may not see this
            // receiver parked, so wait for the message instead of for a wake-up.
            remove_waiter(id);
            if (past_deadline())
                return try_receive();
            if (stop && stop())
                return std::nullopt;
            std::this_thread::yield();
            continue;
        }
        if (closed()) {
            remove_waiter(id);
            return try_receive();
        }
        // Asked once parked: a stop that comes later wakes this receiver.
        if (stop && stop()) {
            remove_waiter(id);
            return std::nullopt;
        }
        bool woken = true;
        {
            std::unique_lock lock(parking->mutex);
            if (deadline)
                woken = parking->cv.wait_until(lock, *deadline, [&] { return parking->woken; });
            else
                parking->cv.wait(lock, [&] { return parking->woken; });
        }
        remove_waiter(id);
        if (!woken)
            return try_receive();
    }
}

boost::asio::awaitable<std::optional<ObservabilityMessage>> ObservabilityQueue::async_receive() {
    co_return co_await async_receive(nullptr);
}

boost::asio::awaitable<std::optional<ObservabilityMessage>> ObservabilityQueue::async_receive(
    std::function<bool()> stop) {
    namespace asio = boost::asio;
    using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (auto m = try_receive())
            co_return m;
        if (closed())
            co_return try_receive();
        // A one-slot channel: a ring that comes before the wait starts is kept, so no wake-up
        // is lost, and it may be rung from any thread.
        auto bell = std::make_shared<Bell>(executor, 1);
        std::uint64_t id = add_waiter([bell] { bell->try_send(boost::system::error_code{}); });
        if (auto m = try_receive()) {
            remove_waiter(id);
            co_return m;
        }
        if (has_pending()) {
            // A sender is publishing a message it has claimed; it may not see this receiver
            // parked, so look again after letting other work run.
            remove_waiter(id);
            if (stop && stop())
                co_return std::nullopt;
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        if (closed()) {
            remove_waiter(id);
            co_return try_receive();
        }
        if (stop && stop()) {
            remove_waiter(id);
            co_return std::nullopt;
        }
        boost::system::error_code ec;
        co_await bell->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        remove_waiter(id);
    }
}

void ObservabilityQueue::close() {
    closed_.store(true, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wake_waiters();
}

void ObservabilityQueue::reopen() {
    closed_.store(false, std::memory_order_release);
}

namespace detail {
// In observability_drop_warning.cpp, beside the process logger.
void warn_dropped_once(std::string_view provider_name);
}  // namespace detail

void enqueue_event(ObservabilityQueue& queue, const SharedObservabilityEvent& event,
                   const std::shared_ptr<const ObservabilityBlockConfig>& block,
                   const SharedControlPlaneMetadata& control_plane,
                   std::string_view provider_name) {
    // What consumers handed back since this thread last queued something is freed here, where
    // it was allocated.
    collect_released_messages();
    ObservabilityMessage message{event, block, control_plane, current_origin()};
    core::ServerCounters& counters = core::server_counters();
    if (queue.try_send(message)) {
        counters.queue_length.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    counters.events_dropped.fetch_add(1, std::memory_order_relaxed);
    detail::warn_dropped_once(provider_name);
}

namespace {
// One message standing for `counted` events: refused (its events counted as dropped) once the
// queue holds more messages than its capacity in events allows for such messages. The message
// is made in the caller's frame and moved once, into the queue's cell.
void send_bulk(ObservabilityQueue& queue, ObservabilityMessage& message, std::size_t counted,
               std::string_view provider_name) {
    collect_released_messages();
    core::ServerCounters& counters = core::server_counters();
    if (queue.size() < queue.capacity() / kMaxBatchEvents && queue.try_send(message)) {
        counters.queue_length.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    counters.events_dropped.fetch_add(counted, std::memory_order_relaxed);
    detail::warn_dropped_once(provider_name);
}

// A message of the thread's own, with the sink's settings.
ObservabilityMessage bulk_message(const std::shared_ptr<const ObservabilityBlockConfig>& block,
                                  const SharedControlPlaneMetadata& control_plane) {
    ObservabilityMessage message;
    message.block = block;
    message.control_plane = control_plane;
    message.origin = current_origin();
    return message;
}
}  // namespace

void enqueue_batch(ObservabilityQueue& queue, std::shared_ptr<const EventBatch> batch,
                   const std::shared_ptr<const ObservabilityBlockConfig>& block,
                   const SharedControlPlaneMetadata& control_plane,
                   std::string_view provider_name) {
    if (!batch || batch->empty())
        return;
    const std::size_t events = batch->size();
    ObservabilityMessage message = bulk_message(block, control_plane);
    message.batch = std::move(batch);
    send_bulk(queue, message, events, provider_name);
}

void enqueue_aggregate(ObservabilityQueue& queue, std::shared_ptr<const MetricAggregateBatch> batch,
                       const std::shared_ptr<const ObservabilityBlockConfig>& block,
                       const SharedControlPlaneMetadata& control_plane,
                       std::string_view provider_name) {
    if (!batch || batch->entries.empty())
        return;
    const std::size_t points = batch->points;
    ObservabilityMessage message = bulk_message(block, control_plane);
    message.aggregate = std::move(batch);
    send_bulk(queue, message, points, provider_name);
}

void enqueue_span_block(ObservabilityQueue& queue, std::shared_ptr<const SpanRecordBlock> spans,
                        const std::shared_ptr<const ObservabilityBlockConfig>& block,
                        const SharedControlPlaneMetadata& control_plane,
                        std::string_view provider_name) {
    if (!spans || spans->empty())
        return;
    const std::size_t records = spans->records();
    ObservabilityMessage message = bulk_message(block, control_plane);
    message.spans = std::move(spans);
    send_bulk(queue, message, records, provider_name);
}

}  // namespace tarvex::observability
