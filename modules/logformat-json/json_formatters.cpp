#include "modules/logformat-json/json_formatters.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <boost/container/small_vector.hpp>

#include "modules/logformat-json/json_writer.hpp"

namespace tarvex::logformat_json {

namespace obs = observability;

namespace {

// Every member goes into one text as it arrives: its key as it stands and its value already
// written as JSON, so a record costs no allocation per field; the members are put in key
// order only when the line is written.
class JsonFieldCollector final : public obs::AccessLogFieldVisitor {
  public:
    explicit JsonFieldCollector(const std::vector<std::string>& allowed) : allowed_(allowed) {
        text_.reserve(1024);
    }

    void record_str(std::string_view name, std::string_view value) override {
        if (!wanted(name))
            return;
        Member& m = open(name);
        append_json_string(text_, value);
        close(m);
    }
    void record_u64(std::string_view name, std::uint64_t value) override {
        if (!wanted(name))
            return;
        Member& m = open(name);
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        text_.append(digits, end);
        close(m);
    }
    void record_f64(std::string_view name, double value) override {
        if (!wanted(name) || !std::isfinite(value))
            return;
        Member& m = open(name);
        append_json_float(text_, value);
        close(m);
    }
    void record_bool(std::string_view name, bool value) override {
        if (!wanted(name))
            return;
        Member& m = open(name);
        text_ += value ? "true" : "false";
        close(m);
    }

    // "{...}": members in byte order of keys; of one key only the value given last.
    void append_to(std::string& out) {
        const std::string_view text(text_);
        auto key = [&](const Member& m) { return text.substr(m.key, m.key_size); };
        // Stable, so that among equal keys the one given last comes last.
        std::stable_sort(members_.begin(), members_.end(),
                         [&](const Member& a, const Member& b) { return key(a) < key(b); });
        out += '{';
        bool first = true;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            const Member& m = members_[i];
            if (i + 1 < members_.size() && key(members_[i + 1]) == key(m))
                continue;
            if (!first)
                out += ',';
            first = false;
            append_json_string(out, key(m));
            out += ':';
            out.append(text.substr(m.value, m.value_size));
        }
        out += '}';
    }

  private:
    struct Member {
        std::uint32_t key;
        std::uint32_t key_size;
        std::uint32_t value;
        std::uint32_t value_size;
    };

    Member& open(std::string_view name) {
        Member& m = members_.emplace_back();
        m.key = static_cast<std::uint32_t>(text_.size());
        m.key_size = static_cast<std::uint32_t>(name.size());
        text_.append(name);
        m.value = static_cast<std::uint32_t>(text_.size());
        return m;
    }
    void close(Member& m) { m.value_size = static_cast<std::uint32_t>(text_.size() - m.value); }

    bool wanted(std::string_view name) const {
        return allowed_.empty() ||
               std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end();
    }
    const std::vector<std::string>& allowed_;
    std::string text_;
    boost::container::small_vector<Member, 40> members_;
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
    collector.append_to(line);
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
