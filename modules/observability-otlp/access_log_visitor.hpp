#pragma once

// The modern access-log attributes: each field of the record under its HTTP semantic-convention
// name; fields carried elsewhere in the log record (ids, timestamp) and the raw addresses are
// left out, and fields without a convention name keep a dotted name or get "tarvex.custom.".

#include <vector>

#include "modules/observability-otlp/otlp_attribute.hpp"
#include "modules/observability-otlp/otlp_wire.hpp"
#include "types/observability/http_access_log_entry.hpp"

namespace tarvex::otlp {

class OtlpAccessLogVisitor final : public observability::AccessLogFieldWriter {
  public:
    // Collects the attributes (attributes()).
    OtlpAccessLogVisitor() = default;
    // Writes each attribute straight through `out` as a KeyValue of the repeated field `field`.
    OtlpAccessLogVisitor(wire::GrowingWriter& out, std::uint32_t field)
        : out_(&out), field_(field) {}

    void record_str(std::string_view name, std::string_view value) override;
    void record_u64(std::string_view name, std::uint64_t value) override;
    void record_f64(std::string_view name, double value) override;
    void record_bool(std::string_view name, bool value) override;
    // The same attributes as the visitor's calls for these fields make, in the same bytes: the
    // core fields' keys are known, so they are written in one pass with one growth of the
    // buffer.
    void core_fields(const observability::AccessLogCoreFields& fields) override;
    void header_line(bool response, std::string_view name, std::string_view value) override;

    std::vector<OtlpAttribute>& attributes() { return attributes_; }

  private:
    void emit(std::string_view key, OtlpValue&& value);
    void emit_text(std::string_view key, std::string_view value);
    void emit_int(std::string_view key, std::int64_t value);
    // The attribute name of a field without a convention name, in a reused buffer.
    std::string_view other_name(std::string_view name, bool text_field);

    std::vector<OtlpAttribute> attributes_;
    wire::GrowingWriter* out_ = nullptr;
    std::uint32_t field_ = 0;
    std::string name_;
};

}  // namespace tarvex::otlp
