/*
 * Checks the arguments and options of rewrite rules and the `rewrite_log` switch. `validate`
 * passes each `rewrite` entry to `check_rule`, which hands the entry's child block, if it has one,
 * to `check_options`. Each check returns an empty result for success or an error built by `fail`
 * with the span of the offending entry, and the callers pass the first error straight up.
 */
#include "modules/http-rewrite/rewrite_validator.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/layered_configuration.hpp"
#include "modules/http-rewrite/rewrite_config.hpp"
#include "types/http/regex.hpp"

namespace tarvex::http_rewrite {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using core::ValidationResult;

// The unknown-option message in `check_options` spells these names out by hand, so a new name
// belongs in both places. Except for `name`, an option's value is checked as a boolean.
constexpr std::string_view options[] = {"last", "directory", "file", "allow_double_slashes",
                                        "name"};

ValidationResult fail(std::string message, const ServerConfigurationDirectiveEntry& entry) {
    return core::validation_error(std::move(message), core::directive_entry_span(entry));
}

// An option with no value passes, as a bare `last` does. A repeated option is not refused: each of
// its entries is checked in turn.
ValidationResult check_options(const ServerConfigurationBlock& block) {
    // Names in byte order, so that the fault reported is the same on every run.
    std::vector<std::string_view> names;
    for (const auto& [name, entries] : *block.directives) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (std::string_view name : names) {
        const auto& entries = *block.find(name);
        if (std::find(std::begin(options), std::end(options), name) == std::end(options)) {
            // An unknown name with no entries is skipped, because the error below takes its
            // position from `entries.front()`, which needs at least one entry.
            if (entries.empty()) {
                continue;
            }
            return fail(fmt::format("Invalid `rewrite` — unknown option `{}` in rewrite block "
                                    "(recognized options: last, directory, file, "
                                    "allow_double_slashes, name)",
                                    name),
                        entries.front());
        }
        for (const ServerConfigurationDirectiveEntry& entry : entries) {
            if (entry.args.size() > 1) {
                return fail(fmt::format("Invalid `{}` — must have at most one value", name), entry);
            }
            if (entry.args.size() == 1) {
                const bool is_name = name == "name";
                const bool ok = is_name ? entry.args[0].is_string() : entry.args[0].is_boolean();
                if (!ok) {
                    return fail(fmt::format("Invalid `{}` — must be {}", name,
                                            is_name ? "a plain string" : "a boolean"),
                                entry);
                }
            }
        }
    }
    return {};
}

ValidationResult check_rule(const ServerConfigurationDirectiveEntry& entry) {
    // The count comes first, since the checks below index `args[0]` and `args[1]`.
    if (entry.args.size() != 2) {
        return fail(fmt::format("Invalid `rewrite` — must have exactly two arguments (regex and "
                                "replacement), got {}",
                                entry.args.size()),
                    entry);
    }
    // A value of another type becomes no pattern at all, so a wrong type and a broken expression
    // both end in the one error below.
    const std::optional<std::string> pattern =
        entry.args[0].is_string() || entry.args[0].is_interpolated()
            ? rewrite_argument_text(entry.args[0])
            : std::nullopt;
    if (!pattern || !http::check_pattern(*pattern)) {
        return fail(
            "Invalid `rewrite` — the regular expression must be a valid regular "
            "expression string",
            entry);
    }
    if (!entry.args[1].is_string() && !entry.args[1].is_interpolated()) {
        return fail("Invalid `rewrite` — the replacement must be a string", entry);
    }
    if (entry.children) {
        return check_options(*entry.children);
    }
    return {};
}

}  // namespace

// Faults in `rewrite` are reported ahead of those in `rewrite_log`, whatever their order in the
// configuration text. A directive is marked handled before its entries are checked, and only when
// the block has it.
ValidationResult RewriteValidator::validate(const ServerConfigurationBlock& block,
                                            core::ValidationContext& context) const {
    if (const auto* entries = block.find("rewrite")) {
        context.mark_handled("rewrite");
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (auto checked = check_rule(entry); !checked) {
                return checked;
            }
        }
    }
    if (const auto* entries = block.find("rewrite_log")) {
        context.mark_handled("rewrite_log");
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (entry.args.size() > 1) {
                return fail(fmt::format("Invalid `rewrite_log` — must have zero or one value, "
                                        "got {}",
                                        entry.args.size()),
                            entry);
            }
            if (entry.args.size() == 1 && !entry.args[0].is_boolean()) {
                return fail("Invalid `rewrite_log` — must be a boolean", entry);
            }
        }
    }
    return {};
}

}  // namespace tarvex::http_rewrite
