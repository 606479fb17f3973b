#pragma once

// The `json` log format: each record as one compact JSON object on one line.

#include "types/observability/log_formatter.hpp"

namespace tarvex::logformat_json {

class JsonAccessLogFormatter final : public observability::LogFormatter {
  public:
    std::string_view name() const override { return "json"; }
    // Every log field of the record is a member of the object.
    bool carries_log_fields() const override { return true; }
    Result<void> format(observability::LogFormatContext& context) const override;
};

// "attributes", "level", "summary", "target", "timestamp" and "trace_context"; the message
// itself is not written.
class JsonApplicationLogFormatter final : public observability::LogFormatter {
  public:
    std::string_view name() const override { return "json"; }
    Result<void> format(observability::LogFormatContext& context) const override;
};

}  // namespace tarvex::logformat_json
