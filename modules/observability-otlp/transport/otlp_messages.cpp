#include "modules/observability-otlp/transport/otlp_messages.hpp"

#include "modules/observability-otlp/transport/http.hpp"

namespace tarvex::otlp::transport {

namespace collector = opentelemetry::proto::collector;

namespace {

template <typename Response, typename Rejected>
Result<PartialSuccessReply> decode(std::string_view bytes, Rejected rejected) {
    Response response;
    if (!response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return make_error("invalid protobuf message");
    PartialSuccessReply reply;
    if (response.has_partial_success()) {
        reply.rejected = rejected(response.partial_success());
        reply.error_message = response.partial_success().error_message();
    }
    return reply;
}

}  // namespace

Result<PartialSuccessReply> decode_protobuf_response(Signal signal, std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
        return make_error("protobuf message too large");
    switch (signal) {
        case Signal::Logs:
            return decode<collector::logs::v1::ExportLogsServiceResponse>(
                bytes, [](const auto& p) { return p.rejected_log_records(); });
        case Signal::Metrics:
            return decode<collector::metrics::v1::ExportMetricsServiceResponse>(
                bytes, [](const auto& p) { return p.rejected_data_points(); });
        case Signal::Traces:
            return decode<collector::trace::v1::ExportTraceServiceResponse>(
                bytes, [](const auto& p) { return p.rejected_spans(); });
    }
    return make_error("unknown signal");
}

std::string_view export_method_path(Signal signal) noexcept {
    switch (signal) {
        case Signal::Logs:
            return "/opentelemetry.proto.collector.logs.v1.LogsService/Export";
        case Signal::Metrics:
            return "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
        case Signal::Traces:
            return "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
    }
    return {};
}

std::string_view request_type_name(Signal signal) noexcept {
    switch (signal) {
        case Signal::Logs:
            return "opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest";
        case Signal::Metrics:
            return "opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest";
        case Signal::Traces:
            return "opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest";
    }
    return {};
}

}  // namespace tarvex::otlp::transport
