/*
 * Turns a back-end URL into an address, opens a stream connection to it and reads from that
 * connection under a time limit. Parsing does no I/O and yields either a socket path or a checked
 * host and port, which the connecting coroutine relies on while it races a single timer. TCP and
 * Unix connections leave as the same generic socket type, so reading does not depend on the
 * transport. Errors handled here come back as values: a text from parsing and reading, a text with
 * the unavailable flag from connecting.
 */
#include "modules/http-cgi/util/gateway_connect.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::http_cgi {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using GenericSocket = asio::generic::stream_protocol::socket;

tl::expected<GatewayAddress, std::string> parse_gateway_url(std::string_view url,
                                                            std::string_view what) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
        return tl::unexpected(std::string("relative URL without a base"));
    }
    std::string scheme(url.substr(0, scheme_end));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    std::string_view rest = url.substr(scheme_end + 3);
    // The authority ends at the first of these. Without one, path_at is npos and substr takes the
    // whole rest.
    const auto path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view path =
        path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    if (const auto q = path.find_first_of("?#"); q != std::string_view::npos)
        path = path.substr(0, q);
    GatewayAddress out;
    if (scheme == "unix") {
        out.unix_socket = true;
        out.path = std::string(path);
        if (out.path.empty())
            return tl::unexpected(fmt::format("The {} URL doesn't include the socket path", what));
        out.display = out.path;
        return out;
    }
    if (scheme != "tcp") {
        return tl::unexpected(std::string("Only TCP and Unix socket URLs are supported."));
    }
    // The last "@" counts, so one inside the user information does not end up in the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 literal has colons of its own, so its port is looked for only behind the closing
    // bracket.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return tl::unexpected(std::string("invalid IPv6 address"));
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (after.starts_with(':'))
            port = after.substr(1);
        else if (!after.empty())
            return tl::unexpected(std::string("invalid port number"));
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty())
        return tl::unexpected(fmt::format("The {} URL doesn't include the host", what));
    if (port.empty())
        return tl::unexpected(fmt::format("The {} URL doesn't include the port", what));
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return tl::unexpected(std::string("invalid port number"));
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after every digit, so value cannot overflow however long the port is: it is at
        // most 65535 * 10 + 9 before it is refused.
        if (value > 65535)
            return tl::unexpected(std::string("invalid port number"));
    }
    // Built before the brackets go: "[::1]:9000" is displayed like that, while host becomes "::1",
    // the form make_address takes.
    out.display = fmt::format("{}:{}", host, value);
    if (host.starts_with('['))
        host = host.substr(1, host.size() - 2);
    out.host = std::string(host);
    out.port = std::to_string(value);
    return out;
}

namespace {

// Any other error, a connect that timed out among them, is outside the unavailable class.
bool unavailable_code(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
           ec == asio::error::network_unreachable ||
           ec == boost::system::errc::no_such_file_or_directory ||
           ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
}

// Has no time limit of its own; connect_gateway supplies it.
asio::awaitable<tl::expected<GenericSocket, GatewayError>> connect_now(const GatewayAddress& a) {
    auto executor = co_await asio::this_coro::executor;
    if (a.unix_socket) {
        asio::local::stream_protocol::socket socket(executor);
        auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(a.path),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return tl::unexpected(GatewayError{unavailable_code(ec), ec.message()});
        co_return GenericSocket(std::move(socket));
    }
    std::vector<asio::ip::tcp::endpoint> candidates;
    boost::system::error_code parse_error;
    // A literal address skips the resolver. The stoul below cannot throw on a port from
    // parse_gateway_url, which is digits up to 65535.
    const auto literal = asio::ip::make_address(a.host, parse_error);
    if (!parse_error) {
        candidates.emplace_back(literal, static_cast<unsigned short>(std::stoul(a.port)));
    } else {
        // The resolver runs the system's look-up on a thread of its own.
        asio::ip::tcp::resolver resolver(executor);
        auto [ec, results] =
            co_await resolver.async_resolve(a.host, a.port, asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return tl::unexpected(GatewayError{unavailable_code(ec), ec.message()});
        for (const auto& r : results)
            candidates.push_back(r.endpoint());
    }
    if (candidates.empty())
        co_return tl::unexpected(GatewayError{false, "no addresses"});
    boost::system::error_code last;
    for (const auto& endpoint : candidates) {
        // A new socket for each attempt, since a failed one may be of the wrong address family for
        // the next endpoint.
        asio::ip::tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            // Small writes go out at once instead of waiting for earlier data to be acknowledged.
            socket.set_option(asio::ip::tcp::no_delay(true));
            co_return GenericSocket(std::move(socket));
        }
        // Only the last failure is reported: refused by the first address and timed out at the
        // second counts as not unavailable.
        last = ec;
    }
    co_return tl::unexpected(GatewayError{unavailable_code(last), last.message()});
}

}  // namespace

asio::awaitable<tl::expected<GenericSocket, GatewayError>> connect_gateway(
    const GatewayAddress& address) {
    // One limit for the look-up and all addresses together, not for each address.
    asio::steady_timer timer(co_await asio::this_coro::executor, gateway_connect_timeout);
    auto outcome =
        co_await (connect_now(address) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 is the timer. A failed connect is an ordinary result, not an exception, so it also
    // ends the race at once and arrives as index 0.
    if (outcome.index() == 1) {
        co_return tl::unexpected(GatewayError{false, "connection timed out"});
    }
    co_return std::move(std::get<0>(outcome));
}

asio::awaitable<tl::expected<std::size_t, std::string>> read_with_timeout(
    GenericSocket& socket, char* data, std::size_t size, std::chrono::nanoseconds timeout) {
    // A timer that cancels the read, rather than a race of two operations: this runs for every
    // read of a response, and the race costs two spawned coroutines and their allocations. The
    // timer's handler may run after this frame has gone, so what it shares lives on its own.
    struct Watch {
        bool done = false;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(socket.get_executor(), timeout);
    timer.async_wait([watch, &socket](const boost::system::error_code& error) {
        if (error || watch->done)
            return;
        // Set before the cancel, so the aborted read can tell that the timer caused it. The cancel
        // ends every pending operation on the socket, a write included.
        watch->fired = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(data, size),
                                                   asio::as_tuple(asio::use_awaitable));
    // Cancelling cannot call back a handler that is already queued. With done set, such a handler
    // returns before it touches the socket, which may be gone or busy with a later read.
    watch->done = true;
    timer.cancel();
    // Both are needed: a read that completed just as the timer fired keeps its data, and an abort
    // from elsewhere keeps its own error text.
    if (watch->fired && ec == asio::error::operation_aborted)
        co_return tl::unexpected(std::string("timed out"));
    // The peer's orderly close is a result of 0 bytes, not an error.
    if (ec == asio::error::eof)
        co_return std::size_t{0};
    if (ec)
        co_return tl::unexpected(ec.message());
    co_return n;
}

}  // namespace tarvex::http_cgi
