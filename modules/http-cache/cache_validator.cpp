/*
 * Checks the `cache` directives of one configuration block with two kinds of outcome: a malformed
 * directive ends the check with an error, while valid but doubtful settings are collected as
 * diagnostics in the shared context. `validate` tells the global form from the other one and hands
 * the nested block to `cache_block`; in global scope the `zone` entries then go on to
 * `zone_definition`. Both refuse misplaced nested blocks before they report unknown names and
 * check values. The first error returns at once, and diagnostics added before it stay in the
 * context.
 */
#include "modules/http-cache/cache_validator.hpp"

#include <fmt/format.h>

#include "core/duration.hpp"
#include "core/layered_configuration.hpp"
#include "types/http/header_name.hpp"
#include "types/http/ip_address.hpp"

namespace tarvex::http_cache {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using Entries = std::vector<ServerConfigurationDirectiveEntry>;
using Result = core::ValidationResult;

// `cache_block` uses this list twice: a name left out of it is reported as unused, and a nested
// block under that name is not refused. A new directive has to be added here as well as checked
// below.
constexpr std::string_view allowed_names[] = {"max_response_size",
                                              "litespeed_override_cache_control",
                                              "emit_litespeed_headers",
                                              "purge_method",
                                              "purge_allowed_ips",
                                              "purge_propagation",
                                              "vary",
                                              "vary_cookies",
                                              "ignore",
                                              "ignore_request_cache_control",
                                              "enable_stale_while_revalidate",
                                              "enable_stale_if_error",
                                              "coalesce_timeout",
                                              "zone",
                                              "max_entries",
                                              "persist",
                                              "persist_interval",
                                              "persist_private"};
// The order matters only for which error is returned first when several of these directives are
// malformed.
constexpr std::string_view propagation_names[] = {"control_plane_url", "shared_secret", "node_id"};
// The directives a global `zone` block may hold. They go through the same argument checks as their
// namesakes directly under `cache`.
constexpr std::string_view zone_names[] = {"max_entries", "persist", "persist_interval",
                                           "persist_private"};

// The result converts both to the plain result and to the one carrying a bool, so every check can
// return it directly. The span comes from the directive entry, not from a single argument.
tl::unexpected<core::ValidationError> fail(std::string message,
                                           const ServerConfigurationDirectiveEntry& entry) {
    return core::validation_error(std::move(message), core::directive_entry_span(entry));
}

// Records a finding without stopping the check. The scope is taken from the context, so callers
// supply only the kind, the text and, where there is an entry to point at, a span.
void add(core::ValidationContext& context, core::DiagnosticKind kind, std::string message,
         std::optional<core::ServerConfigurationSpan> span) {
    context.diagnostics.push_back({kind, std::move(message), context.scope, std::move(span)});
}

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
    // The array is bound by reference, which keeps its length N in the type; the loop needs no
    // separate count. Names must match exactly, including case.
    for (std::string_view n : names) {
        if (n == name) {
            return true;
        }
    }
    return false;
}

template <std::size_t N>
void report_unknown(const ServerConfigurationBlock& block, const std::string_view (&names)[N],
                    core::ValidationContext& context) {
    // Gives one diagnostic per unknown name, placed at its first entry, however often the name is
    // repeated. The test for an empty list must stay, because `front()` on an empty vector is
    // undefined.
    for (const auto& [name, entries] : *block.directives) {
        if (!listed(names, name) && !entries.empty()) {
            add(context, core::DiagnosticKind::UnknownDirective,
                fmt::format("`{}` is unused in the block", name),
                core::directive_entry_span(entries.front()));
        }
    }
}

const Entries& entries_of(const ServerConfigurationBlock& block, std::string_view name) {
    // The shared empty list outlives every call, so a reference to it can be returned and callers
    // can loop over a missing directive without a null check.
    static const Entries none;
    const Entries* found = block.find(name);
    return found ? *found : none;
}

// Accepts exactly one integer of zero or more: `0` passes, `-1` fails, and so does a number
// written as a string. The count is tested first because the next step reads `args[0]`.
Result integer_directive(std::string_view name, const ServerConfigurationDirectiveEntry& entry) {
    if (entry.args.size() != 1) {
        return fail(fmt::format("Invalid `{}` - expected exactly one integer argument", name),
                    entry);
    }
    const std::int64_t* n = entry.args[0].as_number();
    if (n == nullptr) {
        return fail(fmt::format("Invalid `{}` - expected an integer value", name), entry);
    }
    if (*n < 0) {
        return fail(fmt::format("Invalid `{}` - expected a non-negative integer", name), entry);
    }
    return {};
}

// Checks a flag; true when the entry switches it on.
tl::expected<bool, core::ValidationError> flag_directive(
    std::string_view name, const ServerConfigurationDirectiveEntry& entry) {
    // No argument means on, so a bare directive gives the same result as one followed by `true`.
    // In the returned value, an error and a valid `false` are different things: callers test `!on`
    // for the error and `*on` for the setting.
    if (entry.args.size() > 1) {
        return fail(fmt::format("Invalid `{}` - expected at most one boolean argument", name),
                    entry);
    }
    if (entry.args.size() == 1) {
        const bool* b = entry.args[0].as_boolean();
        if (b == nullptr) {
            return fail(fmt::format("Invalid `{}` - expected a boolean value", name), entry);
        }
        return *b;
    }
    return true;
}

// Checks only the number and type of arguments. The directory itself is not looked up here.
Result persist_directive(const ServerConfigurationDirectiveEntry& entry) {
    if (entry.args.size() != 1) {
        return fail("Invalid `persist` - expected exactly one string argument (the directory path)",
                    entry);
    }
    if (!entry.args[0].is_string()) {
        return fail("Invalid `persist` - expected a string value", entry);
    }
    return {};
}

Result persist_interval_directive(const ServerConfigurationDirectiveEntry& entry) {
    if (entry.args.size() != 1) {
        return fail("Invalid `persist_interval` - expected exactly one duration argument", entry);
    }
    const std::string* text = entry.args[0].as_string();
    if (text == nullptr) {
        return fail("Invalid `persist_interval` - expected a duration string", entry);
    }
    auto parsed = core::parse_duration(*text);
    if (!parsed) {
        return fail(
            fmt::format("Invalid `persist_interval` duration: {}", parsed.error().message()),
            entry);
    }
    // The cast drops fractions of a second, so 999 ms becomes 0 and is refused, while 1500 ms
    // becomes 1 and passes.
    if (std::chrono::duration_cast<std::chrono::seconds>(*parsed).count() == 0) {
        return fail("Invalid `persist_interval` - minimum is 1 second(s)", entry);
    }
    return {};
}

template <std::size_t N>
Result no_nested_blocks(const ServerConfigurationBlock& block, const std::string_view (&names)[N],
                        bool skip_blocks_allowed) {
    // Goes through the known names only, so a block under an unknown name is left to
    // `report_unknown`. With the flag set, `zone` and `purge_propagation` are passed over, since
    // whether they may hold a block is decided where each is checked.
    for (std::string_view name : names) {
        if (skip_blocks_allowed && (name == "zone" || name == "purge_propagation")) {
            continue;
        }
        for (const auto& entry : entries_of(block, name)) {
            if (entry.children) {
                return fail(fmt::format("Invalid `{}` - nested blocks are not supported", name),
                            entry);
            }
        }
    }
    return {};
}

Result cache_block(const ServerConfigurationBlock& block, core::ValidationContext& context,
                   bool has_basic_auth, bool global) {
    // Comes before anything is added to the context, so a misplaced nested block is returned as an
    // error without diagnostics from this block.
    if (auto r = no_nested_blocks(block, allowed_names, true); !r) {
        return r;
    }
    // An unknown name is a diagnostic, not an error: checking goes on and the block can still be
    // accepted.
    report_unknown(block, allowed_names, context);
    for (std::string_view name : {"max_entries", "max_response_size", "coalesce_timeout"}) {
        for (const auto& entry : entries_of(block, name)) {
            if (auto r = integer_directive(name, entry); !r) {
                return r;
            }
        }
    }
    // An empty warning text marks a flag whose argument is checked but which gives no diagnostic
    // when switched on.
    struct Flag {
        std::string_view name;
        std::string_view warning;
    };
    const Flag flags[] = {
        {"litespeed_override_cache_control",
         "`litespeed_override_cache_control` makes LiteSpeed cache headers override standard "
         "HTTP cache policy; enable it only for applications that require LiteSpeed-compatible "
         "semantics"},
        {"ignore_request_cache_control",
         "`ignore_request_cache_control` is enabled - cache policy will be ignored based on "
         "request headers"},
        {"emit_litespeed_headers", ""},
    };
    for (const Flag& flag : flags) {
        // Repeated entries are each checked and each warned about; a later `false` does not take
        // back the warning for an earlier `true`.
        for (const auto& entry : entries_of(block, flag.name)) {
            auto on = flag_directive(flag.name, entry);
            // This tests for a malformed flag, not for one that is off. The error is wrapped again
            // because the two result types carry different values.
            if (!on) {
                return tl::unexpected(on.error());
            }
            if (*on && !flag.warning.empty()) {
                add(context, core::DiagnosticKind::BestPracticeViolation, std::string(flag.warning),
                    core::directive_entry_span(entry));
            }
        }
    }
    for (const auto& entry : entries_of(block, "purge_method")) {
        auto on = flag_directive("purge_method", entry);
        if (!on) {
            return tl::unexpected(on.error());
        }
        // Warns when purging is switched on with no access control in sight. Outside global scope
        // either `basic_auth` or `purge_allowed_ips` silences it; in global scope only
        // `purge_allowed_ips` does. With `basic_auth` alone, for example, a non-global block gives
        // no warning, but a global one would.
        if (*on && (global || !has_basic_auth) && !block.has("purge_allowed_ips")) {
            add(context, core::DiagnosticKind::BestPracticeViolation,
                "`purge_method` is enabled without `purge_allowed_ips` or a `basic_auth` block in "
                "the same scope; add an explicit purge access control before relying on cache "
                "purging",
                core::directive_entry_span(entry));
        }
    }
    // All addresses are parsed before the next loop looks for open ranges, so one bad address
    // returns its error before any warning about a range is added.
    for (const auto& entry : entries_of(block, "purge_allowed_ips")) {
        if (entry.args.empty()) {
            return fail("Invalid `purge_allowed_ips` - expected at least one IP or CIDR", entry);
        }
        for (const auto& arg : entry.args) {
            const std::string* text = arg.as_string();
            if (text == nullptr) {
                return fail("Invalid `purge_allowed_ips` - expected string IP/CIDR values", entry);
            }
            if (!http::parse_ip_network(*text)) {
                return fail(
                    fmt::format("Invalid `purge_allowed_ips` - invalid IP or CIDR `{}`", *text),
                    entry);
            }
        }
    }
    for (const auto& entry : entries_of(block, "purge_allowed_ips")) {
        for (const auto& arg : entry.args) {
            const std::string* text = arg.as_string();
            // The text is compared as written in the configuration, and either of the two ranges
            // gives one diagnostic per matching argument.
            if (text && (*text == "0.0.0.0/0" || *text == "::/0")) {
                add(context, core::DiagnosticKind::BestPracticeViolation,
                    "`purge_allowed_ips` allows every source address; restrict cache purging to "
                    "trusted operators or internal networks",
                    core::directive_entry_span(entry));
            }
        }
    }
    for (std::string_view name : {"vary", "ignore"}) {
        for (const auto& entry : entries_of(block, name)) {
            if (entry.args.empty()) {
                return fail(fmt::format("Invalid `{}` - expected at least one header name", name),
                            entry);
            }
            for (const auto& arg : entry.args) {
                const std::string* text = arg.as_string();
                if (text == nullptr) {
                    return fail(fmt::format("Invalid `{}` - expected string header names", name),
                                entry);
                }
                // Only the view is narrowed; the configured string stays as it is, and the error
                // message quotes it with its blanks. So ` Accept ` is checked as `Accept`, while a
                // string of blanks becomes empty and is refused.
                std::string_view trimmed = *text;
                while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) {
                    trimmed.remove_prefix(1);
                }
                while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) {
                    trimmed.remove_suffix(1);
                }
                if (trimmed.empty() || http::header_name_error(trimmed)) {
                    return fail(fmt::format("Invalid `{}` - invalid header name `{}`", name, *text),
                                entry);
                }
            }
        }
    }
    for (const auto& entry : entries_of(block, "purge_propagation")) {
        // Here a block is required, the reverse of the rule `no_nested_blocks` applies to the
        // other names. That is why this directive was passed over there.
        if (!entry.children) {
            return fail("Invalid `purge_propagation` - expected a block with nested directives",
                        entry);
        }
        const ServerConfigurationBlock& child = *entry.children;
        // This pass makes sure that each known inner directive has exactly one string argument.
        // The loops below read `args[0]` without a check and depend on it having run first.
        for (std::string_view name : propagation_names) {
            for (const auto& inner : entries_of(child, name)) {
                if (inner.children) {
                    return fail(fmt::format("Invalid `{}` - nested blocks are not supported", name),
                                inner);
                }
                if (inner.args.size() != 1) {
                    return fail(
                        fmt::format("Invalid `{}` - expected exactly one string argument", name),
                        inner);
                }
                if (!inner.args[0].is_string()) {
                    return fail(fmt::format("Invalid `{}` - expected a string value", name), inner);
                }
            }
        }
        report_unknown(child, propagation_names, context);
        for (const auto& inner : entries_of(child, "control_plane_url")) {
            const std::string* url = inner.args[0].as_string();
            // A URL with another scheme is still accepted; it only gives a diagnostic.
            if (url && !url->starts_with("https://")) {
                add(context, core::DiagnosticKind::BestPracticeViolation,
                    "`control_plane_url` should use HTTPS in production environments",
                    core::directive_entry_span(inner));
            }
        }
        for (const auto& inner : entries_of(child, "shared_secret")) {
            // Peers are never let in with an empty secret, so with one no peer purge is taken
            // and the webhooks carry nothing that authenticates them.
            if (const std::string* secret = inner.args[0].as_string(); secret && secret->empty()) {
                add(context, core::DiagnosticKind::BestPracticeViolation,
                    "`shared_secret` is empty; an empty secret authenticates no purge: every peer "
                    "purge is refused and purge webhooks go out unauthenticated; set a non-empty "
                    "shared secret",
                    core::directive_entry_span(inner));
                // Changes the diagnostic that `add` has just appended, so nothing may be added
                // between the two statements.
                context.diagnostics.back().shown_outside_doctor = true;
            }
        }
        // Covers a secret that is absent, while the loop above covers one that is present but
        // empty, so one block does not get both. There is no entry to point at for a missing
        // directive, hence no span.
        if (child.has("control_plane_url") && !child.has("shared_secret")) {
            add(context, core::DiagnosticKind::BestPracticeViolation,
                "`purge_propagation` has `control_plane_url` but no `shared_secret`; add a shared "
                "secret to authenticate purge webhooks",
                std::nullopt);
        }
    }
    for (const auto& entry : entries_of(block, "zone")) {
        // Outside global scope a `zone` entry can only give a name. In global scope the block is
        // let through here, and `validate` then passes the entry to `zone_definition`, which
        // requires it.
        if (!global && entry.children) {
            return fail("Invalid `zone` - expected a string argument, not a block", entry);
        }
        if (entry.args.size() != 1) {
            return fail("Invalid `zone` - expected exactly one string argument (the zone name)",
                        entry);
        }
        if (!entry.args[0].is_string()) {
            return fail("Invalid `zone` - expected a string value", entry);
        }
    }
    for (const auto& entry : entries_of(block, "persist")) {
        if (auto r = persist_directive(entry); !r) {
            return r;
        }
    }
    for (const auto& entry : entries_of(block, "persist_interval")) {
        if (auto r = persist_interval_directive(entry); !r) {
            return r;
        }
    }
    for (const auto& entry : entries_of(block, "persist_private")) {
        auto on = flag_directive("persist_private", entry);
        if (!on) {
            return tl::unexpected(on.error());
        }
        // The warning depends on the value, so `persist_private false` passes without one.
        if (*on) {
            add(context, core::DiagnosticKind::BestPracticeViolation,
                "`persist_private` writes private cache entries to disk; make sure the persistence "
                "directory is protected and required by your privacy policy",
                core::directive_entry_span(entry));
        }
    }
    return {};
}

// Checks one named zone of the global block. `max_entries` is optional here, whereas the enclosing
// global block must have its own.
Result zone_definition(const ServerConfigurationDirectiveEntry& entry,
                       core::ValidationContext& context) {
    if (entry.args.size() != 1) {
        return fail("Invalid `zone` - expected exactly one string argument (the zone name)", entry);
    }
    if (!entry.args[0].is_string()) {
        return fail("Invalid `zone` - expected a string value", entry);
    }
    // `cache_block` accepts a global `zone` that has only a name; this is the step that refuses
    // it.
    if (!entry.children) {
        return fail("Invalid `zone` - expected a block with nested directives", entry);
    }
    const ServerConfigurationBlock& block = *entry.children;
    // Neither `zone` nor `purge_propagation` is in `zone_names`, so there is nothing to pass over
    // and every listed name must be free of a block.
    if (auto r = no_nested_blocks(block, zone_names, false); !r) {
        return r;
    }
    report_unknown(block, zone_names, context);
    for (const auto& inner : entries_of(block, "max_entries")) {
        if (auto r = integer_directive("max_entries", inner); !r) {
            return r;
        }
    }
    for (const auto& inner : entries_of(block, "persist")) {
        if (auto r = persist_directive(inner); !r) {
            return r;
        }
    }
    for (const auto& inner : entries_of(block, "persist_interval")) {
        if (auto r = persist_interval_directive(inner); !r) {
            return r;
        }
    }
    for (const auto& inner : entries_of(block, "persist_private")) {
        // Tests only for a malformed argument, so both `true` and `false` pass.
        if (auto on = flag_directive("persist_private", inner); !on) {
            return tl::unexpected(on.error());
        }
    }
    return {};
}

}  // namespace

core::ValidationResult CacheValidator::validate(const ServerConfigurationBlock& block,
                                                core::ValidationContext& context) const {
    // A block without `cache` is valid and is not marked as handled.
    const Entries* entries = block.find("cache");
    if (entries == nullptr) {
        return {};
    }
    // Marked before the entries are checked, so the directive counts as handled even if an error
    // follows.
    context.mark_handled("cache");
    for (const auto& entry : *entries) {
        if (context.global_block) {
            if (!entry.args.empty()) {
                return fail("Invalid `cache` - global cache configuration only supports block form",
                            entry);
            }
            if (!entry.children) {
                return fail("Invalid `cache` - global cache configuration requires a block", entry);
            }
            // `basic_auth` is passed as absent because it does not count as purge protection in
            // global scope.
            if (auto r = cache_block(*entry.children, context, false, true); !r) {
                return r;
            }
            // Comes after `cache_block`, so a malformed `max_entries` gets its own error and this
            // one means it is missing. The requirement holds for each global `cache` entry on its
            // own.
            if (!entry.children->has("max_entries")) {
                return core::validation_error(
                    "Invalid `cache` - global cache configuration requires `max_entries`",
                    entry.children->span ? entry.children->span
                                         : core::directive_entry_span(entry));
            }
            for (const auto& inner : entries_of(*entry.children, "zone")) {
                if (auto r = zone_definition(inner, context); !r) {
                    return r;
                }
            }
            continue;
        }
        // Without a block, `cache` is a switch: it may stand alone or take one boolean, and there
        // is nothing nested to check.
        if (!entry.children) {
            if (entry.args.size() > 1) {
                return fail("Invalid `cache` - expected at most one boolean argument", entry);
            }
            if (entry.args.size() == 1 && !entry.args[0].is_boolean()) {
                return fail("Invalid `cache` - expected a boolean value", entry);
            }
            continue;
        }
        if (!entry.args.empty()) {
            return fail("Invalid `cache` - block form does not accept boolean arguments", entry);
        }
        // `basic_auth` is looked up in the block that contains `cache`, not inside the `cache`
        // block itself.
        if (auto r = cache_block(*entry.children, context, block.has("basic_auth"), false); !r) {
            return r;
        }
    }
    return {};
}

}  // namespace tarvex::http_cache
