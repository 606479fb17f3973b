#include "http-client/upstream_stream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http-client/send_stream_poll.hpp"

namespace tarvex::http_client {

namespace asio = boost::asio;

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
    PlainStream(SendStreamPoll<Socket> io, std::optional<SendStreamDropGuard> guard)
        : guard_(std::move(guard)), io_(std::move(io)) {}

    asio::any_io_executor get_executor() override { return io_.socket().get_executor(); }
    asio::awaitable<std::pair<error_code, std::size_t>> read_some(
        asio::mutable_buffer space) override {
        return io_.read_some(space);
    }
    asio::awaitable<error_code> wait_readable() override { return io_.wait_readable(); }
    asio::awaitable<std::pair<error_code, std::size_t>> wait_and_read_some(
        asio::mutable_buffer space) override {
        return io_.read_some(space, true);
    }
    asio::awaitable<std::pair<error_code, std::size_t>> read_after_write(
        asio::mutable_buffer space) override {
        return io_.read_after_write(space);
    }
    bool last_write_waited() const override { return io_.last_write_waited(); }
    asio::awaitable<error_code> write(std::span<const asio::const_buffer> buffers) override {
        return io_.write_all(buffers);
    }
    std::size_t write_now(std::span<const asio::const_buffer> buffers, error_code& ec) override {
        return io_.write_now(buffers, ec);
    }
    asio::awaitable<error_code> shutdown_send() override { co_return io_.shutdown_send(); }
    void close() override { io_.close(); }
    void cancel() override { io_.cancel(); }
    bool peer_closed() const override {
        return !io_.is_open() || socket_peer_closed(io_.native_handle(), true);
    }
    bool reported_nothing() override { return io_.is_open() && io_.reported_nothing(); }

  private:
    // Declared first so that it goes after the stream, as the stream's end expects.
    std::optional<SendStreamDropGuard> guard_;
    SendStreamPoll<Socket> io_;
};

template <typename Socket>
GuardedStream make_guarded(Socket socket) {
    SendStreamPoll<Socket> io(std::move(socket));
    SendStreamDropGuard guard = io.get_drop_guard();
    return GuardedStream{std::make_unique<PlainStream<Socket>>(std::move(io), std::nullopt),
                         std::move(guard)};
}

template <typename Socket>
UpstreamStreamPtr make_owned(Socket socket) {
    SendStreamPoll<Socket> io(std::move(socket));
    std::optional<SendStreamDropGuard> guard(io.get_drop_guard());
    return std::make_unique<PlainStream<Socket>>(std::move(io), std::move(guard));
}

}  // namespace

GuardedStream make_guarded_plain_stream(asio::ip::tcp::socket socket) {
    error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    return make_guarded(std::move(socket));
}

GuardedStream make_guarded_plain_stream(asio::local::stream_protocol::socket socket) {
    return make_guarded(std::move(socket));
}

UpstreamStreamPtr make_plain_stream(asio::ip::tcp::socket socket) {
    error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    return make_owned(std::move(socket));
}

UpstreamStreamPtr make_plain_stream(asio::local::stream_protocol::socket socket) {
    return make_owned(std::move(socket));
}

}  // namespace tarvex::http_client
