/*
 * Wraps a connected TCP or Unix-domain socket as an UpstreamStream, so that callers handle both
 * through one interface. The factories move the socket into a PlainStream, whose reads, writes and
 * send shutdown go through a SendStreamPoll that owns the socket. Closing, cancelling and
 * readiness waits act on that socket directly, and the peer test peeks at it without consuming
 * data.
 */
#include "modules/http-proxy/upstream/upstream_stream.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "modules/http-proxy/upstream/send_stream_poll.hpp"

namespace tarvex::upstream {

namespace asio = boost::asio;

// The peek leaves a pending byte in the receive queue, so a later read still gets it. Zero bytes
// means the peer ended its side. EAGAIN or EINTR counts as still open, any other error as closed.
bool socket_peer_closed(int fd, bool bytes_mean_closed) {
    if (fd < 0)
        return true;
    char byte = 0;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return true;
    if (n < 0)
        return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    return bytes_mean_closed;
}

namespace {

template <typename Socket>
class PlainStream final : public UpstreamStream {
  public:
    // guard_ comes from io_, so io_ must stay declared first: it is then built before the guard
    // and destroyed after it.
    explicit PlainStream(Socket socket) : io_(std::move(socket)), guard_(io_.get_drop_guard()) {}

    asio::any_io_executor get_executor() override { return io_.socket().get_executor(); }
    asio::awaitable<std::pair<error_code, std::size_t>> read_some(
        asio::mutable_buffer space) override {
        return io_.read_some(space);
    }
    asio::awaitable<error_code> wait_readable() override {
        // as_tuple delivers a failed or cancelled wait as an error code instead of an exception.
        auto [ec] = co_await io_.socket().async_wait(Socket::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }
    asio::awaitable<std::pair<error_code, std::size_t>> wait_and_read_some(
        asio::mutable_buffer space) override {
        return io_.read_some(space, true);
    }
    asio::awaitable<error_code> write(std::span<const asio::const_buffer> buffers) override {
        return io_.write_all(buffers);
    }
    asio::awaitable<error_code> shutdown_send() override { co_return io_.shutdown_send(); }
    void close() override {
        error_code ec;
        io_.socket().close(ec);
    }
    void cancel() override {
        error_code ec;
        io_.socket().cancel(ec);
    }
    bool peer_closed() const override {
        auto& socket = const_cast<Socket&>(io_.socket());
        // Passing true means unread bytes also count as closed, so this suits only a connection on
        // which no data is expected.
        return !socket.is_open() || socket_peer_closed(socket.native_handle(), true);
    }

  private:
    SendStreamPoll<Socket> io_;
    SendStreamDropGuard guard_;
};

}  // namespace

UpstreamStreamPtr make_plain_stream(asio::ip::tcp::socket socket) {
    error_code ec;
    // A failure to set the option is ignored, and the stream is built all the same.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    return std::make_unique<PlainStream<asio::ip::tcp::socket>>(std::move(socket));
}

UpstreamStreamPtr make_plain_stream(asio::local::stream_protocol::socket socket) {
    return std::make_unique<PlainStream<asio::local::stream_protocol::socket>>(std::move(socket));
}

}  // namespace tarvex::upstream
