/*
 * Turns configuration values into text by running append_interpolated with a different variable
 * lookup for each source: a request, or a map the caller supplies. Names starting with "env."
 * never reach those lookups and go to environment_variable instead.
 */
#include "types/http/interpolation.hpp"

#include <cstdlib>

#include "types/http/request_variables.hpp"
#include "types/http/uri.hpp"

namespace tarvex::http {

std::optional<std::string> environment_variable(std::string_view name) {
    // A NUL inside the name would end the key early at c_str(), so "A\0B" would read the variable
    // "A".
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> interpolate_request_value(const core::ServerConfigurationValue& value,
                                                     const HttpContext& context) {
    std::string out;
    const bool ok = append_interpolated(
        value, [&](std::string_view name) { return resolve_request_variable(context, name); }, out);
    // This happens for Number, Float and Boolean values. A variable that is not found does not
    // lead here, since it stays in the text as "{{name}}".
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

namespace {
template <typename Map>
std::optional<std::string> from_map(const core::ServerConfigurationValue& value, const Map& map) {
    std::string out;
    const bool ok = append_interpolated(
        value,
        [&](std::string_view name) -> std::optional<std::string_view> {
            auto it = map.find(name);
            if (it == map.end()) {
                return std::nullopt;
            }
            // The view points into the map's own string, which stays put while append_interpolated
            // copies it to the output.
            return std::string_view(it->second);
        },
        out);
    if (!ok) {
        return std::nullopt;
    }
    return out;
}
}  // namespace

std::optional<std::string> value_as_interpolated_string(const core::ServerConfigurationValue& value,
                                                        const RequestVariables& variables) {
    return from_map(value, variables);
}

std::optional<std::string> value_as_interpolated_string(
    const core::ServerConfigurationValue& value,
    const std::map<std::string, std::string, std::less<>>& variables) {
    return from_map(value, variables);
}

}  // namespace tarvex::http
