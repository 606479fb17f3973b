/*
 * Lets coroutines, threads and callbacks wait for a token to be cancelled, and builds the
 * process-wide signals from such tokens. Everything pending on a token sits in one list under its
 * mutex. cancel() and abort_waiter() take entries out under the lock and complete them after
 * releasing it, so an entry cannot be completed by both. wait_first() registers a callback on
 * several tokens and funnels them into one private token that it awaits.
 */
#include "core/cancellation.hpp"

#include <future>
#include <limits>

#include <boost/asio/use_awaitable.hpp>

namespace tarvex::core {

std::shared_ptr<CancellationToken> CancellationToken::create() {
    return std::make_shared<CancellationToken>(Private{});
}

CancellationToken::~CancellationToken() {
    for (auto& [id, waiter] : waiters_)
        waiter->complete(boost::asio::error::operation_aborted);
}

// The id is handed out before the waiter exists, so that async_wait can name it in its
// cancellation handler. Ids start at 1, which leaves 0 free for on_cancel to mean "already ran".
CancellationToken::CallbackId CancellationToken::reserve_id() {
    std::lock_guard lock(mutex_);
    return next_id_++;
}

void CancellationToken::add_waiter(CallbackId id, std::unique_ptr<Waiter> waiter) {
    {
        std::lock_guard lock(mutex_);
        // cancel() sets the flag and empties the list under this same mutex, so a waiter is either
        // in the list in time to be woken or sees the flag here. The mutex gives the ordering,
        // hence the relaxed load.
        if (!cancelled_.load(std::memory_order_relaxed)) {
            waiters_.emplace_back(id, std::move(waiter));
            return;
        }
    }
    waiter->complete({});
}

void CancellationToken::abort_waiter(CallbackId id) {
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->first == id) {
                waiter = std::move(it->second);
                waiters_.erase(it);
                break;
            }
        }
    }
    // Null when cancel() took the waiter first; that side then completes it.
    if (waiter)
        waiter->complete(boost::asio::error::operation_aborted);
}

void CancellationToken::cancel() {
    std::vector<std::pair<CallbackId, std::unique_ptr<Waiter>>> woken;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_.exchange(true, std::memory_order_acq_rel))
            return;
        woken.swap(waiters_);
    }
    // Outside the lock: a callback may wait on or cancel other tokens, or this one.
    for (auto& [id, waiter] : woken)
        waiter->complete({});
}

boost::asio::awaitable<void> CancellationToken::wait() {
    // Held in the coroutine frame, so the token cannot be destroyed while this wait is suspended.
    auto self = shared_from_this();
    co_await self->async_wait(boost::asio::use_awaitable);
}

CancellationToken::CallbackId CancellationToken::on_cancel(std::function<void()> callback) {
    struct Callback final : Waiter {
        explicit Callback(std::function<void()> f) : function(std::move(f)) {}
        void complete(boost::system::error_code ec) override {
            // A token that dies uncancelled forgets its callbacks: nothing happened.
            if (!ec)
                function();
        }
        std::function<void()> function;
    };
    std::unique_lock lock(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) {
        // Released first, because the callback may call back into this token and the mutex is not
        // recursive.
        lock.unlock();
        callback();
        return 0;
    }
    CallbackId id = next_id_++;
    waiters_.emplace_back(id, std::make_unique<Callback>(std::move(callback)));
    return id;
}

bool CancellationToken::remove_callback(CallbackId id) {
    // Declared before the lock and so destroyed after it is released: destroying the callback
    // frees its captures, whose destructors may need this mutex.
    std::unique_ptr<Waiter> removed;
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->first == id) {
            removed = std::move(it->second);
            waiters_.erase(it);
            return true;
        }
    }
    return false;
}

std::size_t CancellationToken::pending() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void CancellationToken::wait_blocking() {
    // Shared because std::function needs a copyable target and a promise is not one; it also keeps
    // the promise alive if this thread returns while set_value() is still finishing.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    on_cancel([done] { done->set_value(); });
    future.wait();
}

boost::asio::awaitable<std::size_t> wait_first(
    std::vector<std::shared_ptr<CancellationToken>> tokens) {
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    auto any = CancellationToken::create();
    auto winner = std::make_shared<std::atomic<std::size_t>>(none);

    // Unregisters from every token however the wait ends, so that long-lived signals
    // do not collect callbacks of finished waits.
    struct Registrations {
        std::vector<std::shared_ptr<CancellationToken>>& tokens;
        // Runs parallel to `tokens` but may be shorter, as registration stops at the first token
        // already cancelled.
        std::vector<CancellationToken::CallbackId> ids;
        ~Registrations() {
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (ids[i] != 0)
                    tokens[i]->remove_callback(ids[i]);
            }
        }
    } registrations{tokens, {}};

    for (std::size_t i = 0; i < tokens.size(); ++i) {
        registrations.ids.push_back(tokens[i]->on_cancel([any, winner, i] {
            // The exchange succeeds only while no index is stored. If token 2 fires and then token
            // 0, the second exchange fails and the result stays 2. The index is stored before
            // `any` is cancelled, so the resumed wait finds it set.
            std::size_t expected = none;
            winner->compare_exchange_strong(expected, i, std::memory_order_acq_rel);
            any->cancel();
        }));
        if (registrations.ids.back() == 0)
            break;  // already cancelled: it wins
    }
    co_await any->async_wait(boost::asio::use_awaitable);
    co_return winner->load(std::memory_order_acquire);
}

struct SwappableSignal::Slot {
    std::atomic<std::shared_ptr<CancellationToken>> token{CancellationToken::create()};
};

SwappableSignal::Slot& SwappableSignal::slot() {
    Slot* existing = slot_.load(std::memory_order_acquire);
    if (existing != nullptr)
        return *existing;
    auto* fresh = new Slot();
    // When two threads race to create the slot, the loser's `existing` is overwritten with the
    // winner's pointer, so it deletes its own and both use the same slot.
    if (slot_.compare_exchange_strong(existing, fresh, std::memory_order_acq_rel))
        return *fresh;
    delete fresh;
    return *existing;
}

std::shared_ptr<CancellationToken> SwappableSignal::current() {
    return slot().token.load(std::memory_order_acquire);
}

void SwappableSignal::raise() {
    auto previous = slot().token.exchange(CancellationToken::create(), std::memory_order_acq_rel);
    previous->cancel();
}

SwappableSignal::~SwappableSignal() {
    delete slot_.load(std::memory_order_acquire);
}

namespace {

// Storage whose contents are never destroyed, constant-initialised so that the signals
// exist before any other static initialiser runs.
union ImmortalSignal {
    constexpr ImmortalSignal() : signal() {}
    ~ImmortalSignal() {}
    SwappableSignal signal;
};

constinit ImmortalSignal shutdown_storage;
constinit ImmortalSignal reload_storage;

}  // namespace

constinit SwappableSignal& SHUTDOWN_SIGNAL = shutdown_storage.signal;
constinit SwappableSignal& RELOAD_SIGNAL = reload_storage.signal;

}  // namespace tarvex::core
