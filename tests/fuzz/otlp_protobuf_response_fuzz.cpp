// The protobuf body of an OTLP Export response comes from the receiver: any bytes give a reply
// or an error for each signal, never a crash, and a reply taken is the one its own message,
// written again, gives back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/observability-otlp/transport/http.hpp"
#include "modules/observability-otlp/transport/otlp_messages.hpp"

namespace {

namespace transport = tarvex::otlp::transport;
namespace collector = opentelemetry::proto::collector;

// The rejected count has a differently named setter in each signal's message, so the caller passes
// in the call that sets it.
template <typename Response, typename SetRejected>
std::string written(const transport::PartialSuccessReply& reply, SetRejected set_rejected) {
    Response response;
    // This marks the submessage as present even if nothing in it is set. A reply with count 0 and
    // no message is therefore written as a tag and a zero length, not as an empty body, and must
    // still read back equal.
    auto* partial = response.mutable_partial_success();
    set_rejected(*partial, reply.rejected);
    partial->set_error_message(reply.error_message);
    return response.SerializeAsString();
}

std::string written(transport::Signal signal, const transport::PartialSuccessReply& reply) {
    switch (signal) {
        case transport::Signal::Logs:
            return written<collector::logs::v1::ExportLogsServiceResponse>(
                reply, [](auto& p, std::int64_t n) { p.set_rejected_log_records(n); });
        case transport::Signal::Metrics:
            return written<collector::metrics::v1::ExportMetricsServiceResponse>(
                reply, [](auto& p, std::int64_t n) { p.set_rejected_data_points(n); });
        case transport::Signal::Traces:
            return written<collector::trace::v1::ExportTraceServiceResponse>(
                reply, [](auto& p, std::int64_t n) { p.set_rejected_spans(n); });
    }
    // Reached only by a value outside the three enumerators, as every case returns.
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (auto signal :
         {transport::Signal::Logs, transport::Signal::Metrics, transport::Signal::Traces}) {
        auto reply = transport::decode_protobuf_response(signal, bytes);
        // A body refused for one signal may still be taken for the next, so the loop goes on.
        if (!reply)
            continue;
        // The written bytes are a temporary that ends with this statement, so the comparison below
        // needs a reply that does not point into them.
        auto again = transport::decode_protobuf_response(signal, written(signal, *reply));
        // Fields are compared, not bytes, since one message can have several valid encodings.
        if (!again || again->rejected != reply->rejected ||
            again->error_message != reply->error_message)
            std::abort();
    }
    return 0;
}
