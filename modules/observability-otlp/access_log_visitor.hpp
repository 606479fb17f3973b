#pragma once

// The modern access-log attributes: each field of the record under its HTTP semantic-convention
// name; fields carried elsewhere in the log record (ids, timestamp) and the raw addresses are
// left out, and fields without a convention name keep a dotted name or get "tarvex.custom.".

#include <vector>

#include "modules/observability-otlp/otlp_attribute.hpp"
#include "types/observability/http_access_log_entry.hpp"

namespace tarvex::otlp {

class OtlpAccessLogVisitor final : public observability::AccessLogFieldVisitor {
  public:
    void record_str(std::string_view name, std::string_view value) override;
    void record_u64(std::string_view name, std::uint64_t value) override;
    void record_f64(std::string_view name, double value) override;
    void record_bool(std::string_view name, bool value) override;

    std::vector<OtlpAttribute>& attributes() { return attributes_; }

  private:
    std::vector<OtlpAttribute> attributes_;
};

}  // namespace tarvex::otlp
