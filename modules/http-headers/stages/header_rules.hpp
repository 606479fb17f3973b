#pragma once

// The `header` rules of a request: what they do, read once per configuration layer list, and
// the checks of header names and values both the validator and the stage make.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/layered_configuration.hpp"
#include "core/server_configuration.hpp"
#include "modules/http-headers/stages/cors.hpp"

namespace tarvex::http_headers {

enum class HeaderOperationKind : std::uint8_t { Set, Append, Remove };

// An HTTP field name: one or more token characters (RFC 9110).
bool is_field_name(std::string_view name) noexcept;
// A value the rules may write: every byte a tab, 0x20 to 0x7E, or 0x80 and up.
bool is_valid_header_value(std::string_view value) noexcept;

inline constexpr std::string_view invalid_field_name_text = "invalid HTTP header name";

// One rule as the configuration writes it. The value is interpolated per request.
struct HeaderRule {
    HeaderOperationKind kind = HeaderOperationKind::Set;
    // Lower case.
    std::string name;
    // Set and Append: the configured value (in the layers, which outlive the rules).
    const core::ServerConfigurationValue* value = nullptr;
    // The value's text when it is a plain string, checked once: nothing to interpolate.
    std::optional<std::string_view> plain;
    bool plain_valid = false;
    // The rule's index among the interpolated rules; -1 for plain values and removals.
    int slot = -1;
};

// Everything the `headers` stage reads from a configuration, derived once per layer list.
struct HeaderRules {
    std::vector<HeaderRule> rules;
    int interpolated = 0;
    // The first fault of the rules in collected order; with it no rule and no CORS applies.
    std::optional<std::string> error;
    bool has_header_entries = false;
    // The settings of the `cors` entry that applies; none without a `cors` directive.
    std::optional<CorsConfig> cors;

    bool active() const noexcept { return has_header_entries || cors.has_value(); }

    static HeaderRules derive(const core::LayeredConfiguration& configuration);
};

// The rules of the `header` entries in the order given (most specific layer first, file order
// within a layer); the first entry that does not read gives the error text instead.
struct ParsedRules {
    std::vector<HeaderRule> rules;
    int interpolated = 0;
    std::optional<std::string> error;
};
ParsedRules parse_header_rules(
    const std::vector<const core::ServerConfigurationDirectiveEntry*>& entries);

}  // namespace tarvex::http_headers
