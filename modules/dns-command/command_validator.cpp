/*
 * Checks the provider's settings at configuration time by resolving `command` as the provider's
 * build does. A command that gives no string is an error; one that is not an absolute path only
 * adds a diagnostic.
 */
#include "modules/dns-command/command_validator.hpp"

#include <map>

#include "types/http/interpolation.hpp"

namespace tarvex::dns_command {

core::ValidationResult CommandProviderValidator::validate(
    const core::ServerConfigurationBlock& block, core::ValidationContext& context) const {
    std::optional<std::string> command;
    if (const auto* entries = block.find("command");
        entries != nullptr && !entries->empty() && !entries->front().args.empty()) {
        command = http::value_as_interpolated_string(
            entries->front().args.front(), std::map<std::string, std::string, std::less<>>{});
    }
    // Marked before the error return, so both keys count as handled even when validation fails.
    // The value of min_ttl is not checked.
    context.mark_handled("command");
    context.mark_handled("min_ttl");
    if (!command) {
        return core::validation_error("Missing or invalid `command` for 'command' DNS provider");
    }
    // The empty test comes first because front() needs at least one character.
    if (command->empty() || command->front() != '/') {
        context.diagnostics.push_back(core::ConfigurationDiagnostic{
            core::DiagnosticKind::BestPracticeViolation,
            "The `command` DNS provider executes an external program; prefer an absolute, "
            "trusted path to avoid running untrusted binaries from PATH.",
            context.scope, std::nullopt});
    }
    return {};
}

}  // namespace tarvex::dns_command
