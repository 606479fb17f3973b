#pragma once

// Handing a block to the validator of the provider it names. A provider block (an
// `observability` block, a host's `tls` block, ACME's `dns` block) names its provider with a
// `provider` directive; the validator registered under (provider name, category) checks the
// rest of the block in a context of its own, and whatever it did not handle is reported.

#include <optional>
#include <string_view>

#include "core/server_configuration.hpp"
#include "core/validation.hpp"

namespace tarvex::core {

// The provider named by `provider` in `block` (a plain string first argument of its first
// entry), else `default_provider`, checks `block`. Its findings are appended to `context`,
// followed by one "Unknown directive" finding per entry of every directive it left unhandled
// ("`{}` is unused in the block for `{}` namespace"). Callers with a directive written without
// a block pass an empty block.
ValidationResult validate_provider_block(
    const ServerConfigurationBlock& block, ValidationContext& context, std::string_view category,
    std::optional<std::string_view> default_provider = std::nullopt);

// For a provider validator that meets, inside the block it checks, a directive naming a further
// provider (a log format named by `format`): that provider checks the same block. The names it
// handled count as handled in `context`, so the caller does not report them; no unused report.
ValidationResult validate_provider_subblock(
    const ServerConfigurationBlock& block, ValidationContext& context,
    std::string_view provider_directive, std::string_view category,
    std::optional<std::string_view> default_provider = std::nullopt);

}  // namespace tarvex::core
