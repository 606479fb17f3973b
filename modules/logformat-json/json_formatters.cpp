#include "modules/logformat-json/json_formatters.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "modules/logformat-json/json_writer.hpp"

namespace tarvex::logformat_json {

namespace obs = observability;

namespace {

class JsonFieldCollector final : public obs::AccessLogFieldVisitor {
  public:
    explicit JsonFieldCollector(const std::vector<std::string>& allowed) : allowed_(allowed) {
        object_.reserve(32);
    }

    void record_str(std::string_view name, std::string_view value) override {
        if (wanted(name))
            object_.set(std::string(name), std::string(value));
    }
    void record_u64(std::string_view name, std::uint64_t value) override {
        if (wanted(name))
            object_.set(std::string(name), value);
    }
    void record_f64(std::string_view name, double value) override {
        if (wanted(name) && std::isfinite(value))
            object_.set(std::string(name), value);
    }
    void record_bool(std::string_view name, bool value) override {
        if (wanted(name))
            object_.set(std::string(name), value);
    }

    JsonObjectBuilder& object() { return object_; }

  private:
    bool wanted(std::string_view name) const {
        return allowed_.empty() ||
               std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end();
    }
    const std::vector<std::string>& allowed_;
    JsonObjectBuilder object_;
};

JsonScalar attribute_json(const obs::AttributeValue& value) {
    return std::visit(
        [](const auto& v) -> JsonScalar {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, obs::FixedText>) {
                return std::string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                if (!std::isfinite(v))
                    return JsonNull{};
                return v;
            } else {
                return v;
            }
        },
        value);
}

JsonScalar id_json(std::string_view id) {
    if (!obs::is_valid_utf8(id))
        return JsonNull{};
    return std::string(id);
}

}  // namespace

Result<void> JsonAccessLogFormatter::format(obs::LogFormatContext& context) const {
    const obs::HttpAccessLogEntry* record = context.access_log();
    if (record == nullptr)
        return {};
    std::vector<std::string> allowed = obs::log_field_names(context.options());
    JsonFieldCollector collector(allowed);
    record->visit(collector);
    std::string line;
    line.reserve(512);
    collector.object().append_to(line);
    context.output = std::move(line);
    return {};
}

Result<void> JsonApplicationLogFormatter::format(obs::LogFormatContext& context) const {
    const obs::LogEvent* record = context.log();
    if (record == nullptr)
        return {};
    JsonObjectBuilder attributes;
    for (const obs::Attribute& attribute : record->attributes)
        attributes.set(std::string(attribute.name), attribute_json(attribute.value));

    JsonObjectBuilder object;
    object.set_raw("attributes", attributes.finish());
    object.set("level", std::string(obs::log_level_text(record->level)));
    object.set("summary", std::string(record->summary.view()));
    object.set("target", std::string(record->target));
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (millis >= 0)
        object.set("timestamp", static_cast<std::uint64_t>(millis));
    else
        object.set("timestamp", JsonNull{});
    if (record->trace_context) {
        JsonObjectBuilder trace;
        trace.set("sampled", record->trace_context->sampled());
        trace.set("span_id", id_json(record->trace_context->span_id_view()));
        trace.set("trace_id", id_json(record->trace_context->trace_id_view()));
        object.set_raw("trace_context", trace.finish());
    } else {
        object.set("trace_context", JsonNull{});
    }
    context.output = object.finish();
    return {};
}

}  // namespace tarvex::logformat_json
