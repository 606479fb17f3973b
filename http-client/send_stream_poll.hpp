#pragma once

// A connected upstream socket driven readiness-style over Asio's reactor: every read and write
// is first tried at once as a non-blocking system call, and only a call that would block waits
// for the socket to become ready. Reads and writes go straight to the socket, without buffers
// of their own; vectored writes send all their slices in one call.
//
// The socket is registered with the event loop ("driver") of the thread that opened it. It may
// leave that loop once: the opener takes a drop guard, and when the guard goes away the socket
// is taken off the first loop (without closing it); the stream's next use registers it with
// the loop of whoever uses it then, which becomes its owner. A second move, or a move that no
// guard allowed, is a fault of the calling code and stops the process.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
// After the public headers, which it needs.
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/reactor.hpp>

#include "core/reactor_state.hpp"

namespace tarvex::http_client {

namespace send_stream_detail {

// The buffer of a read queued right after a request went out: the reactor would try it at
// once, and that attempt could only fail (the answer cannot be there yet), costing a system
// call. While `skip_attempt_now` is set (only around queuing such a read, on the queuing
// thread), the reactor's first attempt is passed over; once the socket reports bytes the read
// is made as any other.
struct ReadAfterWrite {
    boost::asio::mutable_buffer space;
    const boost::asio::mutable_buffer* begin() const noexcept { return &space; }
    const boost::asio::mutable_buffer* end() const noexcept { return &space + 1; }
};
inline thread_local bool skip_attempt_now = false;

}  // namespace send_stream_detail
}  // namespace tarvex::http_client

// The reactor's attempt for ReadAfterWrite: Asio's own for one buffer, except while the read is
// being queued. It is a member of Asio's receive operation, specialised for our buffer type.
template <>
inline boost::asio::detail::reactor_op::status boost::asio::detail::reactive_socket_recv_op_base<
    tarvex::http_client::send_stream_detail::ReadAfterWrite>::do_perform(reactor_op* base) {
    if (tarvex::http_client::send_stream_detail::skip_attempt_now)
        return not_done;
    // A short read found the receive side empty: the reactor then notes that nothing is to be
    // read until the socket reports again, which reported_nothing() below reads.
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    return tarvex::core::perform_draining_read(o->socket_, o->state_, o->buffers_.space, o->flags_,
                                               o->ec_, o->bytes_transferred_);
}

namespace tarvex::http_client::send_stream_detail {

using core::reactor_note_empty;
using core::reactor_reported_nothing;

}  // namespace tarvex::http_client::send_stream_detail

namespace tarvex::http_client {

// Stops the process on a misuse of the stream's ownership rules: these are faults of the
// calling code, never of input.
[[noreturn]] inline void send_stream_fatal(const char* message) {
    std::fprintf(stderr, "fatal: %s\n", message);
    std::abort();
}

// Whether the peer of an idle socket has closed it (or it failed), checked without waiting;
// with `bytes_mean_closed`, unrequested bytes waiting on it count as unusable too.
bool socket_peer_closed(int fd, bool bytes_mean_closed);

namespace send_stream_detail {

// The one state the stream and its guard share, changed only by compare-and-swap so that
// exactly one of them cleans up the first registration.
enum : std::uint8_t {
    live = 0,      // the first registration is in use (or was renewed after a release)
    released = 1,  // the guard took the first registration off its loop, or the stream ended
    handed = 2,    // the stream ended on another thread; the guard closes the first registration
};

// The event loop this thread last used a stream on. Each thread of this server runs exactly
// one loop, so this tells a destructor, which cannot ask a coroutine, where it runs.
inline thread_local const boost::asio::execution_context* thread_driver = nullptr;

// One registration of the socket with one loop: an Asio socket object bound to that loop.
struct RegistrationBase {
    virtual ~RegistrationBase() = default;
    // Off the loop, the descriptor left open.
    virtual void release() noexcept = 0;
    // Off the loop and closed.
    virtual void close() noexcept = 0;
};

template <typename Socket>
struct Registration final : RegistrationBase {
    explicit Registration(Socket s)
        : socket(std::move(s)),
          driver(&boost::asio::query(socket.get_executor(), boost::asio::execution::context)),
          thread(std::this_thread::get_id()),
          one_thread(runs_on_one_thread(*driver)) {}
    void release() noexcept override {
        boost::system::error_code ignored;
        if (socket.is_open())
            socket.release(ignored);
    }
    void close() noexcept override {
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    // Whether the loop was made for one thread. Only there can nothing run the reactor between
    // a write and the read queued after it; on a loop several threads run, another thread may
    // take the answer's readiness report in between, and a read queued without its first
    // attempt would then wait for a report that never comes.
    static bool runs_on_one_thread(const boost::asio::execution_context& context) {
        auto& scheduler = boost::asio::use_service<boost::asio::detail::scheduler>(
            const_cast<boost::asio::execution_context&>(context));
        return scheduler.concurrency_hint() == 1;
    }

    Socket socket;
    const boost::asio::execution_context* driver;
    std::thread::id thread;
    bool one_thread;
};

}  // namespace send_stream_detail

// Held by the code that opened the stream: while it lives the stream is used where it was
// made; dropping it (on the opening thread) takes the socket off that thread's loop and marks
// the stream as handed over. The guard never closes the socket, except when the stream itself
// already ended on another thread and left the first registration to it.
class SendStreamDropGuard {
  public:
    SendStreamDropGuard(std::shared_ptr<send_stream_detail::RegistrationBase> registration,
                        std::shared_ptr<std::atomic<std::uint8_t>> state)
        : registration_(std::move(registration)), state_(std::move(state)) {}
    SendStreamDropGuard(SendStreamDropGuard&&) noexcept = default;
    SendStreamDropGuard& operator=(SendStreamDropGuard&& other) noexcept {
        if (this != &other) {
            reset();
            registration_ = std::move(other.registration_);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~SendStreamDropGuard() { reset(); }

  private:
    void reset() noexcept {
        using namespace send_stream_detail;
        if (!state_)
            return;
        std::uint8_t expected = live;
        if (state_->compare_exchange_strong(expected, released)) {
            if (registration_)
                registration_->release();
        } else if (expected == handed) {
            if (registration_)
                registration_->close();
            state_->store(released);
        }
        registration_.reset();
        state_.reset();
    }

    std::shared_ptr<send_stream_detail::RegistrationBase> registration_;
    std::shared_ptr<std::atomic<std::uint8_t>> state_;
};

template <typename Socket>
class SendStreamPoll {
  public:
    using error_code = boost::system::error_code;
    using Registration = send_stream_detail::Registration<Socket>;

    // From a connected socket bound to the current thread's loop.
    explicit SendStreamPoll(Socket socket)
        : state_(std::make_shared<std::atomic<std::uint8_t>>(send_stream_detail::live)),
          protocol_(protocol_of(socket)) {
        error_code ignored;
        socket.non_blocking(true, ignored);
        raw_ = socket.native_handle();
        current_ = std::make_shared<Registration>(std::move(socket));
        send_stream_detail::thread_driver = current_->driver;
    }
    SendStreamPoll(SendStreamPoll&& other) noexcept
        : current_(std::move(other.current_)),
          moved_(other.moved_),
          state_(std::move(other.state_)),
          protocol_(other.protocol_),
          raw_(std::exchange(other.raw_, -1)),
          still_on_first_(other.still_on_first_),
          guard_obtained_(other.guard_obtained_),
          closed_(other.closed_),
          last_write_waited_(other.last_write_waited_) {}
    SendStreamPoll& operator=(SendStreamPoll&&) = delete;
    ~SendStreamPoll() { drop(); }

    SendStreamDropGuard get_drop_guard() {
        if (guard_obtained_)
            send_stream_fatal("the SendStreamPoll's get_drop_guard method can be used only once");
        guard_obtained_ = true;
        return SendStreamDropGuard(current_, state_);
    }
    // Whether the guard took the socket off its first loop and no use has registered it again.
    bool dropped() const noexcept {
        return state_ && state_->load() == send_stream_detail::released && !moved_;
    }
    // Whether the socket was registered a second time, with another loop or the same one.
    bool moved() const noexcept { return moved_; }

    // The socket as registered now. After the guard released it and before the next
    // operation it holds no descriptor.
    Socket& socket() noexcept { return current_->socket; }
    const Socket& socket() const noexcept { return current_->socket; }
    int native_handle() const noexcept { return raw_; }

    // Some bytes (0 at the end of the stream), or an error. A full buffer reads nothing and
    // succeeds without touching the socket. With `wait_first` it waits for readiness before the
    // first attempt.
    boost::asio::awaitable<std::pair<error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer space, bool wait_first = false) {
        if (space.size() == 0)
            co_return std::pair{error_code{}, std::size_t{0}};
        if (!registered_as_opened()) {
            const auto executor = co_await boost::asio::this_coro::executor;
            if (auto ec = ensure_registered(executor))
                co_return std::pair{ec, std::size_t{0}};
        }
        bool wait_now = wait_first;
        for (;;) {
            if (wait_now) {
                // A read through the reactor, not a readiness wait: the reactor keeps read
                // interest registered for good, while every wait would change the registration
                // with a system call of its own.
                auto [ec, n] = co_await current_->socket.async_read_some(
                    space, boost::asio::as_tuple(boost::asio::use_awaitable));
                if (cut_short(ec)) {
                    const auto executor = co_await boost::asio::this_coro::executor;
                    if (auto renewed = ensure_registered(executor))
                        co_return std::pair{renewed, std::size_t{0}};
                    continue;
                }
                if (ec == boost::asio::error::eof)
                    co_return std::pair{error_code{}, std::size_t{0}};
                co_return std::pair{ec, n};
            }
            ssize_t n = ::recv(raw_, space.data(), space.size(), 0);
            if (n >= 0) {
                // A short read took all there was: the last read of a body mostly is one, and
                // the connection is then known to be quiet without a look at its socket.
                if (n > 0 && static_cast<std::size_t>(n) < space.size() && current_->one_thread &&
                    registered_as_opened())
                    send_stream_detail::reactor_note_empty(current_->socket);
                co_return std::pair{error_code{}, static_cast<std::size_t>(n)};
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                co_return std::pair{error_code(errno, boost::system::system_category()),
                                    std::size_t{0}};
            // The socket was just found empty, with no suspension since: on a loop of one
            // thread nothing can have been reported meanwhile, so the reactor's own first
            // attempt, which could only fail too, is passed over. The read that the socket's
            // report brings notes whether it emptied the socket (reported_nothing).
            if (registered_as_opened())
                co_return co_await reactor_read(space, true);
            wait_now = true;
        }
    }

    // Some bytes of the answer to what the last write sent, waiting for them without a first
    // attempt. Only for a read that follows a write which went out at once (see
    // last_write_waited), with no suspension since the receive side was last seen empty: the
    // socket has not been reported readable since, so its report of the answer is still to
    // come. Anything else reads with read_some.
    boost::asio::awaitable<std::pair<error_code, std::size_t>> read_after_write(
        boost::asio::mutable_buffer space) {
        return reactor_read(space, true);
    }

    // Some bytes, read through the reactor: at once when the reactor holds the socket readable,
    // else once it reports so. A read that leaves the receive side empty is noted as such, as
    // read_after_write's is, so that reported_nothing() can tell afterwards.
    boost::asio::awaitable<std::pair<error_code, std::size_t>> read_noting_empty(
        boost::asio::mutable_buffer space) {
        return reactor_read(space, false);
    }
    // Whether the reactor has reported nothing on the socket since a read_after_write or a
    // read_noting_empty found its receive side empty: no bytes and no end of stream have come
    // in that the loop has seen.
    bool reported_nothing() noexcept {
        return registered_as_opened() && current_->one_thread &&
               send_stream_detail::reactor_reported_nothing(current_->socket);
    }

    // Whether the last write_all had to wait for the socket (and so let the loop run).
    bool last_write_waited() const noexcept { return last_write_waited_; }

    // Completes once a read would find something (or the socket failed), without reading.
    boost::asio::awaitable<error_code> wait_readable() { return wait_for(Socket::wait_read); }

    // Completes once a write would take something (or the socket failed), without writing: for
    // callers that write the socket themselves and found it full.
    boost::asio::awaitable<error_code> wait_writable() { return wait_for(Socket::wait_write); }

    // What the socket takes of the buffers at once, with one system call and no wait: the
    // bytes sent (all of them, or fewer when the socket is full), or 0 with `ec` on a failure.
    // Nothing is tried (0, no error) before the socket is registered where it was opened: the
    // awaited write does that first.
    std::size_t write_now(std::span<const boost::asio::const_buffer> slices, error_code& ec) {
        ec = {};
        last_write_waited_ = false;
        if (slices.empty() || slices.size() > 16 || !registered_as_opened())
            return 0;
        std::array<iovec, 16> vec{};
        for (std::size_t i = 0; i < slices.size(); ++i) {
            vec[i].iov_base = const_cast<void*>(slices[i].data());
            vec[i].iov_len = slices[i].size();
        }
        msghdr message{};
        message.msg_iov = vec.data();
        message.msg_iovlen = slices.size();
        for (;;) {
            const ssize_t n = ::sendmsg(raw_, &message, MSG_NOSIGNAL);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                ec = error_code(errno, boost::system::system_category());
            return 0;
        }
    }

    // All the slices, in as few calls as the socket allows. An empty list sends nothing.
    boost::asio::awaitable<error_code> write_all(
        std::span<const boost::asio::const_buffer> slices) {
        last_write_waited_ = false;
        if (slices.empty())
            co_return error_code{};
        if (!registered_as_opened()) {
            const auto executor = co_await boost::asio::this_coro::executor;
            if (auto ec = ensure_registered(executor))
                co_return ec;
        }
        constexpr std::size_t max_slices = 16;
        std::array<iovec, max_slices> vec{};
        std::size_t first = 0;
        std::size_t offset = 0;  // into slices[first]
        while (first < slices.size()) {
            std::size_t count = 0;
            for (std::size_t i = first; i < slices.size() && count < max_slices; ++i) {
                const std::size_t skip = i == first ? offset : 0;
                vec[count].iov_base =
                    const_cast<char*>(static_cast<const char*>(slices[i].data()) + skip);
                vec[count].iov_len = slices[i].size() - skip;
                ++count;
            }
            msghdr message{};
            message.msg_iov = vec.data();
            message.msg_iovlen = count;
            ssize_t n = ::sendmsg(raw_, &message, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    co_return error_code(errno, boost::system::system_category());
                last_write_waited_ = true;
                auto [ec] = co_await current_->socket.async_wait(
                    Socket::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
                if (cut_short(ec)) {
                    const auto executor = co_await boost::asio::this_coro::executor;
                    if (auto renewed = ensure_registered(executor))
                        co_return renewed;
                } else if (ec) {
                    co_return ec;
                }
                continue;
            }
            std::size_t sent = static_cast<std::size_t>(n);
            if (sent == 0 && count > 0)
                co_return boost::asio::error::make_error_code(boost::asio::error::broken_pipe);
            while (first < slices.size() && sent >= slices[first].size() - offset) {
                sent -= slices[first].size() - offset;
                ++first;
                offset = 0;
            }
            offset += sent;
        }
        co_return error_code{};
    }

    // Shuts the sending direction; a socket no longer connected counts as shut.
    error_code shutdown_send() {
        if (raw_ < 0)
            return boost::asio::error::make_error_code(boost::asio::error::bad_descriptor);
        if (::shutdown(raw_, SHUT_WR) != 0 && errno != ENOTCONN)
            return error_code(errno, boost::system::system_category());
        return {};
    }

    // Closes at once; waits under way end with operation_aborted.
    void close() noexcept {
        if (closed_)
            return;
        closed_ = true;
        if (current_ && current_->socket.is_open())
            current_->close();
        else if (raw_ >= 0)
            ::close(raw_);
        raw_ = -1;
    }
    void cancel() noexcept {
        error_code ignored;
        if (current_ && current_->socket.is_open())
            current_->socket.cancel(ignored);
    }
    bool is_open() const noexcept { return !closed_ && raw_ >= 0; }

  private:
    boost::asio::awaitable<error_code> wait_for(typename Socket::wait_type what) {
        for (;;) {
            if (!registered_as_opened()) {
                const auto executor = co_await boost::asio::this_coro::executor;
                if (auto ec = ensure_registered(executor))
                    co_return ec;
            }
            auto [ec] = co_await current_->socket.async_wait(
                what, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (!cut_short(ec))
                co_return ec;
        }
    }

    boost::asio::awaitable<std::pair<error_code, std::size_t>> reactor_read(
        boost::asio::mutable_buffer space, bool skip_first) {
        if (space.size() == 0 || !registered_as_opened())
            co_return co_await read_some(space, true);
        auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        // Named: g++ 12 mishandles a temporary inside a co_await expression.
        auto initiation = [](auto handler, Socket* socket, boost::asio::mutable_buffer buffer,
                             bool skip) {
            struct Skip {
                explicit Skip(bool on) { send_stream_detail::skip_attempt_now = on; }
                ~Skip() { send_stream_detail::skip_attempt_now = false; }
            } guard(skip);
            socket->async_read_some(send_stream_detail::ReadAfterWrite{buffer}, std::move(handler));
        };
        auto read = boost::asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
            initiation, token, &current_->socket, space, skip_first && current_->one_thread);
        auto [ec, n] = co_await std::move(read);
        if (cut_short(ec))
            co_return co_await read_some(space, true);
        if (ec == boost::asio::error::eof)
            co_return std::pair{error_code{}, std::size_t{0}};
        co_return std::pair{ec, n};
    }

    using State = std::atomic<std::uint8_t>;

    static typename Socket::protocol_type protocol_of(Socket& socket) {
        error_code ignored;
        return socket.local_endpoint(ignored).protocol();
    }

    // Whether nothing changed since the stream was opened: the one check every operation
    // makes before it touches the socket.
    bool registered_as_opened() const noexcept {
        return !moved_ && still_on_first_ && !closed_ &&
               state_->load(std::memory_order_acquire) == send_stream_detail::live;
    }

    // Makes sure the socket is registered with the loop of `executor`, the running
    // coroutine's, renewing the registration when the guard released it or the loop changed.
    error_code ensure_registered(const boost::asio::any_io_executor& executor) {
        using namespace send_stream_detail;
        if (closed_ || raw_ < 0)
            return boost::asio::error::make_error_code(boost::asio::error::bad_descriptor);
        const boost::asio::execution_context* here =
            &boost::asio::query(executor, boost::asio::execution::context);
        thread_driver = here;
        bool renew = false;
        if (!moved_) {
            still_on_first_ = false;
            std::uint8_t expected = released;
            if (state_->compare_exchange_strong(expected, live))
                renew = true;
            else
                renew = here != current_->driver;
        } else {
            renew = here != current_->driver;
        }
        if (!renew)
            return error_code{};
        if (!guard_obtained_)
            send_stream_fatal(
                "the SendStreamPoll can be used only once if drop guard is not obtained");
        if (moved_)
            send_stream_fatal(
                "the SendStreamPoll can be moved only once across threads or if it is marked as "
                "dropped");
        // A failed switch to non-blocking mode here is caught by the registration below.
        if (const int flags = ::fcntl(raw_, F_GETFL); flags >= 0)
            ::fcntl(raw_, F_SETFL, flags | O_NONBLOCK);
        Socket fresh(executor);
        error_code ec;
        fresh.assign(protocol_, raw_, ec);
        if (!ec)
            fresh.non_blocking(true, ec);
        if (ec) {
            ::close(raw_);
            raw_ = -1;
            closed_ = true;
            send_stream_fatal("failed to create SendStreamPoll");
        }
        // The first registration holds no descriptor any more; it goes now, while its loop
        // surely exists, rather than with the stream.
        current_ = std::make_shared<Registration>(std::move(fresh));
        moved_ = true;
        return error_code{};
    }

    // A wait that ended because the guard took the socket off its loop meanwhile: the caller
    // registers again and waits once more.
    bool cut_short(const error_code& ec) const noexcept {
        return ec == boost::asio::error::operation_aborted && !closed_ && !moved_ &&
               state_->load() == send_stream_detail::released;
    }

    void drop() noexcept {
        using namespace send_stream_detail;
        if (!state_)
            return;  // moved from
        if (moved_) {
            // Renewed once: the current registration is this stream's own, on its owner.
            if (!on_owner())
                send_stream_fatal(
                    "the SendStreamPoll can be moved only once across threads or if it is marked "
                    "as dropped");
            close();
            return;
        }
        if (on_owner()) {
            std::uint8_t expected = live;
            if (state_->compare_exchange_strong(expected, released)) {
                close();
            } else {
                // The guard took the socket off its loop: only the descriptor is left.
                closed_ = true;
                if (raw_ >= 0)
                    ::close(raw_);
                raw_ = -1;
            }
            return;
        }
        if (state_->load() != released && !guard_obtained_)
            send_stream_fatal(
                "the SendStreamPoll can be used only once if drop guard is not obtained");
        std::uint8_t expected = live;
        if (state_->compare_exchange_strong(expected, handed)) {
            // Its loop is another thread's: the guard closes it there.
            closed_ = true;
            raw_ = -1;
            return;
        }
        closed_ = true;
        if (raw_ >= 0)
            ::close(raw_);
        raw_ = -1;
    }

    bool on_owner() const noexcept {
        return current_->thread == std::this_thread::get_id() ||
               send_stream_detail::thread_driver == current_->driver;
    }

    std::shared_ptr<Registration> current_;
    bool moved_ = false;  // registered a second time
    std::shared_ptr<State> state_;
    typename Socket::protocol_type protocol_;
    int raw_ = -1;
    bool still_on_first_ = true;
    bool guard_obtained_ = false;
    bool closed_ = false;
    bool last_write_waited_ = true;
};

}  // namespace tarvex::http_client
