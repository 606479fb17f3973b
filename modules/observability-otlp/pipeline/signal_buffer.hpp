#pragma once

// The bounded first-in first-out buffer between the exporter task (the one producer) and one
// pipeline (the one consumer), with a wake-up that remembers one pending notification. A push
// never waits: a full buffer refuses the entry. Entries are built in their slots and read there,
// or moved in and out, never copied. The producer may wait for room before it pushes: the
// consumer tells it of its exports and wakes it when it takes entries out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::otlp {

// An entry's storage above this is given back when the entry leaves its slot: one outsized
// entry does not keep its room for good.
inline constexpr std::size_t kKeptEntryStorage = 16 * 1024;

inline void trim_storage(std::string& bytes) {
    if (bytes.capacity() > kKeptEntryStorage)
        std::string().swap(bytes);
}

template <typename Entry>
class SignalBuffer {
  public:
    SignalBuffer(boost::asio::any_io_executor executor, std::size_t capacity)
        : slots_(std::make_unique<Entry[]>(capacity + 1)),
          slot_count_(capacity + 1),
          wake_(executor, 1),
          room_(executor, 1) {}

    // The consumer is woken when a push brings the buffer to `threshold` entries (by default
    // at every push): a pipeline that only acts on a full batch asks for its batch size, so
    // that the entries before it cost no wake-up.
    void set_wake_threshold(std::size_t threshold) {
        threshold_.store(threshold == 0 ? 1 : threshold, std::memory_order_relaxed);
    }
    std::size_t wake_threshold() const { return threshold_.load(std::memory_order_relaxed); }

    // False when the buffer is full; the entry is then left alone.
    bool try_push(Entry&& entry) {
        Entry* slot = push_slot();
        if (slot == nullptr)
            return false;
        *slot = std::move(entry);
        commit_push();
        return true;
    }

    // The slot the next push fills, or null when the buffer is full. It still holds an entry
    // sent earlier, whose storage the caller writes over: a producer that builds its entry in
    // place allocates nothing once the slots have grown to the usual entry's size.
    // commit_push() hands it over; a slot not committed is only written again.
    Entry* push_slot() {
        const std::size_t write = write_.load(std::memory_order_relaxed);
        const std::size_t next = write + 1 == slot_count_ ? 0 : write + 1;
        const std::size_t read = read_.load(std::memory_order_acquire);
        if (next == read)
            return nullptr;
        push_read_ = read;
        return &slots_[write];
    }

    // After a push_slot() that gave a slot: the slot that follows it, which the next push
    // fills, or null when the next push would find the buffer full. The consumer never reaches
    // that slot before the next commit, so the producer may read its storage, to ask for it
    // ahead of the next push.
    const Entry* slot_after_push() const {
        const std::size_t write = write_.load(std::memory_order_relaxed);
        const std::size_t next = write + 1 == slot_count_ ? 0 : write + 1;
        const std::size_t after = next + 1 == slot_count_ ? 0 : next + 1;
        if (after == push_read_)
            return nullptr;
        return &slots_[next];
    }
    // Publishes the slot push_slot() gave out.
    void commit_push() {
        const std::size_t write = write_.load(std::memory_order_relaxed);
        const std::size_t next = write + 1 == slot_count_ ? 0 : write + 1;
        write_.store(next, std::memory_order_release);
        const std::size_t threshold = threshold_.load(std::memory_order_relaxed);
        // The count seen after this push grows by at most one from push to push, so it meets
        // the threshold exactly on the way up.
        if (threshold <= 1 || distance(push_read_, next) == threshold)
            wake_.try_send(boost::system::error_code{});
    }

    // The consumer's view of the `i`-th oldest entry, i < size(): read in place, without
    // moving it out.
    const Entry& front(std::size_t i) const {
        const std::size_t at = read_.load(std::memory_order_relaxed) + i;
        return slots_[at < slot_count_ ? at : at - slot_count_];
    }

    // Ends the consumer's use of the `n` oldest entries (n <= size()): their slots keep their
    // storage for the pushes to come, unless it grew past what an entry usually takes.
    void pop_front(std::size_t n) {
        std::size_t read = read_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < n; ++i) {
            trim_storage(slots_[read]);
            read = read + 1 == slot_count_ ? 0 : read + 1;
        }
        publish_read(read);
    }

    std::optional<Entry> try_pop() {
        const std::size_t read = read_.load(std::memory_order_relaxed);
        if (read == write_.load(std::memory_order_acquire))
            return std::nullopt;
        std::optional<Entry> out(std::move(slots_[read]));
        slots_[read] = Entry{};
        publish_read(read + 1 == slot_count_ ? 0 : read + 1);
        return out;
    }

    std::size_t size() const {
        return distance(read_.load(std::memory_order_acquire),
                        write_.load(std::memory_order_acquire));
    }
    std::size_t capacity() const { return slot_count_ - 1; }

    // The producer's wait for room. want_room() asks for a wake-up at the consumer's next
    // pop_front(); the caller then looks at size() once more, and waits with wait_room() only
    // if there is still no room. notify_room() raises the same wake-up from elsewhere (the
    // producer's own timer), from any thread.
    void want_room() { room_wanted_.store(true, std::memory_order_seq_cst); }
    boost::asio::awaitable<void> wait_room() {
        co_await room_.async_receive(boost::asio::use_awaitable);
    }
    void notify_room() { room_.try_send(boost::system::error_code{}); }

    // The consumer's exports, as the producer sees them: whether the last one failed, and
    // since when the one in flight runs (steady clock; zero when none is).
    void export_started(std::chrono::steady_clock::time_point at) {
        export_since_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    }
    void export_ended(bool failed) {
        last_export_failed_.store(failed, std::memory_order_relaxed);
        export_since_.store(0, std::memory_order_relaxed);
    }
    bool last_export_failed() const { return last_export_failed_.load(std::memory_order_relaxed); }
    // How long the export in flight has run at `now`; zero when none is.
    std::chrono::steady_clock::duration export_running(
        std::chrono::steady_clock::time_point now) const {
        const auto since = export_since_.load(std::memory_order_relaxed);
        if (since == 0)
            return std::chrono::steady_clock::duration::zero();
        return now.time_since_epoch() - std::chrono::steady_clock::duration(since);
    }

    // Completes at once when a wake-up is pending.
    boost::asio::awaitable<void> wait() {
        co_await wake_.async_receive(boost::asio::use_awaitable);
    }

    // Raises the wake-up from elsewhere (a timer, a stop), from any thread: the consumer's
    // next wait completes at once, whatever the buffer holds.
    void notify() { wake_.try_send(boost::system::error_code{}); }

  private:
    // Sequentially consistent with the producer's want_room(): either the producer sees the
    // room made here, or this sees its wish and wakes it.
    void publish_read(std::size_t read) {
        read_.store(read, std::memory_order_seq_cst);
        if (room_wanted_.load(std::memory_order_seq_cst) &&
            room_wanted_.exchange(false, std::memory_order_acq_rel))
            room_.try_send(boost::system::error_code{});
    }

    std::size_t distance(std::size_t read, std::size_t write) const {
        return write >= read ? write - read : write + slot_count_ - read;
    }

    std::unique_ptr<Entry[]> slots_;
    const std::size_t slot_count_;
    alignas(64) std::atomic<std::size_t> write_{0};
    alignas(64) std::atomic<std::size_t> read_{0};
    std::atomic<std::size_t> threshold_{1};
    std::size_t push_read_ = 0;  // the producer's: the read index its last push_slot() saw
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
    // The producer's side: its wish for room, its wake-up, and what it reads of the exports.
    alignas(64) std::atomic<bool> room_wanted_{false};
    std::atomic<bool> last_export_failed_{false};
    std::atomic<std::chrono::steady_clock::rep> export_since_{0};
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> room_;
};

}  // namespace tarvex::otlp
