#pragma once

// Coroutine frames that a thread keeps for its next coroutines of the same kind. The coroutines
// that every request runs have frames of some hundred bytes to some kilobytes, too large for the
// few small blocks Asio keeps per thread for awaitable frames: each would go to the program's
// allocator and back once per request. Their promise here is Asio's own with the storage of the
// frame replaced: a thread keeps the frames of each coroutine that its requests freed, so a
// request's frames cost no trip to the allocator.
//
// A primary thread whose requests stop coming hands its kept frames back to the allocator after
// a quiet while, so that a burst does not leave every thread holding its frames for good.
//
// A coroutine takes this promise through a specialization of std::coroutine_traits for its
// signature, declared before its definition (see RecycledCoroutine).

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <new>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "types/http/recycled_block.hpp"

namespace tarvex::http_server::detail {

// The calling thread's use of kept frames. Constant-initialized and trivially destroyed:
// reaching it costs no guard.
struct FrameUse {
    std::uint64_t takes = 0;  // frames asked for so far
    bool watched = false;     // a wait for a quiet while is running on the thread's loop
};
inline thread_local FrameUse frame_use;

// Starts the wait on the calling thread's primary loop after which, when no frame was asked for
// during a whole quiet while, the thread's kept frames go back (none on other threads).
void watch_for_quiet() noexcept;
// Adds a kind of frames to those the calling thread hands back when quiet.
void list_kept_frames(void (*release)()) noexcept;
// How long a thread asks for no frame before it hands its kept ones back (tests shorten it).
std::chrono::steady_clock::duration frame_quiet_while() noexcept;
void set_frame_quiet_while(std::chrono::steady_clock::duration quiet) noexcept;

// The frames of the coroutine `Tag` names that a thread keeps. A coroutine's frames all have one
// size, the first one freed settles it; a block of another size goes back to the allocator.
template <typename Tag>
class RecycledFrames {
  public:
    // Enough for the requests a thread has in flight at once on a few connections that each
    // wait (a proxy); a request answered at once frees its frames before the next one starts.
    static constexpr std::size_t kept = 16;

    static void* take(std::size_t size) {
#if !defined(__SANITIZE_ADDRESS__)
        ++frame_use.takes;
        void* block = nullptr;
        if (size == frame_size && Blocks::take(block)) {
            return block;
        }
#endif
        return ::operator new(size);
    }
    static void give(void* block, std::size_t size) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
        if (frame_size == 0) {
            frame_size = size;
        }
        if (size == frame_size && Blocks::keep(block)) {
            if (!listed) [[unlikely]] {
                listed = true;
                list_kept_frames(&release_kept);
            }
            if (!frame_use.watched) [[unlikely]] {
                watch_for_quiet();
            }
            return;
        }
#endif
        ::operator delete(block, size);
    }

  private:
    struct Release {
        void operator()(void* block) const noexcept { ::operator delete(block); }
    };
    using Blocks = http::detail::ThreadKept<void*, kept, Release>;
    static void release_kept() noexcept {
        void* block = nullptr;
        while (Blocks::take(block)) {
            ::operator delete(block);
        }
    }
    // Constant-initialized: reaching them costs no guard.
    static inline thread_local std::size_t frame_size = 0;
    static inline thread_local bool listed = false;
};

// Asio's promise of an awaitable, its frame's storage from RecycledFrames<Tag>. It has the
// layout of Asio's promise, and Asio's code takes it for one: an awaitable it awaits is handed
// the coroutine as a coroutine of Asio's promise, at the same address.
template <typename Frame, typename Tag>
class RecycledFramePromise : public Frame {
  public:
    static void* operator new(std::size_t size) { return RecycledFrames<Tag>::take(size); }
    static void operator delete(void* block, std::size_t size) noexcept {
        RecycledFrames<Tag>::give(block, size);
    }

    using Frame::await_transform;
    template <typename U, typename Executor>
    auto await_transform(boost::asio::awaitable<U, Executor> awaited) {
        struct Awaiter {
            boost::asio::awaitable<U, Executor> awaited;
            bool await_ready() const noexcept { return awaited.await_ready(); }
            void await_suspend(std::coroutine_handle<> self) {
                awaited.await_suspend(std::coroutine_handle<Frame>::from_address(self.address()));
            }
            U await_resume() { return awaited.await_resume(); }
        };
        return Awaiter{Frame::await_transform(std::move(awaited))};
    }
};

template <typename T, typename Tag>
using RecycledAwaitablePromise =
    RecycledFramePromise<boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>,
                         Tag>;

// The frames of the coroutine of this signature (result, then parameters).
template <typename T, typename... Parameters>
struct SignatureFrame {};

}  // namespace tarvex::http_server::detail

namespace tarvex::http_server {

// The coroutine traits of a coroutine that every request of a kind runs, its frames kept per
// thread: a specialization of std::coroutine_traits for its signature derives from this, with
// the same types,
//
//   template <>
//   struct std::coroutine_traits<boost::asio::awaitable<R>, A&, B>
//       : tarvex::http_server::RecycledCoroutine<R, A&, B> {};
//
// declared before the coroutine's definition. A member function's first parameter is its
// object (`Class&`).
template <typename T, typename... Parameters>
struct RecycledCoroutine {
    using promise_type =
        detail::RecycledAwaitablePromise<T, detail::SignatureFrame<T, Parameters...>>;
    static_assert(
        sizeof(promise_type) ==
            sizeof(boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>) &&
        alignof(promise_type) ==
            alignof(boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>));
};

}  // namespace tarvex::http_server
