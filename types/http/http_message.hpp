#pragma once

// The request and response records of the whole server. Connection drivers (HTTP/1.x, HTTP/2,
// HTTP/3) build an HttpRequest from what they read and write out an HttpResponseMessage; stages
// answer a request by leaving an HttpResponse in the request's context.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "types/http/header_map.hpp"
#include "types/http/http_body.hpp"
#include "types/http/upgrade.hpp"
#include "types/http/uri.hpp"

namespace tarvex::http {

class EarlyHintsHandle;

enum class HttpVersion : std::uint8_t { Http09, Http10, Http11, Http2, Http3, Other };

// "HTTP/0.9", "HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "HTTP/3.0"; "unknown" for Other.
std::string_view http_version_text(HttpVersion version) noexcept;

// A reading of the receiving thread's count of socket reads. Every thread counts the reads its
// connection drivers make from their sockets; a driver counts a read once it has taken the bytes
// and stamps each request it builds with the count as it is then. So whatever a thread checked
// while its count stood at or above a request's stamp, it checked after that request arrived.
struct ReceiveStamp {
    std::uint64_t thread = 0;    // which thread counted; 0: nobody
    std::uint64_t sequence = 0;  // 0: before any read was counted

    bool known() const noexcept { return thread != 0 && sequence != 0; }
    // True when this stamp and `later` come from one thread's count and `later` was read no
    // earlier than this one.
    bool not_after(const ReceiveStamp& later) const noexcept {
        return known() && thread == later.thread && sequence <= later.sequence;
    }
};

// Counts a read from a socket on the current thread (connection drivers call it).
void count_socket_read() noexcept;
// The current thread's count.
ReceiveStamp current_receive_stamp() noexcept;

struct HttpRequest {
    std::string method = "GET";  // as received, extension methods included
    Uri uri;
    HttpVersion version = HttpVersion::Http11;
    HeaderMap headers;
    HttpBody body;
    // When the request's bytes were taken from the connection; unknown (the default) for
    // requests that no driver stamped, which makes every check on their behalf run.
    ReceiveStamp received;
    // An HTTP/1.1 request that asks to switch protocols: the client connection's side of the
    // switch (null otherwise, and always on HTTP/2 and HTTP/3).
    SharedUpgradeHandle upgrade;
    // An HTTP/2 or HTTP/3 extended CONNECT: the protocol its :protocol names (empty otherwise).
    // The method stays CONNECT and the target is the one :scheme, :authority and :path name.
    // Its body is what the client sends on the stream, and the body of a 2xx answer goes back
    // on it: both stay open for as long as the tunnel lasts.
    std::string protocol;
    // Set by the driver on connections that can send 103 Early Hints for this request.
    std::shared_ptr<EarlyHintsHandle> early_hints;
};

// A complete response: what a connection driver writes.
struct HttpResponseMessage {
    std::uint16_t status = 200;
    HttpVersion version = HttpVersion::Http11;
    HeaderMap headers;
    HttpBody body;
};

// Answer with this error status; request handling builds the page (error configuration, error
// pipeline, built-in page). The headers, when present, go to the error pipeline and the page.
struct BuiltinError {
    std::uint16_t status = 500;
    std::optional<HeaderMap> headers;
};

// End the request without any response.
struct AbortResponse {};

// The error that request handling hands a driver for an AbortResponse: the driver then sends
// nothing (it closes the connection, or resets the stream).
inline constexpr std::string_view abort_error_text = "Aborted";
inline bool is_abort_error(const Error& error) noexcept {
    return error.message() == abort_error_text;
}

// What a stage leaves in the context's response slot.
class HttpResponse {
  public:
    enum class Kind : std::uint8_t { Custom, BuiltinError, Abort };

    static HttpResponse custom(HttpResponseMessage message) {
        return HttpResponse(std::move(message));
    }
    // The same, with the message made in place from its parts: it is not moved on the way.
    static HttpResponse custom(std::uint16_t status, HttpVersion version, HeaderMap&& headers,
                               HttpBody&& body) {
        return HttpResponse(std::in_place_type<HttpResponseMessage>, status, version,
                            std::move(headers), std::move(body));
    }
    static HttpResponse builtin_error(std::uint16_t status,
                                      std::optional<HeaderMap> headers = std::nullopt) {
        return HttpResponse(BuiltinError{status, std::move(headers)});
    }
    static HttpResponse abort() { return HttpResponse(AbortResponse{}); }

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    HttpResponseMessage* as_custom() noexcept { return std::get_if<HttpResponseMessage>(&value_); }
    const HttpResponseMessage* as_custom() const noexcept {
        return std::get_if<HttpResponseMessage>(&value_);
    }
    BuiltinError* as_builtin_error() noexcept { return std::get_if<BuiltinError>(&value_); }
    const BuiltinError* as_builtin_error() const noexcept {
        return std::get_if<BuiltinError>(&value_);
    }
    bool is_abort() const noexcept { return kind() == Kind::Abort; }

  private:
    using Value = std::variant<HttpResponseMessage, BuiltinError, AbortResponse>;
    explicit HttpResponse(Value v) : value_(std::move(v)) {}
    template <typename... Parts>
    explicit HttpResponse(std::in_place_type_t<HttpResponseMessage> in_place, Parts&&... parts)
        : value_(in_place, std::forward<Parts>(parts)...) {}
    Value value_;
};

}  // namespace tarvex::http
