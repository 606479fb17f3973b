/*
 * Picks a validator by provider name and category, runs it on the block in a sub-context, then
 * folds the outcome into the caller's context. Both public functions share run_provider for the
 * lookup and the call and differ in what follows: one turns directives left unhandled into
 * findings, the other passes the handled names up to the caller. A failed lookup returns before
 * any finding is added.
 */
#include "core/provider_validation.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tarvex::core {
namespace {

// The plain-string first argument of the directive's first entry. An interpolated name cannot
// select a validator before anything is resolved, so it counts as no name.
std::optional<std::string_view> named_provider(const ServerConfigurationBlock& block,
                                               std::string_view directive) {
    const auto* entries = block.find(directive);
    if (entries == nullptr || entries->empty())
        return std::nullopt;
    const auto& args = entries->front().args;
    if (args.empty())
        return std::nullopt;
    // The returned view points into the string held by the block, so it is valid only while the
    // block lives unchanged.
    if (const std::string* name = args.front().as_string())
        return std::string_view(*name);
    return std::nullopt;
}

// Steps shared by both helpers up to the provider validator's call; returns the validator's
// result with the filled sub-context, or one of the two lookup failures (without location).
struct ProviderRun {
    ValidationContext sub;
    // The validator's own verdict, kept apart from a lookup failure so that its diagnostics still
    // reach the caller when the verdict is an error.
    ValidationResult result;
};

tl::expected<ProviderRun, ValidationError> run_provider(
    const ServerConfigurationBlock& block, const ValidationContext& context,
    std::string_view provider_directive, std::string_view category,
    std::optional<std::string_view> default_provider) {
    ValidationContext sub = context.sub_context();
    std::optional<std::string_view> name = named_provider(block, provider_directive);
    // The default also steps in when the directive is present but gives no plain string; the error
    // below needs both to be missing.
    if (!name)
        name = default_provider;
    if (!name) {
        return tl::unexpected(
            ValidationError{fmt::format("Missing or invalid provider name for `{}`", category)});
    }
    // The name was consumed here, not by the validator, so it is marked here; otherwise the scan
    // in validate_provider_block could report the provider directive itself as unused.
    sub.mark_handled(provider_directive);
    auto validator = context.find_provider_validator(*name, category);
    if (!validator) {
        return tl::unexpected(
            ValidationError{fmt::format("`{}` provider not found: {}", category, *name)});
    }
    ValidationResult result = validator->validate(block, sub);
    return ProviderRun{std::move(sub), std::move(result)};
}

void append_diagnostics(ValidationContext& context, std::vector<ConfigurationDiagnostic>&& found) {
    context.diagnostics.insert(context.diagnostics.end(), std::make_move_iterator(found.begin()),
                               std::make_move_iterator(found.end()));
}

}  // namespace

ValidationResult validate_provider_block(const ServerConfigurationBlock& block,
                                         ValidationContext& context, std::string_view category,
                                         std::optional<std::string_view> default_provider) {
    auto run = run_provider(block, context, "provider", category, default_provider);
    if (!run)
        return tl::unexpected(std::move(run.error()));
    append_diagnostics(context, std::move(run->sub.diagnostics));

    // Name order, so that the report reads the same on every run.
    std::vector<std::string_view> unused;
    for (const auto& [name, entries] : *block.directives) {
        if (!run->sub.is_handled(name))
            unused.push_back(name);
    }
    std::sort(unused.begin(), unused.end());
    // One finding per entry, each with its own span where it has one: if "b" appears twice and "a"
    // once, all unhandled, the report reads a, b, b.
    for (std::string_view name : unused) {
        for (const auto& entry : *block.find(name)) {
            context.diagnostics.push_back(ConfigurationDiagnostic{
                DiagnosticKind::UnknownDirective,
                fmt::format("`{}` is unused in the block for `{}` namespace", name, category),
                context.scope, entry.span ? entry.span : block.span});
        }
    }
    return std::move(run->result);
}

ValidationResult validate_provider_subblock(const ServerConfigurationBlock& block,
                                            ValidationContext& context,
                                            std::string_view provider_directive,
                                            std::string_view category,
                                            std::optional<std::string_view> default_provider) {
    auto run = run_provider(block, context, provider_directive, category, default_provider);
    if (!run)
        return tl::unexpected(std::move(run.error()));
    // These names include provider_directive, which run_provider marked in the sub-context, so the
    // enclosing block's check sees it as handled too.
    for (const auto& name : run->sub.handled_directives)
        context.mark_handled(name);
    append_diagnostics(context, std::move(run->sub.diagnostics));
    return std::move(run->result);
}

}  // namespace tarvex::core
