/*
 * Checks `cgi` entries and stops at the first fault, returning an error with the span of the entry
 * concerned; an empty result means success. The two free functions take the directive's name as a
 * parameter, so their messages fit whichever directive is being checked. The validator uses the
 * environment check itself but not the backend check. Its rules run from the entry's own arguments
 * inward to its sub-directives.
 */
#include "modules/http-cgi/cgi_validator.hpp"

#include "core/diagnostics.hpp"
#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"
#include "modules/http-cgi/util/gateway_common.hpp"
#include "modules/http-cgi/util/gateway_connect.hpp"

namespace tarvex::http_cgi {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using core::validation_error;
using core::ValidationResult;

namespace {

constexpr std::string_view kCgi = "cgi";
// Each sub-directive that validate checks has to be listed, as this list is what
// report_unused_subdirectives is given as known.
constexpr std::string_view kKnown[] = {"extension", "interpreter", "environment"};

bool is_scalar(const ServerConfigurationValue& v) {
    return v.is_number() || v.is_float() || v.is_boolean();
}

}  // namespace

ValidationResult check_backend_address(std::string_view directive, std::string_view protocol,
                                       const ServerConfigurationDirectiveEntry& entry) {
    // Follows the entry the address came from, so the error points at the `backend` line when the
    // address is nested.
    const ServerConfigurationDirectiveEntry* at = &entry;
    const ServerConfigurationValue* value = nullptr;
    // A string or interpolated first argument wins over a nested `backend`. Another kind, such as
    // a Boolean, falls through to the block, where only the first `backend` entry and its first
    // argument count.
    if (!entry.args.empty() && (entry.args[0].is_string() || entry.args[0].is_interpolated())) {
        value = &entry.args[0];
    } else if (entry.children) {
        if (const auto* list = entry.children->find("backend");
            list && !list->empty() && !list->front().args.empty()) {
            at = &list->front();
            value = &at->args[0];
        }
    }
    // An interpolated address is known only per request.
    const std::string* text = value ? value->as_string() : nullptr;
    if (text == nullptr)
        return {};
    auto parsed = parse_gateway_url(effective_backend_url(*text), protocol);
    if (parsed)
        return {};
    // The message quotes the text as configured, not the form effective_backend_url made of it.
    return validation_error(
        fmt::format("Invalid directive '{}': the {} backend address `{}` is not usable ({}); "
                    "accepted forms are tcp://HOST:PORT and unix:///PATH/TO/SOCKET",
                    directive, protocol, *text, parsed.error()),
        core::directive_entry_span(*at));
}

ValidationResult check_environment_entry(std::string_view directive,
                                         const ServerConfigurationDirectiveEntry& entry) {
    const auto span = core::directive_entry_span(entry);
    if (entry.args.size() != 2) {
        return validation_error(core::subdirective_argument_count_message(directive, "environment",
                                                                          2, entry.args.size()),
                                span);
    }
    for (std::size_t i = 0; i < 2; ++i) {
        // `environment A 5` fails at index 1: numbers, floats and Booleans are refused, while
        // strings and interpolated values pass.
        if (is_scalar(entry.args[i])) {
            return validation_error(
                core::subdirective_argument_type_message(directive, "environment", i), span);
        }
    }
    return {};
}

ValidationResult CgiValidator::validate(const ServerConfigurationBlock& block,
                                        core::ValidationContext& context) const {
    const auto* entries = block.find(kCgi);
    if (entries == nullptr)
        return {};
    // Done before the checks, so the directive is marked even when one of them fails.
    context.mark_handled(kCgi);
    // Stands in for a missing block, so a bare `cgi` runs through the same checks and finds
    // nothing to refuse.
    static const ServerConfigurationBlock empty;
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        const auto span = core::directive_entry_span(entry);
        // `cgi` and `cgi true` pass; `cgi a b` fails on the count and `cgi a` on the type.
        if (entry.args.size() >= 2) {
            return validation_error(core::argument_count_message(kCgi, 1, entry.args.size()), span);
        }
        if (entry.args.size() == 1 && !entry.args[0].is_boolean()) {
            return validation_error(core::unnamed_argument_type_message(0), span);
        }
        const ServerConfigurationBlock& sub = entry.children ? *entry.children : empty;
        if (const auto* list = sub.find("extension")) {
            for (const auto& e : *list) {
                // An `extension` entry without arguments passes, since the loop has nothing to
                // look at.
                for (std::size_t i = 0; i < e.args.size(); ++i) {
                    if (!e.args[i].is_string()) {
                        return validation_error(
                            core::subdirective_argument_type_message(kCgi, "extension", i),
                            core::directive_entry_span(e));
                    }
                }
            }
        }
        if (const auto* list = sub.find("interpreter")) {
            for (const auto& e : *list) {
                const auto at = core::directive_entry_span(e);
                if (e.args.size() < 2) {
                    return validation_error(
                        "Invalid directive 'cgi': 'interpreter' subdirective requires at least "
                        "two arguments",
                        at);
                }
                // An entry made up of strings is done here. Past this point some argument is of
                // another kind, and what follows decides which position to report or whether the
                // `false` form applies.
                if (!core::first_argument_not_of_kind(e, ServerConfigurationValue::Kind::String)) {
                    continue;
                }
                if (!e.args[0].is_string()) {
                    return validation_error(
                        core::subdirective_argument_type_message(kCgi, "interpreter", 0), at);
                }
                // `interpreter .py false` is accepted, while `interpreter .py true` or a number in
                // that place is an error.
                if (const bool* flag = e.args[1].as_boolean(); flag && !*flag) {
                    continue;
                }
                return validation_error(
                    core::subdirective_argument_type_message(kCgi, "interpreter", 1), at);
            }
        }
        if (const auto* list = sub.find("environment")) {
            for (const auto& e : *list) {
                if (auto checked = check_environment_entry(kCgi, e); !checked)
                    return checked;
            }
        }
        // Reached only when this entry has passed, so a fault above keeps its unknown names from
        // being reported.
        core::report_unused_subdirectives(sub, kKnown, context);
    }
    return {};
}

}  // namespace tarvex::http_cgi
