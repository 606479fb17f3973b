#include "types/observability/observability_event.hpp"

#include <chrono>

namespace tarvex::observability {

std::uint64_t span_clock_unix_nano() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

std::optional<std::string_view> attribute_text(const AttributeValue& value) {
    if (const auto* s = std::get_if<std::string>(&value))
        return std::string_view(*s);
    if (const auto* s = std::get_if<FixedText>(&value))
        return *s;
    return std::nullopt;
}

std::string format_log_fields(const LogFieldMap* fields) {
    if (fields == nullptr || fields->empty())
        return {};
    std::string out = "[";
    bool first = true;
    for (const auto& [name, value] : *fields) {
        if (!first)
            out += ' ';
        first = false;
        out += name;
        out += '=';
        out += value;
    }
    out += "] ";
    return out;
}

bool HttpAccessLogEntry::append_log_fields(std::string& out) const {
    std::shared_ptr<const LogFieldMap> fields = log_fields();
    if (!fields)
        return false;
    out += format_log_fields(fields.get());
    return true;
}

}  // namespace tarvex::observability
