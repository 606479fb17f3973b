// grpc-status-details-bin comes from the receiver: any bytes give a failure, retryable only
// with a usable RetryInfo, and never a negative delay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/observability-otlp/transport/grpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace transport = tarvex::otlp::transport;
    std::string_view details(reinterpret_cast<const char*>(data), size);
    auto delay = transport::retry_info_delay(details);
    if (delay && *delay && (*delay)->count() <= 0)
        std::abort();
    auto failure = transport::status_to_export_error(8, "exhausted", details);
    if (failure.retryable != delay.has_value())
        std::abort();
    if (failure.retry_after != (delay ? *delay : std::nullopt))
        std::abort();
    // The codes retried without a look at the details ignore them.
    if (transport::status_to_export_error(14, "", details).retry_after)
        std::abort();
    return 0;
}
