#pragma once

// The error of one upstream exchange: twelve kinds, each with its display text, its
// `error.type` label, the summary of its log record and the status a client gets for it.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

namespace tarvex::http_client {

class UpstreamError {
  public:
    enum class Kind : std::uint8_t {
        InvalidUpstreamUrl,
        ConnectFailed,
        ConnectFailedUnavailable,
        Io,
        HttpClient,
        Http,
        TlsHandshakeFailed,
        ProxyProtocolWriteFailed,
        RequestConstructFailed,
        SendRequestFailed,
        Timeout,
        Other,
    };

    UpstreamError() = default;
    UpstreamError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    // The I/O kind: the status follows the error's class.
    static UpstreamError io(const boost::system::error_code& ec);
    // The client's request body could not be read (malformed, or the client went away): a
    // failure of the sending kind that is the client's own, not the backend's.
    static UpstreamError client_body(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The inner text, without the kind's prefix.
    const std::string& message() const noexcept { return message_; }
    const boost::system::error_code& io_error() const noexcept { return io_; }
    // Whether the client's side failed the exchange (see client_body).
    bool client_fault() const noexcept { return client_fault_; }

    // "Connect failed: ..." and the like.
    std::string display() const;
    std::string_view error_type() const noexcept;
    std::string_view summary() const noexcept;
    std::uint16_t status() const noexcept;

  private:
    Kind kind_ = Kind::Other;
    std::string message_;
    boost::system::error_code io_;
    bool client_fault_ = false;
};

template <typename T>
using UpstreamResult = tl::expected<T, UpstreamError>;

inline tl::unexpected<UpstreamError> upstream_error(UpstreamError::Kind kind, std::string message) {
    return tl::unexpected<UpstreamError>(UpstreamError(kind, std::move(message)));
}

// The name the HTTP-client kind gives the client library.
inline constexpr std::string_view http_client_library = "upstream";

}  // namespace tarvex::http_client
