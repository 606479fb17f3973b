#include "modules/http-server/handler/recycled_frames.hpp"

#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace tarvex::http_server::detail {

namespace {

constexpr auto default_quiet_while = std::chrono::seconds(10);
std::atomic<std::chrono::steady_clock::rep> quiet_while{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(default_quiet_while).count()};

// The kinds of frames the thread keeps, each listed once (a handful of coroutines).
struct KeptKinds {
    std::array<void (*)(), 64> release{};
    std::size_t count = 0;
};
thread_local KeptKinds kept_kinds;

// Wakes once per quiet while as long as frames are asked for, and hands the kept ones back
// after the first quiet while in which none was: a busy thread pays one timer wait per quiet
// while, not anything per request.
boost::asio::awaitable<void> release_frames_when_quiet() {
    // However the wait ends (its loop may go away first), the next kept frame starts another.
    struct Unwatch {
        ~Unwatch() { frame_use.watched = false; }
    } unwatch;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        const std::uint64_t seen = frame_use.takes;
        timer.expires_after(frame_quiet_while());
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            co_return;
        }
        if (frame_use.takes == seen) {
            const KeptKinds& kinds = kept_kinds;
            for (std::size_t i = 0; i < kinds.count; ++i) {
                kinds.release[i]();
            }
            co_return;
        }
    }
}

}  // namespace

void watch_for_quiet() noexcept {
    boost::asio::io_context* loop = core::current_primary_context();
    if (loop == nullptr || frame_use.watched) {
        return;
    }
    frame_use.watched = true;
    try {
        boost::asio::co_spawn(*loop, release_frames_when_quiet(), boost::asio::detached);
    } catch (...) {
        frame_use.watched = false;  // out of memory: the frames stay kept, as before
    }
}

void list_kept_frames(void (*release)()) noexcept {
    KeptKinds& kinds = kept_kinds;
    if (kinds.count < kinds.release.size()) {
        kinds.release[kinds.count++] = release;
    }
}

std::chrono::steady_clock::duration frame_quiet_while() noexcept {
    return std::chrono::steady_clock::duration(quiet_while.load(std::memory_order_relaxed));
}

void set_frame_quiet_while(std::chrono::steady_clock::duration quiet) noexcept {
    quiet_while.store(quiet.count(), std::memory_order_relaxed);
}

}  // namespace tarvex::http_server::detail
