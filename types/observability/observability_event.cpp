#include "types/observability/observability_event.hpp"

namespace tarvex::observability {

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

}  // namespace tarvex::observability
