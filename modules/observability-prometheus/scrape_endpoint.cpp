/*
 * Serves one metric registry over HTTP/1.x and passes the right to bind from one configuration
 * generation to the next. A listener coroutine accepts sockets until its generation is cancelled
 * and starts a coroutine for each, which reads a request, has it answered and writes the pieces
 * out, again and again while keep-alive holds. Listener and connections share one constant
 * endpoint state, while the exposition storage belongs to a connection and travels through each
 * answer and back. The listener also holds a share of the lock, and the next waiter goes ahead
 * once the last share is gone.
 */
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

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

// The status line and header fields of a response, as the HTTP serializer writes them.
void serialize_head(http::response<http::empty_body>& head, std::string& out) {
    out.clear();
    http::response_serializer<http::empty_body> serializer(head);
    // Makes the serializer stop after the header, so that the loop ends with the head alone.
    serializer.split(true);
    boost::system::error_code ec;
    while (!ec && !serializer.is_header_done())
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            for (auto piece : beast::buffers_range_ref(buffers))
                out.append(static_cast<const char*>(piece.data()), piece.size());
            // Without this the serializer would offer the same bytes again and the loop would not
            // end.
            serializer.consume(beast::buffer_bytes(buffers));
        });
}

// Writes until everything is sent, many pieces per system call: asio's own condition would
// stop every call at 64 KiB.
struct TransferAll {
    // The result is the most the next write may send: 0 ends the operation, here on an error, and
    // 1 << 30 is 1 GiB. async_write stops by itself once the buffers are used up.
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
        return ec ? 0 : std::size_t{1} << 30;
    }
};

// Holds its own share of the state, so that an answer under way outlasts the listener that
// accepted the socket.
asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<const ScrapeEndpointState> state) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // round's parser must still find.
    beast::flat_buffer buffer(kScrapeReadBufferLimit);
    Exposition exposition;  // the last scrape's storage, for the next one
    std::string head_text;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        // A parser takes one message only, so each request needs a new one.
        ScrapeRequestParser parser;
        limit_scrape_parser(parser);
        boost::system::error_code ec;
        // This one deadline covers the wait for a next request on a kept-alive connection as well
        // as reading its head and body. It counts from this call, so it is set again in every
        // round.
        stream.expires_after(state->head_timeout);
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        // A closed connection, a timeout and a message over the limits all end here, without an
        // answer.
        if (ec)
            break;
        auto& request = parser.get();
        // HTTP/1.0 and 1.1 only: an HTTP/2 preface reads as version 2.0 and ends here.
        if (request.version() != 10 && request.version() != 11)
            break;
        // Stays null when the field is absent, which is distinct from an empty value. The view
        // points into the parser's request, which outlives the call below.
        std::optional<std::string_view> authorization;
        if (auto it = request.find(http::field::authorization); it != request.end())
            authorization = std::string_view(it->value().data(), it->value().size());
        ScrapeResponse answer = handle_scrape_request(
            *state, std::string_view(request.target().data(), request.target().size()),
            authorization, std::move(exposition));
        http::response<http::empty_body> head{static_cast<http::status>(answer.status),
                                              request.version()};
        if (!answer.content_type.empty())
            head.set(http::field::content_type,
                     beast::string_view(answer.content_type.data(), answer.content_type.size()));
        if (answer.www_authenticate)
            head.set(http::field::www_authenticate, "Bearer");
        head.keep_alive(request.keep_alive());
        const bool scrape = answer.status == 200;
        // Set by hand because the head's own body type is empty: the serializer knows nothing of
        // the pieces sent after it.
        head.content_length(scrape ? answer.exposition.size : answer.body.size());
        serialize_head(head, head_text);
        // The scrape's pieces go out as they are, without being copied into one body.
        buffers.clear();
        // The buffers only point at head_text and at the answer, so both must stay unchanged until
        // the write has finished.
        buffers.emplace_back(head_text.data(), head_text.size());
        if (scrape)
            for (auto piece : answer.exposition.pieces)
                buffers.emplace_back(piece.data(), piece.size());
        else if (!answer.body.empty())
            buffers.emplace_back(answer.body.data(), answer.body.size());
        // The deadline is not renewed between system calls, so the whole answer has to go out
        // within it.
        stream.expires_after(state->write_timeout);
        co_await asio::async_write(stream, buffers, TransferAll{},
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !head.keep_alive())
            break;
        // Lets go of the runs' bytes at once, so that the next scrape may reuse them.
        exposition = std::move(answer.exposition);
        exposition.clear();
    }
    // The peer may be gone, or a timeout may have closed the socket already, so a failure here
    // changes nothing.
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
    // Each step below runs only if the ones before it succeeded, so ec still holds the first
    // failure when it is logged.
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    // Has to precede bind. It lets a new listener take the port while closed connections of an
    // earlier one linger in the TCP stack.
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Keeps an IPv6 wildcard listener off the IPv4 side of the port, so that a separate IPv4
    // endpoint can bind the same number.
    if (!ec && address.address().is_v6())
        acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec)
        acceptor.bind(address, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // The socket is closed before the share is given up, so that whoever gets the lock next
        // does not meet it. There is no second attempt: the listener ends here.
        acceptor.close();
        share.reset();
        log(core::LogLevel::Warn,
            "Prometheus endpoint listener at " + text + " failed: " + ec.message());
        co_return;
    }
    log(core::LogLevel::Info, "Prometheus endpoint listening on " + text);
    for (;;) {
        // Index 0 is a finished accept, index 1 a cancelled generation. The operator waits for the
        // first success, so a thrown accept error would leave it waiting for the generation;
        // redirect_error makes the error an ordinary outcome with ec set.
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
        // Sends small last segments without waiting for acknowledgements. A failure is passed
        // over, and the next accept overwrites ec.
        socket.set_option(tcp::no_delay(true), ec);
        // Taken beforehand because the call below moves the socket in another argument, and the
        // order in which arguments are evaluated is not fixed.
        auto connection_executor = socket.get_executor();
        asio::co_spawn(connection_executor, serve_connection(std::move(socket), state),
                       asio::detached);
    }
    log(core::LogLevel::Info, "Prometheus endpoint shutting down (reload)");
    // Closed while `share` is still held, since the next generation may bind as soon as the last
    // share is gone.
    acceptor.close();
}

// A queue in the form of a chain: `tail` is the token of the latest arrival, and its cancellation
// means that this arrival is done with the lock. The mutex guards only the swap of `tail`, not the
// time the lock is held.
struct ListenerLockState {
    std::mutex mutex;
    std::shared_ptr<core::CancellationToken> tail;
};

ListenerLockState& listener_lock() {
    static auto* state = new ListenerLockState;  // never destroyed: detached tasks use it
    return *state;
}

// The lock's handle: destroying it cancels the token that the next in line waits for. It cannot be
// copied, because the end of a copy would release the lock early; sharing goes through shared_ptr.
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
    // Without a token the digest stays null, which authorized() takes as open to everybody. An
    // empty token does get a digest, so the flag is needed to tell it apart.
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
    // Refuses values with control characters or bytes above 0x7E, tab excepted, before anything is
    // hashed. The unsigned cast keeps bytes from 0x80 up from turning negative.
    for (char c : *authorization) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E))
            return false;
    }
    constexpr std::string_view prefix = "Bearer ";
    if (!authorization->starts_with(prefix))
        return false;
    // Exactly the seven characters of the prefix are taken off and the rest is hashed untrimmed,
    // so a second space would become part of the offered token.
    auto offered = digest(authorization->substr(prefix.size()));
    // Takes the same time wherever the first difference lies, unlike memcmp.
    return CRYPTO_memcmp(offered.data(), token_digest->data(), offered.size()) == 0;
}

std::string ScrapeResponse::joined_body() const {
    if (status != 200)
        return body;
    std::string out;
    exposition.append_to(out);
    return out;
}

ScrapeResponse handle_scrape_request(const ScrapeEndpointState& state, std::string_view target,
                                     std::optional<std::string_view> authorization,
                                     Exposition reuse) {
    ScrapeResponse response;
    // Cleared first and placed in the answer, so that the 401 and 404 answers hand the storage
    // back to the connection too.
    reuse.clear();
    response.exposition = std::move(reuse);
    // Comes before the path check, so a caller without the token gets 401 for every path and does
    // not learn which ones exist.
    if (!state.authorized(authorization)) {
        response.status = 401;
        response.www_authenticate = true;
        response.body = "Unauthorized";
        return response;
    }
    // "/metrics?x=1" becomes "/metrics". Without a '?' find gives npos and substr keeps the whole
    // target.
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty())
        path = "/";
    if (path != "/metrics") {
        response.status = 404;
        response.body = "Not found";
        return response;
    }
    // Counted before encoding, so the exposition includes the scrape that produces it; the
    // duration is known only afterwards and shows from the next scrape on.
    state.metrics.count_scrape(*state.registry);
    const auto start = std::chrono::steady_clock::now();
    // Every format other than "protobuf" is served as text.
    bool protobuf = state.format == "protobuf";
    bool failed = false;
    try {
        state.registry->scrape(protobuf ? ExpositionFormat::Protobuf : ExpositionFormat::Text,
                               response.exposition);
        // OpenMetrics text must end with this line; the protobuf form is length-delimited and has
        // no terminator.
        if (!protobuf)
            response.exposition.add("# EOF\n");
    } catch (const std::exception&) {
        // Only noted here, so that the duration of a failed scrape is observed as well.
        failed = true;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The metric is in seconds: 2500000 ns become 0.0025.
    state.metrics.observe_duration(
        *state.registry,
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1e9);
    if (failed) {
        state.metrics.count_error(*state.registry);
        // Drops the pieces listed before the exception, which would otherwise stay held with the
        // error answer.
        response.exposition.clear();
        response.status = 500;
        response.body = "Internal server error";
        return response;
    }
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
        // The block ends before the first co_await, because the mutex must not be held while the
        // coroutine is suspended. The swap puts callers in order of arrival: with A, B and C, B
        // gets A's token and C gets B's.
        auto& lock = listener_lock();
        std::lock_guard guard(lock.mutex);
        previous = std::exchange(lock.tail, mine);
    }
    // The first caller, or one whose predecessor has already let go, takes the lock without
    // waiting.
    if (previous && !previous->is_cancelled()) {
        auto first = co_await (previous->wait() || stop->wait());
        if (first.index() == 1) {
            // Whoever queued behind us waits for the holder before us.
            previous->on_cancel([mine] { mine->cancel(); });
            co_return nullptr;
        }
    }
    // From here on the handle alone cancels `mine`, when its last copy is destroyed.
    co_return std::make_shared<ListenerHolding>(mine);
}

}  // namespace tarvex::prometheus
