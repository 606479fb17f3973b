/*
 * Checks the shape of `canary` blocks and reports the first problem found together with its source
 * span. CanaryValidator::validate checks the name and nested block of an entry, then
 * check_canary_block sends each sub-directive to its own check and afterwards applies the rules
 * that span several directives. Nothing is converted or stored for later use; the one piece of
 * shared state is the set of variant names, which lives as long as the check of a single block.
 */
#include "modules/http-canary/canary_validator.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

#include "core/directive_args.hpp"
#include "core/duration.hpp"
#include "core/layered_configuration.hpp"

namespace tarvex::http_canary {

namespace {

using Block = core::ServerConfigurationBlock;
using Entry = core::ServerConfigurationDirectiveEntry;
using core::is_scalar_value;
using core::sorted_directive_names;
using core::validation_error;
using core::ValidationResult;

// Adds each accepted name to the caller's set, which is how duplicates are found across entries:
// `variant a 90` followed by `variant a 10` fails on the second. The argument count is tested
// first because the later steps index both arguments.
ValidationResult check_variants(const std::vector<Entry>& entries, std::set<std::string>& names) {
    for (const Entry& entry : entries) {
        const auto span = core::directive_entry_span(entry);
        if (entry.args.size() != 2) {
            return validation_error(
                fmt::format("Invalid `variant` — must have exactly two arguments (name and "
                            "weight), got {}",
                            entry.args.size()),
                span);
        }
        const std::string* name = entry.args[0].as_string();
        if (name == nullptr) {
            return validation_error("Invalid `variant` — the variant name must be a string", span);
        }
        const std::int64_t* weight = entry.args[1].as_number();
        if (weight == nullptr) {
            return validation_error(
                "Invalid `variant` — the weight must be a positive whole number", span);
        }
        // Zero and negative weights are refused. No total is required, so weights 1 and 3 pass
        // just as 10 and 90 do.
        if (*weight < 1) {
            return validation_error("Invalid `variant` — the weight must be at least 1", span);
        }
        // insert reports false in `second` when the name is already present, so one call both
        // tests and records it.
        if (!names.insert(*name).second) {
            return validation_error(
                fmt::format("Invalid `variant` — duplicate variant name `{}` inside canary block",
                            *name),
                span);
        }
    }
    return {};
}

ValidationResult check_affinity(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        const auto span = core::directive_entry_span(entry);
        // Testing for emptiness first keeps args[0] from being read on an empty list. A missing
        // keyword and one that is not a string both end up null and share the error below.
        const std::string* keyword = entry.args.empty() ? nullptr : entry.args[0].as_string();
        if (keyword == nullptr) {
            return validation_error(
                "Invalid `affinity` — must have a keyword argument (recognized: ip, cookie, "
                "header, hash)",
                span);
        }
        if (*keyword == "ip") {
            if (entry.args.size() != 1) {
                return validation_error("Invalid `affinity` — `ip` takes no additional arguments",
                                        span);
            }
        } else if (*keyword == "cookie" || *keyword == "header" || *keyword == "hash") {
            // The count includes the keyword, hence 2 here and the subtraction in the message:
            // `affinity cookie` reports 0 and `affinity cookie a b` reports 2. The keyword is
            // known to exist, so the subtraction cannot wrap.
            if (entry.args.size() != 2) {
                return validation_error(
                    fmt::format("Invalid `affinity` — `{}` requires exactly one name argument, "
                                "got {}",
                                *keyword, entry.args.size() - 1),
                    span);
            }
            // The name's text is not needed here, so it is enough to refuse scalars; the keyword
            // had to be read as a string to be compared.
            if (is_scalar_value(entry.args[1])) {
                return validation_error(
                    fmt::format("Invalid `affinity` — the `{}` name must be a string", *keyword),
                    span);
            }
        } else {
            return validation_error(
                fmt::format("Invalid `affinity` — unknown keyword `{}` (recognized: ip, cookie, "
                            "header, hash)",
                            *keyword),
                span);
        }
    }
    return {};
}

ValidationResult check_cookie_block(const Block& block) {
    for (std::string_view name : sorted_directive_names(block)) {
        // The dereference relies on the name having come from this same block.
        const std::vector<Entry>& entries = *block.find(name);
        // Names are filtered before their entries are looked at, so the branches below can assume
        // a known name. The error uses the directive's span because no single entry is at fault.
        if (name != "ttl" && name != "path" && name != "domain" && name != "secure" &&
            name != "httponly" && name != "samesite") {
            return validation_error(
                fmt::format("Invalid `cookie` — unknown sub-directive `{}` inside cookie block "
                            "(recognized: ttl, path, domain, secure, httponly, samesite)",
                            name),
                core::directive_span(block, name));
        }
        for (const Entry& entry : entries) {
            const auto span = core::directive_entry_span(entry);
            if (name == "ttl") {
                if (entry.args.size() != 1) {
                    return validation_error(
                        fmt::format(
                            "Invalid `ttl` — requires exactly one duration argument, got {}",
                            entry.args.size()),
                        span);
                }
                // The converted duration is used only as a yes or no answer and then dropped.
                if (!core::value_as_duration(entry.args[0])) {
                    return validation_error("Invalid `ttl` — the value must be a duration", span);
                }
            } else if (name == "secure" || name == "httponly") {
                // The argument is optional, so a bare `secure` passes.
                if (entry.args.size() > 1) {
                    return validation_error(
                        fmt::format("Invalid `{}` — takes at most one boolean argument, got {}",
                                    name, entry.args.size()),
                        span);
                }
            } else {
                // `path`, `domain` and `samesite` arrive here. A name newly added to the list
                // above would also land here and need one string argument, unless it gets its own
                // branch.
                if (entry.args.size() != 1) {
                    return validation_error(
                        fmt::format("Invalid `{}` — requires exactly one argument, got {}", name,
                                    entry.args.size()),
                        span);
                }
                const std::string* text = entry.args[0].as_string();
                if (text == nullptr) {
                    return validation_error(
                        fmt::format("Invalid `{}` — the value must be a string", name), span);
                }
                if (name == "samesite") {
                    // Works on a copy because the configuration is const. Only ASCII capitals are
                    // folded, independent of locale, so `Lax` becomes `lax` and is accepted.
                    std::string lower = *text;
                    for (char& c : lower) {
                        if (c >= 'A' && c <= 'Z') {
                            c = static_cast<char>(c - 'A' + 'a');
                        }
                    }
                    if (lower != "strict" && lower != "lax" && lower != "none") {
                        return validation_error(
                            "Invalid `samesite` — must be one of strict, lax, or none", span);
                    }
                }
            }
        }
    }
    return {};
}

ValidationResult check_canary_block(const Block& block) {
    // Created anew for each block, so two canary blocks may each have a variant `a`, while one
    // block may not have it twice.
    std::set<std::string> variant_names;
    for (std::string_view name : sorted_directive_names(block)) {
        const std::vector<Entry>& entries = *block.find(name);
        // Starts as success; a branch that finds nothing wrong can leave it alone, and the shared
        // test at the end of the loop body returns any error.
        ValidationResult result;
        if (name == "variant") {
            result = check_variants(entries, variant_names);
        } else if (name == "affinity") {
            result = check_affinity(entries);
        } else if (name == "set_cookie") {
            for (const Entry& entry : entries) {
                if (entry.args.size() > 1) {
                    result = validation_error(
                        fmt::format("Invalid `set_cookie` — takes at most one boolean argument, "
                                    "got {}",
                                    entry.args.size()),
                        core::directive_entry_span(entry));
                    break;
                }
            }
        } else if (name == "cookie") {
            for (const Entry& entry : entries) {
                // An entry without a nested block has no attributes to check and is passed over.
                if (entry.children) {
                    result = check_cookie_block(*entry.children);
                    // Stopping here keeps the error: the next entry's result would otherwise
                    // overwrite it, and a valid later block would hide an invalid earlier one.
                    if (!result) {
                        break;
                    }
                }
            }
        } else {
            result = validation_error(
                fmt::format("Invalid `canary` — unknown sub-directive `{}` inside canary block "
                            "(recognized: affinity, variant, set_cookie, cookie)",
                            name),
                core::directive_span(block, name));
        }
        if (!result) {
            return result;
        }
    }
    // Runs after the loop, so a malformed variant is reported as such first. An absent directive
    // and an empty list count the same, and the span is the block's since there is no entry to
    // point to.
    const auto* variants = block.find("variant");
    if (variants == nullptr || variants->empty()) {
        return validation_error("Invalid `canary` — at least one `variant` entry is required",
                                block.span);
    }
    // Presence alone triggers this rule, whatever the argument of `set_cookie`. It has to wait
    // until the loop is done because it relates two directives.
    if (block.has("set_cookie")) {
        const auto* affinity = block.find("affinity");
        // The first `affinity` entry decides. Each test guards the next access, and a missing
        // piece gives null, which fails like a wrong keyword: `set_cookie` with `affinity ip` is
        // rejected, as is `set_cookie` with no `affinity`.
        const std::string* keyword =
            affinity == nullptr || affinity->empty() || affinity->front().args.empty()
                ? nullptr
                : affinity->front().args[0].as_string();
        if (keyword == nullptr || *keyword != "cookie") {
            return validation_error(
                "Invalid `canary` — `set_cookie` requires `affinity cookie <name>` in the same "
                "block",
                block.span);
        }
    }
    return {};
}

}  // namespace

// Describes the check of one `canary` entry as a lambda and leaves the walk over the entries to
// check_each_entry, which also receives the context.
ValidationResult CanaryValidator::validate(const Block& block,
                                           core::ValidationContext& context) const {
    const auto check = [](const Entry& entry) -> ValidationResult {
        const auto span = core::directive_entry_span(entry);
        if (entry.args.size() != 1) {
            return validation_error(
                fmt::format("Invalid `canary` — must have exactly one argument (the canary name), "
                            "got {}",
                            entry.args.size()),
                span);
        }
        if (is_scalar_value(entry.args[0])) {
            return validation_error("Invalid `canary` — the canary name must be a string", span);
        }
        // Must come before the dereference below, as an entry written without braces has no
        // children.
        if (!entry.children) {
            return validation_error(
                "Invalid `canary` — a nested block with `variant` entries is required", span);
        }
        return check_canary_block(*entry.children);
    };
    return core::check_each_entry(block, "canary", context, check);
}

}  // namespace tarvex::http_canary
