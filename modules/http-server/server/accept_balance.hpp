#pragma once
// How the primary threads that accept from one shared queue of new connections share a burst
// of them. Every thread that wakes for the queue takes what it finds, so on its own a burst
// goes mostly to the threads the scheduler runs first, while the others are still waking, and
// the connections stay on those threads for good. A thread that already holds clearly more
// connections than the least loaded thread still accepting leaves the next one to the others
// for a moment. A thread that does not take it within that moment is held up (a long request,
// a busy core) and is not waited for again until it accepts once more: the shared queue still
// never waits long on a thread that is not running.
//
// Each thread hands the connections it accepts a stop token of its own, which they hold until
// they end: the token's holders, less the few the server keeps, are the thread's open
// connections, counted without any work of the connections themselves.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/cancellation.hpp"

namespace tarvex::http_server {

class AcceptBalance {
  public:
    // A thread that the next connection is left to, as it stood when it was chosen.
    struct Deferral {
        std::size_t thread = 0;
        std::uint64_t accepted = 0;
    };

    // Up to this many open connections a thread always accepts: a burst starts without
    // waiting, and a server under light load never compares its threads at all.
    static constexpr std::int64_t slack = 2;

    // One stop token per thread, each held by the caller and by the balance only so far.
    explicit AcceptBalance(std::vector<std::shared_ptr<core::CancellationToken>> tokens);

    std::size_t threads() const noexcept { return threads_.size(); }

    // The stop token that thread `index` hands each connection it accepts.
    const std::shared_ptr<core::CancellationToken>& token(std::size_t index) const {
        return threads_[index].token;
    }
    // The connections open on thread `index` (those holding its token).
    std::int64_t open(std::size_t index) const noexcept;

    // By thread `index`, for each connection it accepts.
    void accepted(std::size_t index) noexcept;

    // The connections of thread `index` that have ended so far. A thread that has seen some
    // end since it last accepted has connections that turn over: an imbalance among such
    // threads corrects itself, and waiting on it would only idle them; only connections that
    // stay build up one that lasts, which `defer` is for.
    std::int64_t ended(std::size_t index) const noexcept;

    // Whether thread `index` leaves the next connection to another thread, and to which: the
    // least loaded thread not held up, when `index` has more open than it by over `slack`
    // plus a quarter of the mean.
    std::optional<Deferral> defer(std::size_t index) const noexcept;

    // A thread that left a connection to `deferral.thread` found it still waiting: that
    // thread is not waited for again until it has accepted one.
    void held_up(const Deferral& deferral) noexcept;

    // Thread `index` does not accept at all (its listener could not start).
    void unavailable(std::size_t index) noexcept;

  private:
    // Read by every thread; `accepted` is written by its own thread alone and `held_up_at`
    // by the others. A line of its own, so that one thread's accepts do not slow the others.
    struct alignas(64) Thread {
        std::shared_ptr<core::CancellationToken> token;
        // The token's holders that are not connections.
        long kept = 0;
        std::atomic<std::uint64_t> accepted{0};
        // The value of `accepted` at which another thread found this one held up.
        std::atomic<std::uint64_t> held_up_at{UINT64_MAX};
    };

    std::vector<Thread> threads_;
};

}  // namespace tarvex::http_server
