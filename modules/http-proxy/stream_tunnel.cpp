#include "modules/http-proxy/stream_tunnel.hpp"

#include <array>
#include <random>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarvex::http_proxy {

namespace asio = boost::asio;
namespace obs = observability;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes,
                                  static_cast<int>(size));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Shared by the answer's body (backend to client), the copy of the client's bytes to the back
// end and the idle watch.
struct Tunnel {
    Tunnel(http::HttpBody c, std::unique_ptr<http_client::UpgradedStream> b, StreamTunnelLog l,
           std::optional<Clock::duration> idle, asio::any_io_executor executor)
        : client(std::move(c)),
          backend(std::move(b)),
          log(std::move(l)),
          idle_timeout(idle),
          idle_timer(std::move(executor)) {}

    http::HttpBody client;
    std::unique_ptr<http_client::UpgradedStream> backend;
    StreamTunnelLog log;
    std::optional<Clock::duration> idle_timeout;
    Clock::time_point last_activity = Clock::now();
    asio::steady_timer idle_timer;
    // Stops the copy of the client's bytes when the tunnel ends before the client did.
    asio::cancellation_signal stop_client;
    bool client_copy_running = false;
    std::optional<std::string> error;  // set once: the tunnel is over
    bool backend_ended = false;

    // Ends the tunnel: the back end connection closes and the client's bytes are no longer read.
    void fail(std::string why, bool warn) {
        if (error)
            return;
        error = std::move(why);
        if (warn)
            log.warn("Reverse proxy: HTTP upgrade tunneling failed: " + *error,
                     "Reverse proxy: HTTP upgrade tunneling failed", *error);
        backend->close();
        idle_timer.cancel();
        if (client_copy_running)
            stop_client.emit(asio::cancellation_type::terminal);
    }
};

// An idle tunnel holds one timer with a plain handler, not a task of its own.
void arm_idle_watch(const std::shared_ptr<Tunnel>& tunnel) {
    if (!tunnel->idle_timeout || tunnel->error)
        return;
    tunnel->idle_timer.expires_at(tunnel->last_activity + *tunnel->idle_timeout);
    std::weak_ptr<Tunnel> weak = tunnel;
    tunnel->idle_timer.async_wait([weak](const error_code& ec) {
        auto t = weak.lock();
        if (ec || !t || t->error)
            return;
        if (Clock::now() - t->last_activity < *t->idle_timeout) {
            arm_idle_watch(t);
            return;
        }
        t->fail("no data in either direction for the idle time-out", false);
    });
}

// Client to back end: each chunk of the stream is written before the next is read, so a back
// end that does not read holds the client back through the stream's flow-control window.
asio::awaitable<void> copy_client_to_backend(std::shared_ptr<Tunnel> tunnel) {
    // The request body refers to the stream, whose answer refers to this tunnel: let go of it
    // once this direction is over, which also tells the stream nobody reads it any more.
    struct Release {
        Tunnel& t;
        ~Release() {
            t.client_copy_running = false;
            t.client = http::HttpBody();
        }
    } release{*tunnel};
    http::HttpBodyStream* source = tunnel->client.stream();
    if (source == nullptr) {
        // The client ended the stream with its head: nothing more comes from it.
        co_await tunnel->backend->shutdown_send();
        co_return;
    }
    for (;;) {
        auto chunk = co_await source->next_chunk();
        if (tunnel->error)
            co_return;
        if (!chunk) {
            // The stream was reset or went away with its connection.
            tunnel->fail(chunk.error().message(), false);
            co_return;
        }
        if (!*chunk) {
            if (auto ec = co_await tunnel->backend->shutdown_send(); ec && !tunnel->error)
                tunnel->fail(ec.message(), true);
            co_return;
        }
        tunnel->last_activity = Clock::now();
        auto ec = co_await tunnel->backend->write(**chunk);
        if (tunnel->error)
            co_return;
        if (ec) {
            tunnel->fail(ec.message(), true);
            co_return;
        }
    }
}

// Back end to client: the body of the 200.
class TunnelAnswerBody final : public http::HttpBodyStream {
  public:
    explicit TunnelAnswerBody(std::shared_ptr<Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}

    ~TunnelAnswerBody() override {
        // The stream is gone (its end, a reset, the connection's end): so is the tunnel.
        tunnel_->fail("the client stream closed", false);
    }

    asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        Tunnel& t = *tunnel_;
        if (t.backend_ended)
            co_return std::optional<http::BodyChunk>();
        if (t.error)
            co_return make_error(*t.error);
        // The buffer is made once bytes are there: a tunnel that waits holds none.
        co_await t.backend->wait_readable();
        if (t.error)
            co_return make_error(*t.error);
        constexpr std::size_t buffer_size = 8192;
        http::BodyChunk chunk(buffer_size, '\0');
        auto [ec, n] = co_await t.backend->read_some(asio::buffer(chunk.data(), chunk.size()));
        if (t.error)
            co_return make_error(*t.error);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            // The back end has finished sending: the answer ends, the client may go on.
            t.backend_ended = true;
            co_return std::optional<http::BodyChunk>();
        }
        if (ec) {
            t.fail(ec.message(), true);
            co_return make_error(*t.error);
        }
        t.last_activity = Clock::now();
        chunk.resize(n);
        co_return std::optional<http::BodyChunk>(std::move(chunk));
    }

  private:
    std::shared_ptr<Tunnel> tunnel_;
};

}  // namespace

std::string make_websocket_key() {
    std::array<unsigned char, 16> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        // The key need not be secret, only new for every handshake.
        std::random_device device;
        for (unsigned char& byte : nonce)
            byte = static_cast<unsigned char>(device());
    }
    return base64(nonce.data(), nonce.size());
}

std::string websocket_accept(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string text;
    text.reserve(key.size() + guid.size());
    text.append(key).append(guid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return std::string();
    return base64(digest, length);
}

void StreamTunnelLog::warn(std::string message, std::string_view summary,
                           std::optional<std::string> error) const {
    if (!emitter || !emitter->wants_logs())
        return;
    obs::LogEvent event;
    event.level = obs::log_level::Warn;
    event.message = std::move(message);
    event.summary = summary;
    event.target = "tarvex-http-proxy";
    event.attributes.push_back({"tarvex.proxy.backend_url", backend_url});
    if (unix_path)
        event.attributes.push_back({"tarvex.proxy.backend_unix_path", *unix_path});
    if (error)
        event.attributes.push_back({"error.message", *error});
    event.trace_context = trace;
    obs::emit_event(emitter, std::move(event));
}

http::HttpBody join_stream_tunnel(http::HttpBody client,
                                  std::unique_ptr<http_client::UpgradedStream> backend,
                                  StreamTunnelLog log,
                                  std::optional<std::chrono::steady_clock::duration> idle_timeout,
                                  asio::any_io_executor executor) {
    auto tunnel = std::make_shared<Tunnel>(std::move(client), std::move(backend), std::move(log),
                                           idle_timeout, executor);
    arm_idle_watch(tunnel);
    tunnel->client_copy_running = true;
    // Named first: no temporary of the spawn may live across a suspension.
    auto copy = copy_client_to_backend(tunnel);
    asio::co_spawn(executor, std::move(copy),
                   asio::bind_cancellation_slot(tunnel->stop_client.slot(), asio::detached));
    return http::HttpBody::from_stream(std::make_unique<TunnelAnswerBody>(std::move(tunnel)));
}

}  // namespace tarvex::http_proxy
