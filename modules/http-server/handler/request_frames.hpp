#pragma once

// Where the coroutine frames of request handling come from. Every request runs request handling
// (`process_request_then`) and its pipeline (`run_request_pipeline`) as coroutines, and their
// frames, some kilobytes each, are too large for the few small blocks Asio keeps per thread for
// awaitable frames: each went to the program's allocator and back, twice per request. Their
// promise here is Asio's own with the storage of the frame replaced: a thread keeps the frames
// of each coroutine that its requests freed for its next requests, so a request's frames cost no
// trip to the allocator.
//
// Included by the files that define those coroutines, before their definitions: the promise of
// a coroutine is chosen where it is defined, and no other coroutine takes these parameters.

#include <coroutine>
#include <cstddef>
#include <new>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "modules/http-server/handler/request_handler.hpp"
#include "types/http/recycled_block.hpp"

namespace tarvex::http_server::detail {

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
    // Constant-initialized: reaching it costs no guard.
    static inline thread_local std::size_t frame_size = 0;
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

template <typename Finish>
struct ProcessRequestFrame {};
struct RequestPipelineFrame {};

template <typename T, typename Tag>
using RecycledAwaitablePromise =
    RecycledFramePromise<boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>,
                         Tag>;

}  // namespace tarvex::http_server::detail

template <typename T, typename Finish>
struct std::coroutine_traits<boost::asio::awaitable<T, boost::asio::any_io_executor>,
                             tarvex::http_server::RequestHandling<Finish>> {
    using promise_type = tarvex::http_server::detail::RecycledAwaitablePromise<
        T, tarvex::http_server::detail::ProcessRequestFrame<Finish>>;
    static_assert(
        sizeof(promise_type) ==
            sizeof(boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>) &&
        alignof(promise_type) ==
            alignof(boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>));
};

template <>
struct std::coroutine_traits<boost::asio::awaitable<void, boost::asio::any_io_executor>,
                             tarvex::http::HttpContext&,
                             const tarvex::http_server::RequestPipelineInputs&> {
    using promise_type = tarvex::http_server::detail::RecycledAwaitablePromise<
        void, tarvex::http_server::detail::RequestPipelineFrame>;
    static_assert(
        sizeof(promise_type) ==
            sizeof(boost::asio::detail::awaitable_frame<void, boost::asio::any_io_executor>) &&
        alignof(promise_type) ==
            alignof(boost::asio::detail::awaitable_frame<void, boost::asio::any_io_executor>));
};
