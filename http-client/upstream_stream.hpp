#pragma once

// The byte stream under one upstream connection: a TCP or Unix socket, possibly wrapped in
// TLS. The HTTP clients, the tunnels and the PROXY header writer see only this interface, so
// one client serves every transport.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "http-client/send_stream_poll.hpp"

namespace tarvex::http_client {

using boost::system::error_code;

class UpstreamStream {
  public:
    virtual ~UpstreamStream() = default;

    virtual boost::asio::any_io_executor get_executor() = 0;
    // Some bytes, or an error (eof at the end of the stream).
    virtual boost::asio::awaitable<std::pair<error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer space) = 0;
    // The same, waiting for the stream to become readable before the first attempt: for a read
    // whose bytes cannot be there yet.
    virtual boost::asio::awaitable<std::pair<error_code, std::size_t>> wait_and_read_some(
        boost::asio::mutable_buffer space) {
        co_return co_await read_some(space);
    }
    // The answer to what the last write sent, for a read that follows that write without a
    // suspension since the stream's receive side was last seen empty (a liveness look); only
    // when last_write_waited() is false. Streams that cannot tell wait and read.
    virtual boost::asio::awaitable<std::pair<error_code, std::size_t>> read_after_write(
        boost::asio::mutable_buffer space) {
        return wait_and_read_some(space);
    }
    // Whether the last write had to wait for the stream (true when the stream cannot tell).
    virtual bool last_write_waited() const { return true; }
    // Completes once a read would find something, without reading.
    virtual boost::asio::awaitable<error_code> wait_readable() = 0;
    // All of the buffers, or an error.
    virtual boost::asio::awaitable<error_code> write(
        std::span<const boost::asio::const_buffer> buffers) = 0;
    // As much of the buffers as the stream takes at once, without waiting: the bytes taken
    // (0 when it would wait, or cannot tell), or 0 with `ec` on a failure. A write of the rest
    // follows with write().
    virtual std::size_t write_now(std::span<const boost::asio::const_buffer>, error_code& ec) {
        ec = {};
        return 0;
    }
    boost::asio::awaitable<error_code> write(std::string_view bytes) {
        const boost::asio::const_buffer one(bytes.data(), bytes.size());
        co_return co_await write(std::span<const boost::asio::const_buffer>(&one, 1));
    }
    // Ends the sending direction (a TLS close_notify, then the socket's write side).
    virtual boost::asio::awaitable<error_code> shutdown_send() = 0;
    // Closes at once; pending operations end with operation_aborted.
    virtual void close() = 0;
    // Cancels pending operations without closing.
    virtual void cancel() = 0;
    // Whether an idle connection has been closed by its peer (or is unusable), checked without
    // waiting: a socket that reports its end, an error, or (plain streams) bytes nobody asked for.
    virtual bool peer_closed() const = 0;
    // Whether the event loop has seen nothing come in (bytes or an end) since the stream's last
    // read through the event loop emptied its receive side; false when the stream cannot tell.
    virtual bool reported_nothing() { return false; }
    // The application protocol TLS negotiated; empty on plain streams.
    virtual std::string_view alpn() const { return {}; }
    virtual bool is_tls() const { return false; }
};

using UpstreamStreamPtr = std::unique_ptr<UpstreamStream>;

// A connected plain socket as an upstream stream, bound to the current thread's event loop.
// Bytes are sent with TCP_NODELAY.
UpstreamStreamPtr make_plain_stream(boost::asio::ip::tcp::socket socket);
UpstreamStreamPtr make_plain_stream(boost::asio::local::stream_protocol::socket socket);

// The same, with the stream's drop guard handed to the caller: the connection that drives the
// stream keeps it, and once that connection ends the stream (say, taken over by a tunnel) may
// be used once from another thread's event loop. The guard must go after the stream would,
// on the thread that made it.
struct GuardedStream {
    UpstreamStreamPtr stream;
    SendStreamDropGuard guard;
};
GuardedStream make_guarded_plain_stream(boost::asio::ip::tcp::socket socket);
GuardedStream make_guarded_plain_stream(boost::asio::local::stream_protocol::socket socket);

}  // namespace tarvex::http_client
