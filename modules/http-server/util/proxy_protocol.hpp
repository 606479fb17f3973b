#pragma once
// The PROXY protocol header (versions 1 and 2) that a load balancer sends before anything
// else on a connection. The reader takes exactly the header's bytes from the stream and no
// byte beyond it, so the TLS handshake or the first HTTP request that follows starts at the
// right place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

namespace tarvex::http_server {

inline constexpr std::size_t proxy_header_buffer_size = 512;
// The longest version 1 line, "PROXY" and the closing CR LF included.
inline constexpr std::size_t proxy_v1_max_line = 107;
// The largest version 2 length field: the fixed part and the rest must fit the buffer.
inline constexpr std::size_t proxy_v2_max_length = 496;
inline constexpr std::array<std::uint8_t, 12> proxy_v2_signature = {
    0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Client (the header's source) and server (its destination); none when the header carries no
// usable addresses and the socket's own apply.
using ProxiedAddresses =
    std::optional<std::pair<boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint>>;

struct ProxyHeaderError {
    enum class Kind : std::uint8_t { InvalidData, UnexpectedEof, Io };
    Kind kind = Kind::InvalidData;
    std::string message;
};

using ProxyHeaderResult = tl::expected<ProxiedAddresses, ProxyHeaderError>;

inline constexpr const char* proxy_no_header_message = "No valid Proxy Protocol header detected";

// Parses a complete header at the start of `buffer` (the header followed by zero bytes). The
// header must begin at offset 0; a version 1 line must end in CR LF within the buffer.
ProxyHeaderResult parse_proxy_header(std::span<const std::uint8_t> buffer);

// Reads one header from `stream`, then parses it.
template <typename AsyncReadStream>
boost::asio::awaitable<ProxyHeaderResult> read_proxy_header(AsyncReadStream& stream) {
    std::array<std::uint8_t, proxy_header_buffer_size> buffer{};
    boost::system::error_code ec;
    auto read_exact = [&](std::size_t offset, std::size_t n) -> boost::asio::awaitable<bool> {
        co_await boost::asio::async_read(
            stream, boost::asio::buffer(buffer.data() + offset, n),
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return !ec;
    };
    auto failure = [&]() -> ProxyHeaderError {
        if (ec == boost::asio::error::eof) {
            return {ProxyHeaderError::Kind::UnexpectedEof, "early eof"};
        }
        return {ProxyHeaderError::Kind::Io, ec.message()};
    };

    if (!co_await read_exact(0, 5)) {
        co_return tl::unexpected(failure());
    }
    if (std::equal(buffer.begin(), buffer.begin() + 5, "PROXY")) {
        // One byte at a time, so that nothing after the line leaves the socket.
        std::size_t at = 5;
        while (true) {
            if (at >= proxy_v1_max_line) {
                co_return tl::unexpected(
                    ProxyHeaderError{ProxyHeaderError::Kind::InvalidData, proxy_no_header_message});
            }
            std::size_t got = co_await stream.async_read_some(
                boost::asio::buffer(buffer.data() + at, 1),
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec == boost::asio::error::interrupted || ec == boost::asio::error::try_again) {
                continue;
            }
            if (ec == boost::asio::error::eof || (!ec && got == 0)) {
                co_return tl::unexpected(
                    ProxyHeaderError{ProxyHeaderError::Kind::UnexpectedEof, "early eof"});
            }
            if (ec) {
                co_return tl::unexpected(failure());
            }
            ++at;
            if (buffer[at - 2] == '\r' && buffer[at - 1] == '\n') {
                break;
            }
        }
    } else {
        if (!co_await read_exact(5, 11)) {
            co_return tl::unexpected(failure());
        }
        if (!std::equal(proxy_v2_signature.begin(), proxy_v2_signature.end(), buffer.begin())) {
            co_return tl::unexpected(
                ProxyHeaderError{ProxyHeaderError::Kind::InvalidData, proxy_no_header_message});
        }
        std::size_t length = (std::size_t{buffer[14]} << 8) | buffer[15];
        if (length > proxy_v2_max_length) {
            co_return tl::unexpected(ProxyHeaderError{ProxyHeaderError::Kind::InvalidData,
                                                      "PROXY protocol V2 header too long"});
        }
        if (length > 0 && !co_await read_exact(16, length)) {
            co_return tl::unexpected(failure());
        }
    }
    co_return parse_proxy_header(buffer);
}

}  // namespace tarvex::http_server
