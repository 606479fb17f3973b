#include "modules/http-server/server/quic/tests/h3_test_client.hpp"

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <span>

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tarvex::http_server::testing {

namespace {

using Clock = std::chrono::steady_clock;

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

void random_bytes(std::uint8_t* data, std::size_t len) {
    gnutls_rnd(GNUTLS_RND_RANDOM, data, len);
}

class Client {
  public:
    ~Client() {
        if (h3_)
            nghttp3_conn_del(h3_);
        if (conn_)
            ngtcp2_conn_del(conn_);
        if (session_)
            gnutls_deinit(session_);
        if (credentials_)
            gnutls_certificate_free_credentials(credentials_);
        if (fd_ >= 0)
            ::close(fd_);
    }

    Result<void> connect(std::uint16_t port, const std::string& server_name) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return fail("socket");
        remote_.sin_family = AF_INET;
        remote_.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote_.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote_), sizeof remote_) != 0)
            return fail("connect");
        socklen_t len = sizeof local_;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len) != 0)
            return fail("getsockname");

        if (gnutls_certificate_allocate_credentials(&credentials_) < 0 ||
            gnutls_init(&session_, GNUTLS_CLIENT) < 0 ||
            ngtcp2_crypto_gnutls_configure_client_session(session_) != 0 ||
            gnutls_priority_set_direct(session_,
                                       "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
                                       "+AES-256-GCM:+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                                       nullptr) < 0 ||
            gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) < 0)
            return tl::unexpected(Error("cannot set up the TLS session"));
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
        gnutls_alpn_set_protocols(session_, &alpn, 1, 0);
        gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
        gnutls_ocsp_status_request_enable_client(session_, nullptr, 0, nullptr);
        ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) {
            return static_cast<Client*>(r->user_data)->conn_;
        };
        ref_.user_data = this;
        gnutls_session_set_ptr(session_, &ref_);

        ngtcp2_cid dcid, scid;
        dcid.datalen = 18;
        random_bytes(dcid.data, dcid.datalen);
        scid.datalen = 8;
        random_bytes(scid.data, scid.datalen);
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ts();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_streams_uni = 3;
        params.initial_max_stream_data_bidi_local = 4 << 20;
        params.initial_max_stream_data_uni = 1 << 20;
        params.initial_max_data = 16 << 20;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;

        ngtcp2_callbacks cb{};
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
            random_bytes(dest, len);
        };
        cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                      std::size_t len, void*) {
            cid->datalen = len;
            random_bytes(cid->data, len);
            random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return 0;
        };
        cb.handshake_completed = [](ngtcp2_conn*, void* user) {
            return static_cast<Client*>(user)->setup_http3();
        };
        cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* user, void*) {
            auto* self = static_cast<Client*>(user);
            if (!self->h3_)
                return NGTCP2_ERR_CALLBACK_FAILURE;
            nghttp3_ssize n = nghttp3_conn_read_stream(self->h3_, id, data, len,
                                                       (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
            if (n < 0) {
                self->failure_ = nghttp3_strerror(static_cast<int>(n));
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
            self->extend(id, static_cast<std::size_t>(n));
            return 0;
        };
        cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                         std::uint64_t len, void* user, void*) {
            auto* self = static_cast<Client*>(user);
            if (self->h3_ && nghttp3_conn_add_ack_offset(self->h3_, id, len) != 0)
                return NGTCP2_ERR_CALLBACK_FAILURE;
            return 0;
        };
        cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                             void* user, void*) {
            auto* self = static_cast<Client*>(user);
            if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
                code = NGHTTP3_H3_NO_ERROR;
            if (self->h3_) {
                int rv = nghttp3_conn_close_stream(self->h3_, id, code);
                if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND)
                    return NGTCP2_ERR_CALLBACK_FAILURE;
            }
            if (auto* r = self->response(id))
                r->complete = true;
            return 0;
        };
        cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                             void* user, void*) {
            auto* self = static_cast<Client*>(user);
            if (auto* r = self->response(id))
                r->reset_code = code;
            if (self->h3_)
                nghttp3_conn_shutdown_stream_read(self->h3_, id);
            return 0;
        };
        cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                       void*) {
            auto* self = static_cast<Client*>(user);
            if (self->h3_)
                nghttp3_conn_unblock_stream(self->h3_, id);
            return 0;
        };

        ngtcp2_path path{};
        path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
        path.local.addrlen = sizeof local_;
        path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
        path.remote.addrlen = sizeof remote_;
        if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                            &settings, &params, nullptr, this);
            rv != 0)
            return tl::unexpected(Error(ngtcp2_strerror(rv)));
        ngtcp2_conn_set_tls_native_handle(conn_, session_);
        return {};
    }

    // The first request's body: `body`, then nothing more; `hold` later its upload is reset.
    void abandon_upload(std::string body, std::chrono::milliseconds hold) {
        upload_ = std::move(body);
        hold_ = hold;
    }

    // The first request's body: `body`, then `trailers` if there are some, then the end of
    // the stream.
    void complete_upload(std::string body, H3Fields trailers = {}) {
        upload_ = std::move(body);
        upload_trailers_ = std::move(trailers);
        finish_upload_ = true;
    }

    Result<std::vector<H3ClientResponse>> run(const std::vector<H3Fields>& requests,
                                              std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        bool submitted = false;
        bool closed = false;
        write();
        while (!failure_ && !closed && Clock::now() < deadline) {
            // A stream of a reserved type, which the receiver reads and drops, ended at once.
            static constexpr std::array<std::uint8_t, 1> reserved_type = {0x21};
            while (h3_ && !bound_) {
                if (uni_retry_) {
                    // Its packet could not go out yet (pacing): it goes first.
                    if (!send_raw(*uni_retry_, reserved_type, true))
                        break;
                    uni_retry_.reset();
                    write();
                    continue;
                }
                std::int64_t id = -1;
                if (reserved_uni_left_ == 0 ||
                    ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0)
                    break;  // all opened, or no stream credit yet
                --reserved_uni_left_;
                if (!send_raw(id, reserved_type, true)) {
                    uni_retry_ = id;
                    break;
                }
                write();
            }
            if (h3_ && !bound_ && reserved_uni_left_ == 0 && !uni_retry_ &&
                ngtcp2_conn_get_streams_uni_left(conn_) >= 3) {
                if (bind_streams() != 0)
                    return tl::unexpected(Error("cannot open the control and QPACK streams"));
                write();
            }
            while (h3_ && bound_ && (empty_left_ > 0 || bidi_retry_)) {
                std::int64_t id = -1;
                if (bidi_retry_) {
                    // Its packet could not go out yet (pacing): it goes first.
                    id = *bidi_retry_;
                } else {
                    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0)
                        break;  // no stream credit yet
                    --empty_left_;
                }
                if (!open_empty(id)) {
                    bidi_retry_ = id;
                    break;
                }
                bidi_retry_.reset();
                write();
            }
            if (h3_ && bound_ && !submitted && empty_left_ == 0 && !bidi_retry_ &&
                ngtcp2_conn_get_streams_bidi_left(conn_) >= requests.size()) {
                submitted = true;
                // Rebinding: the first request from the first address, the rest from the next.
                const std::size_t now_sent = rebind_ ? 1 : requests.size();
                if (auto r = submit({requests.begin(), requests.begin() + now_sent}); !r)
                    return tl::unexpected(r.error());
                later_.assign(requests.begin() + now_sent, requests.end());
                if (upload_ && !finish_upload_)
                    reset_at_ = Clock::now() + hold_;
                write();
            }
            if (reset_at_ && Clock::now() >= *reset_at_) {
                reset_at_.reset();
                ngtcp2_conn_shutdown_stream_write(conn_, index_.begin()->first,
                                                  NGHTTP3_H3_REQUEST_CANCELLED);
                write();
            }
            if (submitted && std::all_of(responses_.begin(), responses_.end(),
                                         [](const auto& r) { return r.complete; })) {
                // Ended while the client still meant to send: the server asked it to stop
                // (the QUIC library answers STOP_SENDING with a reset of its own).
                if (reset_at_) {
                    responses_.front().upload_stopped = true;
                    reset_at_.reset();
                }
                if (later_.empty())
                    break;
                if (auto r = rebind(); !r)
                    return tl::unexpected(r.error());
                if (auto r = submit(std::exchange(later_, {})); !r)
                    return tl::unexpected(r.error());
                write();
            }
            auto wake = reset_at_ ? std::min(deadline, *reset_at_) : deadline;
            if (ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_); expiry != UINT64_MAX) {
                auto at = Clock::time_point(
                    std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(expiry)));
                wake = std::min(wake, at);
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)) + 1);
            closed = !read();
            if (!closed && now_ts() >= ngtcp2_conn_get_expiry(conn_)) {
                int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
                if (rv != 0)
                    closed = true;
            }
            if (!closed)
                write();
        }
        if (failure_)
            return tl::unexpected(Error(*failure_));
        if (!submitted)
            return tl::unexpected(Error(h3_ ? "the server gave no stream for the requests"
                                            : "the connection was not set up"));
        if (!closed && !vanish_)
            close();
        return responses_;
    }

    // Before the requests, opens `count` streams that carry none, each as `kind` says.
    void empty_streams(std::size_t count, EmptyStream kind) {
        empty_left_ = count;
        empty_ = kind;
    }

    // Before its control and QPACK streams, opens `count` unidirectional streams of a
    // reserved type.
    void reserved_uni_streams(std::size_t count) { reserved_uni_left_ = count; }

    // Leaves at the end without closing the connection.
    void vanish() { vanish_ = true; }

    // Sends the requests after the first from a new local port, once the first is answered,
    // as a client behind a NAT that picked a new mapping.
    void rebind_after_first() { rebind_ = true; }

    // Keeps the connection alive with PINGs from now on.
    void keep_alive(std::chrono::milliseconds every) {
        ngtcp2_conn_set_keep_alive_timeout(
            conn_, static_cast<ngtcp2_duration>(every.count()) * NGTCP2_MILLISECONDS);
    }

    int fd() const { return fd_; }

    // Takes what arrived and does what is due, without waiting. False once the connection is
    // over.
    bool pump() {
        if (!read())
            return false;
        if (now_ts() >= ngtcp2_conn_get_expiry(conn_) &&
            ngtcp2_conn_handle_expiry(conn_, now_ts()) != 0)
            return false;
        write();
        return !failure_;
    }

    void close_now() { close(); }

    // Sends the start of a request head on a new stream, and no more; PINGs keep the
    // connection alive until the server resets the stream or closes the connection.
    Result<H3PartialHeadResult> partial_head(std::chrono::milliseconds limit) {
        // HEADERS (type 1) of 100 bytes; the field section prefix and :method GET (static
        // entry 17) are all that follow.
        static constexpr std::array<std::uint8_t, 6> start = {0x01, 0x40, 0x64, 0x00, 0x00, 0xd1};
        ngtcp2_conn_set_keep_alive_timeout(conn_, 200 * NGTCP2_MILLISECONDS);
        const auto deadline = Clock::now() + limit;
        std::optional<Clock::time_point> began;
        H3PartialHeadResult result;
        bool closed = false;
        write();
        while (!failure_ && !closed && Clock::now() < deadline) {
            if (h3_ && !began) {
                std::int64_t id = -1;
                if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0)
                    return tl::unexpected(Error(ngtcp2_strerror(rv)));
                index_[id] = responses_.size();
                responses_.emplace_back();
                send_raw(id, start);
                began = Clock::now();
            }
            if (began && (responses_[0].reset_code || responses_[0].complete))
                break;
            auto wake = deadline;
            if (ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_); expiry != UINT64_MAX)
                wake = std::min(wake, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::nanoseconds(expiry))));
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)) + 1);
            closed = !read();
            if (!closed && now_ts() >= ngtcp2_conn_get_expiry(conn_) &&
                ngtcp2_conn_handle_expiry(conn_, now_ts()) != 0)
                closed = true;
            if (!closed)
                write();
        }
        if (failure_)
            return tl::unexpected(Error(*failure_));
        if (!began)
            return tl::unexpected(Error("the connection was not set up"));
        result.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *began);
        result.reset_code = responses_[0].reset_code;
        if (closed) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
            result.close_code = ccerr.error_code;
        } else {
            close();
        }
        return result;
    }

    // Opens streams carrying `head` and cancels each (both directions, or with `stop_only` only
    // STOP_SENDING) as soon as its head is out, as many as the server's stream limit lets it, until
    // `count` are open or `limit` has passed.
    Result<H3FloodResult> flood(const H3Fields& head, std::size_t count,
                                std::chrono::milliseconds limit, bool stop_only) {
        const auto deadline = Clock::now() + limit;
        H3FloodResult result;
        bool closed = false;
        write();
        while (!failure_ && !closed && Clock::now() < deadline) {
            while (h3_ && result.opened < count) {
                std::int64_t id = -1;
                if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0)
                    break;  // no stream credit yet
                std::vector<nghttp3_nv> nva;
                for (const auto& [name, value] : head)
                    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                                   name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
                if (int rv = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), nullptr,
                                                         nullptr);
                    rv != 0)
                    return tl::unexpected(Error(nghttp3_strerror(rv)));
                write();
                if (stop_only)
                    ngtcp2_conn_shutdown_stream_read(conn_, id, NGHTTP3_H3_REQUEST_CANCELLED);
                else
                    ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_REQUEST_CANCELLED);
                ++result.opened;
            }
            write();
            if (result.opened >= count)
                break;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 5);
            closed = !read();
            if (!closed && now_ts() >= ngtcp2_conn_get_expiry(conn_) &&
                ngtcp2_conn_handle_expiry(conn_, now_ts()) != 0)
                closed = true;
        }
        // What the server does with the last of them: close the connection, or not.
        const auto settle = Clock::now() + std::chrono::milliseconds(500);
        while (!failure_ && !closed && Clock::now() < settle) {
            write();
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 5);
            closed = !read();
        }
        if (failure_)
            return tl::unexpected(Error(*failure_));
        if (closed) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
            result.close_code = ccerr.error_code;
        } else {
            close();
        }
        return result;
    }

    // The OCSP response the server stapled to its certificate, if any.
    std::optional<std::string> stapled_ocsp() const {
        gnutls_datum_t response{};
        if (session_ == nullptr || gnutls_ocsp_status_request_get(session_, &response) != 0)
            return std::nullopt;
        return std::string(reinterpret_cast<const char*>(response.data), response.size);
    }

  private:
    Result<void> rebind() {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return fail("socket");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&remote_), sizeof remote_) != 0) {
            ::close(fd);
            return fail("connect");
        }
        ::close(fd_);
        fd_ = fd;
        socklen_t len = sizeof local_;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len) != 0)
            return fail("getsockname");
        ngtcp2_path path{};
        path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
        path.local.addrlen = sizeof local_;
        path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
        path.remote.addrlen = sizeof remote_;
        if (int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, now_ts()); rv != 0)
            return tl::unexpected(Error(ngtcp2_strerror(rv)));
        return {};
    }

    Result<void> fail(const char* step) {
        return tl::unexpected(Error(fmt::format("{}: {}", step, std::strerror(errno))));
    }

    // Bytes on a stream of its own, past the HTTP/3 layer (which knows nothing of the stream).
    // With `fin`, the stream ends after them (an empty stream when there are none).
    // False when the packet could not go out yet.
    bool send_raw(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin = false) {
        std::array<std::uint8_t, 2048> buf;
        bool fin_sent = false;
        while (!bytes.empty() || (fin && !fin_sent)) {
            ngtcp2_vec v{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
            ngtcp2_ssize taken = -1;
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(
                conn_, nullptr, &pi, buf.data(), buf.size(), &taken,
                fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE, id, &v,
                bytes.empty() ? 0 : 1, now_ts());
            if (n <= 0) {
                if (n < 0)
                    failure_ = ngtcp2_strerror(static_cast<int>(n));
                return false;
            }
            if (taken > 0)
                bytes = bytes.subspan(static_cast<std::size_t>(taken));
            if (taken >= 0 && bytes.empty())
                fin_sent = true;
            ::send(fd_, buf.data(), static_cast<std::size_t>(n), 0);
        }
        return true;
    }

    // One stream that carries no request, as `empty_` says: a frame of a reserved type, which
    // a receiver skips, then the end or a reset. False when its packet could not go out yet
    // (nothing of it was sent then, so it is sent again whole).
    bool open_empty(std::int64_t id) {
        static constexpr std::array<std::uint8_t, 2> reserved = {0x21, 0x00};
        switch (empty_) {
            case EmptyStream::Fin:
                return send_raw(id, {}, true);
            case EmptyStream::ReservedFin:
                return send_raw(id, reserved, true);
            case EmptyStream::ReservedReset:
                if (!send_raw(id, reserved))
                    return false;
                [[fallthrough]];
            case EmptyStream::Reset:
                ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_REQUEST_CANCELLED);
                return true;
        }
        return true;
    }

    H3ClientResponse* response(std::int64_t id) {
        auto it = index_.find(id);
        return it == index_.end() ? nullptr : &responses_[it->second];
    }

    void extend(std::int64_t id, std::size_t n) {
        ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
    }

    int setup_http3() {
        nghttp3_callbacks cb{};
        cb.recv_header = [](nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
                            nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
            auto* self = static_cast<Client*>(user);
            auto n = nghttp3_rcbuf_get_buf(name);
            auto v = nghttp3_rcbuf_get_buf(value);
            std::string field(reinterpret_cast<const char*>(n.base), n.len);
            std::string text(reinterpret_cast<const char*>(v.base), v.len);
            if (auto* r = self->response(id)) {
                // An informational answer's fields are kept apart from the final one's.
                bool& interim = self->in_interim_[id];
                if (field == ":status") {
                    const int status = std::atoi(text.c_str());
                    interim = status >= 100 && status < 200;
                    if (interim)
                        r->interim.push_back({status, {}});
                    else
                        r->status = status;
                } else if (interim) {
                    r->interim.back().headers.emplace_back(std::move(field), std::move(text));
                } else {
                    r->headers.emplace_back(std::move(field), std::move(text));
                }
            }
            return 0;
        };
        cb.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len,
                          void* user, void*) {
            auto* self = static_cast<Client*>(user);
            if (auto* r = self->response(id))
                r->body.append(reinterpret_cast<const char*>(data), len);
            self->extend(id, len);
            return 0;
        };
        cb.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user,
                                 void*) {
            static_cast<Client*>(user)->extend(id, consumed);
            return 0;
        };
        cb.stream_close = [](nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
            if (auto* r = static_cast<Client*>(user)->response(id))
                r->complete = true;
            return 0;
        };
        cb.stop_sending = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user,
                             void*) {
            ngtcp2_conn_shutdown_stream_read(static_cast<Client*>(user)->conn_, id, code);
            return 0;
        };
        cb.reset_stream = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user,
                             void*) {
            ngtcp2_conn_shutdown_stream_write(static_cast<Client*>(user)->conn_, id, code);
            return 0;
        };
        nghttp3_settings settings;
        nghttp3_settings_default(&settings);
        if (nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this) != 0)
            return NGTCP2_ERR_CALLBACK_FAILURE;
        // With streams of a reserved type to open first, the control and QPACK streams follow
        // them (from the run loop, once the server's credit allows).
        return reserved_uni_left_ > 0 ? 0 : bind_streams();
    }

    int bind_streams() {
        bound_ = true;
        std::int64_t control, encoder, decoder;
        if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
            nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
            ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
            ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0 ||
            nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0)
            return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
    }

    Result<void> submit(const std::vector<H3Fields>& requests) {
        for (const auto& fields : requests) {
            std::int64_t id = -1;
            if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0)
                return tl::unexpected(Error(ngtcp2_strerror(rv)));
            std::vector<nghttp3_nv> nva;
            for (const auto& [name, value] : fields)
                nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                               name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
            nghttp3_data_reader reader{read_upload};
            const bool uploads = upload_ && responses_.empty();
            index_[id] = responses_.size();
            responses_.emplace_back();
            if (int rv = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(),
                                                     uploads ? &reader : nullptr, nullptr);
                rv != 0)
                return tl::unexpected(Error(nghttp3_strerror(rv)));
            if (uploads && !upload_trailers_.empty()) {
                // Sent once the body is out; the library copies the fields.
                std::vector<nghttp3_nv> tva;
                for (const auto& [name, value] : upload_trailers_)
                    tva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                                   name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
                if (int rv = nghttp3_conn_submit_trailers(h3_, id, tva.data(), tva.size()); rv != 0)
                    return tl::unexpected(Error(nghttp3_strerror(rv)));
            }
        }
        return {};
    }

    static nghttp3_ssize read_upload(nghttp3_conn*, std::int64_t, nghttp3_vec* vec,
                                     std::size_t veccnt, std::uint32_t* flags, void* user, void*) {
        auto* self = static_cast<Client*>(user);
        if (self->upload_sent_ || veccnt == 0)
            return NGHTTP3_ERR_WOULDBLOCK;
        self->upload_sent_ = true;
        if (self->finish_upload_)
            *flags |= NGHTTP3_DATA_FLAG_EOF;
        vec[0].base = reinterpret_cast<std::uint8_t*>(self->upload_->data());
        vec[0].len = self->upload_->size();
        return 1;
    }

    // False once the connection is over.
    bool read() {
        std::array<std::uint8_t, 65536> buf;
        for (;;) {
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0)
                return true;
            ngtcp2_path path{};
            path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
            path.local.addrlen = sizeof local_;
            path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
            path.remote.addrlen = sizeof remote_;
            ngtcp2_pkt_info pi{};
            int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buf.data(),
                                          static_cast<std::size_t>(n), now_ts());
            if (rv != 0) {
                if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING && !failure_)
                    failure_ = ngtcp2_strerror(rv);
                return false;
            }
        }
    }

    void write() {
        std::array<std::uint8_t, 2048> buf;
        for (;;) {
            std::int64_t stream_id = -1;
            int fin = 0;
            std::array<nghttp3_vec, 16> vec;
            nghttp3_ssize count = 0;
            if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
                count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec.data(), vec.size());
                if (count < 0) {
                    failure_ = nghttp3_strerror(static_cast<int>(count));
                    return;
                }
            }
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (fin)
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize datalen = -1;
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize n = ngtcp2_conn_writev_stream(
                conn_, nullptr, &pi, buf.data(), buf.size(), &datalen, flags, stream_id,
                reinterpret_cast<const ngtcp2_vec*>(vec.data()), static_cast<std::size_t>(count),
                now_ts());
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
                    nghttp3_conn_add_write_offset(h3_, stream_id, datalen);
                    continue;
                }
                failure_ = ngtcp2_strerror(static_cast<int>(n));
                return;
            }
            if (datalen >= 0 && stream_id >= 0)
                nghttp3_conn_add_write_offset(h3_, stream_id, datalen);
            if (n == 0)
                return;
            ::send(fd_, buf.data(), static_cast<std::size_t>(n), 0);
        }
    }

    void close() {
        std::array<std::uint8_t, 2048> buf;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_NO_ERROR, nullptr,
                                                            0);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf.data(),
                                                            buf.size(), &ccerr, now_ts());
        if (n > 0)
            ::send(fd_, buf.data(), static_cast<std::size_t>(n), 0);
    }

    int fd_ = -1;
    sockaddr_in local_{}, remote_{};
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_session_t session_ = nullptr;
    ngtcp2_crypto_conn_ref ref_{};
    ngtcp2_conn* conn_ = nullptr;
    nghttp3_conn* h3_ = nullptr;
    std::map<std::int64_t, std::size_t> index_;
    std::map<std::int64_t, bool> in_interim_;  // the stream's head being read is informational
    bool vanish_ = false;
    bool rebind_ = false;
    std::vector<H3Fields> later_;  // requests sent once the client has rebound
    std::vector<H3ClientResponse> responses_;
    std::optional<std::string> failure_;
    std::optional<std::string> upload_;
    H3Fields upload_trailers_;
    bool upload_sent_ = false;
    bool finish_upload_ = false;
    std::chrono::milliseconds hold_{0};
    std::optional<Clock::time_point> reset_at_;
    std::size_t empty_left_ = 0;              // streams without a request still to open
    std::size_t reserved_uni_left_ = 0;       // unidirectional streams of a reserved type to open
    bool bound_ = false;                      // the control and QPACK streams are open
    std::optional<std::int64_t> uni_retry_;   // a reserved stream whose bytes wait to go out
    std::optional<std::int64_t> bidi_retry_;  // a stream without a request whose bytes wait
    EmptyStream empty_ = EmptyStream::Reset;
};

}  // namespace

Result<std::vector<H3ClientResponse>> h3_exchange(
    std::uint16_t port, const std::string& server_name, const std::vector<H3Fields>& requests,
    std::chrono::milliseconds limit, std::optional<std::string>* stapled_ocsp, bool vanish,
    std::size_t empty_streams, EmptyStream empty_kind, bool rebind, std::size_t reserved_uni) {
    Client client;
    client.reserved_uni_streams(reserved_uni);
    if (auto r = client.connect(port, server_name); !r)
        return tl::unexpected(r.error());
    if (vanish)
        client.vanish();
    if (rebind)
        client.rebind_after_first();
    client.empty_streams(empty_streams, empty_kind);
    auto responses = client.run(requests, limit);
    if (stapled_ocsp != nullptr)
        *stapled_ocsp = client.stapled_ocsp();
    return responses;
}

Result<H3ClientResponse> h3_upload(std::uint16_t port, const std::string& server_name,
                                   const H3Fields& head, std::string body,
                                   std::chrono::milliseconds limit, const H3Fields& trailers) {
    Client client;
    if (auto r = client.connect(port, server_name); !r)
        return tl::unexpected(r.error());
    client.complete_upload(std::move(body), trailers);
    auto responses = client.run({head}, limit);
    if (!responses)
        return tl::unexpected(responses.error());
    return responses->at(0);
}

Result<H3FloodResult> h3_reset_flood(std::uint16_t port, const std::string& server_name,
                                     const H3Fields& head, std::size_t count,
                                     std::chrono::milliseconds limit, bool stop_only) {
    Client client;
    if (auto r = client.connect(port, server_name); !r)
        return tl::unexpected(r.error());
    return client.flood(head, count, limit, stop_only);
}

Result<H3ClientResponse> h3_abandoned_upload(std::uint16_t port, const std::string& server_name,
                                             const H3Fields& head, std::string body,
                                             std::chrono::milliseconds hold,
                                             std::chrono::milliseconds limit) {
    Client client;
    if (auto r = client.connect(port, server_name); !r)
        return tl::unexpected(r.error());
    client.abandon_upload(std::move(body), hold);
    auto responses = client.run({head}, limit);
    if (!responses)
        return tl::unexpected(responses.error());
    return responses->at(0);
}

Result<std::size_t> h3_hold_connections(std::uint16_t port, const std::string& server_name,
                                        const H3Fields& request, std::size_t count,
                                        std::chrono::milliseconds hold) {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < count; ++i) {
        auto client = std::make_unique<Client>();
        if (auto r = client->connect(port, server_name); !r)
            return tl::unexpected(r.error());
        client->vanish();
        auto answered = client->run({request}, std::chrono::seconds(10));
        if (!answered)
            return tl::unexpected(answered.error());
        if (!answered->at(0).status)
            return tl::unexpected(Error("no answer on connection " + std::to_string(i)));
        client->keep_alive(std::chrono::seconds(1));
        clients.push_back(std::move(client));
    }
    std::vector<bool> open(clients.size(), true);
    const auto until = Clock::now() + hold;
    while (Clock::now() < until) {
        std::vector<pollfd> fds;
        for (const auto& c : clients)
            fds.push_back({c->fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 50);
        for (std::size_t i = 0; i < clients.size(); ++i)
            if (open[i] && !clients[i]->pump())
                open[i] = false;
    }
    std::size_t still = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (open[i]) {
            ++still;
            clients[i]->close_now();
        }
    }
    return still;
}

Result<H3PartialHeadResult> h3_partial_head(std::uint16_t port, const std::string& server_name,
                                            std::chrono::milliseconds limit) {
    Client client;
    if (auto r = client.connect(port, server_name); !r)
        return tl::unexpected(r.error());
    return client.partial_head(limit);
}

}  // namespace tarvex::http_server::testing
