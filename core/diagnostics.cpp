/*
 * Builds a best-practice finding that carries the scope label the validation context holds at the
 * moment of the call.
 */
#include "core/diagnostics.hpp"

namespace tarvex::core {

ConfigurationDiagnostic config_warning(const ValidationContext& context, std::string message,
                                       std::optional<ServerConfigurationSpan> span) {
    return ConfigurationDiagnostic{DiagnosticKind::BestPracticeViolation, std::move(message),
                                   context.scope, std::move(span)};
}

}  // namespace tarvex::core
