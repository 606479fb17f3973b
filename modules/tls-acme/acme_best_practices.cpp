/*
 * Walks an ACME `tls` block and appends a best-practice diagnostic for each doubtful setting,
 * leaving the block itself unchanged. Switches and text values are read by two helpers that look
 * only at the first argument of a directive's first entry, while `domains` is searched through
 * every entry and argument. Host names come from those arguments and from the scope label, and
 * both sources go through the same top-level-domain test.
 */
#include "modules/tls-acme/acme_best_practices.hpp"

#include <fmt/format.h>

#include "core/layered_configuration.hpp"

#include "modules/tls-acme/known_tlds.hpp"
#include "types/http/interpolation.hpp"

namespace tarvex::tls_acme {

namespace {

// A bare directive counts as on: `on_demand` and `on_demand true` give true, `on_demand false` and
// an absent directive give false. An argument that is not a boolean also counts as on.
bool switch_on(const core::ServerConfigurationBlock& block, std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty()) {
        return false;
    }
    const auto& args = entries->front().args;
    if (args.empty()) {
        return true;
    }
    const bool* flag = args.front().as_boolean();
    return flag == nullptr || *flag;
}

void advise(core::ValidationContext& context, std::string message,
            std::optional<core::ServerConfigurationSpan> span) {
    context.diagnostics.push_back(
        core::ConfigurationDiagnostic{core::DiagnosticKind::BestPracticeViolation,
                                      std::move(message), context.scope, std::move(span)});
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string unlikely_message(std::string_view name) {
    return fmt::format(
        "Domain `{}` is unlikely to be publicly resolvable; automatic TLS certificate issuance "
        "may fail",
        name);
}

}  // namespace

// A value made only of whitespace is treated like a missing one, and so is a value that is neither
// a plain nor an interpolated string. Only the first argument of the first entry decides, so later
// entries cannot make up for a blank first one.
bool has_nonblank_value(const core::ServerConfigurationBlock& block, std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || entries->front().args.empty()) {
        return false;
    }
    const auto& value = entries->front().args.front();
    std::optional<std::string> text;
    if (const std::string* plain = value.as_string()) {
        text = *plain;
    } else if (value.is_interpolated()) {
        // The variable map is empty on purpose of the check: no request exists here, so only what
        // resolves without supplied variables can turn out blank.
        text = http::value_as_interpolated_string(
            value, std::map<std::string, std::string, std::less<>>{});
        if (!text) {
            // Variables that cannot be resolved stand as written, which is not blank.
            return true;
        }
    }
    if (!text) {
        return false;
    }
    for (char c : *text) {
        if (!is_space(c)) {
            return true;
        }
    }
    return false;
}

// `*.Example.COM.` loses its trailing dot, is lower-cased, and is then judged by `com` alone. A
// name without a dot is its own last label, so `localhost` is looked up whole. An empty name, or
// one made only of dots, counts as unlikely.
bool is_unlikely_public_domain(std::string_view host) {
    while (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    std::string lower(host);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const auto dot = lower.rfind('.');
    const std::string last = dot == std::string::npos ? lower : lower.substr(dot + 1);
    return last.empty() || !is_known_top_level_domain(last);
}

// Traced for `https port 443 host example.com main`: the text after the first space starts with
// `port `, the word `443` is skipped, `host ` follows, and the next word `example.com` is
// returned. Neither the protocol nor the port is checked for a sensible value. A label that lacks
// one of the parts gives nullopt, which the caller takes as no host to judge.
std::optional<std::string> host_of_scope_label(std::string_view label) {
    const auto blank = label.find(' ');
    if (blank == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = label.substr(blank + 1);
    if (!rest.starts_with("port ")) {
        return std::nullopt;
    }
    rest.remove_prefix(5);
    std::size_t i = 0;
    while (i < rest.size() && !is_space(rest[i])) {
        ++i;
    }
    if (i == 0) {
        return std::nullopt;
    }
    // Several whitespace characters may separate the port from `host`, whereas the words `port`
    // and `host` must each be followed directly by a space.
    while (i < rest.size() && is_space(rest[i])) {
        ++i;
    }
    rest.remove_prefix(i);
    if (!rest.starts_with("host ")) {
        return std::nullopt;
    }
    rest.remove_prefix(5);
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) {
        ++end;
    }
    if (end == 0) {
        return std::nullopt;
    }
    return std::string(rest.substr(0, end));
}

void check_acme_best_practices(const core::ServerConfigurationBlock& block,
                               core::ValidationContext& context) {
    if (switch_on(block, "no_verification")) {
        advise(context,
               "`no_verification` disables TLS certificate verification for the ACME directory; "
               "use it only for testing or tightly controlled internal ACME services",
               core::directive_span(block, "no_verification"));
    }
    // An `on_demand_ask` that is present but blank does not count as an approval endpoint, so the
    // advice still appears.
    if (switch_on(block, "on_demand") && !has_nonblank_value(block, "on_demand_ask")) {
        advise(context,
               "`on_demand` is enabled without `on_demand_ask`; configure an approval endpoint "
               "to prevent certificate issuance for arbitrary hostnames",
               core::directive_span(block, "on_demand"));
    }
    if (switch_on(block, "on_demand_ask_no_verification")) {
        advise(context,
               "`on_demand_ask_no_verification` disables TLS verification for the approval "
               "endpoint; keep verification enabled unless the endpoint is strictly internal "
               "and otherwise authenticated",
               core::directive_span(block, "on_demand_ask_no_verification"));
    }
    if (!has_nonblank_value(block, "contact")) {
        advise(context,
               "`contact` is not configured; set an ACME account email so the certificate "
               "authority can send expiry or account notices",
               block.span);
    }
    if (const auto* domains = block.find("domains")) {
        for (const auto& entry : *domains) {
            for (const auto& arg : entry.args) {
                const std::string* text = arg.as_string();
                if (text != nullptr && is_unlikely_public_domain(*text)) {
                    // Each unlikely name gets its own diagnostic, so one `domains` line with three
                    // such names yields three, all pointing at the same entry when that entry has
                    // a span.
                    advise(context, unlikely_message(*text),
                           entry.span
                               ? entry.span
                               : (entry.args.empty() ? std::nullopt : entry.args.front().span));
                }
            }
        }
    }
    // A label without a host part, such as one for a whole port, gives no advice. The name is not
    // written inside the block, so the diagnostic points at the block as a whole.
    if (context.scope) {
        if (auto host = host_of_scope_label(*context.scope);
            host && is_unlikely_public_domain(*host)) {
            advise(context, unlikely_message(*host), block.span);
        }
    }
}

}  // namespace tarvex::tls_acme
