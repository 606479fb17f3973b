#include "modules/http-server/server/quic/quic_endpoint.hpp"

#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include <gnutls/crypto.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "core/server_counters.hpp"
#include "modules/http-server/handler/deadline.hpp"
#include "modules/http-server/server/quic/quic_tls.hpp"
#include "modules/http-server/server/reset_budget.hpp"
#include "types/http/early_hints.hpp"

namespace tarvex::http_server {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

std::atomic<std::uint64_t> writes_inside_read{0};

constexpr std::array<std::uint32_t, 5> supported_versions = {NGTCP2_PROTO_VER_V1, 0xff000020u,
                                                             0xff00001fu, 0xff00001eu, 0xff00001du};

constexpr std::size_t max_udp_payload = 1472;
constexpr std::size_t gso_max_segments = 10;
// Response bytes a stream buffers ahead of what the peer acknowledged.
constexpr std::size_t response_buffer_limit = 256 * 1024;
// And all streams of a connection together: a client that gives no credit on many streams
// would otherwise hold streams x the stream's budget here. A stream with nothing buffered may
// always take one chunk, so none waits on the others for ever.
constexpr std::size_t connection_response_limit = 4 * 1024 * 1024;
// Request body bytes a connection may have sent ahead of what its handlers read, over all
// its streams (each stream has a window of its own as well).
constexpr std::uint64_t connection_receive_window = 16 * 1024 * 1024;
// Request streams a client may have open at once.
constexpr std::uint64_t max_request_streams = 100;
// Unidirectional streams a client may have open at once, and how many ended ones (of a type
// that is read and dropped) it gets places back for over the connection's life.
constexpr std::uint64_t max_uni_streams = 100;
constexpr std::size_t max_uni_streams_given_back = 100;
// Probe time-outs in a row, none answered, after which a stopping connection takes its client
// for gone. The time-outs double: five of them span 31 probe intervals, under a second on
// loopback and a few seconds on slow paths.
constexpr std::size_t shutdown_unanswered_probes = 5;

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::chrono::steady_clock::time_point from_ts(ngtcp2_tstamp ts) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(ts)));
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

http::SocketAddress to_socket_address(const udp::endpoint& ep) {
    return {ep.address(), ep.port()};
}

udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
    udp::endpoint ep;
    std::memcpy(ep.data(), addr.addr, addr.addrlen);
    return ep;
}

// An IPv4-mapped IPv6 address as its IPv4 address, IPv6 without brackets.
std::string canonical_ip_text(const asio::ip::address& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_string();
    return ip.to_string();
}

std::string address_text(const std::optional<http::SocketAddress>& a) {
    if (!a)
        return "unknown:0";
    return fmt::format("{}:{}", canonical_ip_text(a->ip), a->port);
}

void default_report(const QuicConnectionEvent& event) {
    core::log_message(core::LogLevel::Error, event.message);
}

// A request body that arrives over an HTTP/3 stream. Flow-control credit is handed back to
// the peer only as the handler consumes the bytes, so a slow reader bounds what it buffers.
struct RequestBodyState {
    std::deque<std::string> chunks;
    bool finished = false;
    std::optional<std::string> error;
    bool abandoned = false;
    std::optional<asio::steady_timer> waiter;
    std::function<void(std::size_t)> consumed;  // hands credit back
    // The request's trailer fields, handed over once the body has been read to its end.
    std::optional<http::HeaderMap> trailers;
    std::size_t trailer_bytes = 0;
};

class Http3RequestBody final : public http::HttpBodyStream {
  public:
    explicit Http3RequestBody(std::shared_ptr<RequestBodyState> state) : state_(std::move(state)) {}
    ~Http3RequestBody() override {
        state_->abandoned = true;
        std::size_t pending = 0;
        for (const auto& c : state_->chunks)
            pending += c.size();
        state_->chunks.clear();
        if (pending && state_->consumed)
            state_->consumed(pending);
    }

    asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        for (;;) {
            if (!state_->chunks.empty()) {
                std::string chunk = std::move(state_->chunks.front());
                state_->chunks.pop_front();
                if (state_->consumed)
                    state_->consumed(chunk.size());
                co_return std::optional<http::BodyChunk>(std::move(chunk));
            }
            if (state_->error)
                co_return tl::unexpected(Error(*state_->error));
            if (state_->finished)
                co_return std::optional<http::BodyChunk>();
            state_->waiter.emplace(co_await asio::this_coro::executor);
            state_->waiter->expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await state_->waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    std::optional<http::HeaderMap> take_trailers() override {
        if (!state_->finished || !state_->chunks.empty())
            return std::nullopt;
        auto out = std::move(state_->trailers);
        state_->trailers.reset();
        return out;
    }

  private:
    std::shared_ptr<RequestBodyState> state_;
};

// Whether a field of an answer may go out over HTTP/3. Connection-specific fields have no
// meaning there, and a value with control characters (CR or LF above all) is not one a client
// may accept: either makes the client fail the stream, as RFC 9114 has it.
bool writable_field(const http::HeaderField& field) {
    return !http::is_connection_specific_field(field.name) &&
           http::is_writable_header_value(field.value);
}

void wake(std::optional<asio::steady_timer>& waiter) {
    if (waiter)
        waiter->cancel();
}

}  // namespace

std::span<const std::uint32_t> quic_supported_versions() {
    return supported_versions;
}

SharedQuicServerConfig QuicConfigs::lookup(const std::optional<asio::ip::address>& local) const {
    if (local) {
        asio::ip::address key = *local;
        if (key.is_v6() && key.to_v6().is_v4_mapped())
            key = asio::ip::make_address_v4(asio::ip::v4_mapped, key.to_v6());
        if (auto it = by_local_address.find(key); it != by_local_address.end())
            return it->second;
    }
    return general;
}

Result<SharedQuicServerConfig> make_quic_server_config(
    QuicCertificateResolver resolver, std::optional<QuicClientAuth> client_auth,
    QuicTransportProfile profile, QuicClientAuthResolver client_auth_resolver) {
    auto tls = QuicTlsContext::create(resolver, client_auth, client_auth_resolver);
    if (!tls)
        return tl::unexpected(tls.error());
    auto config = std::make_shared<QuicServerConfig>();
    config->resolver = std::move(resolver);
    config->client_auth = std::move(client_auth);
    config->client_auth_resolver = std::move(client_auth_resolver);
    config->profile = profile;
    config->tls = std::move(*tls);
    return SharedQuicServerConfig(std::move(config));
}

// ---------------------------------------------------------------------------
// One connection

struct H3Stream {
    std::int64_t id = 0;
    http::HttpRequest request;
    std::string method, scheme, authority, path, protocol;
    bool head_done = false;
    bool bad_head = false;
    bool head_too_large = false;
    std::size_t head_bytes = 0;
    std::shared_ptr<RequestBodyState> body;
    // Response body: bytes not yet handed to nghttp3, and bytes handed but not yet acknowledged.
    std::deque<std::string> pending;
    std::deque<std::string> inflight;
    std::size_t inflight_acked = 0;           // acknowledged bytes of inflight.front()
    std::size_t buffered = 0;                 // pending + inflight bytes
    bool response_done = false;               // the whole body is in pending/inflight
    std::optional<http::HeaderMap> trailers;  // the body's trailer fields, sent after it
    bool response_started = false;
    bool closed = false;
    std::optional<asio::steady_timer> space;  // woken when buffered drops
    // The request's handling: cancelled when the stream closes before it ends. Until it has
    // ended, the stream's place counts against the client's stream limit, so a client that
    // cancels its requests cannot pile up work that goes on without it.
    asio::cancellation_signal cancel;
    std::shared_ptr<RequestDeadline> deadline;  // emits `cancel` too
    bool handling = false;
    bool credit_owed = false;    // closed while handled: the stream's place is given back after
    bool reset_noted = false;    // counted once against the client's resets
    bool body_expected = false;  // the head did not end the stream
    bool read_stopped = false;   // STOP_SENDING went out: the rest of the body is dropped
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
  public:
    QuicConnection(QuicEndpoint& endpoint, std::shared_ptr<const QuicPortView> view,
                   SharedQuicServerConfig config, bool configured, const QuicMTRecvMeta& meta)
        : endpoint_(endpoint.weak_from_this()),
          ep_(&endpoint),
          view_(std::move(view)),
          config_(std::move(config)),
          configured_(configured),
          timer_(endpoint.executor()),
          setup_timer_(endpoint.executor()),
          shutdown_timer_(endpoint.executor()),
          closing_timer_(endpoint.executor()),
          head_timer_(endpoint.executor()),
          idle_timer_(endpoint.executor()) {
        remote_ = meta.source;
        udp::endpoint listen = endpoint.options().listen;
        asio::ip::address local_ip = meta.destination.value_or(listen.address());
        // Keep the families of a dual-stack socket's path alike.
        if (remote_.address().is_v6() && local_ip.is_v4())
            local_ip = asio::ip::make_address_v6(asio::ip::v4_mapped, local_ip.to_v4());
        local_ = udp::endpoint(local_ip, listen.port());
        server_ip_ =
            meta.destination ? std::optional(*meta.destination) : std::optional(listen.address());
        open_guard_.emplace();
    }

    ~QuicConnection() {
        // A connection dropped with its event loop never ran finish(): its callbacks must not
        // outlive it, or a later cancellation would post to a loop that is gone.
        forget_tokens();
        if (h3_)
            nghttp3_conn_del(h3_);
        if (conn_)
            ngtcp2_conn_del(conn_);
        if (session_)
            gnutls_deinit(session_);
    }

    // `retried_from` is the connection ID the client first chose, when this Initial answers our
    // Retry: the client has shown that it receives at its address.
    Result<void> init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retried_from) {
        ref_.conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
            return static_cast<QuicConnection*>(r->user_data)->conn_;
        };
        ref_.conn_ref.user_data = this;
        auto session = config_->tls->new_session(ref_);
        if (!session)
            return tl::unexpected(session.error());
        session_ = *session;

        ngtcp2_cid scid;
        scid.datalen = ep_->cid_generator().length();
        ep_->cid_generator().generate(scid.data);

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ts();
        settings.initial_rtt = 333 * NGTCP2_MILLISECONDS;
        const bool fallback = config_->profile == QuicTransportProfile::ListenerDefault;
        // Path-MTU discovery probes up to this size.
        settings.max_tx_udp_payload_size = fallback ? 4096 : 1452;
        settings.handshake_timeout = 30 * NGTCP2_SECONDS;
        settings.cc_algo = fallback ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
        settings.rand_ctx.native_handle = nullptr;
        if (retried_from)
            settings.token = hd.token;

        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_streams_bidi = max_request_streams;
        params.initial_max_streams_uni = max_uni_streams;
        params.initial_max_stream_data_bidi_local = 1250000;
        params.initial_max_stream_data_bidi_remote = 1250000;
        params.initial_max_stream_data_uni = 1250000;
        // Credit comes back as request bodies are read, so this bounds what the connection's
        // uploads hold here at once, however many streams carry them.
        params.initial_max_data = connection_receive_window;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        params.max_udp_payload_size = max_udp_payload;
        params.active_connection_id_limit = 8;
        params.max_datagram_frame_size = 0;
        params.grease_quic_bit = 1;
        params.original_dcid = retried_from ? *retried_from : hd.dcid;
        if (retried_from) {
            params.retry_scid = hd.dcid;
            params.retry_scid_present = 1;
        }
        params.stateless_reset_token_present = 1;
        ep_->stateless_reset_token(scid.data, scid.datalen, params.stateless_reset_token);

        ngtcp2_callbacks cb{};
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
            fill_secure_random({dest, len});
        };
        cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                      std::size_t cidlen, void* user) {
            auto* self = static_cast<QuicConnection*>(user);
            const auto& gen = self->ep_->cid_generator();
            if (cidlen != gen.length())
                return NGTCP2_ERR_CALLBACK_FAILURE;
            cid->datalen = cidlen;
            gen.generate(cid->data);
            self->ep_->stateless_reset_token(cid->data, cidlen, token);
            self->bind(cid_key(cid->data, cidlen));
            return 0;
        };
        cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
            static_cast<QuicConnection*>(user)->unbind(cid_key(cid->data, cid->datalen));
            return 0;
        };
        cb.handshake_completed = [](ngtcp2_conn*, void* user) {
            return static_cast<QuicConnection*>(user)->on_handshake_completed();
        };
        cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* user, void*) {
            return static_cast<QuicConnection*>(user)->on_stream_data(
                id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        };
        cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                         std::uint64_t len, void* user, void*) {
            auto* self = static_cast<QuicConnection*>(user);
            if (self->h3_ && nghttp3_conn_add_ack_offset(self->h3_, id, len) != 0)
                return NGTCP2_ERR_CALLBACK_FAILURE;
            return 0;
        };
        cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* user) {
            auto* self = static_cast<QuicConnection*>(user);
            // The client's first unidirectional stream (its control stream) completes the
            // HTTP/3 set-up; a bidirectional one is a request, whose head is now due.
            if ((id & 0x3) == 0x2) {
                self->setup_done();
            } else if ((id & 0x3) == 0x0) {
                self->opened_requests_.insert(id);
                self->head_due(id);
            }
            return 0;
        };
        cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                             void* user, void*) {
            auto* self = static_cast<QuicConnection*>(user);
            if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
                code = NGHTTP3_H3_NO_ERROR;
            self->heads_due_.erase(id);
            const bool opened = self->opened_requests_.erase(id) > 0;
            const bool has_head = self->streams_.count(id) > 0;
            if (self->h3_) {
                int rv = nghttp3_conn_close_stream(self->h3_, id, code);
                if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND)
                    return NGTCP2_ERR_CALLBACK_FAILURE;
            }
            // A request stream gives its place back once it closes: one with a head through
            // the HTTP/3 layer's close, this one here. A client may give a stream up before
            // its head began (after frames of a reserved type, say); without this, enough of
            // those leave the client no stream to send a request on. The QUIC library itself
            // gives back only the place of a stream it never reported open.
            if (opened && !has_head)
                ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
            return 0;
        };
        cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                             void* user, void*) {
            // The client abandoned its request body: whoever reads it must not wait for more.
            auto* self = static_cast<QuicConnection*>(user);
            if ((id & 0x3) == 0x2)
                self->client_uni_stream_done();
            if (!self->note_client_reset(id))
                return NGTCP2_ERR_CALLBACK_FAILURE;
            self->fail_body(id, "the client reset the request stream");
            if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0)
                return NGTCP2_ERR_CALLBACK_FAILURE;
            return 0;
        };
        cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                    void*) {
            auto* self = static_cast<QuicConnection*>(user);
            if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0)
                return NGTCP2_ERR_CALLBACK_FAILURE;
            return 0;
        };
        cb.extend_max_remote_streams_bidi = [](ngtcp2_conn*, std::uint64_t max, void* user) {
            auto* self = static_cast<QuicConnection*>(user);
            if (self->h3_)
                nghttp3_conn_set_max_client_streams_bidi(self->h3_, max);
            return 0;
        };
        cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                       void*) {
            auto* self = static_cast<QuicConnection*>(user);
            if (self->h3_ && nghttp3_conn_unblock_stream(self->h3_, id) != 0)
                return NGTCP2_ERR_CALLBACK_FAILURE;
            return 0;
        };

        ngtcp2_path path = current_path();
        int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                        &params, nullptr, this);
        if (rv != 0)
            return tl::unexpected(Error(ngtcp2_strerror(rv)));
        ngtcp2_conn_set_tls_native_handle(conn_, session_);
        bind(cid_key(scid.data, scid.datalen));
        // Until the client switches to our ID it keeps addressing the one it chose.
        bind(cid_key(hd.dcid.data, hd.dcid.datalen));
        return {};
    }

    void on_packet(std::span<const std::uint8_t> data, const QuicMTRecvMeta& meta) {
        if (closed_)
            return;
        if (closing_) {
            // Closing period: answer with the close packet again, sparingly.
            if (!close_packet_.empty() && ++close_echo_ % 4 == 1)
                send_close_packet();
            return;
        }
        // Counted before the packet's streams are read: every request it completes then carries
        // a stamp no earlier than the read that brought it, so the file cache's looks made since
        // can answer for it.
        http::count_socket_read();
        auto self = shared_from_this();
        udp::endpoint remote = meta.source;
        sockaddr_storage remote_storage;
        std::memcpy(&remote_storage, remote.data(), remote.size());
        ngtcp2_path path = current_path();
        path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_storage);
        path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
        ngtcp2_pkt_info pi{};
        pi.ecn = meta.ecn;
        // The packet's callbacks may queue answers (a refused head's, say) but must not write
        // packets themselves: the QUIC library does not allow that from inside its callbacks.
        // What they queue goes out below, once the read has returned.
        in_read_ = true;
        int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now_ts());
        in_read_ = false;
        if (rv != 0) {
            handle_error(rv);
            return;
        }
        write();
    }

    // Graceful end: GOAWAY now, close once the streams in flight are done.
    void begin_shutdown() {
        if (shutting_down_ || closed_ || closing_)
            return;
        shutting_down_ = true;
        if (!h3_) {
            close_now(false, "");
            return;
        }
        nghttp3_conn_submit_shutdown_notice(h3_);
        write();
        // The final GOAWAY follows about one round trip later, so requests already on the
        // way are still taken.
        auto self = shared_from_this();
        auto wait = std::chrono::nanoseconds(
            std::max<std::uint64_t>(ngtcp2_conn_get_pto(conn_), 50 * NGTCP2_MILLISECONDS));
        shutdown_timer_.expires_after(wait);
        shutdown_timer_.async_wait([self](boost::system::error_code ec) {
            if (ec || self->closed_ || self->closing_)
                return;
            nghttp3_conn_shutdown(self->h3_);
            self->goaway_sent_ = true;
            self->write();
            self->maybe_finish_shutdown();
        });
    }

    bool closed() const noexcept { return closed_; }

  private:
    friend class QuicEndpoint;

    // Gives back the connection's place among the endpoint's unfinished handshakes, once.
    void release_half_open() {
        if (!half_open_)
            return;
        half_open_ = false;
        if (auto ep = endpoint_.lock())
            ep->half_open_done(remote_.address(), validated_);
    }

    ngtcp2_path current_path() {
        ngtcp2_path path{};
        path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
        path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
        path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_.data());
        path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
        return path;
    }

    void bind(const std::string& cid) {
        if (auto ep = endpoint_.lock()) {
            cids_.push_back(cid);
            ep->bind_cid(cid, shared_from_this());
        }
    }
    void unbind(const std::string& cid) {
        std::erase(cids_, cid);
        if (auto ep = endpoint_.lock())
            ep->unbind_cid(cid);
    }

    int on_handshake_completed() {
        handshake_done_ = true;
        release_half_open();
        facts_ = std::make_shared<QuicConnectionFacts>();
        facts_->client = to_socket_address(remote_);
        if (server_ip_)
            facts_->server = http::SocketAddress{*server_ip_, local_.port()};
        facts_->server_name = session_server_name(session_);
        facts_->client_certificates = session_peer_certificates(session_);
        facts_->tls_version = session_tls_version(session_);
        facts_->cipher_suite = session_cipher_suite(session_);
        facts_->alpn = session_alpn(session_);
        if (!configured_) {
            // Cannot happen: the fallback configuration has no certificate.
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        Http3Settings h3;
        if (view_->host_settings)
            h3 = view_->host_settings(server_ip_, facts_->server_name);
        if (setup_http3(h3) != 0)
            return NGTCP2_ERR_CALLBACK_FAILURE;
        arm_setup_timer();
        note_idle();
        watch_tokens();
        return 0;
    }

    int setup_http3(const Http3Settings& h3settings) {
        nghttp3_callbacks cb{};
        cb.acked_stream_data = [](nghttp3_conn*, std::int64_t id, std::uint64_t len, void* user,
                                  void*) {
            static_cast<QuicConnection*>(user)->on_acked(id, len);
            return 0;
        };
        cb.stream_close = [](nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
            static_cast<QuicConnection*>(user)->on_h3_stream_close(id);
            return 0;
        };
        cb.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len,
                          void* user, void*) {
            static_cast<QuicConnection*>(user)->on_body_data(id, data, len);
            return 0;
        };
        cb.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user,
                                 void*) {
            static_cast<QuicConnection*>(user)->extend(id, consumed);
            return 0;
        };
        cb.begin_headers = [](nghttp3_conn*, std::int64_t id, void* user, void*) {
            static_cast<QuicConnection*>(user)->on_begin_headers(id);
            return 0;
        };
        cb.recv_header = [](nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
                            nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
            auto n = nghttp3_rcbuf_get_buf(name);
            auto v = nghttp3_rcbuf_get_buf(value);
            static_cast<QuicConnection*>(user)->on_header(
                id, {reinterpret_cast<const char*>(n.base), n.len},
                {reinterpret_cast<const char*>(v.base), v.len});
            return 0;
        };
        cb.end_headers = [](nghttp3_conn*, std::int64_t id, int fin, void* user, void*) {
            static_cast<QuicConnection*>(user)->on_end_headers(id, fin != 0);
            return 0;
        };
        cb.recv_trailer = [](nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
                             nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
            auto n = nghttp3_rcbuf_get_buf(name);
            auto v = nghttp3_rcbuf_get_buf(value);
            static_cast<QuicConnection*>(user)->on_trailer(
                id, {reinterpret_cast<const char*>(n.base), n.len},
                {reinterpret_cast<const char*>(v.base), v.len});
            return 0;
        };
        cb.end_stream = [](nghttp3_conn*, std::int64_t id, void* user, void*) {
            static_cast<QuicConnection*>(user)->on_end_stream(id);
            return 0;
        };
        // The HTTP/3 layer refuses a stream (a malformed request, for one) through these two:
        // it asks for RESET_STREAM on our side and STOP_SENDING on the client's.
        cb.reset_stream = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user,
                             void*) {
            auto* self = static_cast<QuicConnection*>(user);
            self->fail_body(id, "the request stream was refused");
            if (ngtcp2_conn_shutdown_stream_write(self->conn_, id, code) != 0)
                return NGHTTP3_ERR_CALLBACK_FAILURE;
            return 0;
        };
        cb.stop_sending = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user,
                             void*) {
            auto* self = static_cast<QuicConnection*>(user);
            if (ngtcp2_conn_shutdown_stream_read(self->conn_, id, code) != 0)
                return NGHTTP3_ERR_CALLBACK_FAILURE;
            return 0;
        };

        nghttp3_settings settings;
        nghttp3_settings_default(&settings);
        settings.max_field_section_size = h3settings.max_field_section_size;
        settings.qpack_max_dtable_capacity = h3settings.qpack_max_table_capacity;
        settings.qpack_blocked_streams = h3settings.qpack_blocked_streams;
        settings.enable_connect_protocol = h3settings.enable_connect_protocol ? 1 : 0;
        enable_connect_protocol_ = h3settings.enable_connect_protocol;
        max_field_section_size_ = h3settings.max_field_section_size;
        if (nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this) != 0)
            return -1;
        nghttp3_conn_set_max_client_streams_bidi(h3_, max_request_streams);
        std::int64_t ctrl, enc, dec;
        if (ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr) != 0 ||
            nghttp3_conn_bind_control_stream(h3_, ctrl) != 0)
            return -1;
        if (ngtcp2_conn_open_uni_stream(conn_, &enc, nullptr) != 0 ||
            ngtcp2_conn_open_uni_stream(conn_, &dec, nullptr) != 0 ||
            nghttp3_conn_bind_qpack_streams(h3_, enc, dec) != 0)
            return -1;
        return 0;
    }

    int on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin) {
        if (!h3_)
            return NGTCP2_ERR_CALLBACK_FAILURE;
        nghttp3_ssize consumed = nghttp3_conn_read_stream(h3_, id, data, len, fin ? 1 : 0);
        if (consumed == NGHTTP3_ERR_MALFORMED_HTTP_MESSAGING && ngtcp2_is_bidi_stream(id) &&
            find_stream(id)) {
            // A request whose body does not match its content-length (more bytes, or fewer
            // before the end) is refused on its own stream; the connection's other requests
            // go on. What arrived of the body is no body: whoever reads it gets an error.
            fail_body(id, "the request body does not match its content-length");
            if (ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_MESSAGE_ERROR) != 0 ||
                nghttp3_conn_shutdown_stream_read(h3_, id) != 0)
                return NGTCP2_ERR_CALLBACK_FAILURE;
            return 0;
        }
        if (consumed == NGHTTP3_ERR_H3_FRAME_UNEXPECTED && fin && ngtcp2_is_bidi_stream(id) &&
            !find_stream(id)) {
            // A request stream that ended before its head began (at once, or after frames of a
            // reserved type): the request is incomplete, a matter of this stream alone. The
            // bytes it carried are dropped, their credit given back.
            heads_due_.erase(id);
            ngtcp2_conn_extend_max_offset(conn_, len);
            if (ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_REQUEST_INCOMPLETE) != 0 ||
                nghttp3_conn_shutdown_stream_read(h3_, id) != 0)
                return NGTCP2_ERR_CALLBACK_FAILURE;
            return 0;
        }
        if (consumed < 0) {
            h3_error_ = static_cast<int>(consumed);
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        extend(id, static_cast<std::size_t>(consumed));
        if (fin && (id & 0x3) == 0x2)
            client_uni_stream_done();
        return 0;
    }

    // A unidirectional stream of the client's has ended (a critical one cannot: that ends the
    // connection), so one of a type the HTTP/3 layer reads and drops. The QUIC library gives
    // such a stream's place back only on request, and keeps its record until the connection
    // ends, so the client gets only so many places back: enough that streams of a reserved
    // type do not leave it without credit for the streams it needs, and no more.
    void client_uni_stream_done() {
        if (uni_streams_given_back_ >= max_uni_streams_given_back || !conn_)
            return;
        ++uni_streams_given_back_;
        ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }

    void extend(std::int64_t id, std::size_t n) {
        if (n == 0 || !conn_)
            return;
        ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
    }

    std::shared_ptr<H3Stream> find_stream(std::int64_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    void on_begin_headers(std::int64_t id) {
        if (find_stream(id))
            return;  // trailers
        auto s = std::make_shared<H3Stream>();
        s->id = id;
        s->request.version = http::HttpVersion::Http3;
        streams_[id] = s;
        nghttp3_conn_set_stream_user_data(h3_, id, s.get());
    }

    void on_header(std::int64_t id, std::string_view name, std::string_view value) {
        auto s = find_stream(id);
        if (!s)
            return;
        if (s->head_done)
            return;  // trailer fields arrive through on_trailer
        s->head_bytes += name.size() + value.size() + 32;
        if (s->head_bytes > max_field_section_size_) {
            s->head_too_large = true;
            return;
        }
        if (!name.empty() && name[0] == ':') {
            if (name == ":method")
                s->method = value;
            else if (name == ":scheme")
                s->scheme = value;
            else if (name == ":authority")
                s->authority = value;
            else if (name == ":path")
                s->path = value;
            else if (name == ":protocol")
                s->protocol = value;
            else
                s->bad_head = true;
            return;
        }
        s->request.headers.append(std::string(name), std::string(value));
    }

    // Trailer fields of a request body go on with the body, as over HTTP/2; a section past the
    // size a head may have fails the body instead of growing without bound.
    void on_trailer(std::int64_t id, std::string_view name, std::string_view value) {
        auto s = find_stream(id);
        if (!s || !s->body || s->body->abandoned || s->body->error)
            return;
        if (!name.empty() && name[0] == ':')
            return;
        RequestBodyState& body = *s->body;
        body.trailer_bytes += name.size() + value.size() + 32;
        if (body.trailer_bytes > max_field_section_size_) {
            body.trailers.reset();
            body.error = "request trailer fields too large";
            wake(body.waiter);
            return;
        }
        if (!body.trailers)
            body.trailers.emplace();
        body.trailers->append(std::string(name), std::string(value));
    }

    void on_end_headers(std::int64_t id, bool fin) {
        auto s = find_stream(id);
        if (!s || s->head_done)
            return;
        s->head_done = true;
        s->body_expected = !fin;
        heads_due_.erase(id);
        if (s->head_too_large) {
            reject(s, 431);
            return;
        }
        if (s->bad_head || s->method.empty() || !extended_connect_acceptable(*s)) {
            reject(s, 400);
            return;
        }
        std::optional<std::string_view> scheme, authority;
        if (!s->scheme.empty())
            scheme = s->scheme;
        if (!s->authority.empty()) {
            authority = s->authority;
        } else if (s->method != "CONNECT") {
            // A request may name its host by a Host field instead (one relayed from HTTP/1.1):
            // its target is then an origin-form one, as in HTTP/1.1, and request entry takes
            // the host from the field. A request that names no host at all is malformed.
            if (!s->request.headers.find("host")) {
                reject(s, 400);
                return;
            }
            scheme.reset();
        }
        // OPTIONS for the server as a whole names it by :authority beside the asterisk, which
        // one target cannot hold: the name goes on as the Host field, as HTTP/1.1 carries it.
        const bool asterisk = s->path == "*" && s->method == "OPTIONS";
        if (asterisk && authority && !s->request.headers.find("host"))
            s->request.headers.append("host", *authority);
        Result<http::Uri> uri = asterisk ? http::Uri::from_parts(std::nullopt, std::nullopt, "*")
                                : s->method == "CONNECT" && s->path.empty()
                                    ? http::Uri::from_parts(std::nullopt, authority, "")
                                    : http::Uri::from_parts(scheme, authority, s->path);
        if (!uri || (s->path.empty() && s->method != "CONNECT")) {
            reject(s, 400);
            return;
        }
        s->request.method = s->method;
        s->request.uri = std::move(*uri);
        s->request.protocol = s->protocol;
        s->request.received = http::current_receive_stamp();
        if (!fin) {
            s->body = std::make_shared<RequestBodyState>();
            std::weak_ptr<QuicConnection> weak = weak_from_this();
            s->body->consumed = [weak, id](std::size_t n) {
                if (auto self = weak.lock()) {
                    self->extend(id, n);
                    self->schedule_write();
                }
            };
            s->request.body =
                http::HttpBody::from_stream(std::make_unique<Http3RequestBody>(s->body));
        }
        serve(s);
    }

    // A head with :protocol is an extended CONNECT, which only a connection that announced
    // SETTINGS_ENABLE_CONNECT_PROTOCOL accepts; it names its target in full (:scheme, :path and
    // :authority). Anything else with :protocol is malformed.
    bool extended_connect_acceptable(const H3Stream& s) const {
        return s.protocol.empty() || (enable_connect_protocol_ && s.method == "CONNECT" &&
                                      !s.scheme.empty() && !s.path.empty() && !s.authority.empty());
    }

    // An answer that is complete while the client still sends a request body that nobody reads
    // (the handler answered without it, or gave it up): the client is asked to stop sending, or
    // it would go on spending bandwidth on it, and the stream stay half open, until its end.
    // A tunnel may go on in the client's direction after ours has ended, so one is stopped only
    // once its handler gave it up.
    void stop_unread_body(H3Stream& s) {
        if (!s.body || s.body->finished || s.body->error || s.closed || closed_ || !conn_)
            return;
        if (s.method == "CONNECT" && !s.body->abandoned)
            return;
        RequestBodyState& body = *s.body;
        body.abandoned = true;
        body.error = "the answer is complete: the rest of the request body is not read";
        std::size_t pending = 0;
        for (const auto& c : body.chunks)
            pending += c.size();
        body.chunks.clear();
        if (pending && body.consumed)
            body.consumed(pending);
        wake(body.waiter);
        stop_reading(s);
    }

    // STOP_SENDING with H3_NO_ERROR (the answer went out whole); what still arrives on the
    // stream is dropped unread.
    void stop_reading(H3Stream& s) {
        if (s.read_stopped || s.closed || closed_ || !conn_)
            return;
        s.read_stopped = true;
        // The reset the client answers with is no cancellation of its own.
        s.reset_noted = true;
        ngtcp2_conn_shutdown_stream_read(conn_, s.id, NGHTTP3_H3_NO_ERROR);
        if (h3_)
            nghttp3_conn_shutdown_stream_read(h3_, s.id);
        write();
    }

    void on_body_data(std::int64_t id, const std::uint8_t* data, std::size_t len) {
        auto s = find_stream(id);
        if (!s || !s->body || s->body->abandoned) {
            extend(id, len);
            return;
        }
        s->body->chunks.emplace_back(reinterpret_cast<const char*>(data), len);
        wake(s->body->waiter);
    }

    void on_end_stream(std::int64_t id) {
        if (auto s = find_stream(id); s && s->body) {
            s->body->finished = true;
            wake(s->body->waiter);
        }
    }

    void fail_body(std::int64_t id, const char* error) {
        if (auto s = find_stream(id); s && s->body && !s->body->finished && !s->body->error) {
            s->body->error = error;
            wake(s->body->waiter);
        }
    }

    void on_h3_stream_close(std::int64_t id) {
        auto it = streams_.find(id);
        if (it == streams_.end())
            return;
        auto s = it->second;
        if (s->handling && !note_client_reset(id)) {
            // The client gave the request up while it was handled (STOP_SENDING, say, rather
            // than a reset); no packet may be written from here.
            auto self = shared_from_this();
            asio::post(ep_->executor(), [self] {
                if (!self->closed_ && !self->closing_)
                    self->handle_error(NGTCP2_ERR_CALLBACK_FAILURE);
            });
        }
        s->closed = true;
        if (s->body && !s->body->finished) {
            s->body->error = "the request stream closed";
            wake(s->body->waiter);
        }
        wake(s->space);
        release_response_bytes(s->buffered);
        s->buffered = 0;
        streams_.erase(it);
        if (s->handling) {
            // Nobody waits for the answer any more. The stream's place comes back once the
            // handling has ended.
            s->credit_owed = true;
            s->cancel.emit(asio::cancellation_type::terminal);
        } else if (ngtcp2_is_bidi_stream(id)) {
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        }
        if (ngtcp2_is_bidi_stream(id) && !has_requests())
            note_idle();
        maybe_finish_shutdown();
    }

    void handling_ended(H3Stream& s) {
        s.handling = false;
        if (s.deadline)
            s.deadline->close();
        if (!s.credit_owed || closed_ || closing_ || !conn_)
            return;
        s.credit_owed = false;
        ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        schedule_write();
    }

    // False once the client has reset too many unanswered streams; the connection is then
    // closed with H3_EXCESSIVE_LOAD.
    bool note_client_reset(std::int64_t id) {
        auto s = find_stream(id);
        // Only a stream still open here counts: its answer, if made, has not all gone out.
        if (!s || s->reset_noted)
            return true;
        s->reset_noted = true;
        // Past its budget (a rapid-reset flood) the connection is closed with
        // H3_EXCESSIVE_LOAD, as the HTTP/2 side does.
        if (resets_.take(std::chrono::steady_clock::now()))
            return true;
        excessive_load_ = true;
        return false;
    }

    void on_acked(std::int64_t id, std::uint64_t len) {
        auto s = find_stream(id);
        if (!s)
            return;
        while (len > 0 && !s->inflight.empty()) {
            std::size_t left = s->inflight.front().size() - s->inflight_acked;
            std::size_t take = std::min<std::uint64_t>(left, len);
            s->inflight_acked += take;
            s->buffered -= take;
            release_response_bytes(take);
            len -= take;
            if (s->inflight_acked == s->inflight.front().size()) {
                s->inflight.pop_front();
                s->inflight_acked = 0;
            }
        }
        if (s->buffered < response_buffer_limit)
            wake(s->space);
    }

    // Bytes of answers that have left the connection's budget; once it has room again, the
    // streams that waited on it go on.
    void release_response_bytes(std::size_t n) {
        const bool was_full = response_buffered_ >= connection_response_limit;
        response_buffered_ -= std::min(n, response_buffered_);
        if (was_full && response_buffered_ < connection_response_limit)
            for (auto& [id, other] : streams_)
                wake(other->space);
    }

    // A trailing HEADERS frame with the body's trailer fields; nghttp3 copies them.
    static bool submit_trailers(nghttp3_conn* conn, H3Stream& s) {
        std::vector<nghttp3_nv> nva;
        std::vector<std::string> names;
        names.reserve(s.trailers->size());
        for (const auto& field : *s.trailers) {
            std::string name(field.name);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!writable_field(field))
                continue;
            names.push_back(std::move(name));
            nva.push_back({reinterpret_cast<std::uint8_t*>(names.back().data()),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.value.data())),
                           names.back().size(), field.value.size(), NGHTTP3_NV_FLAG_NONE});
        }
        return !nva.empty() &&
               nghttp3_conn_submit_trailers(conn, s.id, nva.data(), nva.size()) == 0;
    }

    static nghttp3_ssize read_body(nghttp3_conn* conn, std::int64_t, nghttp3_vec* vec,
                                   std::size_t veccnt, std::uint32_t* flags, void*,
                                   void* stream_user) {
        auto* s = static_cast<H3Stream*>(stream_user);
        std::size_t n = 0;
        while (n < veccnt && !s->pending.empty()) {
            s->inflight.push_back(std::move(s->pending.front()));
            s->pending.pop_front();
            auto& chunk = s->inflight.back();
            vec[n].base = reinterpret_cast<std::uint8_t*>(chunk.data());
            vec[n].len = chunk.size();
            ++n;
        }
        if (s->pending.empty() && s->response_done) {
            *flags |= NGHTTP3_DATA_FLAG_EOF;
            if (s->trailers && submit_trailers(conn, *s))
                *flags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
            s->trailers.reset();
            return static_cast<nghttp3_ssize>(n);
        }
        if (n == 0)
            return NGHTTP3_ERR_WOULDBLOCK;
        return static_cast<nghttp3_ssize>(n);
    }

    void reject(const std::shared_ptr<H3Stream>& s, std::uint16_t status) {
        http::HttpResponseMessage response;
        response.status = status;
        response.version = http::HttpVersion::Http3;
        submit(s, std::move(response), false);
        // The body of a refused request is never read. This runs inside the HTTP/3 layer's
        // reading of the stream, which the stop must not re-enter.
        if (s->body_expected) {
            auto self = shared_from_this();
            asio::post(ep_->executor(), [self, s] { self->stop_reading(*s); });
        }
    }

    // A 103 response on the request's stream, ahead of its final response.
    Result<void> submit_early_hints(H3Stream& s, const http::HeaderMap& headers) {
        if (!h3_ || s.closed || closed_)
            return make_error("the stream is closed");
        if (s.response_started)
            return make_error("the final response has been sent");
        std::vector<nghttp3_nv> nva;
        nva.reserve(headers.size() + 1);
        static constexpr std::string_view status_name = ":status", status_value = "103";
        auto add = [&](std::string_view n, std::string_view v) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                           v.size(), NGHTTP3_NV_FLAG_NONE});
        };
        add(status_name, status_value);
        // The same fields as a final head leaves out: a client treats an interim answer that
        // carries them as malformed, and fails the request with it.
        std::vector<std::string> lowered;
        lowered.reserve(headers.size());
        for (const auto& field : headers) {
            if (!writable_field(field))
                continue;
            std::string name(field.name);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            lowered.push_back(std::move(name));
            add(lowered.back(), field.value);
        }
        int rv = nghttp3_conn_submit_info(h3_, s.id, nva.data(), nva.size());
        if (rv != 0)
            return make_error(nghttp3_strerror(rv));
        write();
        return {};
    }

    void serve(const std::shared_ptr<H3Stream>& s) {
        auto self = shared_from_this();
        std::weak_ptr<QuicConnection> weak_self = self;
        std::weak_ptr<H3Stream> weak_stream = s;
        s->request.early_hints = std::make_shared<http::EarlyHintsHandle>(
            [weak_self, weak_stream](http::HeaderMap headers) -> Result<void> {
                auto connection = weak_self.lock();
                auto stream = weak_stream.lock();
                if (!connection || !stream)
                    return make_error("the stream is closed");
                return connection->submit_early_hints(*stream, headers);
            });
        s->handling = true;
        s->deadline = std::make_shared<RequestDeadline>(ep_->executor(), s->cancel);
        asio::co_spawn(
            ep_->executor(),
            [self, s, hints = s->request.early_hints]() -> asio::awaitable<void> {
                const bool head = s->method == "HEAD";
                Result<http::HttpResponseMessage> result =
                    tl::unexpected(Error("no request handler"));
                if (self->view_->handler) {
                    try {
                        result = co_await self->view_->handler(std::move(s->request), self->facts_,
                                                               s->deadline.get());
                    } catch (const std::exception& e) {
                        result = tl::unexpected(Error(e.what()));
                    }
                }
                hints->close();
                if (s->closed || self->closed_)
                    co_return;
                // An informational status cannot end a stream.
                if (result && result->status < 200)
                    result =
                        tl::unexpected(Error("an informational status cannot be a final answer"));
                if (!result) {
                    self->stream_error(result.error().message());
                    if (self->h3_)
                        ngtcp2_conn_shutdown_stream(self->conn_, s->id, NGHTTP3_H3_INTERNAL_ERROR);
                    self->write();
                    co_return;
                }
                co_await self->respond(s, std::move(*result), head);
            },
            asio::bind_cancellation_slot(
                s->cancel.slot(), [self, s](std::exception_ptr) { self->handling_ended(*s); }));
    }

    asio::awaitable<void> respond(std::shared_ptr<H3Stream> s, http::HttpResponseMessage response,
                                  bool head) {
        auto self = shared_from_this();
        const bool no_body = head || response.status == 204 || response.status == 304 ||
                             (response.status >= 100 && response.status < 200);
        http::HttpBody body = std::move(response.body);
        const bool has_body = !no_body && !body.is_empty();
        // The length the head announces is the body's own, as over the other protocols: the
        // response's fields may name another, or several. A HEAD answer keeps the one GET
        // would have sent. A body that ends short of it must not be taken for the whole.
        const std::optional<std::uint64_t> length =
            has_body ? body.remaining_length() : std::nullopt;
        const std::uint64_t announced = length.value_or(0);
        std::uint64_t sent = 0;
        submit(s, std::move(response), has_body, length, head && body.is_empty());
        if (!has_body) {
            stop_unread_body(*s);
            co_return;
        }
        for (;;) {
            if (s->closed || closed_)
                co_return;
            if (s->buffered >= response_buffer_limit ||
                (s->buffered > 0 && response_buffered_ >= connection_response_limit)) {
                s->space.emplace(ep_->executor());
                s->space->expires_at(asio::steady_timer::time_point::max());
                boost::system::error_code ec;
                co_await s->space->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            Result<std::optional<http::BodyChunk>> chunk =
                tl::unexpected(Error("response body failed"));
            try {
                chunk = co_await body.next_chunk();
            } catch (const std::exception& e) {
                chunk = tl::unexpected(Error(e.what()));
            }
            if (s->closed || closed_)
                co_return;
            if (!chunk || (!*chunk && sent < announced)) {
                stream_error(chunk ? std::string("response body shorter than its announced length")
                                   : chunk.error().message());
                ngtcp2_conn_shutdown_stream(conn_, s->id, NGHTTP3_H3_INTERNAL_ERROR);
                write();
                co_return;
            }
            if (!*chunk) {
                s->response_done = true;
                s->trailers = body.take_trailers();
                nghttp3_conn_resume_stream(h3_, s->id);
                stop_unread_body(*s);
                write();
                co_return;
            }
            s->buffered += (*chunk)->size();
            sent += (*chunk)->size();
            response_buffered_ += (*chunk)->size();
            s->pending.push_back(std::move(**chunk));
            nghttp3_conn_resume_stream(h3_, s->id);
            write();
        }
    }

    void submit(const std::shared_ptr<H3Stream>& s, http::HttpResponseMessage response,
                bool has_body, std::optional<std::uint64_t> length = std::nullopt,
                bool keep_length = false) {
        if (!h3_ || s->closed)
            return;
        std::string status = std::to_string(response.status);
        std::vector<nghttp3_nv> nva;
        nva.reserve(response.headers.size() + 1);
        auto add = [&](std::string_view n, std::string_view v) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                           v.size(), NGHTTP3_NV_FLAG_NONE});
        };
        add(":status", status);
        std::vector<std::string> lowered;
        lowered.reserve(response.headers.size());
        for (const auto& field : response.headers) {
            std::string name(field.name);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!writable_field(field) || (name == "content-length" && !keep_length))
                continue;
            lowered.push_back(std::move(name));
            add(lowered.back(), field.value);
        }
        const std::string length_text = length ? std::to_string(*length) : std::string();
        if (length)
            add("content-length", length_text);
        nghttp3_data_reader reader{read_body};
        s->response_started = true;
        if (!has_body)
            s->response_done = true;
        int rv = nghttp3_conn_submit_response(h3_, s->id, nva.data(), nva.size(),
                                              has_body ? &reader : nullptr);
        if (rv != 0) {
            stream_error(nghttp3_strerror(rv));
            ngtcp2_conn_shutdown_stream(conn_, s->id, NGHTTP3_H3_INTERNAL_ERROR);
        }
        write();
    }

    void stream_error(const std::string& message) {
        QuicConnectionEvent event;
        event.error_type = "quic_stream_error";
        std::optional<http::SocketAddress> client = to_socket_address(remote_);
        std::optional<http::SocketAddress> server;
        if (server_ip_)
            server = http::SocketAddress{*server_ip_, local_.port()};
        event.message =
            fmt::format("HTTP/3 stream error (client: {}): {}", address_text(client), message);
        event.error_message = message;
        event.client = client;
        event.server = server;
        if (facts_)
            event.server_name = facts_->server_name;
        report(event);
    }

    void report(const QuicConnectionEvent& event) {
        if (view_ && view_->report)
            view_->report(event);
        else
            default_report(event);
    }

    void arm_setup_timer() {
        auto self = shared_from_this();
        setup_timer_.expires_after(http3_setup_limit);
        setup_timer_.async_wait([self](boost::system::error_code ec) {
            if (ec || self->setup_done_ || self->closed_ || self->closing_)
                return;
            self->connection_error_ = "handshake timeout";
            self->report_end();
            self->close_now(true, "handshake timeout");
        });
    }

    void setup_done() {
        setup_done_ = true;
        setup_timer_.cancel();
    }

    // Every request stream's head is due one time-out after the stream opened. Deadlines come
    // in the order the streams open, so one timer, set for the earliest, serves them all.
    void head_due(std::int64_t id) {
        const auto due = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             view_->request_head_timeout);
        heads_due_.emplace(id, due);
        if (!head_timer_armed_)
            arm_head_timer(due);
    }

    void arm_head_timer(std::chrono::steady_clock::time_point at) {
        head_timer_armed_ = true;
        head_timer_.expires_at(at);
        auto self = shared_from_this();
        head_timer_.async_wait([self](boost::system::error_code ec) {
            self->head_timer_armed_ = false;
            if (ec || self->closed_ || self->closing_)
                return;
            self->on_head_timer();
        });
    }

    void on_head_timer() {
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::int64_t> late;
        std::optional<std::chrono::steady_clock::time_point> next;
        for (const auto& [id, due] : heads_due_) {
            if (due <= now)
                late.push_back(id);
            else if (!next || due < *next)
                next = due;
        }
        for (std::int64_t id : late) {
            heads_due_.erase(id);
            // The stream goes the way of a refused one: its place comes back once it closes.
            ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_REQUEST_INCOMPLETE);
            if (h3_)
                nghttp3_conn_shutdown_stream_read(h3_, id);
        }
        if (next)
            arm_head_timer(*next);
        if (!late.empty())
            write();
    }

    // A connection without a request for the idle time-out ends gracefully, as an HTTP/2 one
    // does. PINGs keep a QUIC connection from its own idle time-out, so without this one a
    // client could keep any number of idle connections (well over 100 kB each) for ever.
    bool has_requests() const {
        for (const auto& [id, s] : streams_)
            if (ngtcp2_is_bidi_stream(id) && s->head_done)
                return true;
        return false;
    }

    void note_idle() {
        idle_since_ = std::chrono::steady_clock::now();
        if (!idle_timer_armed_)
            arm_idle_timer(idle_since_ + idle_timeout());
    }

    std::chrono::steady_clock::duration idle_timeout() const {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(view_->idle_timeout);
    }

    void arm_idle_timer(std::chrono::steady_clock::time_point at) {
        idle_timer_armed_ = true;
        idle_timer_.expires_at(at);
        auto self = shared_from_this();
        idle_timer_.async_wait([self](boost::system::error_code ec) {
            self->idle_timer_armed_ = false;
            if (ec || self->closed_ || self->closing_)
                return;
            self->on_idle_timer();
        });
    }

    void on_idle_timer() {
        // Busy: the timer is set again once the last request has ended.
        if (shutting_down_ || has_requests())
            return;
        const auto deadline = idle_since_ + idle_timeout();
        if (std::chrono::steady_clock::now() < deadline) {
            arm_idle_timer(deadline);
            return;
        }
        begin_shutdown();
    }

    void watch_tokens() {
        std::weak_ptr<QuicConnection> weak = weak_from_this();
        auto exec = ep_->executor();
        auto on_cancel = [weak, exec] {
            asio::post(exec, [weak] {
                if (auto self = weak.lock())
                    self->begin_shutdown();
            });
        };
        stop_ = ep_->options().stop;
        if (stop_)
            stop_cb_ = stop_->on_cancel(on_cancel);
        if (view_->port_token)
            port_cb_ = view_->port_token->on_cancel(on_cancel);
    }

    // May run inside the QUIC library's callbacks, where no packet may be written: the close
    // itself is posted.
    void maybe_finish_shutdown() {
        if (!shutting_down_ || !goaway_sent_ || closed_ || closing_)
            return;
        // Only requests wait: a stream whose head has not come whole is none yet, and a client
        // that never completes it must not hold the stop up.
        for (const auto& [id, s] : streams_)
            if (ngtcp2_is_bidi_stream(id) && s->head_done)
                return;
        auto self = shared_from_this();
        asio::post(ep_->executor(), [self] { self->close_now(false, ""); });
    }

    // Sends CONNECTION_CLOSE and keeps the connection for the closing period.
    void close_now(bool error, std::string_view reason) {
        if (closed_ || closing_)
            return;
        ngtcp2_connection_close_error ccerr;
        if (!handshake_done_ || !h3_)
            ngtcp2_connection_close_error_set_transport_error(
                &ccerr, error ? NGTCP2_INTERNAL_ERROR : NGTCP2_NO_ERROR,
                reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        else
            ngtcp2_connection_close_error_set_application_error(
                &ccerr, error ? NGHTTP3_H3_GENERAL_PROTOCOL_ERROR : NGHTTP3_H3_NO_ERROR,
                reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        write_close(ccerr);
    }

    void write_close(const ngtcp2_connection_close_error& ccerr) {
        if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
            enter_closing();
            return;
        }
        close_packet_.resize(max_udp_payload);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
            conn_, &ps.path, &pi, close_packet_.data(), close_packet_.size(), &ccerr, now_ts());
        if (n > 0) {
            close_packet_.resize(static_cast<std::size_t>(n));
            close_to_ = endpoint_of(ps.path.remote);
            send_close_packet();
        } else {
            close_packet_.clear();
        }
        enter_closing();
    }

    void send_close_packet() {
        QuicMTSend d;
        d.data = close_packet_;
        d.destination = close_to_;
        d.source = local_.address();
        ep_->socket().send(d);
    }

    void enter_closing() {
        if (closing_)
            return;
        closing_ = true;
        timer_.cancel();
        setup_timer_.cancel();
        shutdown_timer_.cancel();
        head_timer_.cancel();
        idle_timer_.cancel();
        auto self = shared_from_this();
        auto period = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
        closing_timer_.expires_after(period);
        closing_timer_.async_wait([self](boost::system::error_code) { self->finish(); });
    }

    void handle_error(int rv) {
        switch (rv) {
            case NGTCP2_ERR_DRAINING:
                // The peer closed the connection.
                enter_closing();
                return;
            case NGTCP2_ERR_DROP_CONN:
            case NGTCP2_ERR_IDLE_CLOSE:
                finish();
                return;
            case NGTCP2_ERR_RETRY:
                finish();
                return;
            default:
                break;
        }
        std::string text = excessive_load_
                               ? std::string(
                                     "the client reset too many streams before they were "
                                     "answered")
                           : h3_error_ ? nghttp3_strerror(h3_error_)
                                       : ngtcp2_strerror(rv);
        connection_error_ = text;
        report_end();
        ngtcp2_connection_close_error ccerr;
        if (excessive_load_) {
            ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_EXCESSIVE_LOAD,
                                                                nullptr, 0);
        } else if (h3_error_) {
            ngtcp2_connection_close_error_set_application_error(
                &ccerr, nghttp3_err_infer_quic_app_error_code(h3_error_), nullptr, 0);
        } else if (rv == NGTCP2_ERR_CRYPTO) {
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        } else {
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        }
        write_close(ccerr);
    }

    void on_timer() {
        if (closed_ || closing_)
            return;
        int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
        if (rv != 0) {
            handle_error(rv);
            return;
        }
        if (shutting_down_ && client_unresponsive()) {
            // Stopping, and the client has acknowledged none of the probes sent after what it
            // has not acknowledged: it has gone (its network went away, say), and the answers
            // it has yet to take can no longer reach it. Waiting for them would hold the stop
            // until the idle time-out.
            close_now(false, "");
            return;
        }
        write();
    }

    bool client_unresponsive() const {
        ngtcp2_conn_stat stat;
        ngtcp2_conn_get_conn_stat(conn_, &stat);
        return stat.pto_count >= shutdown_unanswered_probes;
    }

    void arm_timer() {
        if (closed_ || closing_)
            return;
        ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
        if (expiry == UINT64_MAX) {
            timer_.cancel();
            return;
        }
        auto at = from_ts(expiry);
        if (timer_armed_ && timer_.expiry() == at)
            return;
        timer_armed_ = true;
        timer_.expires_at(at);
        auto self = shared_from_this();
        timer_.async_wait([self](boost::system::error_code ec) {
            if (ec)
                return;
            self->timer_armed_ = false;
            self->on_timer();
        });
    }

    void schedule_write() {
        if (write_scheduled_)
            return;
        write_scheduled_ = true;
        auto self = shared_from_this();
        asio::post(ep_->executor(), [self] {
            self->write_scheduled_ = false;
            self->write();
        });
    }

    void flush(std::size_t len, std::size_t segment, const udp::endpoint& to, std::uint8_t ecn) {
        if (len == 0)
            return;
        QuicMTSend d;
        d.data = std::span<const std::uint8_t>(ep_->send_buffer().data(), len);
        d.destination = to;
        d.source = local_.address();
        d.ecn = ecn;
        d.segment = len > segment ? segment : 0;
        ep_->socket().send(d);
    }

    void write() {
        if (closed_ || closing_ || !conn_ || in_write_ || in_read_)
            return;
        in_write_ = true;
        const std::size_t mtu = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
        const std::size_t batch_max = ep_->socket().gso_supported() ? gso_max_segments : 1;
        // The thread's one send buffer: every batch leaves before write() returns, so no
        // connection needs one of its own, idle or half-open ones least of all.
        std::vector<std::uint8_t>& send_buf = ep_->send_buffer();
        if (send_buf.size() < mtu * gso_max_segments)
            send_buf.resize(mtu * gso_max_segments);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        std::size_t off = 0, segment = 0, count = 0;
        udp::endpoint to;
        std::uint8_t ecn = 0;
        const ngtcp2_tstamp ts = now_ts();
        int fatal = 0;
        for (;;) {
            std::int64_t stream_id = -1;
            int fin = 0;
            std::array<nghttp3_vec, 16> vec;
            nghttp3_ssize veccnt = 0;
            if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
                veccnt = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec.data(), vec.size());
                if (veccnt < 0) {
                    h3_error_ = static_cast<int>(veccnt);
                    fatal = NGTCP2_ERR_CALLBACK_FAILURE;
                    break;
                }
            }
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (fin)
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize datalen = -1;
            if (in_read_)
                writes_inside_read.fetch_add(1, std::memory_order_relaxed);
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(
                conn_, &ps.path, &pi, send_buf.data() + off, mtu, &datalen, flags, stream_id,
                reinterpret_cast<const ngtcp2_vec*>(vec.data()), static_cast<std::size_t>(veccnt),
                ts);
            if (n < 0) {
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    nghttp3_conn_block_stream(h3_, stream_id);
                    continue;
                }
                if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
                    nghttp3_conn_shutdown_stream_write(h3_, stream_id);
                    continue;
                }
                if (n == NGTCP2_ERR_WRITE_MORE) {
                    if (nghttp3_conn_add_write_offset(h3_, stream_id, datalen) != 0) {
                        fatal = NGTCP2_ERR_CALLBACK_FAILURE;
                        break;
                    }
                    continue;
                }
                fatal = static_cast<int>(n);
                break;
            }
            if (datalen >= 0 && stream_id >= 0 &&
                nghttp3_conn_add_write_offset(h3_, stream_id, datalen) != 0) {
                fatal = NGTCP2_ERR_CALLBACK_FAILURE;
                break;
            }
            if (n == 0)
                break;
            udp::endpoint dest = endpoint_of(ps.path.remote);
            const std::size_t size = static_cast<std::size_t>(n);
            if (count > 0 && (dest != to || pi.ecn != ecn || size > segment)) {
                // This packet cannot join the batch: send the batch, move the packet forward.
                flush(off, segment, to, ecn);
                std::memmove(send_buf.data(), send_buf.data() + off, size);
                off = 0;
                count = 0;
            }
            if (count == 0) {
                segment = size;
                to = dest;
                ecn = pi.ecn;
            }
            off += size;
            ++count;
            if (size < segment || count >= batch_max) {
                flush(off, segment, to, ecn);
                off = 0;
                count = 0;
            }
        }
        flush(off, segment, to, ecn);
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        in_write_ = false;
        if (fatal) {
            handle_error(fatal);
            return;
        }
        arm_timer();
    }

    void forget_tokens() {
        if (stop_ && stop_cb_)
            stop_->remove_callback(*stop_cb_);
        if (view_ && view_->port_token && port_cb_)
            view_->port_token->remove_callback(*port_cb_);
        stop_cb_.reset();
        port_cb_.reset();
    }

    // One record for how the connection ended, as soon as that is known: a connection that
    // never completed its handshake, or one that ended with an error.
    void report_end() {
        if (end_reported_)
            return;
        if (!handshake_done_) {
            end_reported_ = true;
            QuicConnectionEvent event;
            event.error_type = "quic_accept_error";
            std::string error =
                connection_error_.value_or(configured_ ? "the handshake did not complete"
                                                       : "no QUIC configuration for this address");
            event.error_message = error;
            event.message = "Failed to accept HTTP/3 connection: " + error;
            event.client = to_socket_address(remote_);
            if (server_ip_)
                event.server = http::SocketAddress{*server_ip_, local_.port()};
            report(event);
        } else if (connection_error_) {
            end_reported_ = true;
            QuicConnectionEvent event;
            event.error_type = "quic_connection_error";
            event.client = to_socket_address(remote_);
            if (server_ip_)
                event.server = http::SocketAddress{*server_ip_, local_.port()};
            if (facts_)
                event.server_name = facts_->server_name;
            event.error_message = *connection_error_;
            event.message = fmt::format("HTTP/3 connection error (client: {}): {}",
                                        address_text(event.client), *connection_error_);
            report(event);
        }
    }

    void finish() {
        if (closed_)
            return;
        closed_ = true;
        timer_.cancel();
        setup_timer_.cancel();
        shutdown_timer_.cancel();
        closing_timer_.cancel();
        head_timer_.cancel();
        idle_timer_.cancel();
        heads_due_.clear();
        forget_tokens();
        for (auto& [id, s] : streams_) {
            s->closed = true;
            if (s->body) {
                s->body->error = "the connection closed";
                wake(s->body->waiter);
            }
            wake(s->space);
            // The answer can no longer go out: the work for it stops.
            if (s->handling)
                s->cancel.emit(asio::cancellation_type::terminal);
        }
        streams_.clear();
        report_end();
        open_guard_.reset();
        release_half_open();
        auto cids = std::move(cids_);
        auto self = shared_from_this();
        if (auto ep = endpoint_.lock()) {
            for (const auto& c : cids)
                ep->unbind_cid(c);
            ep->connection_closed(this);
        }
    }

    std::weak_ptr<QuicEndpoint> endpoint_;
    QuicEndpoint* ep_;
    std::shared_ptr<const QuicPortView> view_;
    SharedQuicServerConfig config_;
    bool configured_;
    QuicTlsSessionRef ref_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    nghttp3_conn* h3_ = nullptr;
    udp::endpoint local_, remote_;
    std::optional<asio::ip::address> server_ip_;
    std::vector<std::string> cids_;
    asio::steady_timer timer_, setup_timer_, shutdown_timer_, closing_timer_, head_timer_,
        idle_timer_;
    std::chrono::steady_clock::time_point idle_since_{};  // when the last request ended
    // Request streams whose head has not come whole yet, and when it is due.
    std::map<std::int64_t, std::chrono::steady_clock::time_point> heads_due_;
    // Request streams the client has opened and that have not closed yet.
    std::set<std::int64_t> opened_requests_;
    std::map<std::int64_t, std::shared_ptr<H3Stream>> streams_;
    std::size_t response_buffered_ = 0;  // answer bytes buffered over every stream
    std::size_t uni_streams_given_back_ = 0;
    std::shared_ptr<QuicConnectionFacts> facts_;
    std::optional<std::string> connection_error_;
    std::optional<core::OpenConnectionGuard> open_guard_;
    std::shared_ptr<core::CancellationToken> stop_;
    std::optional<core::CancellationToken::CallbackId> stop_cb_, port_cb_;
    std::vector<std::uint8_t> close_packet_;
    udp::endpoint close_to_;
    std::uint64_t close_echo_ = 0;
    std::uint64_t max_field_section_size_ = 65536;
    bool enable_connect_protocol_ = false;
    int h3_error_ = 0;
    ResetBudget resets_;
    bool excessive_load_ = false;
    bool handshake_done_ = false;
    bool half_open_ = false;  // holds a place among the endpoint's unfinished handshakes
    bool validated_ = false;  // came back with our Retry token
    bool end_reported_ = false;
    bool setup_done_ = false;
    bool shutting_down_ = false;
    bool goaway_sent_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool in_write_ = false;
    bool in_read_ = false;  // inside ngtcp2_conn_read_pkt: packets wait until it returns
    bool write_scheduled_ = false;
    bool timer_armed_ = false;
    bool head_timer_armed_ = false;
    bool idle_timer_armed_ = false;
};

// ---------------------------------------------------------------------------

QuicEndpoint::QuicEndpoint(Private, asio::any_io_executor executor, Options options)
    : executor_(executor), options_(std::move(options)), idle_(executor) {}

QuicEndpoint::~QuicEndpoint() {
    if (socket_)
        socket_->stop();
}

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::create(asio::any_io_executor executor, int fd,
                                                           std::shared_ptr<QuicMTChannels> channels,
                                                           std::size_t id, Options options) {
    auto ep = std::make_shared<QuicEndpoint>(Private{}, executor, std::move(options));
    auto socket = QuicMTUdpSocket::wrap(executor, fd, channels, id);
    if (!socket)
        return tl::unexpected(socket.error());
    ep->socket_ = std::move(*socket);
    ep->generator_.emplace(channels, id);
    fill_secure_random(ep->reset_key_);
    fill_secure_random(ep->retry_secret_);
    return ep;
}

std::uint64_t quic_writes_inside_read() noexcept {
    return writes_inside_read.load(std::memory_order_relaxed);
}

void QuicEndpoint::stateless_reset_token(const std::uint8_t* cid, std::size_t len,
                                         std::uint8_t* out) const {
    std::uint8_t digest[32];
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, reset_key_.data(), reset_key_.size(), cid, len, digest);
    std::memcpy(out, digest, NGTCP2_STATELESS_RESET_TOKENLEN);
}

void QuicEndpoint::bind_cid(const std::string& cid, std::shared_ptr<QuicConnection> conn) {
    by_cid_[cid] = std::move(conn);
}

void QuicEndpoint::unbind_cid(const std::string& cid) {
    by_cid_.erase(cid);
}

std::string QuicEndpoint::half_open_source(const asio::ip::address& ip) {
    // An IPv6 client picks from a whole /64 at will: its prefix is the one source it has.
    if (ip.is_v6() && !ip.to_v6().is_v4_mapped()) {
        auto bytes = ip.to_v6().to_bytes();
        return std::string(reinterpret_cast<const char*>(bytes.data()), 8);
    }
    auto v4 = ip.is_v4() ? ip.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    auto bytes = v4.to_bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void QuicEndpoint::half_open_done(const asio::ip::address& source, bool validated) {
    if (!validated && half_open_ > 0)
        --half_open_;
    auto& table = validated ? validated_by_source_ : half_open_by_source_;
    auto it = table.find(half_open_source(source));
    if (it != table.end() && --it->second == 0)
        table.erase(it);
}

void QuicEndpoint::connection_closed(QuicConnection*) {
    if (connections_ > 0)
        --connections_;
    if (connections_ == 0)
        idle_.cancel();
}

asio::awaitable<void> QuicEndpoint::run() {
    auto self = shared_from_this();
    // Removed however this frame ends, also when its loop drops it unfinished.
    struct CallbackGuard {
        std::shared_ptr<core::CancellationToken> token;
        std::optional<core::CancellationToken::CallbackId> id;
        ~CallbackGuard() {
            if (token && id)
                token->remove_callback(*id);
        }
    } guard{options_.stop, std::nullopt};
    std::optional<core::CancellationToken::CallbackId>& stop_cb = guard.id;
    if (options_.stop) {
        std::weak_ptr<QuicEndpoint> weak = self;
        stop_cb = options_.stop->on_cancel([weak, exec = executor_] {
            asio::post(exec, [weak] {
                auto ep = weak.lock();
                if (!ep || ep->stopping_)
                    return;
                ep->stopping_ = true;
                // Every connection ends gracefully; the endpoint stays to carry their last
                // packets.
                std::vector<std::shared_ptr<QuicConnection>> conns;
                for (auto& [cid, c] : ep->by_cid_)
                    conns.push_back(c);
                for (auto& c : conns)
                    c->begin_shutdown();
                ep->idle_.cancel();
            });
        });
    }
    if (options_.all_in_place) {
        const auto until = std::chrono::steady_clock::now() + quic_start_wait;
        while (!options_.all_in_place() && !stopping_ && std::chrono::steady_clock::now() < until) {
            idle_.expires_after(std::chrono::milliseconds(2));
            boost::system::error_code ec;
            co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    asio::co_spawn(executor_,
                   socket_->run([weak = std::weak_ptr<QuicEndpoint>(self)](
                                    std::span<const std::uint8_t> d, const QuicMTRecvMeta& m) {
                       if (auto ep = weak.lock())
                           ep->on_datagram(d, m);
                   }),
                   asio::detached);
    for (;;) {
        if (stopping_ && connections_ == 0)
            break;
        idle_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    socket_->stop();
    by_cid_.clear();
}

void QuicEndpoint::on_datagram(std::span<const std::uint8_t> data, const QuicMTRecvMeta& meta) {
    if (data.empty())
        return;
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), generator_->length());
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        send_version_negotiation(data, meta);
        return;
    }
    if (rv != 0)
        return;
    if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
        auto conn = it->second;
        conn->on_packet(data, meta);
        return;
    }
    if (data[0] & 0x80) {
        accept(data, meta);
        return;
    }
    send_stateless_reset(data, meta);
}

void QuicEndpoint::accept(std::span<const std::uint8_t> data, const QuicMTRecvMeta& meta) {
    if (stopping_ || connections_ >= quic_max_incoming)
        return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0)
        return;
    // The library knows versions we do not offer; those are negotiated like unknown ones.
    if (std::find(supported_versions.begin(), supported_versions.end(), hd.version) ==
        supported_versions.end()) {
        send_version_negotiation(data, meta, true);
        return;
    }
    std::shared_ptr<const QuicPortView> view = options_.port ? options_.port() : nullptr;
    if (!view)
        return;
    SharedQuicServerConfig config;
    if (view->quic_configs)
        config = view->quic_configs->lookup(meta.destination);
    const bool configured = static_cast<bool>(config);
    if (!config)
        config = options_.listener_default;
    if (!config)
        return;
    // Until its handshake is done a connection costs the server its TLS and transport state
    // (about 90 kB) on the word of one datagram whose source may be forged. So only so many
    // such connections are taken at once, and only so many of them from one source; beyond
    // that a client first proves that it receives at its address by coming back with a Retry
    // token, which costs us nothing to hand out. Proven clients still get only so many
    // unfinished handshakes per source.
    ngtcp2_cid retried_from;
    bool validated = false;
    if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 &&
        hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        if (ngtcp2_crypto_verify_retry_token(
                &retried_from, hd.token.base, hd.token.len, retry_secret_.data(),
                retry_secret_.size(), hd.version,
                reinterpret_cast<const ngtcp2_sockaddr*>(meta.source.data()),
                static_cast<ngtcp2_socklen>(meta.source.size()), &hd.dcid,
                std::chrono::duration_cast<std::chrono::nanoseconds>(quic_retry_token_lifetime)
                    .count(),
                now_ts()) != 0)
            return;  // forged, stale or from another address: a client gets one Retry only
        validated = true;
    }
    const std::string source = half_open_source(meta.source.address());
    auto& table = validated ? validated_by_source_ : half_open_by_source_;
    auto& from_source = table[source];
    const bool full = from_source >= quic_max_half_open_per_source ||
                      (!validated && half_open_ >= quic_max_half_open);
    if (full) {
        if (from_source == 0)
            table.erase(source);
        if (!validated)
            send_retry(hd, meta);
        return;
    }
    ++from_source;
    if (!validated)
        ++half_open_;
    auto conn = std::make_shared<QuicConnection>(*this, view, config, configured, meta);
    conn->half_open_ = true;
    conn->validated_ = validated;
    ++connections_;
    if (auto r = conn->init(hd, validated ? &retried_from : nullptr); !r) {
        conn->connection_error_ = r.error().message();
        conn->finish();
        return;
    }
    conn->on_packet(data, meta);
}

void QuicEndpoint::send_retry(const ngtcp2_pkt_hd& hd, const QuicMTRecvMeta& meta) {
    if (hd.type != NGTCP2_PKT_INITIAL)
        return;
    ngtcp2_cid scid;
    scid.datalen = generator_->length();
    generator_->generate(scid.data);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    ngtcp2_ssize token_len = ngtcp2_crypto_generate_retry_token(
        token.data(), retry_secret_.data(), retry_secret_.size(), hd.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(meta.source.data()),
        static_cast<ngtcp2_socklen>(meta.source.size()), &scid, &hd.dcid, now_ts());
    if (token_len < 0)
        return;
    // Shorter than the Initial that asked for it, so it amplifies nothing.
    std::array<std::uint8_t, 256> buf;
    ngtcp2_ssize n =
        ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                  token.data(), static_cast<std::size_t>(token_len));
    if (n <= 0)
        return;
    send_reply({buf.data(), static_cast<std::size_t>(n)}, meta);
}

void QuicEndpoint::send_reply(std::span<const std::uint8_t> packet, const QuicMTRecvMeta& meta) {
    QuicMTSend d;
    d.data = packet;
    d.destination = meta.source;
    d.source = meta.destination;
    socket_->send(d);
}

void QuicEndpoint::send_version_negotiation(std::span<const std::uint8_t> data,
                                            const QuicMTRecvMeta& meta, bool known) {
    // Only a datagram as large as a client's first flight earns an answer, so the reply can
    // never amplify.
    ngtcp2_version_cid vc;
    if (data.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE ||
        (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), generator_->length()) !=
             NGTCP2_ERR_VERSION_NEGOTIATION &&
         !known))
        return;
    std::array<std::uint8_t, 256> buf;
    std::uint8_t unused = 0;
    fill_secure_random({&unused, 1});
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
        buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
        supported_versions.data(), supported_versions.size());
    if (n <= 0)
        return;
    send_reply({buf.data(), static_cast<std::size_t>(n)}, meta);
}

void QuicEndpoint::send_stateless_reset(std::span<const std::uint8_t> data,
                                        const QuicMTRecvMeta& meta) {
    // A reset is shorter than what provoked it (so two endpoints cannot loop) and needs room
    // for its random part and token.
    constexpr std::size_t min_reset =
        1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
    const std::size_t cid_len = generator_->length();
    if (data.size() < 1 + cid_len || data.size() <= min_reset)
        return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_reset_ < quic_stateless_reset_interval)
        return;
    last_reset_ = now;
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
    stateless_reset_token(data.data() + 1, cid_len, token.data());
    const std::size_t total = std::min<std::size_t>(data.size() - 1, 64);
    const std::size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
    std::array<std::uint8_t, 64> random;
    fill_secure_random({random.data(), randlen});
    std::array<std::uint8_t, 128> buf;
    ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(),
                                                      random.data(), randlen);
    if (n <= 0)
        return;
    send_reply({buf.data(), static_cast<std::size_t>(n)}, meta);
}

}  // namespace tarvex::http_server
