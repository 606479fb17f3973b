#pragma once

// The bounded first-in first-out buffer between the exporter task (the one producer) and one
// pipeline (the one consumer), with a wake-up that remembers one pending notification. A push
// never waits: a full buffer refuses the entry. Entries are moved in and out, never copied.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::otlp {

template <typename Entry>
class SignalBuffer {
  public:
    SignalBuffer(boost::asio::any_io_executor executor, std::size_t capacity)
        : slots_(std::make_unique<Entry[]>(capacity + 1)),
          slot_count_(capacity + 1),
          wake_(std::move(executor), 1) {}

    // The consumer is woken when a push brings the buffer to `threshold` entries (by default
    // at every push): a pipeline that only acts on a full batch asks for its batch size, so
    // that the entries before it cost no wake-up.
    void set_wake_threshold(std::size_t threshold) {
        threshold_.store(threshold == 0 ? 1 : threshold, std::memory_order_relaxed);
    }

    // False when the buffer is full; the entry is then left alone.
    bool try_push(Entry&& entry) {
        const std::size_t write = write_.load(std::memory_order_relaxed);
        const std::size_t next = write + 1 == slot_count_ ? 0 : write + 1;
        const std::size_t read = read_.load(std::memory_order_acquire);
        if (next == read)
            return false;
        slots_[write] = std::move(entry);
        write_.store(next, std::memory_order_release);
        const std::size_t threshold = threshold_.load(std::memory_order_relaxed);
        // The count seen after this push grows by at most one from push to push, so it meets
        // the threshold exactly on the way up.
        if (threshold <= 1 || distance(read, next) == threshold)
            wake_.try_send(boost::system::error_code{});
        return true;
    }

    std::optional<Entry> try_pop() {
        const std::size_t read = read_.load(std::memory_order_relaxed);
        if (read == write_.load(std::memory_order_acquire))
            return std::nullopt;
        std::optional<Entry> out(std::move(slots_[read]));
        slots_[read] = Entry{};
        read_.store(read + 1 == slot_count_ ? 0 : read + 1, std::memory_order_release);
        return out;
    }

    std::size_t size() const {
        return distance(read_.load(std::memory_order_acquire),
                        write_.load(std::memory_order_acquire));
    }

    // Completes at once when a wake-up is pending.
    boost::asio::awaitable<void> wait() {
        co_await wake_.async_receive(boost::asio::use_awaitable);
    }

    // Raises the wake-up from elsewhere (a timer, a stop), from any thread: the consumer's
    // next wait completes at once, whatever the buffer holds.
    void notify() { wake_.try_send(boost::system::error_code{}); }

  private:
    std::size_t distance(std::size_t read, std::size_t write) const {
        return write >= read ? write - read : write + slot_count_ - read;
    }

    std::unique_ptr<Entry[]> slots_;
    const std::size_t slot_count_;
    alignas(64) std::atomic<std::size_t> write_{0};
    alignas(64) std::atomic<std::size_t> read_{0};
    std::atomic<std::size_t> threshold_{1};
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

}  // namespace tarvex::otlp
