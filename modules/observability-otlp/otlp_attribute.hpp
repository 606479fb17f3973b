#pragma once

// One OTLP attribute as the exporter builds it before it becomes a protobuf KeyValue.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "types/observability/observability_event.hpp"

namespace opentelemetry::proto::common::v1 {
class KeyValue;
}

namespace tarvex::otlp {

using OtlpValue = std::variant<std::string, bool, std::int64_t, double>;

struct OtlpAttribute {
    std::string key;
    OtlpValue value;
    bool operator==(const OtlpAttribute&) const = default;
};

OtlpValue to_otlp_value(const observability::AttributeValue& value);

void fill_key_value(opentelemetry::proto::common::v1::KeyValue& out,
                    const OtlpAttribute& attribute);
void fill_key_value(opentelemetry::proto::common::v1::KeyValue& out, std::string_view key,
                    const observability::AttributeValue& value);

// A text of exactly 2*N hexadecimal digits to N bytes; none for any other text or all zeros.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex_id(std::string_view text);

std::optional<std::array<std::uint8_t, 16>> parse_trace_id(std::string_view text);
std::optional<std::array<std::uint8_t, 8>> parse_span_id(std::string_view text);

}  // namespace tarvex::otlp
