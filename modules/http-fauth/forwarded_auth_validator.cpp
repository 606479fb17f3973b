/*
 * Checks the shape of the forwarded authentication directives before anything uses them.
 * validate() handles the global connection limit first, then walks the auth_to entries and gives
 * the block of each to check_auth_to_block(), which runs small helpers per sub-directive. The
 * first error ends the whole run and is returned with the span of the entry at fault. Risky but
 * valid settings are remembered on the way and become warnings at the end, so a configuration
 * refused here does not get those two warnings.
 */
#include "modules/http-fauth/forwarded_auth_validator.hpp"

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"
#include "types/http/header_name.hpp"

namespace tarvex::http_fauth {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationSpan;
using core::ServerConfigurationValue;
using core::validation_error;
using core::ValidationResult;

constexpr std::string_view kAuthTo = "auth_to";
// The names check_auth_to_block() passes to the search for unused sub-directives. A new
// sub-directive needs an entry here as well as its own check, and its text in
// ForwardedAuthLoader::directive_docs().
constexpr std::string_view kSubdirectives[] = {
    "url",  "unix",           "limit", "idle_timeout",     "no_verification",
    "copy", "request_header", "last",  "intercept_errors", "append_uri"};

using Kind = ServerConfigurationValue::Kind;

// True for the Boolean false alone: the number 0 and the text "false" are other kinds, for which
// there is no flag to read.
bool is_false(const ServerConfigurationValue& value) {
    const bool* flag = value.as_boolean();
    return flag != nullptr && !*flag;
}

bool is_text(const ServerConfigurationValue& value) {
    return value.is_string() || value.is_interpolated();
}

// url, unix, limit and idle_timeout: one argument of the kinds `accepts` admits.
template <typename Accepts>
ValidationResult check_single(const ServerConfigurationBlock& block, std::string_view name,
                              Accepts accepts) {
    const auto* entries = block.find(name);
    // A sub-directive that is absent is valid, so none of them is mandatory here.
    if (entries == nullptr) {
        return {};
    }
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        const auto span = core::directive_entry_span(entry);
        // The count is tested first because the type test below reads args[0], which an entry
        // without arguments does not have. Repeated entries are allowed, but each one must pass.
        if (entry.args.size() != 1) {
            return validation_error(
                core::subdirective_argument_count_message(kAuthTo, name, 1, entry.args.size()),
                span);
        }
        if (!accepts(entry.args[0])) {
            return validation_error(core::subdirective_argument_type_message(kAuthTo, name, 0),
                                    span);
        }
    }
    return {};
}

// no_verification, last, intercept_errors, append_uri: bare or one Boolean.
ValidationResult check_flag(const ServerConfigurationBlock& block, std::string_view name) {
    if (const auto* entries = block.find(name)) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (!core::is_empty_or_single_boolean(entry)) {
                return validation_error(
                    core::subdirective_signature_mismatch_message(kAuthTo, name),
                    core::directive_entry_span(entry));
            }
        }
    }
    return {};
}

// A leading '-' removes a header, '+' adds one and no sign replaces it. `-X-User` is checked as
// the name X-User and needs no value; `+X-User` alone is refused, while `+X-User bob` and `X-User
// bob` pass.
ValidationResult check_request_header(const ServerConfigurationDirectiveEntry& entry) {
    const auto span = core::directive_entry_span(entry);
    if (entry.args.empty()) {
        return validation_error("request_header requires at least one argument", span);
    }
    const std::string* text = entry.args[0].as_string();
    if (text == nullptr) {
        return validation_error("The header name must be a string", span);
    }
    std::string_view name = *text;
    const bool removal = name.starts_with('-');
    // The sign has to go before the name check, which should see just the header name. `removal`
    // keeps what the sign said for the value test further down.
    if (removal || name.starts_with('+')) {
        name.remove_prefix(1);
    }
    if (auto reason = http::header_name_error(name)) {
        return validation_error(fmt::format("Invalid header name '{}': {}", name, *reason), span);
    }
    // The size test must stay in front: it keeps args[1] from being read when the name stands
    // alone.
    if (!removal && (entry.args.size() < 2 || !is_text(entry.args[1]))) {
        return validation_error("request_header requires a value for add/replace operations", span);
    }
    return {};
}

// Returns at the first sub-directive that fails. `no_verification` is an output, written only when
// the first entry of that name turns verification off; otherwise the caller's value is left as it
// was.
ValidationResult check_auth_to_block(const ServerConfigurationBlock& block,
                                     std::optional<ServerConfigurationSpan>& no_verification,
                                     core::ValidationContext& context) {
    if (auto checked = check_single(block, "url", is_text); !checked) {
        return checked;
    }
    if (auto checked = check_single(block, "unix", is_text); !checked) {
        return checked;
    }
    // `false` is accepted in place of a number, but `true` is not.
    if (auto checked = check_single(
            block, "limit",
            [](const ServerConfigurationValue& v) { return v.is_number() || is_false(v); });
        !checked) {
        return checked;
    }
    if (auto checked = check_single(block, "idle_timeout",
                                    [](const ServerConfigurationValue& v) {
                                        return v.is_string() || v.is_number() || is_false(v);
                                    });
        !checked) {
        return checked;
    }
    if (auto checked = check_flag(block, "no_verification"); !checked) {
        return checked;
    }
    // check_flag() has already passed, so an entry here is bare or holds one Boolean. Bare and
    // `true` both switch verification off, which leaves `false` as the one form that is not
    // recorded.
    if (const auto* entries = block.find("no_verification"); entries && !entries->empty()) {
        const auto& first = entries->front();
        if (first.args.empty() || !is_false(first.args[0])) {
            no_verification = core::directive_span(block, "no_verification");
        }
    }
    if (const auto* entries = block.find("copy")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            // `at` is the position of the first argument of another kind, counted from 0 as in
            // check_single(): for `copy X-User 5` it is 1.
            if (auto at = core::first_argument_not_of_kind(entry, Kind::String)) {
                return validation_error(
                    core::subdirective_argument_type_message(kAuthTo, "copy", *at),
                    core::directive_entry_span(entry));
            }
        }
    }
    if (const auto* entries = block.find("request_header")) {
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (auto checked = check_request_header(entry); !checked) {
                return checked;
            }
        }
    }
    for (std::string_view name : {"last", "intercept_errors", "append_uri"}) {
        if (auto checked = check_flag(block, name); !checked) {
            return checked;
        }
    }
    // Comes last, so it runs only for a block whose known sub-directives are all valid. It reports
    // through the context and does not change the result.
    core::report_unused_subdirectives(block, kSubdirectives, context);
    return {};
}

}  // namespace

ValidationResult ForwardedAuthValidator::validate(const ServerConfigurationBlock& block,
                                                  core::ValidationContext& context) const {
    // The flag is kept apart from the span, so the warning does not depend on a span being there.
    // Each later `false` overwrites the span, which gives one warning at the last such entry.
    std::optional<ServerConfigurationSpan> unlimited;
    bool unlimited_seen = false;
    if (context.global_block) {
        if (const auto* entries = block.find("auth_to_concurrent_conns")) {
            // Marked before the arguments are checked, and only in the global block. Elsewhere the
            // directive is neither checked nor marked by this validator.
            context.mark_handled("auth_to_concurrent_conns");
            for (const ServerConfigurationDirectiveEntry& entry : *entries) {
                const auto span = core::directive_entry_span(entry);
                if (entry.args.size() != 1) {
                    return validation_error(core::argument_count_message("auth_to_concurrent_conns",
                                                                         1, entry.args.size()),
                                            span);
                }
                const ServerConfigurationValue& value = entry.args[0];
                // 100 passes here. 0 is a number below 1 and is not the Boolean false, so it
                // reaches the error, as do `true` and text. ForwardedAuthLoader::load() applies
                // the same rule, so change both together.
                if (const std::int64_t* n = value.as_number(); n && *n >= 1) {
                    continue;
                }
                if (is_false(value)) {
                    unlimited = span;
                    unlimited_seen = true;
                    continue;
                }
                return validation_error(
                    "Invalid directive 'auth_to_concurrent_conns': invalid type", span);
            }
        }
    }
    std::optional<ServerConfigurationSpan> no_verification;
    bool no_verification_seen = false;
    if (const auto* entries = block.find(kAuthTo)) {
        context.mark_handled(kAuthTo);
        // Stands in for the block of an entry that has none, such as `auth_to <url>`. It is static
        // so that the reference taken below stays valid, and having no sub-directives it passes
        // the same checks without a special case.
        static const ServerConfigurationBlock empty;
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            const auto span = core::directive_entry_span(entry);
            // No argument is fine, since the URL may be given inside the block.
            if (entry.args.size() > 1) {
                return validation_error(core::argument_count_message(kAuthTo, 1, entry.args.size()),
                                        span);
            }
            if (entry.args.size() == 1 && (entry.args[0].is_number() || entry.args[0].is_float())) {
                return validation_error(core::unnamed_argument_type_message(0), span);
            }
            // Declared inside the loop so that a span found for one entry cannot be taken for that
            // of the next.
            std::optional<ServerConfigurationSpan> found;
            const ServerConfigurationBlock& sub = entry.children ? *entry.children : empty;
            if (auto checked = check_auth_to_block(sub, found, context); !checked) {
                return checked;
            }
            // Repeats the test of check_auth_to_block() on purpose: it decides whether to warn,
            // while `found` only says where. With several such entries the last one's span is kept
            // and a single warning results.
            const auto* flags = sub.find("no_verification");
            if (flags && !flags->empty() &&
                (flags->front().args.empty() || !is_false(flags->front().args[0]))) {
                no_verification = found;
                no_verification_seen = true;
            }
        }
    }
    // Reached only when every entry has passed. Both warnings leave the result a success, so the
    // configuration is still accepted.
    if (unlimited_seen) {
        context.diagnostics.push_back(core::config_warning(
            context,
            "`auth_to_concurrent_conns false` disables the global forwarded-auth connection "
            "limit; keep a bounded limit to protect authentication backends under load",
            unlimited));
    }
    if (no_verification_seen) {
        context.diagnostics.push_back(core::config_warning(
            context,
            "`auth_to.no_verification` disables TLS certificate verification for the "
            "authentication backend; keep verification enabled outside tightly controlled "
            "internal test environments",
            no_verification));
    }
    return {};
}

}  // namespace tarvex::http_fauth
