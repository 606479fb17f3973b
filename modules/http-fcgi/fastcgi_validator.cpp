/*
 * Checks the FastCGI directives of one configuration block: `fcgi_concurrent_conns` in the global
 * block, then `fcgi` with its subdirectives, then `fcgi_php`. Each directive found is marked as
 * handled in the context before its entries are checked, and the first bad entry ends the run with
 * an error that carries its place in the configuration. Rules shared with the CGI module, for
 * environment entries and back-end addresses, are called from there.
 */
#include "modules/http-fcgi/fastcgi_validator.hpp"

#include "core/diagnostics.hpp"
#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"
#include "modules/http-cgi/cgi_validator.hpp"

namespace tarvex::http_fcgi {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using core::validation_error;
using core::ValidationResult;

namespace {
// The names passed as known when unused subdirectives are reported. A new subdirective needs an
// entry here besides its own check in `validate`.
constexpr std::string_view kKnown[] = {"backend",   "environment", "extension",
                                       "keepalive", "limit",       "pass"};

// Strings are left out on purpose of the test: the `backend` check uses it to refuse values such
// as 9000 or `true`, while a string, or a value of some other kind, gets past it.
bool is_scalar(const ServerConfigurationValue& v) {
    return v.is_number() || v.is_float() || v.is_boolean();
}
}  // namespace

ValidationResult FastCgiValidator::validate(const ServerConfigurationBlock& block,
                                            core::ValidationContext& context) const {
    // In other blocks the directive is neither checked nor marked as handled here.
    if (context.global_block) {
        if (const auto* entries = block.find("fcgi_concurrent_conns")) {
            context.mark_handled("fcgi_concurrent_conns");
            for (const auto& entry : *entries) {
                const auto span = core::directive_entry_span(entry);
                if (entry.args.size() != 1) {
                    return validation_error(
                        core::argument_count_message("fcgi_concurrent_conns", 1, entry.args.size()),
                        span);
                }
                const auto& v = entry.args[0];
                const std::int64_t* n = v.as_number();
                const bool* b = v.as_boolean();
                // Accepts a whole number from 1 up, or `false`. So 1 and `false` pass, while 0,
                // -5, `true` and a string are refused. `load` relies on none of this and tests the
                // number again.
                if (!((n && *n >= 1) || (b && !*b))) {
                    return validation_error(
                        "Invalid directive 'fcgi_concurrent_conns': invalid type", span);
                }
            }
        }
    }
    if (const auto* entries = block.find("fcgi")) {
        context.mark_handled("fcgi");
        // Stands in for the children of an entry without a block, so the lookups below need no
        // null check. Being static, it outlives every reference bound to it.
        static const ServerConfigurationBlock empty;
        for (const auto& entry : *entries) {
            const auto span = core::directive_entry_span(entry);
            // No argument is fine, as in `fcgi { ... }`, and so is one; two or more are refused.
            if (entry.args.size() >= 2) {
                return validation_error(core::argument_count_message("fcgi", 1, entry.args.size()),
                                        span);
            }
            // The single argument may be a string as well as a boolean; a number is refused, with
            // index 0 in the message. The size test comes first because `args[0]` does not exist
            // in the block form.
            if (entry.args.size() == 1 && !entry.args[0].is_string() &&
                !entry.args[0].is_boolean()) {
                return validation_error(core::unnamed_argument_type_message(0), span);
            }
            const ServerConfigurationBlock& sub = entry.children ? *entry.children : empty;
            if (const auto* list = sub.find("backend")) {
                // Repeated `backend` lines are each checked, not just the first.
                for (const auto& e : *list) {
                    const auto at = core::directive_entry_span(e);
                    if (e.args.size() != 1) {
                        return validation_error(core::subdirective_argument_count_message(
                                                    "fcgi", "backend", 1, e.args.size()),
                                                at);
                    }
                    if (is_scalar(e.args[0])) {
                        return validation_error(
                            core::subdirective_argument_type_message("fcgi", "backend", 0), at);
                    }
                }
            }
            if (const auto* list = sub.find("extension")) {
                for (const auto& e : *list) {
                    // Any count of arguments passes, even none. The index goes into the message:
                    // for `.php` followed by the number 5 it is 1.
                    for (std::size_t i = 0; i < e.args.size(); ++i) {
                        if (!e.args[i].is_string()) {
                            return validation_error(
                                core::subdirective_argument_type_message("fcgi", "extension", i),
                                core::directive_entry_span(e));
                        }
                    }
                }
            }
            if (const auto* list = sub.find("environment")) {
                for (const auto& e : *list) {
                    if (auto checked = http_cgi::check_environment_entry("fcgi", e); !checked)
                        return checked;
                }
            }
            // Both flags follow one rule: the bare name or a single boolean.
            for (std::string_view flag : {"pass", "keepalive"}) {
                if (const auto* list = sub.find(flag)) {
                    for (const auto& e : *list) {
                        if (!core::is_empty_or_single_boolean(e)) {
                            return validation_error(
                                core::subdirective_signature_mismatch_message("fcgi", flag),
                                core::directive_entry_span(e));
                        }
                    }
                }
            }
            // Takes the whole entry, not just `sub`. It runs after the checks above, so by now
            // each `backend` line has exactly one argument, and that is no number or boolean.
            if (auto checked = http_cgi::check_backend_address("fcgi", "FastCGI", entry); !checked)
                return checked;
            // Reached only when the entry has passed all its checks; an error returns before
            // anything is reported as unused.
            core::report_unused_subdirectives(sub, kKnown, context);
        }
    }
    if (const auto* entries = block.find("fcgi_php")) {
        context.mark_handled("fcgi_php");
        for (const auto& entry : *entries) {
            const auto span = core::directive_entry_span(entry);
            if (entry.args.size() != 1) {
                return validation_error(
                    core::argument_count_message("fcgi_php", 1, entry.args.size()), span);
            }
            const bool* b = entry.args[0].as_boolean();
            // A string or `false` passes. `true` is refused, since this shorthand has no block in
            // its usage that could name a back end.
            if (!entry.args[0].is_string() && !(b && !*b)) {
                return validation_error(core::unnamed_argument_type_message(0), span);
            }
            // Also runs for `fcgi_php false`, so the shared check is handed entries whose argument
            // is not a string.
            if (auto checked = http_cgi::check_backend_address("fcgi_php", "FastCGI", entry);
                !checked)
                return checked;
        }
    }
    return {};
}

}  // namespace tarvex::http_fcgi
