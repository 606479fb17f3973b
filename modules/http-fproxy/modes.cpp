#include <array>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/duration.hpp"
#include "http-client/http1_client.hpp"
#include "http-client/upstream_stream.hpp"
#include "modules/http-fproxy/proxy.hpp"

namespace tarvex::http_fproxy {

namespace asio = boost::asio;
namespace obs = observability;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Kind = ForwardProxyError::Kind;
using Step = ForwardProxyError::Step;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

ForwardProxyError fp_error(Kind kind, Step step, std::string text,
                           std::optional<std::string> cause = std::nullopt) {
    ForwardProxyError e;
    e.kind = kind;
    e.step = step;
    e.text = std::move(text);
    e.cause = std::move(cause);
    return e;
}

void refuse(http::HttpContext& context, const ForwardProxyError& error, std::string_view mode,
            std::string_view result, std::uint16_t status,
            std::optional<std::string_view> error_type = std::nullopt) {
    log_forward_proxy_error(context, error);
    context.response = http::HttpResponse::builtin_error(status);
    record_forward_proxy_request(context.emitter, mode, result, status, error_type,
                                 http::get_request_trace_context(context));
}

// The status and result of a failed shared check.
void refuse_resolution(http::HttpContext& context, const ForwardProxyError& error,
                       std::string_view mode) {
    switch (error.kind) {
        case Kind::DnsRuntimeUnavailable:
            refuse(context, error, mode, "dns_unavailable", 503);
            break;
        case Kind::ResolvedIpDenied:
            refuse(context, error, mode, "acl_denied", 403);
            break;
        default:
            refuse(context, error, mode, "dns_unresolved", 403);
            break;
    }
}

std::vector<tcp::endpoint> endpoints_of(const std::vector<asio::ip::address>& addresses,
                                        std::uint16_t port) {
    std::vector<tcp::endpoint> out;
    out.reserve(addresses.size());
    for (const auto& address : addresses)
        out.emplace_back(address, port);
    return out;
}

// The first address that accepts a TCP connection; the last failure otherwise.
asio::awaitable<std::pair<error_code, tcp::socket>> connect_first(
    const std::vector<tcp::endpoint>& targets) {
    auto executor = co_await asio::this_coro::executor;
    error_code last;
    for (const tcp::endpoint& target : targets) {
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(target, as_result);
        if (!ec)
            co_return std::pair{error_code{}, std::move(socket)};
        last = ec;
    }
    co_return std::pair{last, tcp::socket(executor)};
}

std::string connect_failure_text(const error_code& ec) {
    return ec ? ec.message() : std::string("no addresses");
}

// ---------------------------------------------------------------------------
// Tunnels

using Clock = std::chrono::steady_clock;

// How long a tunnel may go without a byte either way: the host's HTTP `timeout`.
std::optional<Clock::duration> tunnel_idle_limit(const http::HttpContext& context) {
    return http_client::host_read_idle_timeout(context.configuration);
}

struct TunnelState {
    std::unique_ptr<http::UpgradedIo> client;
    tcp::socket destination;
    std::optional<std::string> error;
    Clock::time_point last_activity = Clock::now();

    void fail(std::string text) {
        if (!error)
            error = std::move(text);
        client->close();
        error_code ignored;
        destination.close(ignored);
    }
};

// Copy buffers are made when bytes are there and given back once a read drains the source, so
// an idle tunnel holds none; a busy one moves large reads.
constexpr std::size_t tunnel_buffer_size = 64 * 1024;

asio::awaitable<void> client_to_destination(TunnelState& state) {
    std::unique_ptr<char[]> buffer;
    for (;;) {
        if (!buffer) {
            co_await state.client->wait_readable();  // the read reports what the wait found
            if (state.error)
                co_return;
            buffer = std::make_unique_for_overwrite<char[]>(tunnel_buffer_size);
        }
        auto [ec, n] =
            co_await state.client->read_some(asio::buffer(buffer.get(), tunnel_buffer_size));
        state.last_activity = Clock::now();
        if (state.error)
            co_return;
        if (ec == asio::error::eof || (!ec && n == 0)) {
            error_code shut;
            state.destination.shutdown(tcp::socket::shutdown_send, shut);
            if (shut && shut != asio::error::not_connected)
                state.fail(shut.message());
            co_return;
        }
        if (ec) {
            state.fail(ec.message());
            co_return;
        }
        auto [wec, written] =
            co_await asio::async_write(state.destination, asio::buffer(buffer.get(), n), as_result);
        if (state.error)
            co_return;
        if (wec) {
            state.fail(wec.message());
            co_return;
        }
        if (written == 0) {
            state.fail("write zero byte into writer");
            co_return;
        }
        if (n < tunnel_buffer_size)
            buffer.reset();
    }
}

asio::awaitable<void> destination_to_client(TunnelState& state) {
    std::unique_ptr<char[]> buffer;
    for (;;) {
        if (!buffer) {
            co_await state.destination.async_wait(tcp::socket::wait_read, as_result);
            if (state.error)
                co_return;
            buffer = std::make_unique_for_overwrite<char[]>(tunnel_buffer_size);
        }
        auto [ec, n] = co_await state.destination.async_read_some(
            asio::buffer(buffer.get(), tunnel_buffer_size), as_result);
        state.last_activity = Clock::now();
        if (state.error)
            co_return;
        if (ec == asio::error::eof || (!ec && n == 0)) {
            if (auto shut = co_await state.client->shutdown_send(); shut && !state.error)
                state.fail(shut.message());
            co_return;
        }
        if (ec) {
            state.fail(ec.message());
            co_return;
        }
        if (auto wec = co_await state.client->write(std::string_view(buffer.get(), n))) {
            if (!state.error)
                state.fail(wec.message());
            co_return;
        }
        if (n < tunnel_buffer_size)
            buffer.reset();
    }
}

// Ends an idle tunnel as a copy error. One timer with a plain handler rather than a third task
// racing the copies: an idle tunnel holds no coroutine frame or task group for it. The handler
// holds the watch; `done` tells it the tunnel (whose state it points into) has ended.
struct IdleWatch {
    IdleWatch(asio::any_io_executor executor, TunnelState& s, Clock::duration l)
        : timer(std::move(executor)), state(&s), limit(l) {}

    static void arm(const std::shared_ptr<IdleWatch>& watch) {
        watch->timer.expires_at(watch->state->last_activity + watch->limit);
        watch->timer.async_wait([watch](const error_code& ec) {
            if (ec || watch->done || watch->state->error)
                return;
            if (Clock::now() - watch->state->last_activity < watch->limit) {
                arm(watch);
                return;
            }
            watch->state->fail("no data in either direction for the idle time-out");
        });
    }

    asio::steady_timer timer;
    TunnelState* state;
    Clock::duration limit;
    bool done = false;
};

asio::awaitable<void> run_connect_tunnel(std::string target, std::vector<tcp::endpoint> targets,
                                         std::optional<Clock::duration> idle_limit,
                                         http::SharedUpgradeHandle upgrade,
                                         obs::SharedObservabilityEmitter emitter,
                                         std::optional<http::TraceContext> trace) {
    auto count = [&](std::string_view result, std::uint16_t status,
                     std::optional<std::string_view> type) {
        record_forward_proxy_request(emitter, "connect", result, status, type, trace);
    };
    if (!upgrade) {
        log_forward_proxy_error_detached(emitter, trace,
                                         fp_error(Kind::TunnelFailed, Step::Upgrade, target));
        count("upgrade_failed", 502, "upgrade_failed");
        co_return;
    }
    auto client = co_await upgrade->upgraded();
    upgrade.reset();
    if (!client || !*client) {
        std::optional<std::string> cause;
        if (!client)
            cause = client.error().message();
        log_forward_proxy_error_detached(
            emitter, trace, fp_error(Kind::TunnelFailed, Step::Upgrade, target, cause));
        count("upgrade_failed", 502, "upgrade_failed");
        co_return;
    }
    auto [ec, socket] = co_await connect_first(targets);
    if (ec || !socket.is_open()) {
        log_forward_proxy_error_detached(
            emitter, trace,
            fp_error(Kind::TunnelFailed, Step::Connect, target, connect_failure_text(ec)));
        count("backend_connect_error", 502, "backend_connect_error");
        (*client)->close();
        co_return;
    }
    error_code nodelay;
    socket.set_option(tcp::no_delay(true), nodelay);
    if (nodelay && emitter && emitter->wants_logs()) {
        obs::LogEvent event;
        event.level = obs::log_level::Warn;
        event.message = "Forward proxy: cannot set TCP_NODELAY";
        event.summary = "Forward proxy: cannot set TCP_NODELAY";
        event.target = "tarvex-http-fproxy";
        event.attributes = {{"forward_proxy.target", target}, {"error.message", nodelay.message()}};
        event.trace_context = trace;
        obs::emit_event(*emitter, std::move(event));
    }
    TunnelState state{std::move(*client), std::move(socket), std::nullopt};
    std::shared_ptr<IdleWatch> watch;
    if (idle_limit) {
        watch = std::make_shared<IdleWatch>(co_await asio::this_coro::executor, state, *idle_limit);
        IdleWatch::arm(watch);
    }
    using namespace asio::experimental::awaitable_operators;
    co_await (client_to_destination(state) && destination_to_client(state));
    if (watch) {
        watch->done = true;
        watch->timer.cancel();
    }
    if (state.error) {
        log_forward_proxy_error_detached(
            emitter, trace, fp_error(Kind::TunnelFailed, Step::Copy, target, state.error));
        count("tunnel_error", 502, "tunnel_error");
    } else {
        count("tunnel_closed", 200, std::nullopt);
    }
    state.client->close();
    error_code ignored;
    state.destination.close(ignored);
}

// ---------------------------------------------------------------------------
// Tunnels of HTTP/2 and HTTP/3 streams: the client's DATA is the request body, and what the
// destination sends is the response body. The 200 goes out at once; the first read of the
// response body connects to the destination.

struct StreamTunnel {
    std::string target;
    std::vector<tcp::endpoint> targets;
    obs::SharedObservabilityEmitter emitter;
    std::optional<http::TraceContext> trace;
    std::optional<Clock::duration> idle_limit;
    // The last byte either way: an idle tunnel ends, one that moves bytes in either direction
    // (an upload to a silent destination, a silent client after the destination's end) does
    // not, and neither waits forever.
    Clock::time_point last_activity = Clock::now();
    std::optional<asio::steady_timer> idle_timer;
    http::HttpBody client;
    std::optional<tcp::socket> destination;
    std::optional<std::string> error;
    bool client_done = false;
    bool destination_done = false;
    bool reported = false;
    // Stops the client-to-destination copy when the stream goes away: a read of the request
    // body of a stream that is gone waits for nothing.
    asio::cancellation_signal stop_client;

    void count(std::string_view result, std::uint16_t status,
               std::optional<std::string_view> type) {
        reported = true;
        record_forward_proxy_request(emitter, "connect", result, status, type, trace);
    }
    void fail(std::string text) {
        if (!error)
            error = std::move(text);
        if (destination) {
            error_code ignored;
            destination->close(ignored);
        }
    }
    // Once both directions are over, or one failed.
    void report_end() {
        if (reported)
            return;
        if (idle_timer)
            idle_timer->cancel();
        if (error) {
            log_forward_proxy_error_detached(
                emitter, trace, fp_error(Kind::TunnelFailed, Step::Copy, target, error));
            count("tunnel_error", 502, "tunnel_error");
        } else {
            count("tunnel_closed", 200, std::nullopt);
        }
    }
};

asio::awaitable<void> stream_client_to_destination(std::shared_ptr<StreamTunnel> tunnel) {
    // The request body refers to the stream, whose response refers to this tunnel: let go of
    // it once this direction is over.
    struct Release {
        StreamTunnel& t;
        ~Release() { t.client = http::HttpBody(); }
    } release{*tunnel};
    for (;;) {
        auto chunk = co_await tunnel->client.next_chunk();
        if (tunnel->error || !tunnel->destination)
            co_return;
        if (!chunk) {
            tunnel->fail(chunk.error().message());
            co_return;
        }
        if (!*chunk) {
            error_code shut;
            tunnel->destination->shutdown(tcp::socket::shutdown_send, shut);
            if (shut && shut != asio::error::not_connected)
                tunnel->fail(shut.message());
            tunnel->client_done = true;
            if (tunnel->destination_done)
                tunnel->report_end();
            co_return;
        }
        tunnel->last_activity = Clock::now();
        std::string_view bytes = **chunk;
        auto [ec, n] = co_await asio::async_write(
            *tunnel->destination, asio::buffer(bytes.data(), bytes.size()), as_result);
        if (ec) {
            tunnel->fail(ec.message());
            co_return;
        }
    }
}

// Ends the tunnel once no byte has moved either way for the idle limit: the destination closes
// (which ends a pending read of it) and the client direction stops.
void arm_stream_idle_watch(const std::shared_ptr<StreamTunnel>& tunnel) {
    StreamTunnel& t = *tunnel;
    t.idle_timer->expires_at(t.last_activity + *t.idle_limit);
    t.idle_timer->async_wait([weak = std::weak_ptr<StreamTunnel>(tunnel)](const error_code& ec) {
        auto tunnel = weak.lock();
        if (ec || !tunnel || tunnel->error || tunnel->reported)
            return;
        if (Clock::now() - tunnel->last_activity < *tunnel->idle_limit) {
            arm_stream_idle_watch(tunnel);
            return;
        }
        tunnel->fail("no data in either direction for the idle time-out");
        tunnel->report_end();
        tunnel->stop_client.emit(asio::cancellation_type::terminal);
    });
}

class StreamTunnelBody final : public http::HttpBodyStream {
  public:
    explicit StreamTunnelBody(std::shared_ptr<StreamTunnel> tunnel) : tunnel_(std::move(tunnel)) {}
    ~StreamTunnelBody() override {
        // The stream went away (a reset, the connection's end) before the destination finished:
        // the tunnel ends with it.
        StreamTunnel& t = *tunnel_;
        if (!t.destination_done && !t.error)
            t.error = "the client stream closed";
        if (t.destination) {
            t.report_end();
            error_code ignored;
            t.destination->close(ignored);
            t.stop_client.emit(asio::cancellation_type::terminal);
        }
    }

    asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        StreamTunnel& t = *tunnel_;
        if (!t.destination) {
            auto [ec, socket] = co_await connect_first(t.targets);
            if (ec || !socket.is_open()) {
                log_forward_proxy_error_detached(t.emitter, t.trace,
                                                 fp_error(Kind::TunnelFailed, Step::Connect,
                                                          t.target, connect_failure_text(ec)));
                t.count("backend_connect_error", 502, "backend_connect_error");
                co_return make_error("cannot connect to " + t.target);
            }
            error_code nodelay;
            socket.set_option(tcp::no_delay(true), nodelay);
            t.destination.emplace(std::move(socket));
            auto executor = co_await asio::this_coro::executor;
            t.last_activity = Clock::now();
            if (t.idle_limit) {
                t.idle_timer.emplace(executor);
                arm_stream_idle_watch(tunnel_);
            }
            auto pump = stream_client_to_destination(tunnel_);
            asio::co_spawn(executor, std::move(pump),
                           asio::bind_cancellation_slot(t.stop_client.slot(), asio::detached));
        }
        if (t.error)
            co_return make_error(*t.error);
        std::string chunk(8192, '\0');
        auto [ec, n] = co_await t.destination->async_read_some(asio::buffer(chunk), as_result);
        t.last_activity = Clock::now();
        if (t.error) {
            t.report_end();
            co_return make_error(*t.error);
        }
        if (ec == asio::error::eof || (!ec && n == 0)) {
            t.destination_done = true;
            if (t.client_done)
                t.report_end();
            co_return std::optional<http::BodyChunk>();
        }
        if (ec) {
            t.fail(t.error.value_or(ec.message()));
            t.report_end();
            co_return make_error(*t.error);
        }
        chunk.resize(n);
        co_return std::optional<http::BodyChunk>(std::move(chunk));
    }

  private:
    std::shared_ptr<StreamTunnel> tunnel_;
};

// ---------------------------------------------------------------------------
// Forwarding

// Removes the fields that the Connection fields name, then the fixed hop-by-hop fields.
void remove_hop_fields(http::HeaderMap& headers, std::initializer_list<std::string_view> fixed) {
    std::vector<std::string> named;
    for (const http::HeaderField& field : headers)
        if (http::iequals(field.name, "connection")) {
            std::string_view list = field.value;
            while (!list.empty()) {
                auto comma = list.find(',');
                std::string_view token = list.substr(0, comma);
                while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
                    token.remove_prefix(1);
                while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
                    token.remove_suffix(1);
                if (!token.empty())
                    named.emplace_back(token);
                if (comma == std::string_view::npos)
                    break;
                list.remove_prefix(comma + 1);
            }
        }
    for (const std::string& name : named)
        headers.erase(name);
    for (std::string_view name : fixed)
        headers.erase(name);
}

std::uint16_t connect_status(const error_code& ec) {
    if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
        ec == asio::error::host_not_found || ec == asio::error::network_unreachable)
        return 503;
    if (ec == asio::error::timed_out)
        return 504;
    return 502;
}

}  // namespace

asio::awaitable<void> handle_connect(http::HttpContext& context, http::HttpRequest request,
                                     const ForwardProxySettings& settings) {
    auto authority = request.uri.authority();
    if (!authority || authority->empty()) {
        refuse(context, fp_error(Kind::BadConnectRequest, Step::None, {}), "connect", "bad_request",
               400);
        co_return;
    }
    // An HTTP/1.x CONNECT whose connection cannot become a tunnel (it carried content, so the
    // server keeps reading it as HTTP) must not be told 200: the client would send its tunnel
    // bytes, and the server would take them for requests of its own.
    const bool http1 = request.version == http::HttpVersion::Http10 ||
                       request.version == http::HttpVersion::Http11;
    if (http1 && !request.upgrade) {
        refuse(context,
               fp_error(Kind::BadConnectRequest, Step::None,
                        "CONNECT request with content cannot open a tunnel"),
               "connect", "bad_request", 400);
        co_return;
    }
    std::string target(*authority);
    HostPort destination = split_connect_authority(target);
    if (!port_allowed(settings, destination.port)) {
        ForwardProxyError e = fp_error(Kind::PortDenied, Step::None, {});
        e.port = destination.port;
        refuse(context, e, "connect", "acl_denied", 403);
        co_return;
    }
    if (!domain_allowed(settings, destination.host)) {
        refuse(context, fp_error(Kind::DomainDenied, Step::None, destination.host), "connect",
               "acl_denied", 403);
        co_return;
    }
    // A literal destination is checked here, without a lookup task or a copy of the list.
    auto resolved = resolve_literal(destination.host, settings.deny_ips);
    if (!resolved)
        resolved = co_await resolve_destination(destination.host, settings.deny_ips);
    if (!*resolved) {
        refuse_resolution(context, resolved->error(), "connect");
        co_return;
    }
    auto targets = endpoints_of(**resolved, destination.port);
    if (!request.upgrade && (request.version == http::HttpVersion::Http2 ||
                             request.version == http::HttpVersion::Http3)) {
        auto tunnel = std::make_shared<StreamTunnel>();
        tunnel->target = std::move(target);
        tunnel->targets = std::move(targets);
        tunnel->emitter = context.emitter;
        tunnel->trace = http::get_request_trace_context(context);
        tunnel->idle_limit = tunnel_idle_limit(context);
        tunnel->client = std::move(request.body);
        context.response = http::HttpResponse::custom(
            200, http::HttpVersion::Http11, http::HeaderMap(),
            http::HttpBody::from_stream(std::make_unique<StreamTunnelBody>(tunnel)));
        record_forward_proxy_request(context.emitter, "connect", "tunnel_established", 200,
                                     std::nullopt, tunnel->trace);
        co_return;
    }
    http::SharedUpgradeHandle upgrade = std::move(request.upgrade);
    if (upgrade)
        upgrade->claim();
    const auto trace = http::get_request_trace_context(context);
    auto executor = co_await asio::this_coro::executor;
    // Named first: no temporary of the spawn may live across a suspension.
    auto tunnel = run_connect_tunnel(target, std::move(targets), tunnel_idle_limit(context),
                                     std::move(upgrade), context.emitter, trace);
    asio::co_spawn(executor, std::move(tunnel), asio::detached);
    context.response = http::HttpResponse::custom(200, http::HttpVersion::Http11, http::HeaderMap(),
                                                  http::HttpBody());
    record_forward_proxy_request(context.emitter, "connect", "tunnel_established", 200,
                                 std::nullopt, trace);
}

asio::awaitable<void> forward_absolute_uri(http::HttpContext& context, http::HttpRequest request,
                                           const ForwardProxySettings& settings) {
    const auto trace = http::get_request_trace_context(context);
    if (auto scheme = request.uri.scheme(); scheme && !http::iequals(*scheme, "http")) {
        refuse(context, fp_error(Kind::UnsupportedScheme, Step::None, std::string(*scheme)),
               "request", "unsupported_scheme", 400);
        co_return;
    }
    auto authority = request.uri.authority();
    HostPort destination;
    if (authority)
        destination = split_uri_authority(*authority);
    if (!authority || destination.host.empty()) {
        refuse(context, fp_error(Kind::MissingHost, Step::None, {}), "request", "bad_request", 400);
        co_return;
    }
    if (destination.bad_port) {
        refuse(context,
               fp_error(Kind::MissingHost, Step::None,
                        "invalid port in request URI for host " + destination.host),
               "request", "bad_request", 400);
        co_return;
    }
    if (!port_allowed(settings, destination.port)) {
        ForwardProxyError e = fp_error(Kind::PortDenied, Step::None, {});
        e.port = destination.port;
        refuse(context, e, "request", "acl_denied", 403);
        co_return;
    }
    if (!domain_allowed(settings, destination.host)) {
        refuse(context, fp_error(Kind::DomainDenied, Step::None, destination.host), "request",
               "acl_denied", 403);
        co_return;
    }
    // A literal destination is checked here, without a lookup task or a copy of the list.
    auto resolved = resolve_literal(destination.host, settings.deny_ips);
    if (!resolved)
        resolved = co_await resolve_destination(destination.host, settings.deny_ips);
    if (!*resolved) {
        refuse_resolution(context, resolved->error(), "request");
        co_return;
    }
    const std::string address = fmt::format("{}:{}", destination.host, destination.port);
    const auto endpoints = endpoints_of(**resolved, destination.port);
    auto [ec, socket] = co_await connect_first(endpoints);
    if (ec || !socket.is_open()) {
        const std::uint16_t status = connect_status(ec);
        refuse(context,
               fp_error(Kind::BackendFailed, Step::Connect, address, connect_failure_text(ec)),
               "request", "backend_connect_error", status, "backend_connect_error");
        co_return;
    }
    error_code nodelay;
    socket.set_option(tcp::no_delay(true), nodelay);
    if (nodelay && context.emitter && context.emitter->wants_logs()) {
        obs::LogEvent event;
        event.level = obs::log_level::Warn;
        event.message = fmt::format("Forward proxy: cannot set TCP_NODELAY for {}: {}", address,
                                    nodelay.message());
        event.summary = "Forward proxy: cannot set TCP_NODELAY";
        event.target = "tarvex-http-fproxy";
        event.attributes = {{"upstream.address", address}, {"error.message", nodelay.message()}};
        event.trace_context = trace;
        obs::emit_event(*context.emitter, std::move(event));
    }

    http_client::UpstreamRequest out;
    out.method = std::move(request.method);
    std::string origin(request.uri.path());
    if (origin.empty())
        origin = "/";
    if (auto query = request.uri.query())
        origin.append("?").append(*query);
    out.target = std::move(origin);
    out.http10 = settings.http_version == HttpVersionChoice::Http10;
    out.headers = std::move(request.headers);
    remove_hop_fields(out.headers,
                      {"connection", "keep-alive", "transfer-encoding", "te", "trailer",
                       "proxy-authorization", "proxy-authenticate", "proxy-connection"});
    out.headers.set("connection", "close");
    // The destination sees the host the client named, not another virtual host of its own.
    {
        std::string_view host_field = *authority;
        if (auto at = host_field.rfind('@'); at != std::string_view::npos)
            host_field.remove_prefix(at + 1);
        out.headers.set("host", std::string(host_field));
    }
    out.body = std::move(request.body);

    auto connection = std::make_shared<http_client::Http1Connection>(
        http_client::make_plain_stream(std::move(socket)));
    // One exchange: the connection is not kept, so the read limit is the request's own.
    connection->set_read_idle_timeout(std::nullopt);
    auto response = co_await connection->send(out);
    if (!response) {
        ForwardProxyError e =
            fp_error(Kind::BackendFailed, Step::Send, {}, response.error().display());
        log_forward_proxy_error(context, e);
        context.response = http::HttpResponse::custom(502, http::HttpVersion::Http11,
                                                      http::HeaderMap(), http::HttpBody());
        record_forward_proxy_request(context.emitter, "request", "backend_error", 502,
                                     "backend_error", trace);
        co_return;
    }
    const std::uint16_t status = response->status;
    remove_hop_fields(response->headers,
                      {"connection", "keep-alive", "transfer-encoding", "proxy-connection"});
    context.response = http::HttpResponse::custom(
        status, http::HttpVersion::Http11, std::move(response->headers), std::move(response->body));
    if (status < 400)
        record_forward_proxy_request(context.emitter, "request", "proxied", status, std::nullopt,
                                     trace);
    else
        record_forward_proxy_request(context.emitter, "request", "backend_error", status,
                                     "backend_error", trace);
}

}  // namespace tarvex::http_fproxy
