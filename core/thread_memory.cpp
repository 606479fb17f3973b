#include "core/thread_memory.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace tarvex::core {

namespace {
// Set once before the loops start and read-only after.
ThreadMemoryHooks installed;

// Filled before the loops start and read-only after, like the hooks.
constexpr std::size_t max_spare_releases = 8;
void (*spare_releases[max_spare_releases])() noexcept = {};
std::size_t spare_release_count = 0;

// How long a loop goes without a note of work before it gives memory back: long enough that a
// loop between two bursts of a steady load does not pay for it.
constexpr auto quiet_delay = std::chrono::seconds(1);

// The calling thread's watch for a quiet spell. Plain flags, so that nothing of it outlives the
// thread; the timer belongs to the wait that is pending on the loop.
struct QuietWatch {
    bool armed = false;  // a wait is pending on the thread's loop
    bool busy = false;   // a note came since that wait began
};
thread_local QuietWatch quiet_watch;

// The pending wait's timer. Dropped with the wait, also when the loop is torn down with the
// wait still pending: the thread's next note then starts a new one.
struct QuietTimer {
    explicit QuietTimer(const boost::asio::any_io_executor& executor) : timer(executor) {}
    ~QuietTimer() { quiet_watch.armed = false; }
    boost::asio::steady_timer timer;
};

void wait_for_quiet(std::shared_ptr<QuietTimer> waiting) {
    QuietTimer& timer = *waiting;
    timer.timer.expires_after(quiet_delay);
    timer.timer.async_wait([waiting = std::move(waiting)](const boost::system::error_code& ec) {
        if (ec)
            return;
        if (quiet_watch.busy) {
            quiet_watch.busy = false;
            wait_for_quiet(waiting);
            return;
        }
        release_idle_memory();
    });
}
}  // namespace

void install_thread_memory_hooks(const ThreadMemoryHooks& hooks) noexcept {
    installed = hooks;
}

void add_quiet_thread_release(void (*release)() noexcept) noexcept {
    if (spare_release_count < max_spare_releases)
        spare_releases[spare_release_count++] = release;
}

void release_idle_memory() noexcept {
    // The spares first: what they free is then among what goes back to the system.
    for (std::size_t i = 0; i < spare_release_count; ++i)
        spare_releases[i]();
    if (installed.release_idle != nullptr)
        installed.release_idle();
}

void note_thread_busy(const boost::asio::any_io_executor& executor) {
    if (quiet_watch.armed) {
        quiet_watch.busy = true;
        return;
    }
    if (installed.release_idle == nullptr)
        return;  // nothing to give back
    quiet_watch.armed = true;
    quiet_watch.busy = false;
    wait_for_quiet(std::make_shared<QuietTimer>(executor));
}

void* allocate_long_lived(std::size_t size) {
    if (installed.allocate_long_lived == nullptr)
        return ::operator new(size);
    if (void* p = installed.allocate_long_lived(size))
        return p;
    throw std::bad_alloc();
}

LongLivedAllocations::LongLivedAllocations() noexcept {
    if (installed.enter_long_lived != nullptr)
        previous_ = installed.enter_long_lived();
}

LongLivedAllocations::~LongLivedAllocations() {
    if (installed.leave_long_lived != nullptr)
        installed.leave_long_lived(previous_);
}

}  // namespace tarvex::core
