#pragma once

// A connected upstream socket driven readiness-style over Asio's reactor: every read and write
// is first tried at once as a non-blocking system call, and only a call that would block waits
// for the socket to become ready. Reads and writes go straight to the socket, without buffers
// of their own; vectored writes send all their slices in one call.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarvex::upstream {

// Stops the process on a misuse of the stream's ownership rules: these are faults of the
// calling code, never of input.
[[noreturn]] inline void send_stream_fatal(const char* message) {
    std::fprintf(stderr, "fatal: %s\n", message);
    std::abort();
}

// Whether the peer of an idle socket has closed it (or it failed), checked without waiting;
// with `bytes_mean_closed`, unrequested bytes waiting on it count as unusable too.
bool socket_peer_closed(int fd, bool bytes_mean_closed);

// Held by the code that opened the stream: while it lives the stream is used where it was
// made; dropping it marks the stream as handed over.
class SendStreamDropGuard {
  public:
    explicit SendStreamDropGuard(std::shared_ptr<std::atomic<bool>> dropped)
        : dropped_(std::move(dropped)) {}
    SendStreamDropGuard(SendStreamDropGuard&&) noexcept = default;
    SendStreamDropGuard& operator=(SendStreamDropGuard&&) noexcept = default;
    ~SendStreamDropGuard() {
        if (dropped_)
            dropped_->exchange(true);
    }

  private:
    std::shared_ptr<std::atomic<bool>> dropped_;
};

template <typename Socket>
class SendStreamPoll {
  public:
    using error_code = boost::system::error_code;

    explicit SendStreamPoll(Socket socket)
        : socket_(std::move(socket)), dropped_(std::make_shared<std::atomic<bool>>(false)) {
        error_code ignored;
        socket_.non_blocking(true, ignored);
    }
    SendStreamPoll(SendStreamPoll&&) noexcept = default;

    SendStreamDropGuard get_drop_guard() {
        if (guard_obtained_)
            send_stream_fatal("the SendStreamPoll's get_drop_guard method can be used only once");
        guard_obtained_ = true;
        return SendStreamDropGuard(dropped_);
    }
    bool dropped() const noexcept { return dropped_->load(); }

    Socket& socket() noexcept { return socket_; }
    const Socket& socket() const noexcept { return socket_; }

    // Some bytes (0 at the end of the stream), or an error. A full buffer reads nothing and
    // succeeds without touching the socket. With `wait_first` it waits for readiness before the
    // first attempt.
    boost::asio::awaitable<std::pair<error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer space, bool wait_first = false) {
        if (space.size() == 0)
            co_return std::pair{error_code{}, std::size_t{0}};
        if (wait_first) {
            auto [ec] = co_await socket_.async_wait(
                Socket::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec)
                co_return std::pair{ec, std::size_t{0}};
        }
        for (;;) {
            ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), 0);
            if (n >= 0)
                co_return std::pair{error_code{}, static_cast<std::size_t>(n)};
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                co_return std::pair{error_code(errno, boost::system::system_category()),
                                    std::size_t{0}};
            auto [ec] = co_await socket_.async_wait(
                Socket::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec)
                co_return std::pair{ec, std::size_t{0}};
        }
    }

    // All the slices, in as few calls as the socket allows. An empty list sends nothing.
    boost::asio::awaitable<error_code> write_all(
        std::span<const boost::asio::const_buffer> slices) {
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
            ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    co_return error_code(errno, boost::system::system_category());
                auto [ec] = co_await socket_.async_wait(
                    Socket::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
                if (ec)
                    co_return ec;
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
        error_code ec;
        socket_.shutdown(boost::asio::socket_base::shutdown_send, ec);
        if (ec == boost::asio::error::not_connected)
            ec = {};
        return ec;
    }

  private:
    Socket socket_;
    std::shared_ptr<std::atomic<bool>> dropped_;
    bool guard_obtained_ = false;
};

}  // namespace tarvex::upstream
