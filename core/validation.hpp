#pragma once

// Configuration validation hooks: the validator interfaces that modules implement, the
// context one validation pass threads through them, and the findings they report.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/server_configuration.hpp"

namespace tarvex::core {

enum class DiagnosticKind : std::uint8_t {
    InvalidConfiguration = 0,
    UnknownDirective = 1,
    BestPracticeViolation = 2,
};

// "Invalid configuration", "Unknown directive" or "Best practice violation".
std::string_view to_string(DiagnosticKind kind) noexcept;

// One finding of a validation pass.
struct ConfigurationDiagnostic {
    DiagnosticKind kind = DiagnosticKind::InvalidConfiguration;
    std::string message;
    // Label of the scope the finding belongs to; none for the global block.
    std::optional<std::string> scope;
    std::optional<ServerConfigurationSpan> span;
    // A best-practice finding that `validate` and `run` show too, not only `doctor`: a setting
    // that opens what the defaults keep closed.
    bool shown_outside_doctor = false;

    bool operator==(const ConfigurationDiagnostic&) const = default;
};

// The printed form: kind, the location in round brackets, ": " and the message, e.g.
// "Best practice violation (block 'example.com' in file 'sites.conf' at line 12, column 5): ...".
std::string to_string(const ConfigurationDiagnostic& diagnostic);

// The failure of a validator: it ends the validation of the block and becomes one
// "Invalid configuration" diagnostic, placed at `span` or, without one, at the block.
struct ValidationError {
    std::string message;
    std::optional<ServerConfigurationSpan> span;

    bool operator==(const ValidationError&) const = default;
};

using ValidationResult = tl::expected<void, ValidationError>;

inline tl::unexpected<ValidationError> validation_error(
    std::string message, std::optional<ServerConfigurationSpan> span = std::nullopt) {
    return tl::unexpected<ValidationError>(ValidationError{std::move(message), std::move(span)});
}

// "Invalid directive '{name}': expected {expected} argument(s), got {got}", the one wording
// every validator uses for a wrong argument count.
std::string argument_count_message(std::string_view directive, std::size_t expected,
                                   std::size_t got);

class ProviderValidator;

// Provider validators are keyed by (provider name, category); the comparator is transparent so
// that a lookup with two string_views allocates nothing.
using ProviderValidatorKey = std::pair<std::string, std::string>;
struct ProviderValidatorKeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
        return std::tuple<std::string_view, std::string_view>(a.first, a.second) <
               std::tuple<std::string_view, std::string_view>(b.first, b.second);
    }
};
using ProviderValidators =
    std::map<ProviderValidatorKey, std::shared_ptr<ProviderValidator>, ProviderValidatorKeyLess>;

using DirectiveNameSet = std::unordered_set<std::string, StringHash, StringEq>;

// What every validator call of one validation pass sees.
struct ValidationContext {
    // Findings so far, in the order recorded.
    std::vector<ConfigurationDiagnostic> diagnostics;
    // Label of the scope being validated; none while the global block is validated.
    std::optional<std::string> scope;
    // Directive names some validator handled; the rest of the block is reported as unknown.
    DirectiveNameSet handled_directives;
    // True while the validators run over the global block.
    bool global_block = false;
    // Filled once by every loader's register_provider_validators.
    std::shared_ptr<const ProviderValidators> provider_validators =
        std::make_shared<const ProviderValidators>();

    void mark_handled(std::string_view name);
    bool is_handled(std::string_view name) const;

    // A fresh context for a nested provider block: no findings, no handled names, not the
    // global block, the same scope label and provider validators.
    ValidationContext sub_context() const;

    // The validator registered for (provider name, category), or null.
    std::shared_ptr<ProviderValidator> find_provider_validator(std::string_view provider,
                                                               std::string_view category) const;
};

class ConfigurationValidator {
  public:
    virtual ~ConfigurationValidator() = default;
    virtual ValidationResult validate(const ServerConfigurationBlock& block,
                                      ValidationContext& context) const = 0;
};

// Validates the block of one provider, found by provider name and category ("tls",
// "observability", "dns", "logformat", "logformat_application").
class ProviderValidator {
  public:
    virtual ~ProviderValidator() = default;
    virtual ValidationResult validate(const ServerConfigurationBlock& block,
                                      ValidationContext& context) const = 0;
};

}  // namespace tarvex::core
