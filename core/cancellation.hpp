#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace tarvex::core {

// A one-shot cancellation that any number of waiters, on any executors and threads,
// can wait for. `cancel` may be called from any thread; it wakes every waiter that is
// waiting at that moment exactly once, and a wait that begins later completes at once.
class CancellationToken : public std::enable_shared_from_this<CancellationToken> {
    struct Private {};

  public:
    using CallbackId = std::uint64_t;

    explicit CancellationToken(Private) {}
    static std::shared_ptr<CancellationToken> create();

    // Waiters still pending when the last reference goes complete with
    // operation_aborted, so that no coroutine is left suspended forever.
    ~CancellationToken();
    CancellationToken(const CancellationToken&) = delete;
    CancellationToken& operator=(const CancellationToken&) = delete;

    void cancel();
    bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // Completes with success once the token is cancelled (at once if it already is),
    // on the handler's own executor. When the wait itself is cancelled through its
    // cancellation slot (for instance as the losing side of `a || b`), it completes
    // with operation_aborted and leaves the token untouched.
    template <typename CompletionToken>
    auto async_wait(CompletionToken&& token);

    // `co_await token->wait()` in a coroutine; throws system_error(operation_aborted)
    // when the wait is cancelled.
    boost::asio::awaitable<void> wait();

    // Blocks the calling thread until the token is cancelled. Not for event-loop threads.
    void wait_blocking();

    // Runs `callback` on the cancelling thread when the token is cancelled; when it
    // already is, runs it here and returns 0. A callback must not block.
    CallbackId on_cancel(std::function<void()> callback);
    // Forgets a callback that has not run yet; false when it ran or never existed.
    bool remove_callback(CallbackId id);

    // Number of waits and callbacks still pending.
    std::size_t pending() const;

  private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete(boost::system::error_code ec) = 0;
    };

    template <typename Handler>
    struct HandlerWaiter final : Waiter {
        explicit HandlerWaiter(Handler&& h)
            : handler(std::move(h)),
              work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                       boost::asio::execution::outstanding_work.tracked)) {}
        void complete(boost::system::error_code ec) override {
            auto executor = std::move(work);
            boost::asio::post(executor, boost::asio::append(std::move(handler), ec));
        }
        Handler handler;
        // Keeps the handler's event loop from running out of work while we wait.
        std::decay_t<decltype(boost::asio::prefer(
            boost::asio::get_associated_executor(std::declval<Handler&>()),
            boost::asio::execution::outstanding_work.tracked))>
            work;
    };

    CallbackId reserve_id();
    // Adds a pending waiter, or completes it at once when the token is cancelled.
    void add_waiter(CallbackId id, std::unique_ptr<Waiter> waiter);
    void abort_waiter(CallbackId id);

    mutable std::mutex mutex_;
    std::atomic<bool> cancelled_{false};
    CallbackId next_id_ = 1;
    std::vector<std::pair<CallbackId, std::unique_ptr<Waiter>>> waiters_;
};

template <typename CompletionToken>
auto CancellationToken::async_wait(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
            using Handler = std::decay_t<decltype(handler)>;
            CallbackId id = self->reserve_id();
            // The slot is set up before the waiter can complete: once added, a cancel
            // on another thread may resume the waiting coroutine at any moment.
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<CancellationToken>(self),
                             id](boost::asio::cancellation_type) {
                    if (auto strong = weak.lock())
                        strong->abort_waiter(id);
                });
            }
            self->add_waiter(id, std::make_unique<HandlerWaiter<Handler>>(std::move(handler)));
        },
        token);
}

// Waits until the first of `tokens` is cancelled and returns its index (the lowest
// index when several already are). Throws system_error(operation_aborted) when the
// wait itself is cancelled. An empty list never completes by itself.
boost::asio::awaitable<std::size_t> wait_first(
    std::vector<std::shared_ptr<CancellationToken>> tokens);

// A process-wide slot holding the current token of a signal. Raising it installs a
// fresh token and then cancels the previous one, so everyone waiting on the token
// they read wakes once, and the next reader waits for the next raise.
class SwappableSignal {
  public:
    constexpr SwappableSignal() noexcept = default;
    ~SwappableSignal();
    SwappableSignal(const SwappableSignal&) = delete;
    SwappableSignal& operator=(const SwappableSignal&) = delete;

    std::shared_ptr<CancellationToken> current();
    void raise();

  private:
    struct Slot;
    Slot& slot();
    std::atomic<Slot*> slot_{nullptr};  // created on first use
};

// The process's signals. They are never destroyed: detached threads may read them
// while the process exits.
extern SwappableSignal& SHUTDOWN_SIGNAL;
extern SwappableSignal& RELOAD_SIGNAL;

inline void raise_signal(SwappableSignal& signal) {
    signal.raise();
}

}  // namespace tarvex::core
