#pragma once

// OTLP over gRPC: one unary Export call of the signal's collector service per attempt, through
// the gRPC library's callback interface. The completion is handed back to the caller's Asio
// executor, so no thread waits on the call, and cancelling the awaiting operation cancels the
// call. The answer becomes an export outcome by the OTLP rules for gRPC status codes.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modules/observability-otlp/transport/client.hpp"

namespace grpc {
class ByteBuffer;
class Channel;
template <class RequestType, class ResponseType>
class TemplatedGenericStub;
}  // namespace grpc

namespace tarvex::otlp::transport {

inline constexpr std::size_t GRPC_MAX_RESPONSE_MESSAGE = 4 * 1024 * 1024;
inline constexpr std::size_t GRPC_MAX_REQUEST_MESSAGE = 64 * 1024 * 1024;

class GrpcSignalClient {
  public:
    Signal signal = Signal::Logs;
    std::shared_ptr<grpc::Channel> channel;
    // Made once with the channel, for every call of the client.
    std::shared_ptr<grpc::TemplatedGenericStub<grpc::ByteBuffer, grpc::ByteBuffer>> stub;
    std::string method;  // the signal's export method path
    std::size_t max_response_message = GRPC_MAX_RESPONSE_MESSAGE;
    std::size_t max_request_message = GRPC_MAX_REQUEST_MESSAGE;
    bool send_gzip = false;
    // Sent as the `authorization` metadata entry, exactly as configured.
    std::optional<std::string> authorization;
};

// One Export call with the request in its protobuf wire form; `signal` is the slot the caller
// took the client from.
boost::asio::awaitable<ExportOutcome> grpc_attempt(const GrpcSignalClient& client, Signal signal,
                                                   const EncodedBody& request);

// The delay of the first RetryInfo detail in a status's details (the google.rpc.Status bytes
// of "grpc-status-details-bin"): none when the bytes do not decode or hold no usable RetryInfo;
// an empty delay when the RetryInfo asks for none.
std::optional<std::optional<std::chrono::nanoseconds>> retry_info_delay(
    std::string_view status_details);

// The failure a gRPC status becomes: its text, whether it is worth retrying, and the delay the
// receiver asked for.
ExportFailure status_to_export_error(int code, std::string_view message,
                                     std::string_view status_details);

// "code: 'Some resource has been exhausted', message: \"...\"".
std::string grpc_status_text(int code, std::string_view message);

}  // namespace tarvex::otlp::transport
