#pragma once
// A TLS server stream that lets OpenSSL read and write the TCP socket itself, in non-blocking
// mode, and waits for the socket's readiness when OpenSSL asks for it. Nothing stands between
// the TLS library and the socket: no memory BIO pair, no staging buffers of the stream's own,
// no copy of each record through them. OpenSSL reads ahead as much as the socket holds, and keeps
// its record buffers while the connection is busy; the drivers give them back when it goes idle
// (`release_buffers`), so an idle connection holds the TLS session and little else.
//
// A write of several buffers that together fit into one record is sealed as one record (the
// buffers are gathered first): a response head and a short body leave in one record and one
// send instead of one of each. The records one write seals are sent together, a few at a time,
// from a buffer its thread lends it while it writes: one send (and one wake-up of the peer) for
// up to eight records instead of one for each.
//
// The wait of an idle connection for its next request (`async_wait_readable`) is a read: the
// reactor reads the first bytes into a small staging area as soon as they come, and OpenSSL
// takes them from there before it reads the socket again. A readiness wait would re-register
// the socket with the reactor every time.
//
// Reads and writes may run at the same time (one of each), on the connection's thread.
//
// An operation moves as much as it can before it completes: a read takes the records OpenSSL
// already holds until the buffer is full, a write seals and sends record after record (waiting
// for the socket when it is full) until its buffers are sent or it has moved `write_budget`
// bytes. An operation that is done without having waited for the socket still completes through
// the handler's executor, never from inside the call that started it: otherwise a composed
// operation (a whole-buffer write, a body read) would start its next step inside the previous
// one and nest once per record while the socket keeps up.

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace tarvex::http_server {

namespace tls_stream_detail {

enum class Step { Done, WantRead, WantWrite };

// The filter in front of the socket for OpenSSL's reads, which serves the staged bytes first.
struct StagedRead;

// The largest plaintext of one TLS record.
constexpr std::size_t record_size = 16 * 1024;

// The most one write operation seals and sends before it completes, so that a long write lets
// the thread's other connections run in between.
constexpr std::size_t write_budget = 16 * record_size;

// What an operation does after an attempt that moved bytes: a read returns what it has rather
// than wait, and keeps a failure that follows for the next read; a write goes on to its end.
enum class Kind { Control, Read, Write };

// Where an operation is: not yet past the call that started it, running, or done and on its
// way to the handler.
enum class Phase : std::uint8_t { Starting, Running, Completing };

// What follows an attempt of an OpenSSL operation that returned `result`: done (with `ec` set
// on failure), or a wait for the socket.
Step classify(SSL* ssl, int result, boost::system::error_code& ec);

// Copies `n` bytes. The fast string move that memcpy uses from a few KiB up (rep movsb) runs
// about ten times slower on some processors when the destination lies 1 to 31 bytes past the
// source, counted modulo 64: there the bytes go in 64-byte steps of vector moves instead, which
// keep their speed at any offset.
inline void copy_bytes(void* to, const void* from, std::size_t n) noexcept {
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    const std::uintptr_t skew =
        (reinterpret_cast<std::uintptr_t>(d) - reinterpret_cast<std::uintptr_t>(s)) & 63;
    if (n < 1024 || skew == 0 || skew >= 32) {
        if (n > 0)
            std::memcpy(d, s, n);
        return;
    }
    for (; n >= 64; n -= 64, d += 64, s += 64)
        __builtin_memcpy(d, s, 64);
    if (n > 0)
        std::memcpy(d, s, n);
}

// Where a gathered write is staged: one record's worth per thread, starting at an address that
// is `phase` modulo 64 (see TlsSocketStream::write_phase).
unsigned char* gather_space(std::size_t phase) noexcept;

// The room of an idle connection's first read: a request head or a few of them.
constexpr std::size_t staging_size = 4 * 1024;

// Where a write's sealed records wait to be sent together: eight full records with their
// framing and tag (an HTTP/2 batch).
constexpr std::size_t sealed_size = 8 * (record_size + 256);
using SealedBuffer = std::unique_ptr<unsigned char[]>;
// A buffer of the thread's spares (made when there is none), and back to them.
SealedBuffer take_sealed_buffer();
void give_back_sealed_buffer(SealedBuffer buffer) noexcept;

}  // namespace tls_stream_detail

class TlsSocketStream {
  public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    // Takes the connection and makes the TLS session from `context` (server side).
    TlsSocketStream(next_layer_type&& next, SSL_CTX* context);
    TlsSocketStream(next_layer_type&& next, boost::asio::ssl::context& context)
        : TlsSocketStream(std::move(next), context.native_handle()) {}
    ~TlsSocketStream();
    TlsSocketStream(const TlsSocketStream&) = delete;
    TlsSocketStream& operator=(const TlsSocketStream&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    SSL* native_handle() noexcept { return ssl_; }
    // Gives OpenSSL's record buffers back when they hold nothing (else it does nothing); they
    // are made again by the next read or write.
    void release_buffers() noexcept { SSL_free_buffers(ssl_); }
    // Gives the staging area back when it holds nothing: for a connection that goes idle.
    void release_staging() noexcept {
        if (staged_at_ == staged_end_)
            staging_.reset();
    }
    // Whether something read from the socket waits to be taken: bytes in the staging area, or
    // the failure or end of stream that a read came upon after the bytes it returned.
    bool has_staged() const noexcept { return staged_at_ != staged_end_ || read_failure_; }
    // Whether bytes read from the socket wait in user space (in OpenSSL, whole records or part of
    // one, or in the staging area), or a failure that a read came upon: what a reader must take
    // before it waits for the socket.
    bool has_buffered_input() const noexcept { return has_staged() || SSL_has_pending(ssl_) == 1; }
    // Reads, without waiting for the socket, what the session can return now, up to the buffer's
    // size: records OpenSSL holds and records the socket has already received. `n` is 0 without
    // an error when no whole record is there yet. False when the read needs the socket's write
    // side first, which only async_read_some waits for; nothing was read then.
    bool read_now(boost::asio::mutable_buffer into, std::size_t& n, boost::system::error_code& ec);
    // Whether sealed records wait to be sent (a write under way waits for the socket).
    bool has_sealed() const noexcept { return sealed_at_ != sealed_end_; }
    // Where, modulo 64, the bytes handed to a write had best start: OpenSSL copies them into its
    // record buffer before it encrypts them there, and that copy runs at full speed when source
    // and destination agree modulo 64 (see copy_bytes). Learnt from the records sealed so far;
    // 0 before the first.
    std::size_t write_phase() const noexcept { return write_phase_; }

    // Waits until the socket has bytes to read (or has failed), reading the first of them into
    // the staging area. The end of the stream ends the wait without an error: the next read
    // finds it.
    template <typename Token>
    auto async_wait_readable(Token&& token) {
        if (!staging_)
            staging_ = std::make_unique<unsigned char[]>(tls_stream_detail::staging_size);
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            [this, started = false](auto& self, boost::system::error_code ec = {},
                                    std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    if (has_staged()) {
                        // Completed through the socket's executor, not inline.
                        boost::asio::post(next_.get_executor(), std::move(self));
                        return;
                    }
                    next_.socket().async_read_some(
                        boost::asio::buffer(staging_.get(), tls_stream_detail::staging_size),
                        std::move(self));
                    return;
                }
                if (n > 0) {
                    staged_at_ = 0;
                    staged_end_ = static_cast<std::uint32_t>(n);
                }
                if (ec == boost::asio::error::eof)
                    ec = {};
                self.complete(ec);
            },
            token, next_.socket());
    }

    // A time limit for the handshake and the shutdown: when it passes, the socket's operations
    // are cancelled and the one under way fails with beast::error::timeout.
    void expires_after(std::chrono::steady_clock::duration limit);
    void expires_never();

    template <typename Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
        return run<tls_stream_detail::Kind::Control>(
            [this](std::size_t, std::size_t& done) {
                done = 0;
                return SSL_do_handshake(ssl_);
            },
            [](std::size_t) { return false; }, std::forward<Token>(token), true);
    }

    // Sends the close_notify alert; does not wait for the peer's.
    template <typename Token>
    auto async_shutdown(Token&& token) {
        return run<tls_stream_detail::Kind::Control, void(boost::system::error_code)>(
            [this](std::size_t, std::size_t& done) {
                done = 0;
                int rv = SSL_shutdown(ssl_);
                // 0: ours is sent and the peer's has not come, which is all we wait for.
                return rv >= 0 ? 1 : rv;
            },
            [](std::size_t) { return false; }, std::forward<Token>(token), true);
    }

    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            if (boost::asio::mutable_buffer b(*it); b.size() > 0) {
                first = b;
                break;
            }
        }
        return run<tls_stream_detail::Kind::Read>(
            [this, first](std::size_t total, std::size_t& done) {
                done = 0;
                if (first.size() == 0)
                    return 1;
                return SSL_read_ex(ssl_, static_cast<unsigned char*>(first.data()) + total,
                                   first.size() - total, &done);
            },
            // Another record only when OpenSSL or the staging area already holds its bytes: a
            // read of the socket that finds it empty would cost a system call for nothing.
            [this, first](std::size_t total) {
                return total < first.size() &&
                       (SSL_has_pending(ssl_) == 1 || staged_at_ != staged_end_);
            },
            std::forward<Token>(token), false);
    }

    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        const std::size_t size = boost::asio::buffer_size(buffers);
        return run<tls_stream_detail::Kind::Write>(
            [this, buffers](std::size_t total, std::size_t& done) {
                done = 0;
                const boost::asio::const_buffer out = gather(buffers, total, write_phase_);
                if (out.size() == 0)
                    return 1;
                return SSL_write_ex(ssl_, out.data(), out.size(), &done);
            },
            [size](std::size_t total) {
                return total < size && total < tls_stream_detail::write_budget;
            },
            std::forward<Token>(token), false);
    }

  private:
    // The bytes one write hands to OpenSSL, from `skip` bytes into the sequence: the first
    // buffer's rest when it fills a record by itself or is the last, else as much of the sequence
    // as one record takes, gathered. The same `skip` over the same buffers gives the same bytes,
    // as a retried write must.
    template <typename ConstBufferSequence>
    static boost::asio::const_buffer gather(const ConstBufferSequence& buffers, std::size_t skip,
                                            std::size_t phase) {
        auto it = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        boost::asio::const_buffer first;
        for (; it != end; ++it) {
            first = boost::asio::const_buffer(*it);
            if (first.size() > skip)
                break;
            skip -= first.size();
        }
        if (it == end)
            return {};
        first += skip;
        auto next = it;
        ++next;
        while (next != end && boost::asio::const_buffer(*next).size() == 0)
            ++next;
        if (first.size() >= tls_stream_detail::record_size || next == end)
            return first;
        unsigned char* space = tls_stream_detail::gather_space(phase);
        std::size_t used = std::min(first.size(), tls_stream_detail::record_size);
        tls_stream_detail::copy_bytes(space, first.data(), used);
        for (it = next; it != end && used < tls_stream_detail::record_size; ++it) {
            const boost::asio::const_buffer b(*it);
            const std::size_t n = std::min(b.size(), tls_stream_detail::record_size - used);
            tls_stream_detail::copy_bytes(space + used, b.data(), n);
            used += n;
        }
        return {space, used};
    }

    // Attempts the operation until it is done, waiting for the socket between attempts.
    // `attempt(total, done)` makes one OpenSSL call, given the bytes moved so far; `more(total)`
    // tells whether to make another at once after one that succeeded.
    template <tls_stream_detail::Kind kind,
              typename Signature = void(boost::system::error_code, std::size_t), typename Attempt,
              typename More, typename Token>
    auto run(Attempt attempt, More more, Token&& token, bool timed) {
        using tls_stream_detail::Kind;
        using tls_stream_detail::Phase;
        using tls_stream_detail::Step;
        return boost::asio::async_compose<Token, Signature>(
            [this, attempt = std::move(attempt), more = std::move(more), timed,
             phase = Phase::Starting, outcome = boost::system::error_code(), flushing = false,
             total = std::size_t{0}](auto& self, boost::system::error_code waited = {}) mutable {
                if (phase == Phase::Completing) {
                    finish(self, outcome, total);
                    return;
                }
                const bool starting = phase == Phase::Starting;
                phase = Phase::Running;
                auto complete = [&](boost::system::error_code ec) {
                    if (starting) {
                        // Done at once: the handler runs after this call has returned.
                        outcome = ec;
                        phase = Phase::Completing;
                        boost::asio::post(std::move(self));
                        return;
                    }
                    finish(self, ec, total);
                };
                if constexpr (kind == Kind::Read) {
                    if (starting && read_failure_) {
                        complete(std::exchange(read_failure_, {}));
                        return;
                    }
                }
                if (waited) {
                    if (timed && timed_out_)
                        waited = boost::beast::error::timeout;
                    if constexpr (kind == Kind::Write)
                        end_sealing();
                    complete(waited);
                    return;
                }
                auto& socket = next_.socket();
                // A write is done once the records it sealed have all been sent.
                auto end_write = [&] {
                    boost::system::error_code ec = send_sealed();
                    if (!ec && has_sealed()) {
                        flushing = true;
                        socket.async_wait(boost::asio::socket_base::wait_write, std::move(self));
                        return;
                    }
                    end_sealing();
                    complete(ec);
                };
                if constexpr (kind == Kind::Write) {
                    if (flushing) {
                        end_write();
                        return;
                    }
                    begin_sealing();
                }
                for (;;) {
                    std::size_t done = 0;
                    ERR_clear_error();
                    const int result = attempt(total, done);
                    boost::system::error_code ec;
                    const Step step = tls_stream_detail::classify(ssl_, result, ec);
                    if (step == Step::Done && !ec) {
                        total += done;
                        if (more(total))
                            continue;
                        if constexpr (kind == Kind::Write) {
                            end_write();
                        } else {
                            complete({});
                        }
                        return;
                    }
                    if constexpr (kind == Kind::Read) {
                        if (total > 0) {
                            // The bytes go first; the failure or end waits for the next read.
                            if (ec)
                                read_failure_ = ec;
                            complete({});
                            return;
                        }
                    }
                    switch (step) {
                        case Step::Done:
                            if constexpr (kind == Kind::Write)
                                end_sealing();
                            complete(ec);
                            return;
                        case Step::WantRead:
                            socket.async_wait(boost::asio::socket_base::wait_read, std::move(self));
                            return;
                        case Step::WantWrite:
                            socket.async_wait(boost::asio::socket_base::wait_write,
                                              std::move(self));
                            return;
                    }
                }
            },
            token, next_.socket());
    }

    template <typename Self>
    static void finish(Self& self, boost::system::error_code ec, std::size_t done) {
        if constexpr (requires { self.complete(ec, done); }) {
            self.complete(ec, done);
        } else {
            self.complete(ec);
        }
    }

    // A write's records go into the sealed buffer from its first record to its end (see
    // StagedRead::write); then the buffer goes back to the thread.
    void begin_sealing() {
        sealing_ = true;
        if (!sealed_)
            sealed_ = tls_stream_detail::take_sealed_buffer();
    }
    void end_sealing() noexcept {
        sealing_ = false;
        if (!has_sealed() && sealed_) {
            sealed_at_ = sealed_end_ = 0;
            tls_stream_detail::give_back_sealed_buffer(std::move(sealed_));
        }
    }
    // Sends what the sealed buffer holds, as much as the socket takes now.
    boost::system::error_code send_sealed() noexcept;
    // Learns write_phase from a record of application data that OpenSSL sealed at `record`.
    void note_record(const char* record) noexcept;

    friend struct tls_stream_detail::StagedRead;

    next_layer_type next_;
    SSL* ssl_ = nullptr;
    // Bytes the idle wait read, [staged_at_, staged_end_) of staging_, for OpenSSL to take first.
    std::unique_ptr<unsigned char[]> staging_;
    std::uint32_t staged_at_ = 0;
    std::uint32_t staged_end_ = 0;
    // What a read came upon after the bytes it returned, for the next read to report.
    boost::system::error_code read_failure_;
    // Records sealed by the write under way, [sealed_at_, sealed_end_) of sealed_, not yet sent.
    tls_stream_detail::SealedBuffer sealed_;
    std::uint32_t sealed_at_ = 0;
    std::uint32_t sealed_end_ = 0;
    bool sealing_ = false;
    std::uint8_t write_phase_ = 0;  // see write_phase
    // How far into a record its plaintext starts: the header and an explicit nonce, when the
    // cipher has one; -1 before it is known, -2 for a cipher whose layout is not known here.
    std::int8_t payload_offset_ = -1;
    // Made by the first time limit: most connections never need one after the handshake.
    std::unique_ptr<boost::asio::steady_timer> timer_;
    bool timed_out_ = false;
};

}  // namespace tarvex::http_server
