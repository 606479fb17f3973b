#pragma once

// Configuration values as text, with the variables of interpolated strings resolved from the
// process environment ("env." names), from a request, or from variables the caller supplies.
// A variable that cannot be resolved stays in the text as "{{name}}".

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/server_configuration.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http {

// The environment variable named by the rest of an "env." variable name, when it is set and
// valid UTF-8. Read at every call, so a changed environment shows at once.
std::optional<std::string> environment_variable(std::string_view name);

// Appends the value's text to `out`, asking `lookup(name)` (returning something convertible to
// std::optional<std::string_view>) for every variable that is not an "env." one. False, with
// `out` untouched, for Number, Float and Boolean values.
template <typename Lookup>
bool append_interpolated(const core::ServerConfigurationValue& value, Lookup&& lookup,
                         std::string& out);

// The value against a request: variables through resolve_request_variable.
std::optional<std::string> interpolate_request_value(const core::ServerConfigurationValue& value,
                                                     const HttpContext& context);

// The value against variables the caller supplies (exact, case-sensitive names).
std::optional<std::string> value_as_interpolated_string(const core::ServerConfigurationValue& value,
                                                        const RequestVariables& variables);
std::optional<std::string> value_as_interpolated_string(
    const core::ServerConfigurationValue& value,
    const std::map<std::string, std::string, std::less<>>& variables);

template <typename Lookup>
bool append_interpolated(const core::ServerConfigurationValue& value, Lookup&& lookup,
                         std::string& out) {
    if (const std::string* text = value.as_string()) {
        out.append(*text);
        return true;
    }
    const auto* parts = value.as_interpolated();
    if (parts == nullptr) {
        return false;
    }
    for (const core::InterpolationPart& part : *parts) {
        if (part.kind == core::InterpolationPart::Kind::String) {
            out.append(part.text);
            continue;
        }
        const std::string_view name = part.text;
        if (name.size() > 3 && name.substr(0, 4) == "env.") {
            if (auto env = environment_variable(name.substr(4))) {
                out.append(*env);
                continue;
            }
        } else if (auto resolved = lookup(name)) {
            out.append(std::string_view(*resolved));
            continue;
        }
        out.append("{{").append(name).append("}}");
    }
    return true;
}

}  // namespace tarvex::http
