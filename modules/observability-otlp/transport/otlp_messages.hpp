#pragma once

// The generated OTLP collector and google.rpc messages the transports read, and the parts of
// the signals' responses they need.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "modules/observability-otlp/transport/client.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace tarvex::otlp::transport {

struct PartialSuccessReply;

// The partial success of the signal's protobuf Export response; fields the message does not
// define are skipped and an empty body is an empty message.
Result<PartialSuccessReply> decode_protobuf_response(Signal signal, std::string_view bytes);

// "/opentelemetry.proto.collector.logs.v1.LogsService/Export" and its siblings.
std::string_view export_method_path(Signal signal) noexcept;

// The full name of the signal's request message, to check what a caller hands in.
std::string_view request_type_name(Signal signal) noexcept;

}  // namespace tarvex::otlp::transport
