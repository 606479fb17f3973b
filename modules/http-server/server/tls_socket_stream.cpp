#include "modules/http-server/server/tls_socket_stream.hpp"

#include "modules/http-server/server/accepted_socket.hpp"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/thread_memory.hpp"

namespace tarvex::http_server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace tls_stream_detail {

Step classify(SSL* ssl, int result, error_code& ec) {
    if (result > 0) {
        return Step::Done;
    }
    const int error = SSL_get_error(ssl, result);
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return Step::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return Step::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            // The peer closed the session properly.
            ec = asio::error::eof;
            return Step::Done;
        case SSL_ERROR_SYSCALL: {
            const unsigned long queued = ERR_get_error();
            if (queued != 0) {
                ec = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
            } else if (errno != 0 && errno != EAGAIN) {
                ec = error_code(errno, boost::system::system_category());
            } else {
                // The connection ended without the peer's close_notify.
                ec = asio::ssl::error::stream_truncated;
            }
            return Step::Done;
        }
        default: {
            const unsigned long queued = ERR_get_error();
            if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ec = asio::ssl::error::stream_truncated;
            } else if (queued != 0) {
                ec = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
            } else {
                ec = asio::error::connection_aborted;
            }
            ERR_clear_error();
            return Step::Done;
        }
    }
}

unsigned char* gather_space(std::size_t phase) noexcept {
    thread_local unsigned char space[record_size + 64];
    const auto at = reinterpret_cast<std::uintptr_t>(space);
    return space + ((phase - at) & 63);
}

namespace {

// A few are enough: a buffer is held only while its write waits for the socket.
constexpr std::size_t spare_sealed_buffers = 8;

std::vector<SealedBuffer>& spare_sealed() {
    thread_local std::vector<SealedBuffer> spares;
    return spares;
}

// A thread gone quiet gives its spares back with the rest of its free memory.
const bool sealed_spares_released = [] {
    core::add_quiet_thread_release(
        []() noexcept { std::vector<SealedBuffer>().swap(spare_sealed()); });
    return true;
}();

}  // namespace

SealedBuffer take_sealed_buffer() {
    auto& spares = spare_sealed();
    if (spares.empty())
        return SealedBuffer(new unsigned char[sealed_size]);  // not zero-filled
    SealedBuffer out = std::move(spares.back());
    spares.pop_back();
    return out;
}

void give_back_sealed_buffer(SealedBuffer buffer) noexcept {
    auto& spares = spare_sealed();
    if (spares.size() < spare_sealed_buffers)
        spares.push_back(std::move(buffer));
}

struct StagedRead {
    static TlsSocketStream& stream(BIO* b) {
        return *static_cast<TlsSocketStream*>(BIO_get_data(b));
    }

    static int read(BIO* b, char* out, int size) {
        BIO_clear_retry_flags(b);
        TlsSocketStream& s = stream(b);
        if (s.staged_at_ != s.staged_end_ && size > 0) {
            const std::uint32_t n =
                std::min(s.staged_end_ - s.staged_at_, static_cast<std::uint32_t>(size));
            std::memcpy(out, s.staging_.get() + s.staged_at_, n);
            s.staged_at_ += n;
            if (s.staged_at_ == s.staged_end_)
                s.staged_at_ = s.staged_end_ = 0;
            return static_cast<int>(n);
        }
        const int n = BIO_read(BIO_next(b), out, size);
        BIO_copy_next_retry(b);
        return n;
    }

    // A record of a write under way joins the sealed buffer, which is sent when the next
    // record would not fit and when the write ends. Anything else (the handshake, alerts, what
    // a read answers) goes to the socket at once, after what the sealed buffer holds.
    static int write(BIO* b, const char* in, int size) {
        BIO_clear_retry_flags(b);
        TlsSocketStream& s = stream(b);
        if (s.sealed_ && size > 0) {
            const auto n = static_cast<std::uint32_t>(size);
            if (s.sealing_ && s.sealed_end_ + n > sealed_size && s.has_sealed()) {
                if (s.send_sealed())
                    return -1;  // errno holds the failure
            }
            if (s.sealing_ && n <= sealed_size) {
                if (s.has_sealed() && s.sealed_end_ + n > sealed_size) {
                    BIO_set_retry_write(b);  // the socket is full: asked again once it has room
                    return -1;
                }
                if (!s.has_sealed())
                    s.sealed_at_ = s.sealed_end_ = 0;
                s.note_record(in);
                copy_bytes(s.sealed_.get() + s.sealed_end_, in, n);
                s.sealed_end_ += n;
                return size;
            }
            if (s.has_sealed()) {
                if (s.send_sealed())
                    return -1;
                if (s.has_sealed()) {
                    BIO_set_retry_write(b);
                    return -1;
                }
            }
        }
        const int n = BIO_write(BIO_next(b), in, size);
        BIO_copy_next_retry(b);
        return n;
    }

    // Everything else is the socket's: its descriptor, its end of stream, flushing.
    static long ctrl(BIO* b, int command, long number, void* pointer) {
        BIO* next = BIO_next(b);
        if (next == nullptr)
            return 0;
        if (command == BIO_CTRL_PENDING && stream(b).staged_at_ != stream(b).staged_end_)
            return static_cast<long>(stream(b).staged_end_ - stream(b).staged_at_);
        return BIO_ctrl(next, command, number, pointer);
    }

    static int create(BIO* b) {
        BIO_set_init(b, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* const made = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "staged read");
            if (m != nullptr) {
                BIO_meth_set_read(m, read);
                BIO_meth_set_write(m, write);
                BIO_meth_set_ctrl(m, ctrl);
                BIO_meth_set_create(m, create);
            }
            return m;
        }();
        return made;
    }

    // Puts the filter in front of the socket for the session's reads and writes.
    static void install(SSL* ssl, TlsSocketStream& s) {
        BIO* socket = SSL_get_rbio(ssl);
        BIO_METHOD* m = method();
        if (socket == nullptr || m == nullptr)
            return;
        BIO* filter = BIO_new(m);
        if (filter == nullptr)
            return;
        BIO_set_data(filter, &s);
        // The chain holds the socket BIO as well as the session's write side.
        BIO_up_ref(socket);
        BIO_push(filter, socket);
        SSL_set0_rbio(ssl, filter);
        // The session holds the filter twice, as it held the socket BIO.
        BIO_up_ref(filter);
        SSL_set0_wbio(ssl, filter);
    }
};

}  // namespace tls_stream_detail

TlsSocketStream::TlsSocketStream(next_layer_type&& next, SSL_CTX* context)
    : next_(std::move(next)) {
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr) {
        throw boost::system::system_error(
            error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
            "SSL_new");
    }
    error_code ignored;
    set_non_blocking(next_.socket(), ignored);
    SSL_set_fd(ssl_, next_.socket().native_handle());
    tls_stream_detail::StagedRead::install(ssl_, *this);
    // Writes return after each record that went out (the caller goes on from there) and may be
    // retried from another address. Reads take as many records as the socket holds at once.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_accept_state(ssl_);
}

TlsSocketStream::~TlsSocketStream() {
    if (timer_)
        timer_->cancel();
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
}

error_code TlsSocketStream::send_sealed() noexcept {
    const int fd = next_.socket().native_handle();
    while (sealed_at_ != sealed_end_) {
        const ssize_t n = ::send(fd, sealed_.get() + sealed_at_, sealed_end_ - sealed_at_,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sealed_at_ += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {};
        return error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
    }
    sealed_at_ = sealed_end_ = 0;
    return {};
}

void TlsSocketStream::note_record(const char* record) noexcept {
    if (payload_offset_ == -1) {
        // The record header is 5 bytes. TLS 1.3 puts nothing between it and the plaintext;
        // TLS 1.2 puts the explicit nonce of AES-GCM and AES-CCM there.
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
        const int nid = cipher != nullptr ? SSL_CIPHER_get_cipher_nid(cipher) : NID_undef;
        if (SSL_version(ssl_) == TLS1_3_VERSION || nid == NID_chacha20_poly1305) {
            payload_offset_ = 5;
        } else if (nid == NID_aes_128_gcm || nid == NID_aes_256_gcm || nid == NID_aes_128_ccm ||
                   nid == NID_aes_256_ccm) {
            payload_offset_ = 5 + 8;
        } else {
            payload_offset_ = -2;
        }
    }
    if (payload_offset_ >= 0)
        write_phase_ = static_cast<std::uint8_t>(
            (reinterpret_cast<std::uintptr_t>(record) + payload_offset_) & 63);
}

bool TlsSocketStream::read_now(asio::mutable_buffer into, std::size_t& n, error_code& ec) {
    using tls_stream_detail::Step;
    n = 0;
    ec = {};
    if (read_failure_) {
        ec = std::exchange(read_failure_, {});
        return true;
    }
    auto* out = static_cast<unsigned char*>(into.data());
    while (n < into.size()) {
        std::size_t done = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(ssl_, out + n, into.size() - n, &done);
        error_code failure;
        const Step step = tls_stream_detail::classify(ssl_, result, failure);
        if (step == Step::Done && !failure) {
            n += done;
            // Another record only when its bytes are already here: an empty socket would cost a
            // system call for nothing.
            if (SSL_has_pending(ssl_) == 1 || staged_at_ != staged_end_)
                continue;
            return true;
        }
        if (step == Step::WantRead)
            return true;
        if (step == Step::WantWrite)
            return n > 0;
        // The bytes go first; the failure or end waits for the next read.
        if (n > 0)
            read_failure_ = failure;
        else
            ec = failure;
        return true;
    }
    return true;
}

void TlsSocketStream::expires_after(std::chrono::steady_clock::duration limit) {
    timed_out_ = false;
    if (!timer_)
        timer_ = std::make_unique<asio::steady_timer>(next_.get_executor());
    timer_->expires_after(limit);
    timer_->async_wait([this](const error_code& ec) {
        if (ec) {
            return;
        }
        timed_out_ = true;
        error_code ignored;
        next_.socket().cancel(ignored);
    });
}

void TlsSocketStream::expires_never() {
    // The cancelled wait's handler looks at nothing but its error: the timer may go with it.
    timer_.reset();
}

}  // namespace tarvex::http_server
