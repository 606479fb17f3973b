#include "http-client/upstream_error.hpp"

#include <boost/asio/error.hpp>

namespace tarvex::http_client {

UpstreamError UpstreamError::io(const boost::system::error_code& ec) {
    UpstreamError error(Kind::Io, ec.message());
    error.io_ = ec;
    return error;
}

UpstreamError UpstreamError::client_body(std::string message) {
    UpstreamError error(Kind::SendRequestFailed, "request body: " + message);
    error.client_fault_ = true;
    return error;
}

std::string UpstreamError::display() const {
    switch (kind_) {
        case Kind::InvalidUpstreamUrl:
            return "Invalid upstream URL: " + message_;
        case Kind::ConnectFailed:
        case Kind::ConnectFailedUnavailable:
            return "Connect failed: " + message_;
        case Kind::Io:
            return "IO error: " + message_;
        case Kind::HttpClient:
            return std::string(http_client_library) + " error: " + message_;
        case Kind::Http:
            return "HTTP error: " + message_;
        case Kind::TlsHandshakeFailed:
            return "TLS handshake failed: " + message_;
        case Kind::ProxyProtocolWriteFailed:
            return "PROXY protocol write failed: " + message_;
        case Kind::RequestConstructFailed:
            return "Request construct failed: " + message_;
        case Kind::SendRequestFailed:
            return "Send request failed: " + message_;
        case Kind::Timeout:
            return "Timeout: " + message_;
        case Kind::Other:
            return message_;
    }
    return message_;
}

std::string_view UpstreamError::error_type() const noexcept {
    switch (kind_) {
        case Kind::InvalidUpstreamUrl:
            return "invalid_upstream_url";
        case Kind::ConnectFailed:
        case Kind::ConnectFailedUnavailable:
            return "connect_failed";
        case Kind::Io:
            return "io_error";
        case Kind::HttpClient:
            return "upstream_client_error";
        case Kind::Http:
            return "http_error";
        case Kind::TlsHandshakeFailed:
            return "tls_handshake_failed";
        case Kind::ProxyProtocolWriteFailed:
            return "proxy_protocol_write_failed";
        case Kind::RequestConstructFailed:
            return "request_construct_error";
        case Kind::SendRequestFailed:
            return "send_request_error";
        case Kind::Timeout:
            return "timeout";
        case Kind::Other:
            return "other";
    }
    return "other";
}

std::string_view UpstreamError::summary() const noexcept {
    switch (kind_) {
        case Kind::InvalidUpstreamUrl:
            return "Reverse proxy: invalid upstream URL";
        case Kind::ConnectFailed:
            return "Reverse proxy: connect failed";
        case Kind::ConnectFailedUnavailable:
            return "Reverse proxy: connect failed (unavailable)";
        case Kind::Io:
            return "Reverse proxy: backend I/O error";
        case Kind::HttpClient:
            return "Reverse proxy: upstream client error";
        case Kind::Http:
            return "Reverse proxy: HTTP error";
        case Kind::TlsHandshakeFailed:
            return "Reverse proxy: TLS handshake failed";
        case Kind::ProxyProtocolWriteFailed:
            return "Reverse proxy: PROXY protocol write failed";
        case Kind::RequestConstructFailed:
            return "Reverse proxy: request construction failed";
        case Kind::SendRequestFailed:
            return "Reverse proxy: sending request failed";
        case Kind::Timeout:
            return "Reverse proxy: timeout";
        case Kind::Other:
            return "Reverse proxy: other error";
    }
    return "Reverse proxy: other error";
}

std::uint16_t UpstreamError::status() const noexcept {
    switch (kind_) {
        case Kind::ConnectFailedUnavailable:
            return 503;
        case Kind::Timeout:
            return 504;
        case Kind::Io: {
            namespace error = boost::asio::error;
            if (io_ == error::connection_refused || io_ == error::host_unreachable ||
                io_ == error::not_found || io_ == boost::system::errc::no_such_file_or_directory)
                return 503;
            if (io_ == error::timed_out)
                return 504;
            return 502;
        }
        default:
            return 502;
    }
}

}  // namespace tarvex::http_client
