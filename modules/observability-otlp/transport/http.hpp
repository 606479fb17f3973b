#pragma once

// OTLP over HTTP: one export request POSTed to the signal's endpoint as protobuf or OTLP/JSON,
// optionally gzip-compressed, through the server's one outbound HTTP client; the answer becomes
// an export outcome. The body is encoded once per export and every attempt sends those bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "http-client/tls_client.hpp"
#include "modules/observability-otlp/transport/client.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::otlp::transport {

// The largest response body read.
inline constexpr std::size_t OTLP_RESPONSE_SIZE_CAP = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds OTLP_HTTP_REQUEST_TIMEOUT{10};

class OtlpHttpTransport {
  public:
    std::string endpoint;  // the request URL, exactly as configured
    std::optional<std::string> authorization;
    bool json = false;
    bool gzip = false;
    std::chrono::nanoseconds request_timeout = OTLP_HTTP_REQUEST_TIMEOUT;
    // TLS for "https" endpoints: the trust anchors, or no verification.
    http_client::TlsClientOptions tls;
};

// The request in the wire form the transport sends: protobuf or OTLP/JSON, then gzip when
// asked. The error is the reason (for example "Invalid variant 30").
Result<EncodedBody> encode_request_body(const google::protobuf::Message& request, bool json,
                                        bool gzip);

// The OTLP/JSON form of a message: lower-camel-case member names, defaults left out, 64-bit
// integers as decimal strings, enumerations as numbers, trace and span ids as upper-case hex.
Result<std::string> encode_otlp_json(const google::protobuf::Message& message);

// The seconds of a "retry-after" header holding a plain decimal count; none for a date, a
// fraction, a sign "-" or anything else.
std::optional<std::uint64_t> parse_retry_after(const http::HeaderMap& headers);
std::optional<std::uint64_t> parse_retry_after_value(std::string_view value);

// What a receiver's answer says of the request.
struct PartialSuccessReply {
    std::int64_t rejected = 0;
    std::string error_message;
};

// The "partialSuccess" of an OTLP/JSON response body of the signal. The body must be exactly
// one JSON object (whitespace around it allowed), nested at most 128 deep; a member given
// twice, also once in each spelling, is an error.
Result<PartialSuccessReply> parse_json_response(Signal signal, std::string_view body);

// The text of an error body: UTF-8 with every invalid sequence replaced by U+FFFD, cut after
// `max_characters` characters.
std::string error_body_text(std::string_view body, std::size_t max_characters = 200);

// One export of a request of the signal in its protobuf wire form, with the attempts of the
// retry policy: sent as it is, or decoded once for OTLP/JSON.
boost::asio::awaitable<ExportOutcome> export_encoded_over_http(
    const OtlpHttpTransport& transport, Signal signal, EncodedBody request,
    const RetryPolicy& policy, ExportDeadline deadline = std::nullopt);

// One attempt with an encoded body.
boost::asio::awaitable<ExportOutcome> http_attempt(const OtlpHttpTransport& transport,
                                                   Signal signal, EncodedBody body);

}  // namespace tarvex::otlp::transport
