#pragma once

// The bounded first-in first-out buffer between the exporter task (the one producer) and one
// pipeline (the one consumer), with a wake-up that remembers one pending notification. A push
// never waits: a full buffer refuses the entry.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/lockfree/spsc_queue.hpp>

namespace tarvex::otlp {

template <typename Entry>
class SignalBuffer {
  public:
    SignalBuffer(boost::asio::any_io_executor executor, std::size_t capacity)
        : entries_(capacity), wake_(std::move(executor), 1) {}

    // False when the buffer is full; the entry is then left alone.
    bool try_push(Entry&& entry) {
        if (!entries_.push(std::move(entry)))
            return false;
        wake_.try_send(boost::system::error_code{});
        return true;
    }

    std::optional<Entry> try_pop() {
        std::optional<Entry> out;
        entries_.consume_one([&](Entry& e) { out.emplace(std::move(e)); });
        return out;
    }

    std::size_t size() const { return entries_.read_available(); }

    // Completes at once when a wake-up is pending.
    boost::asio::awaitable<void> wait() {
        co_await wake_.async_receive(boost::asio::use_awaitable);
    }

  private:
    boost::lockfree::spsc_queue<Entry> entries_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

}  // namespace tarvex::otlp
