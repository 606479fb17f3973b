#include "http-client/client.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http-client/pool.hpp"

namespace tarvex::http_client {

namespace asio = boost::asio;

namespace {

std::string identity_text(const TlsClientOptions& tls) {
    return fmt::format("{}{}{}/{}/{}", tls.http2 ? 1 : 0, tls.http2_only ? 1 : 0,
                       tls.no_verification ? 1 : 0, static_cast<const void*>(tls.ca.get()),
                       static_cast<const void*>(tls.client_identity.get()));
}

// Whether the loop was made for several threads: the secondary runtime's shared loop gives its
// number of threads as its hint, a thread pool of several threads 0. Primary loops and
// single-thread loops give 1, a loop made without a hint (a test's own) the default, -1.
bool made_for_several_threads(asio::execution_context& context) {
    const int hint = asio::use_service<asio::detail::scheduler>(context).concurrency_hint();
    return hint == 0 || hint > 1;
}

// A request whose response head has arrived; its body is still to be read.
struct PendingResponse {
    std::optional<PoolLease> lease;
    bool h2 = false;
    UpstreamResponse sent;
};

asio::awaitable<UpstreamResult<PendingResponse>> send_head(FetchRequest& request) {
    auto url = parse_upstream_url(request.url);
    if (!url)
        co_return upstream_error(UpstreamError::Kind::InvalidUpstreamUrl,
                                 fmt::format("{}: {}", request.url, url.error()));
    UpstreamEndpoint endpoint{*url, request.unix_path, request.resolved};
    PoolKey key;
    key.backend = fmt::format("{}|{}://{}:{}|{}|{}", request.unix_path.value_or(""),
                              url->https ? "https" : "http", url->host, url->port,
                              identity_text(request.tls),
                              request.resolved ? ip_text(request.resolved->address()) + ":" +
                                                     std::to_string(request.resolved->port())
                                               : std::string());
    key.unix_socket = false;  // a fetch keeps Unix connections too

    // A pool belongs to one thread. On a loop that several threads run, the fetch may go on on
    // another thread than the one whose pool lent it the connection and give it back to that
    // pool from there: such a fetch keeps a connection of its own and closes it at the end.
    const auto executor = co_await asio::this_coro::executor;
    const auto pool = made_for_several_threads(asio::query(executor, asio::execution::context))
                          ? nullptr
                          : UpstreamConnectionPool::current(executor);
    PendingResponse pending;
    std::optional<PoolLease>& lease = pending.lease;
    if (!pool)
        lease.emplace();
    while (pool) {
        auto taken = pool->take(key, std::nullopt, std::chrono::seconds(30));
        if (taken.status == UpstreamConnectionPool::TakeStatus::LimitReached) {
            co_await pool->wait_for_slot(key, std::nullopt);
            continue;
        }
        lease.emplace(std::move(taken.lease));
        if (lease->connection() && !lease->connection()->sender.is_ready()) {
            lease->connection()->sender.close();
            lease->connection().reset();
        }
        break;
    }
    if (!lease->connection()) {
        ConnectOptions options;
        options.tls = request.tls;
        ConnectMetrics metrics;
        double seconds = 0;
        auto connected = co_await connect_with_timeout(endpoint, options, metrics,
                                                       request.connect_timeout, seconds);
        if (!connected)
            co_return tl::unexpected(connected.error());
        lease->connection() =
            UpstreamConnection{std::move(connected->sender), connected->established};
    }

    UpstreamRequest upstream;
    upstream.method = request.method;
    std::string target = url->path.empty() ? "/" : url->path;
    if (auto q = request.url.find('?'); q != std::string::npos)
        target += request.url.substr(q, request.url.find('#', q) - q);
    upstream.target = std::move(target);
    std::string authority =
        url->explicit_port ? fmt::format("{}:{}", url->host, url->port) : url->host;
    upstream.authority = authority;
    upstream.scheme = url->https ? "https" : "http";
    upstream.headers = std::move(request.headers);
    if (!upstream.headers.contains("host"))
        upstream.headers.append("host", authority);
    if (!request.body.empty())
        upstream.body = http::HttpBody::from_buffer(std::move(request.body));

    auto sent = co_await lease->connection()->sender.send(upstream);
    if (!sent) {
        lease->release(false);
        co_return tl::unexpected(sent.error());
    }
    lease->connection()->last_use = Clock::now();
    // HTTP/2 connections take further requests while this body streams; one of the fetch's own
    // is closed only after it.
    pending.h2 =
        lease->valid() && lease->connection()->sender.protocol() == UpstreamSender::Protocol::Http2;
    if (pending.h2)
        lease->release(request.reuse);
    pending.sent = std::move(*sent);
    co_return pending;
}

// The length the answer's Content-Length declares for its body, when it has a body: none for
// HEAD, 1xx, 204 and 304, and none without a readable Content-Length (the parser refused any
// list whose elements differ).
std::optional<std::uint64_t> declared_body_length(std::string_view method, std::uint16_t status,
                                                  const http::HeaderMap& headers) {
    if (method == "HEAD" || status / 100 == 1 || status == 204 || status == 304)
        return std::nullopt;
    auto value = headers.find("content-length");
    if (!value)
        return std::nullopt;
    std::string_view v = *value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    std::uint64_t n = 0;
    std::size_t digits = 0;
    for (; digits < v.size() && v[digits] >= '0' && v[digits] <= '9'; ++digits) {
        if (digits == 19)
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(v[digits] - '0');
    }
    if (digits == 0)
        return std::nullopt;
    return n;
}

asio::awaitable<UpstreamResult<FetchResponse>> read_body(FetchRequest& request,
                                                         PendingResponse& pending) {
    FetchResponse response;
    response.status = pending.sent.status;
    response.headers = std::move(pending.sent.headers);
    http::HttpBody& body = pending.sent.body;
    const std::size_t limit = request.max_response_body;
    auto fail = [&](UpstreamError error) -> UpstreamResult<FetchResponse> {
        if (!pending.h2)
            pending.lease->release(false);
        return tl::unexpected(std::move(error));
    };
    if (auto known = body.remaining_length(); known && *known > limit)
        co_return fail(UpstreamError(UpstreamError::Kind::SendRequestFailed,
                                     std::string(response_body_too_large)));
    // Chunk by chunk, so that a body over the limit is refused before it is held.
    for (;;) {
        auto chunk = co_await body.next_chunk();
        if (!chunk)
            co_return fail(
                UpstreamError(UpstreamError::Kind::SendRequestFailed, chunk.error().message()));
        if (!*chunk)
            break;
        if ((*chunk)->size() > limit - response.body.size())
            co_return fail(UpstreamError(UpstreamError::Kind::SendRequestFailed,
                                         std::string(response_body_too_large)));
        if (response.body.empty())
            response.body = std::move(**chunk);
        else
            response.body.append(**chunk);
    }
    // The HTTP/1.1 layer ends a body that the origin cut short of its Content-Length with the
    // bytes that came (the proxy relays them and reports the shortfall). A fetch hands its caller
    // the body as the whole answer: a short one is a failure, never a smaller document.
    if (auto declared = declared_body_length(request.method, response.status, response.headers);
        declared && response.body.size() < *declared)
        co_return fail(UpstreamError(UpstreamError::Kind::SendRequestFailed,
                                     fmt::format("upstream closed the connection after {} of the "
                                                 "{} bytes its Content-Length declared",
                                                 response.body.size(), *declared)));
    response.trailers = body.take_trailers();
    body = {};
    if (!pending.h2)
        pending.lease->release(request.reuse);
    co_return response;
}

asio::awaitable<UpstreamResult<FetchResponse>> exchange(FetchRequest& request) {
    using namespace asio::experimental::awaitable_operators;
    UpstreamResult<PendingResponse> pending;
    if (request.head_timeout) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(*request.head_timeout);
        auto head = send_head(request);
        auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto race = std::move(head) || std::move(expiry);
        auto raced = co_await std::move(race);
        if (raced.index() == 1)
            co_return upstream_error(UpstreamError::Kind::Timeout, "response head timed out");
        pending = std::move(std::get<0>(raced));
    } else {
        pending = co_await send_head(request);
    }
    if (!pending)
        co_return tl::unexpected(std::move(pending.error()));
    co_return co_await read_body(request, *pending);
}

}  // namespace

bool is_response_body_too_large(const UpstreamError& error) noexcept {
    return error.kind() == UpstreamError::Kind::SendRequestFailed &&
           error.message() == response_body_too_large;
}

asio::awaitable<UpstreamResult<FetchResponse>> fetch(FetchRequest request) {
    using namespace asio::experimental::awaitable_operators;
    if (!request.timeout)
        co_return co_await exchange(request);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(*request.timeout);
    auto raced =
        co_await (exchange(request) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 0)
        co_return std::move(std::get<0>(raced));
    co_return upstream_error(UpstreamError::Kind::Timeout, "request timed out");
}

}  // namespace tarvex::http_client
