#pragma once

// The validation pass run on every generation and by `validate` and `doctor`.

#include <string>
#include <vector>

#include "core/module.hpp"
#include "core/result.hpp"
#include "core/server_configuration.hpp"
#include "core/validation.hpp"

namespace tarvex::entrypoint {

struct ValidationResult {
    std::vector<core::ConfigurationDiagnostic> diagnostics;
    bool valid = true;
};

inline constexpr const char* kValidationFailed =
    "The configuration validation failed. Check the configuration diagnostics above.";

// Runs every global validator over the global block, then the protocol validators over every
// scope the loaders list, and reports directives nobody claimed as unknown.
ValidationResult validate_configuration(const core::ModuleLoaders& loaders,
                                        const core::ServerConfiguration& configuration,
                                        const core::ConfigurationValidators& validators,
                                        const core::ProtocolValidators& protocol_validators,
                                        std::shared_ptr<const core::ProviderValidators> providers);

// The same with every validator the loaders register, for a command that checks one
// configuration once.
ValidationResult validate_configuration(const core::ModuleLoaders& loaders,
                                        const core::ServerConfiguration& configuration);

// Drops the best-practice findings, keeping the order of the rest.
void remove_best_practice(ValidationResult& result);

// Logs every finding at WARN; an invalid result is the "validation failed" error. With
// `success_line`, an empty valid result logs "All good! ..." at INFO.
Result<void> report_diagnostics(const ValidationResult& result, bool success_line);

std::string diagnostics_to_json(const ValidationResult& result);

}  // namespace tarvex::entrypoint
