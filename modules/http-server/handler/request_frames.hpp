#pragma once

// Where the coroutine frames of request handling come from. Every request runs request handling
// (`process_request_then`) and its pipeline (`run_request_pipeline`) as coroutines, and their
// frames, some kilobytes each, are kept per thread for its next requests (recycled_frames.hpp).
//
// Included by the files that define those coroutines, before their definitions: the promise of
// a coroutine is chosen where it is defined, and no other coroutine takes these parameters.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "modules/http-server/handler/recycled_frames.hpp"
#include "modules/http-server/handler/request_handler.hpp"

namespace tarvex::http_server::detail {

template <typename Finish>
struct ProcessRequestFrame {};
struct RequestPipelineFrame {};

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
