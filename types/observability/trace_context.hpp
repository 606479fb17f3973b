#pragma once

// The trace context that events carry is the request's W3C trace context.

#include <string_view>

#if __has_include("types/http/trace_context.hpp")
#include "types/http/trace_context.hpp"
namespace tarvex::observability {
using http::TraceContext;
}
#else
#include <array>
#include <cstdint>
#include <optional>
#include <string>
namespace tarvex::observability {
// Stand-in until the request types provide the record: same fields, same fixed-size ids.
struct TraceContext {
    std::array<char, 32> trace_id{};
    std::array<char, 16> span_id{};
    std::optional<std::string> baggage;
    std::optional<std::string> tracestate;
    std::uint8_t flags = 0;
};
}  // namespace tarvex::observability
#endif

namespace tarvex::observability {
inline std::string_view trace_id_of(const TraceContext& tc) {
    return {std::data(tc.trace_id), std::size(tc.trace_id)};
}
}  // namespace tarvex::observability
