/*
 * Checks the `admin` directives of the global block before their settings are used. validate runs
 * validate_entry on each entry; the first error ends the run, while warnings and unknown names are
 * added to the context's diagnostics and let the configuration pass. Addresses are read with the
 * same argument_text and parse_socket_address as in read_admin_settings, so both judge a `listen`
 * value alike. That function replaces bad values with defaults without a word, which makes the
 * errors raised here the only report of them.
 */
#include "modules/admin-api/admin_api_validator.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "core/directive_args.hpp"
#include "modules/admin-api/admin_api_config.hpp"

namespace tarvex::admin_api {

namespace {

constexpr std::string_view kAdmin = "admin";
// Each name here is checked as a switch and counted as known. A new switch also needs its
// read_switch line in read_admin_settings, or it would pass validation without effect.
constexpr std::array<std::string_view, 6> kSwitches = {"health", "status",     "config",
                                                       "reload", "reload_get", "runtime"};

using Entries = std::vector<core::ServerConfigurationDirectiveEntry>;

// One text argument, as `listen` and `auth_token` take.
core::ValidationResult check_text_argument(const Entries& entries, std::string_view name) {
    // Covers repeated entries too, although only the first one is read later. Once this has
    // passed, each entry has exactly one argument, so the callers can use args.front() without a
    // test of their own.
    for (const auto& entry : entries) {
        if (entry.args.size() != 1) {
            return core::validation_error(
                core::subdirective_argument_count_message(kAdmin, name, 1, entry.args.size()),
                entry.span);
        }
        const auto& arg = entry.args.front();
        if (!arg.is_string() && !arg.is_interpolated()) {
            return core::validation_error(core::subdirective_argument_type_message(kAdmin, name, 0),
                                          entry.span);
        }
    }
    return {};
}

bool is_loopback(const boost::asio::ip::address& address) {
    if (address.is_v4())
        return (address.to_v4().to_uint() >> 24) == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::optional<core::ServerConfigurationSpan> entry_or_block_span(
    const core::ServerConfigurationDirectiveEntry& entry,
    const core::ServerConfigurationBlock& block) {
    return entry.span ? entry.span : block.span;
}

// No argument or one boolean is accepted. The children are checked even under `admin false`, so a
// block that is switched off must still be valid.
core::ValidationResult validate_entry(const core::ServerConfigurationDirectiveEntry& admin,
                                      core::ValidationContext& context) {
    if (admin.args.size() == 1 && !admin.args.front().is_boolean()) {
        return core::validation_error(core::unnamed_argument_type_message(0), admin.span);
    }
    if (admin.args.size() > 1) {
        return core::validation_error(core::argument_count_message(kAdmin, 1, admin.args.size()),
                                      admin.span);
    }
    static const core::ServerConfigurationBlock empty;
    const core::ServerConfigurationBlock& block = admin.children ? *admin.children : empty;
    // Holds views of string literals, which outlive the set. What is not in it by the last loop is
    // reported as unknown.
    std::set<std::string_view> handled;

    handled.insert("listen");
    if (const auto* listen = block.find("listen")) {
        if (auto ok = check_text_argument(*listen, "listen"); !ok)
            return ok;
        // Binding a fallback address instead of the one asked for would put the API where the
        // operator did not expect it.
        for (const auto& entry : *listen) {
            // An unset variable stays in the text as written, so "{{env.ADMIN_LISTEN}}" has no
            // port to split off and is an error here.
            auto text = argument_text(entry.args.front());
            if (text && !parse_socket_address(*text)) {
                return core::validation_error(
                    fmt::format("Invalid directive 'admin': invalid address '{}' in 'listen' "
                                "subdirective",
                                *text),
                    entry.span);
            }
        }
    }
    handled.insert("auth_token");
    if (const auto* token = block.find("auth_token")) {
        if (auto ok = check_text_argument(*token, "auth_token"); !ok)
            return ok;
        for (const auto& entry : *token) {
            // Tests only literal strings. An interpolated token whose variable is missing passes,
            // and read_admin_settings then makes it empty.
            const std::string* text = entry.args.front().as_string();
            if (text != nullptr && text->empty()) {
                return core::validation_error(
                    "Invalid directive 'admin': empty 'auth_token' subdirective", entry.span);
            }
        }
    }
    for (std::string_view name : kSwitches) {
        handled.insert(name);
        const auto* entries = block.find(name);
        if (entries == nullptr)
            continue;
        for (const auto& entry : *entries) {
            if (!core::is_empty_or_single_boolean(entry)) {
                return core::validation_error(
                    core::subdirective_signature_mismatch_message(kAdmin, name), entry.span);
            }
        }
    }

    if (const auto* listen = block.find("listen"); listen && !listen->empty()) {
        const auto& first = listen->front();
        if (!first.args.empty()) {
            auto text = argument_text(first.args.front());
            auto endpoint = text ? parse_socket_address(*text) : std::nullopt;
            const auto* token = block.find("auth_token");
            bool token_configured = token && !token->empty() && !token->front().args.empty();
            if (endpoint && !is_loopback(endpoint->address()) && !token_configured) {
                context.diagnostics.push_back({core::DiagnosticKind::BestPracticeViolation,
                                               std::string(kUnprotectedListenWarning),
                                               context.scope,
                                               first.span ? first.span : first.args.front().span});
            }
        }
    }

    // One diagnostic for each entry, so a misspelt name written twice is reported at both places.
    for (const auto& [name, entries] : *block.directives) {
        if (handled.count(name) != 0)
            continue;
        for (const auto& entry : entries) {
            context.diagnostics.push_back({core::DiagnosticKind::UnknownDirective,
                                           fmt::format("`{}` is unused in the block", name),
                                           context.scope, entry_or_block_span(entry, block)});
        }
    }
    return {};
}

}  // namespace

core::ValidationResult AdminApiValidator::validate(const core::ServerConfigurationBlock& block,
                                                   core::ValidationContext& context) const {
    if (!context.global_block)
        return {};
    const auto* entries = block.find(kAdmin);
    if (entries == nullptr)
        return {};
    // Marked before the entries are checked, so this holds even when one of them fails.
    context.mark_handled(kAdmin);
    for (const auto& entry : *entries) {
        if (auto ok = validate_entry(entry, context); !ok)
            return ok;
    }
    return {};
}

}  // namespace tarvex::admin_api
