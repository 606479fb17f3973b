#include "modules/http-server/server/tls_socket_stream.hpp"

#include <openssl/err.h>

#include <cerrno>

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

unsigned char* gather_space() noexcept {
    thread_local unsigned char space[record_size];
    return space;
}

}  // namespace tls_stream_detail

TlsSocketStream::TlsSocketStream(next_layer_type&& next, SSL_CTX* context)
    : next_(std::move(next)), timer_(next_.get_executor()) {
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr) {
        throw boost::system::system_error(
            error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
            "SSL_new");
    }
    error_code ignored;
    next_.socket().non_blocking(true, ignored);
    SSL_set_fd(ssl_, next_.socket().native_handle());
    // Writes return after each record that went out (the caller goes on from there) and may be
    // retried from another address. Reads take as many records as the socket holds at once.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_accept_state(ssl_);
}

TlsSocketStream::~TlsSocketStream() {
    timer_.cancel();
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
}

void TlsSocketStream::expires_after(std::chrono::steady_clock::duration limit) {
    timed_out_ = false;
    timer_.expires_after(limit);
    timer_.async_wait([this](const error_code& ec) {
        if (ec) {
            return;
        }
        timed_out_ = true;
        error_code ignored;
        next_.socket().cancel(ignored);
    });
}

void TlsSocketStream::expires_never() {
    timer_.cancel();
}

}  // namespace tarvex::http_server
