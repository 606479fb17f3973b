#include "modules/observability-otlp/transport/grpc.hpp"

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "modules/observability-otlp/transport/http.hpp"
#include "modules/observability-otlp/transport/otlp_messages.hpp"

namespace tarvex::otlp::transport {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

constexpr int kCancelled = 1;
constexpr int kUnknown = 2;
constexpr int kDeadlineExceeded = 4;
constexpr int kResourceExhausted = 8;
constexpr int kAborted = 10;
constexpr int kOutOfRange = 11;
constexpr int kInternal = 13;
constexpr int kUnavailable = 14;
constexpr int kDataLoss = 15;

std::string_view code_description(int code) {
    switch (code) {
        case 0:
            return "The operation completed successfully";
        case 1:
            return "The operation was cancelled";
        case 2:
            return "Unknown error";
        case 3:
            return "Client specified an invalid argument";
        case 4:
            return "Deadline expired before operation could complete";
        case 5:
            return "Some requested entity was not found";
        case 6:
            return "Some entity that we attempted to create already exists";
        case 7:
            return "The caller does not have permission to execute the specified operation";
        case 8:
            return "Some resource has been exhausted";
        case 9:
            return "The system is not in a state required for the operation's execution";
        case 10:
            return "The operation was aborted";
        case 11:
            return "Operation was attempted past the valid range";
        case 12:
            return "Operation is not implemented or not supported";
        case 13:
            return "Internal error";
        case 14:
            return "The service is currently unavailable";
        case 15:
            return "Unrecoverable data loss or corruption";
        case 16:
            return "The request does not have valid authentication credentials";
    }
    return "Unknown error";
}

void append_escaped(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
}

}  // namespace

std::string grpc_status_text(int code, std::string_view message) {
    std::string out = fmt::format("code: '{}'", code_description(code));
    if (!message.empty()) {
        out += ", message: \"";
        append_escaped(out, message);
        out += '"';
    }
    return out;
}

std::optional<std::optional<nanoseconds>> retry_info_delay(std::string_view status_details) {
    if (status_details.size() > static_cast<std::size_t>(INT32_MAX))
        return std::nullopt;
    google::rpc::Status status;
    if (!status.ParseFromArray(status_details.data(), static_cast<int>(status_details.size())))
        return std::nullopt;
    static constexpr std::string_view suffix = "google.rpc.RetryInfo";
    for (const auto& detail : status.details()) {
        const std::string& url = detail.type_url();
        if (url.size() < 20 || !std::string_view(url).ends_with(suffix))
            continue;
        google::rpc::RetryInfo info;
        if (!info.ParseFromString(detail.value()))
            return std::nullopt;
        if (!info.has_retry_delay())
            return std::optional<nanoseconds>{};
        std::int64_t seconds = info.retry_delay().seconds();
        std::int64_t nanos = info.retry_delay().nanos();
        if (seconds <= 0 && nanos <= 0)
            return std::optional<nanoseconds>{};
        seconds = std::max<std::int64_t>(seconds, 0);
        nanos = std::max<std::int64_t>(nanos, 0);
        seconds += nanos / 1'000'000'000;
        nanos %= 1'000'000'000;
        // Far beyond any cap a caller applies; kept from overflowing the nanosecond count.
        seconds = std::min<std::int64_t>(seconds, 9'000'000'000LL);
        return std::optional<nanoseconds>{std::chrono::seconds(seconds) + nanoseconds(nanos)};
    }
    return std::nullopt;
}

ExportFailure status_to_export_error(int code, std::string_view message,
                                     std::string_view status_details) {
    ExportFailure failure{grpc_status_text(code, message), false, std::nullopt};
    switch (code) {
        case kCancelled:
        case kDeadlineExceeded:
        case kAborted:
        case kOutOfRange:
        case kUnavailable:
        case kDataLoss:
            failure.retryable = true;
            break;
        case kResourceExhausted:
            if (auto delay = retry_info_delay(status_details)) {
                failure.retryable = true;
                failure.retry_after = *delay;
            }
            break;
        default:
            break;
    }
    return failure;
}

namespace {

// What one call owns while the library runs it; shared with the library's callback, which may
// outlive the awaiting coroutine when the call is cancelled.
struct CallState {
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
    grpc::Status status;
    const GrpcSignalClient* client = nullptr;  // outlives the call: the caller's export holds it
};

// Starts the call and completes on the handler's executor; a cancellation of the awaiting
// operation cancels the call, whose completion (CANCELLED) then resumes the caller.
template <typename Token>
auto async_unary_call(std::shared_ptr<CallState> state, Token&& token) {
    return asio::async_initiate<Token, void(grpc::Status)>(
        [](auto handler, std::shared_ptr<CallState> state) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                std::weak_ptr<CallState> weak = state;
                slot.assign([weak](asio::cancellation_type) {
                    if (auto alive = weak.lock())
                        alive->context.TryCancel();
                });
            }
            using Handler = decltype(handler);
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            auto shared = std::make_shared<Handler>(std::move(handler));
            auto on_done = [state, shared, work](grpc::Status status) mutable {
                state->status = std::move(status);
                // The call is over: its request bytes go back to their owner now, not when the
                // last holder of this state lets go, so the caller can reuse them at once.
                state->request.Clear();
                // This runs on a library thread. Once the handler is queued, the caller may
                // resume, finish and tear its loop down at any moment, so nothing here may
                // touch the loop after the post: the work guard goes with the handler and is
                // let go on the loop's own thread, and the post goes through a copy of the
                // executor that counts no work of its own.
                auto executor =
                    asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
                asio::post(executor, [state, shared, work = std::move(work)]() mutable {
                    asio::get_associated_cancellation_slot(*shared).clear();
                    (*shared)(state->status);
                });
            };
            CallState& call = *state;
            call.client->stub->UnaryCall(&call.context, call.client->method, grpc::StubOptions(),
                                         &call.request, &call.response, std::move(on_done));
        },
        token, std::move(state));
}

// The response as one slice: its own when it came in one, which is read where it lies.
grpc::Slice single_slice(const grpc::ByteBuffer& buffer) {
    grpc::Slice slice;
    if (!buffer.DumpToSingleSlice(&slice).ok())
        return grpc::Slice();
    return slice;
}

}  // namespace

namespace {

// What an over-long request fails with, before anything is sent.
ExportFailure request_too_large(std::size_t size, std::size_t limit) {
    return status_to_export_error(
        kOutOfRange,
        fmt::format("Error, encoded message length too large: found {} bytes, the limit is: "
                    "{} bytes",
                    size, limit),
        {});
}

// The bytes as a slice without a copy: the slice holds a reference to them until the library
// lets it go.
grpc::Slice shared_slice(const EncodedBody& bytes) {
    auto* held = new EncodedBody(bytes);
    return grpc::Slice(
        const_cast<char*>((*held)->data()), (*held)->size(),
        [](void* p) { delete static_cast<EncodedBody*>(p); }, held);
}

asio::awaitable<ExportOutcome> grpc_call(const GrpcSignalClient& client, Signal signal,
                                         grpc::Slice slice) {
    auto state = std::make_shared<CallState>();
    state->request = grpc::ByteBuffer(&slice, 1);
    state->client = &client;
    if (client.authorization)
        state->context.AddMetadata("authorization", *client.authorization);
    if (client.send_gzip)
        state->context.set_compression_algorithm(GRPC_COMPRESS_GZIP);

    // Named before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
    auto call = async_unary_call(state, asio::use_awaitable);
    grpc::Status status = co_await std::move(call);
    if (!status.ok()) {
        int code = static_cast<int>(status.error_code());
        // The library refuses a response over the channel's receive limit with
        // RESOURCE_EXHAUSTED; that is our size cap, not the receiver asking us to slow down.
        if (code == kResourceExhausted && status.error_details().empty() &&
            status.error_message().starts_with("Received message larger than max"))
            code = kOutOfRange;
        co_return status_to_export_error(code, status.error_message(), status.error_details());
    }
    if (!state->response.Valid())
        co_return status_to_export_error(kInternal, "Missing response message.", {});
    const grpc::Slice answer = single_slice(state->response);
    const std::string_view bytes(reinterpret_cast<const char*>(answer.begin()), answer.size());
    if (bytes.size() > client.max_response_message)
        co_return status_to_export_error(kOutOfRange, "response message over the size limit", {});
    auto reply = decode_protobuf_response(signal, bytes);
    if (!reply)
        co_return status_to_export_error(kInternal, reply.error().message(), {});
    if (reply->rejected > 0)
        co_return ExportPartialSuccess{reply->rejected, std::move(reply->error_message)};
    co_return ExportSuccess{};
}

ExportFailure not_configured(Signal signal) {
    return ExportFailure{
        fmt::format("{} signal is not configured for the gRPC transport", signal_word(signal)),
        false, std::nullopt};
}

}  // namespace

asio::awaitable<ExportOutcome> grpc_attempt(const GrpcSignalClient& client, Signal signal,
                                            const EncodedBody& request) {
    if (client.signal != signal || !client.channel || !client.stub)
        co_return not_configured(signal);
    if (!request)
        co_return status_to_export_error(kInternal, "could not encode the request", {});
    if (request->size() > client.max_request_message)
        co_return request_too_large(request->size(), client.max_request_message);
    auto slice = shared_slice(request);
    auto call = grpc_call(client, signal, std::move(slice));
    co_return co_await std::move(call);
}

}  // namespace tarvex::otlp::transport
