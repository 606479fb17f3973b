#include "modules/observability-prometheus/scrape_endpoint.hpp"

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/logger.hpp"
#include "modules/observability-prometheus/prometheus_config.hpp"

namespace tarvex::prometheus {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

std::array<unsigned char, 32> digest(std::string_view text) {
    std::array<unsigned char, 32> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

void log(core::LogLevel level, const std::string& text) {
    if (core::log_enabled(level))
        core::log_message(level, text);
}

asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<const ScrapeEndpointState> state) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer(kScrapeReadBufferLimit);
    std::string body;  // the last response's storage, for the next one
    for (;;) {
        ScrapeRequestParser parser;
        limit_scrape_parser(parser);
        boost::system::error_code ec;
        stream.expires_after(state->head_timeout);
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        auto& request = parser.get();
        // HTTP/1.0 and 1.1 only: an HTTP/2 preface reads as version 2.0 and ends here.
        if (request.version() != 10 && request.version() != 11)
            break;
        std::optional<std::string_view> authorization;
        if (auto it = request.find(http::field::authorization); it != request.end())
            authorization = std::string_view(it->value().data(), it->value().size());
        ScrapeResponse answer = handle_scrape_request(
            *state, std::string_view(request.target().data(), request.target().size()),
            authorization, std::move(body));
        http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                   request.version()};
        if (!answer.content_type.empty())
            response.set(http::field::content_type, beast::string_view(answer.content_type.data(),
                                                                       answer.content_type.size()));
        if (answer.www_authenticate)
            response.set(http::field::www_authenticate, "Bearer");
        response.body() = std::move(answer.body);
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        stream.expires_never();
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !response.keep_alive())
            break;
        body = std::move(response.body());
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> run_listener(std::shared_ptr<const ScrapeEndpointState> state,
                                   tcp::endpoint address,
                                   std::shared_ptr<core::CancellationToken> generation,
                                   std::shared_ptr<void> share) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    const std::string text = socket_address_text(address);
    tcp::acceptor acceptor(executor);
    // Each connection on a strand of its own over the runtime's executor, not over the
    // listener's strand, so that connections are served side by side.
    asio::any_io_executor connections = executor;
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        connections = strand->get_inner_executor();
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && address.address().is_v6())
        acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec)
        acceptor.bind(address, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.close();
        share.reset();
        log(core::LogLevel::Warn,
            "Prometheus endpoint listener at " + text + " failed: " + ec.message());
        co_return;
    }
    log(core::LogLevel::Info, "Prometheus endpoint listening on " + text);
    for (;;) {
        auto outcome =
            co_await (acceptor.async_accept(asio::make_strand(connections),
                                            asio::redirect_error(asio::use_awaitable, ec)) ||
                      generation->wait());
        if (outcome.index() == 1)
            break;
        if (ec) {
            // Out of descriptors, most likely: wait a little instead of spinning.
            asio::steady_timer pause(executor, std::chrono::milliseconds(10));
            co_await (pause.async_wait(asio::use_awaitable) || generation->wait());
            continue;
        }
        tcp::socket socket = std::move(std::get<0>(outcome));
        socket.set_option(tcp::no_delay(true), ec);
        auto connection_executor = socket.get_executor();
        asio::co_spawn(connection_executor, serve_connection(std::move(socket), state),
                       asio::detached);
    }
    log(core::LogLevel::Info, "Prometheus endpoint shutting down (reload)");
    acceptor.close();
}

struct ListenerLockState {
    std::mutex mutex;
    std::shared_ptr<core::CancellationToken> tail;
};

ListenerLockState& listener_lock() {
    static auto* state = new ListenerLockState;  // never destroyed: detached tasks use it
    return *state;
}

struct ListenerHolding {
    explicit ListenerHolding(std::shared_ptr<core::CancellationToken> token)
        : released(std::move(token)) {}
    ListenerHolding(const ListenerHolding&) = delete;
    ListenerHolding& operator=(const ListenerHolding&) = delete;
    std::shared_ptr<core::CancellationToken> released;
    ~ListenerHolding() { released->cancel(); }
};

}  // namespace

void limit_scrape_parser(ScrapeRequestParser& parser) {
    parser.header_limit(kScrapeReadBufferLimit);
    parser.body_limit(kScrapeReadBufferLimit);
}

ScrapeEndpointState::ScrapeEndpointState(std::string f, SharedMetricRegistry r, ScrapeMetrics m,
                                         const std::optional<std::string>& token)
    : format(std::move(f)), registry(std::move(r)), metrics(m) {
    if (token) {
        token_digest = digest(*token);
        token_empty = token->empty();
    }
}

bool ScrapeEndpointState::authorized(std::optional<std::string_view> authorization) const {
    if (!token_digest)
        return true;
    if (token_empty || !authorization)
        return false;
    for (char c : *authorization) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E))
            return false;
    }
    constexpr std::string_view prefix = "Bearer ";
    if (!authorization->starts_with(prefix))
        return false;
    auto offered = digest(authorization->substr(prefix.size()));
    return CRYPTO_memcmp(offered.data(), token_digest->data(), offered.size()) == 0;
}

ScrapeResponse handle_scrape_request(const ScrapeEndpointState& state, std::string_view target,
                                     std::optional<std::string_view> authorization,
                                     std::string buffer) {
    ScrapeResponse response;
    buffer.clear();
    response.body = std::move(buffer);
    if (!state.authorized(authorization)) {
        response.status = 401;
        response.www_authenticate = true;
        response.body = "Unauthorized";
        return response;
    }
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty())
        path = "/";
    if (path != "/metrics") {
        response.status = 404;
        response.body = "Not found";
        return response;
    }
    state.metrics.count_scrape(*state.registry);
    const auto start = std::chrono::steady_clock::now();
    bool protobuf = state.format == "protobuf";
    bool failed = false;
    try {
        response.body.reserve(state.last_size.load(std::memory_order_relaxed) * 9 / 8 + 4096);
        if (protobuf) {
            std::shared_lock lock(state.registry->mutex());
            state.registry->encode_protobuf(response.body);
        } else {
            state.registry->scrape_text(response.body);
            response.body += "# EOF\n";
        }
    } catch (const std::exception&) {
        failed = true;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.metrics.observe_duration(
        *state.registry,
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1e9);
    if (failed) {
        state.metrics.count_error(*state.registry);
        response = ScrapeResponse{500, {}, false, "Internal server error"};
        return response;
    }
    state.last_size.store(response.body.size(), std::memory_order_relaxed);
    response.content_type = protobuf ? kProtobufContentType : kOpenMetricsContentType;
    return response;
}

void start_scrape_endpoint(asio::any_io_executor executor,
                           std::shared_ptr<const ScrapeEndpointState> state, tcp::endpoint address,
                           std::shared_ptr<core::CancellationToken> generation,
                           std::shared_ptr<void> share) {
    asio::co_spawn(asio::make_strand(executor),
                   run_listener(std::move(state), address, std::move(generation), std::move(share)),
                   asio::detached);
}

asio::awaitable<std::shared_ptr<void>> acquire_listener_lock(
    std::shared_ptr<core::CancellationToken> stop) {
    using namespace asio::experimental::awaitable_operators;
    auto mine = core::CancellationToken::create();
    std::shared_ptr<core::CancellationToken> previous;
    {
        auto& lock = listener_lock();
        std::lock_guard guard(lock.mutex);
        previous = std::exchange(lock.tail, mine);
    }
    if (previous && !previous->is_cancelled()) {
        auto first = co_await (previous->wait() || stop->wait());
        if (first.index() == 1) {
            // Whoever queued behind us waits for the holder before us.
            previous->on_cancel([mine] { mine->cancel(); });
            co_return nullptr;
        }
    }
    co_return std::make_shared<ListenerHolding>(mine);
}

}  // namespace tarvex::prometheus
