/*
 * Turns the address of a backend into a connected HTTP client. The URL parser splits the text into
 * the parts an endpoint carries; the timed entry point puts a deadline around the plain one, which
 * picks a Unix socket, a given address or a lookup and hands the first socket that connects to a
 * shared last stage. That stage adds the layers in a fixed order: PROXY header, TLS for https,
 * then an HTTP/2 or HTTP/1.1 sender that takes over the stream. Connect and handshake failures
 * come back as error values, while counts and times are added to objects the caller owns.
 */
#include "http-client/connect.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "types/http/ip_address.hpp"

namespace tarvex::http_client {

namespace asio = boost::asio;
namespace obs = observability;
using asio::ip::tcp;

std::string ip_text(const asio::ip::address& address) {
    if (address.is_v6() && !address.to_v6().is_v4_mapped())
        return address.to_string();  // keeps a zone: two links' fe80::1 are two backends
    return http::format_ip(address, true);
}

// Works from left to right, cutting scheme, authority and path off `rest` in turn. An empty host
// passes here; the connect refuses it where it needs a name.
tl::expected<UpstreamUrl, std::string> parse_upstream_url(std::string_view text) {
    // A blank or a control byte would end up in the request line or the Host of what is sent:
    // an interpolated URL could otherwise carry text of a request into it.
    for (const char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as a control
        // byte without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F)
            return tl::unexpected(std::string("invalid byte in URL"));
    }
    UpstreamUrl url;
    url.text = std::string(text);
    std::string_view rest = text;
    auto starts = [&](std::string_view prefix) {
        if (rest.size() < prefix.size())
            return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = rest[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i])
                return false;
        }
        return true;
    };
    if (starts("https://")) {
        url.https = true;
        rest.remove_prefix(8);
    } else if (starts("http://")) {
        rest.remove_prefix(7);
    } else {
        return tl::unexpected(std::string("scheme must be http or https"));
    }
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User information is left out of the host. The last '@' counts, so "a@b@h" gives "h";
    // `url.text` still holds all of it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view port_text;
    // The colons inside an IPv6 literal are no port separators, so the closing bracket is found
    // first: "[::1]:8080" gives the host "[::1]" and the port text "8080".
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return tl::unexpected(std::string("invalid IPv6 host"));
        url.host = std::string(authority.substr(0, close + 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return tl::unexpected(std::string("invalid port"));
            port_text = after.substr(1);
        }
    } else {
        // Without a colon, npos makes the substr take the whole authority as the host.
        std::size_t colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            port_text = authority.substr(colon + 1);
    }
    url.port = url.https ? 443 : 80;
    // "host:" with nothing after the colon keeps the scheme's default port and does not count as
    // an explicit one.
    if (!port_text.empty()) {
        unsigned value = 0;
        for (char c : port_text) {
            // The range is checked after each digit, so the value is at most 65535 before the next
            // multiplication and cannot overflow: "65536" is refused at its last digit, when 6553
            // * 10 + 6 goes over.
            if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535)
                return tl::unexpected(std::string("invalid port"));
        }
        url.port = static_cast<std::uint16_t>(value);
        url.explicit_port = true;
    }
    // The query is not kept as a part of its own: "/a?b#c" leaves "/a", and a caller that sends
    // the query takes it from the full text, as the fetch does.
    std::size_t query = rest.find_first_of("?#");
    url.path = std::string(rest.substr(0, query));
    return url;
}

namespace {

void warn(const ConnectOptions& options, std::string message, obs::FixedText summary,
          std::vector<obs::Attribute> attributes) {
    // Without an emitter that wants logs the event is never built, though the caller has already
    // formatted the message.
    if (!options.emitter || !options.emitter->wants_logs())
        return;
    obs::LogEvent event;
    event.level = obs::log_level::Warn;
    event.message = std::move(message);
    event.summary = summary;
    event.target = "tarvex-http-proxy";
    event.attributes = std::move(attributes);
    event.trace_context = options.trace_context;
    obs::emit_event(options.emitter, std::move(event));
}

// Sorts the system's error into the kind callers act on. A refused connection or a failed lookup
// stays ConnectFailed; an unreachable host or a Unix socket path that does not exist becomes
// ConnectFailedUnavailable.
UpstreamError connect_error(const boost::system::error_code& ec) {
    using K = UpstreamError::Kind;
    namespace e = asio::error;
    K kind = K::ConnectFailed;
    if (ec == e::timed_out)
        kind = K::Timeout;
    else if (ec == e::host_unreachable || ec == e::connection_aborted ||
             ec == boost::system::errc::no_such_file_or_directory)
        kind = K::ConnectFailedUnavailable;
    return UpstreamError(kind, "TCP connect failed: " + ec.message());
}

// Follows the same precedence as the connect: Unix path, then given address, then URL. Only the
// given address needs brackets added, as the URL's host already has its own.
std::string address_text(const UpstreamEndpoint& endpoint) {
    if (endpoint.unix_path)
        return *endpoint.unix_path;
    if (endpoint.resolved) {
        const auto& a = endpoint.resolved->address();
        return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), endpoint.resolved->port())
                         : fmt::format("{}:{}", a.to_string(), endpoint.resolved->port());
    }
    return fmt::format("{}:{}", endpoint.url.host, endpoint.url.port);
}

// Takes ownership of a connected TCP or Unix socket. An early return destroys whatever holds the
// socket by then, which closes the connection.
template <typename Socket>
asio::awaitable<UpstreamResult<ConnectedSender>> finish_connect(Socket socket,
                                                                const UpstreamEndpoint& endpoint,
                                                                const ConnectOptions& options,
                                                                ConnectMetrics& metrics,
                                                                const std::string& address) {
    // PROXY header.
    if (options.proxy_header && options.proxy_addresses) {
        auto header = build_proxy_header(*options.proxy_header, *options.proxy_addresses);
        if (!header)
            co_return upstream_error(UpstreamError::Kind::ProxyProtocolWriteFailed, header.error());
        // These must be the first bytes on the connection, ahead of the TLS handshake, and go out
        // in the clear. `header` lives in the coroutine's frame, so the buffer stays valid while
        // the write is suspended.
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*header),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec)
            co_return upstream_error(UpstreamError::Kind::ProxyProtocolWriteFailed,
                                     "PROXY header write failed: " + ec.message());
    }
    UpstreamStreamPtr stream;
    std::optional<SendStreamDropGuard> guard;
    bool use_h2 = false;
    if (endpoint.url.https) {
        // A Unix socket or a given address gets this far without a host, but TLS needs a name to
        // present.
        if (endpoint.url.host.empty())
            co_return upstream_error(UpstreamError::Kind::Other, "upstream URL has no host");
        // The name comes from the URL even when the connection went to a Unix socket or a given
        // address.
        auto name = tls_server_name(endpoint.url.host);
        if (!name)
            co_return upstream_error(UpstreamError::Kind::Other,
                                     "Invalid server name: " + name.error());
        SharedTlsConfig config = build_upstream_tls_config(options.tls);
        const auto start = std::chrono::steady_clock::now();
        auto tls = co_await tls_handshake(std::move(socket), config, *name);
        if (!tls) {
            ++metrics.tls_handshake_failures;
            warn(options,
                 fmt::format("Reverse proxy: TLS handshake with {} failed: {}", address,
                             tls.error()),
                 "Reverse proxy: TLS handshake with backend failed",
                 {{"upstream.address", address}, {"error.message", tls.error()}});
            co_return upstream_error(UpstreamError::Kind::TlsHandshakeFailed, tls.error());
        }
        // Only successful handshakes add their time; failed ones are counted above instead.
        metrics.tls_handshake_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stream = std::move(*tls);
        // With `http2` alone the server decides through ALPN, and any answer but "h2" means
        // HTTP/1.1. `http2_only` goes on with HTTP/2 whatever was negotiated.
        use_h2 = options.tls.http2_only || (options.tls.http2 && stream->alpn() == "h2");
    } else {
        GuardedStream guarded = make_guarded_plain_stream(std::move(socket));
        stream = std::move(guarded.stream);
        guard.emplace(std::move(guarded.guard));
        // Plain connections have no ALPN to ask, so either flag starts HTTP/2 at once, with no
        // fallback to HTTP/1.1.
        use_h2 = options.tls.http2_only || options.tls.http2;
    }
    if (use_h2) {
        auto h2 = co_await Http2Connection::handshake(std::move(stream), std::move(guard));
        if (!h2)
            co_return tl::unexpected(h2.error());
        // The time is taken after the HTTP/2 handshake, so a connection's age does not include its
        // setup.
        co_return ConnectedSender{UpstreamSender(std::move(*h2)), std::chrono::steady_clock::now()};
    }
    co_return ConnectedSender{
        UpstreamSender(std::make_shared<Http1Connection>(std::move(stream), std::move(guard))),
        std::chrono::steady_clock::now()};
}

}  // namespace

// The endpoint, options and metrics are held by reference across suspensions: the caller must keep
// them alive until the result is there.
asio::awaitable<UpstreamResult<ConnectedSender>> connect_backend(const UpstreamEndpoint& endpoint,
                                                                 const ConnectOptions& options,
                                                                 ConnectMetrics& metrics) {
    auto executor = co_await asio::this_coro::executor;
    const std::string address = address_text(endpoint);
    if (endpoint.unix_path) {
        asio::local::stream_protocol::socket socket(executor);
        auto [ec] = co_await socket.async_connect(
            asio::local::stream_protocol::endpoint(*endpoint.unix_path),
            asio::as_tuple(asio::use_awaitable));
        if (ec) {
            warn(options,
                 fmt::format("Reverse proxy: TCP connect to {} failed: {}", address, ec.message()),
                 "Reverse proxy: TCP connect to backend failed", {{"upstream.address", address}});
            co_return tl::unexpected(connect_error(ec));
        }
        co_return co_await finish_connect(std::move(socket), endpoint, options, metrics, address);
    }
    std::vector<tcp::endpoint> targets;
    boost::system::error_code last;
    if (endpoint.resolved) {
        targets.push_back(*endpoint.resolved);
    } else {
        if (endpoint.url.host.empty())
            co_return upstream_error(UpstreamError::Kind::Other, "upstream URL has no host");
        std::string host = endpoint.url.host;
        // Address parsing and the resolver take an IPv6 literal without its brackets: "[::1]"
        // becomes "::1".
        if (host.size() >= 2 && host.front() == '[')
            host = host.substr(1, host.size() - 2);
        boost::system::error_code parse_ec;
        // A literal address needs no lookup; a failed parse just means that the host is a name.
        auto literal = asio::ip::make_address(host, parse_ec);
        if (!parse_ec) {
            targets.emplace_back(literal, endpoint.url.port);
        } else {
            tcp::resolver resolver(executor);
            auto [ec, results] = co_await resolver.async_resolve(
                host, std::to_string(endpoint.url.port), asio::as_tuple(asio::use_awaitable));
            // A failed lookup leaves `targets` empty, so the loop below is skipped and this error
            // is the one reported.
            if (ec)
                last = ec;
            for (const auto& entry : results)
                targets.push_back(entry.endpoint());
        }
    }
    for (const tcp::endpoint& target : targets) {
        // Each address gets a fresh socket; the one that failed is closed at the end of its turn.
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
        // The first address that accepts decides the outcome: if the PROXY header, TLS or HTTP/2
        // then fails, that error is returned and no further address is tried.
        if (!ec)
            co_return co_await finish_connect(std::move(socket), endpoint, options, metrics,
                                              address);
        last = ec;
        // The connect was cancelled, for example by the deadline below, so going on to the next
        // address would be wrong.
        if (ec == asio::error::operation_aborted)
            break;
    }
    std::string text = last ? last.message() : std::string("no addresses");
    warn(options, fmt::format("Reverse proxy: TCP connect to {} failed: {}", address, text),
         "Reverse proxy: TCP connect to backend failed", {{"upstream.address", address}});
    // A lookup may succeed with no entries. No system error exists then, and converting the empty
    // code would give a message that speaks of success.
    if (!last)
        co_return upstream_error(UpstreamError::Kind::ConnectFailed,
                                 "TCP connect failed: no addresses");
    co_return tl::unexpected(connect_error(last));
}

asio::awaitable<UpstreamResult<ConnectedSender>> connect_with_timeout(
    const UpstreamEndpoint& endpoint, const ConnectOptions& options, ConnectMetrics& metrics,
    std::optional<std::chrono::steady_clock::duration> timeout, double& connect_seconds) {
    using namespace asio::experimental::awaitable_operators;
    const auto start = std::chrono::steady_clock::now();
    UpstreamResult<ConnectedSender> result =
        upstream_error(UpstreamError::Kind::Other, "not connected");
    // A deadline too far off to represent is no deadline.
    if (!timeout || *timeout <= std::chrono::steady_clock::duration::zero() ||
        *timeout > std::chrono::hours(24 * 365 * 100)) {
        // A zero or negative timeout also means no limit, not an immediate failure.
        result = co_await connect_backend(endpoint, options, metrics);
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(*timeout);
        // Whichever side finishes first cancels the other. A failed connect is returned as a
        // value, so it ends the race too and keeps its own error. The timer's error comes as a
        // tuple, so its cancellation does not throw.
        auto raced = co_await (connect_backend(endpoint, options, metrics) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (raced.index() == 0)
            result = std::move(std::get<0>(raced));
        else
            result = upstream_error(UpstreamError::Kind::Timeout,
                                    "configured connection timeout elapsed");
    }
    // Added on success, failure and time-out alike, so that a caller that retries gets the sum of
    // its attempts.
    connect_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_return result;
}

}  // namespace tarvex::http_client
