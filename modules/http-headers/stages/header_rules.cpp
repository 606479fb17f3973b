/*
 * Turns `header` entries into typed rules and picks the `cors` entry that applies.
 * HeaderRules::derive collects the entries across the layers, passes them to parse_header_rules
 * and takes over its rules, slot count and error. Parsing is all or nothing: the first entry that
 * does not read discards the rules gathered before it.
 */
#include "modules/http-headers/stages/header_rules.hpp"

#include <fmt/format.h>

#include "types/http/header_name.hpp"

namespace tarvex::http_headers {

namespace {

using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

// Maps ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool interpolates(const ServerConfigurationValue& value) {
    return value.is_string() || value.is_interpolated();
}

}  // namespace

bool is_field_name(std::string_view name) noexcept {
    return http::is_token(name);
}

bool is_valid_header_value(std::string_view value) noexcept {
    for (char ch : value) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the `< 0x20` test
        // without this cast. An empty value passes.
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c == 0x7F))
            return false;
    }
    return true;
}

ParsedRules parse_header_rules(
    const std::vector<const ServerConfigurationDirectiveEntry*>& entries) {
    ParsedRules out;
    out.rules.reserve(entries.size());
    // Moves `out` away, so each use has to return at once.
    auto fail = [&out](std::string message) {
        out.rules.clear();
        out.interpolated = 0;
        out.error = std::move(message);
        return std::move(out);
    };
    for (const ServerConfigurationDirectiveEntry* entry : entries) {
        const auto& args = entry->args;
        if (args.empty())
            return fail("header requires at least one argument");
        const std::string* written = args[0].as_string();
        if (written == nullptr)
            return fail("header name must be a string");
        HeaderRule rule;
        std::string_view name = *written;
        // Strips one sign at most: "+X-Add" becomes an append to "X-Add". A lone "-" leaves an
        // empty name, which the name check below refuses.
        if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
            rule.kind =
                name.front() == '+' ? HeaderOperationKind::Append : HeaderOperationKind::Remove;
            name.remove_prefix(1);
        }
        if (rule.kind != HeaderOperationKind::Remove) {
            // This check comes before the name check, so an entry with both faults reports the
            // missing value. Removals skip it, and further arguments they carry are ignored.
            if (args.size() < 2 || !interpolates(args[1])) {
                return fail(fmt::format("header {}{} requires a value",
                                        rule.kind == HeaderOperationKind::Append ? "+" : "", name));
            }
            rule.value = &args[1];
            if (const std::string* plain = args[1].as_string()) {
                // A view of the configured text, not a copy: the rule must not outlive the
                // configuration.
                rule.plain = *plain;
                // An invalid plain value is no parse error. The rule stays, marked, so that only
                // this one header is left out later.
                rule.plain_valid = is_valid_header_value(*plain);
            } else {
                // Slots number the interpolated rules alone: for plain, interpolated, plain,
                // interpolated they are -1, 0, -1, 1, and `interpolated` ends at 2.
                rule.slot = out.interpolated++;
            }
        }
        if (!is_field_name(name))
            return fail(fmt::format("Invalid header name '{}': {}", name, invalid_field_name_text));
        rule.name = lower(name);
        out.rules.push_back(std::move(rule));
    }
    return out;
}

HeaderRules HeaderRules::derive(const core::LayeredConfiguration& configuration) {
    HeaderRules out;
    const auto headers = core::collect_directive_entries(configuration, "header");
    // Taken from the entries, not the parsed rules: after a fault the rules are empty, yet
    // active() has to stay true for the stage to reach and log the error.
    out.has_header_entries = !headers.empty();
    ParsedRules parsed = parse_header_rules(headers);
    out.rules = std::move(parsed.rules);
    out.interpolated = parsed.interpolated;
    out.error = std::move(parsed.error);
    // The settings of the last `cors` entry in collected order apply: that of the least
    // specific layer that has one.
    const ServerConfigurationDirectiveEntry* cors = nullptr;
    core::for_each_directive_entry(
        configuration, "cors",
        [&cors](const ServerConfigurationDirectiveEntry& entry) { cors = &entry; });
    if (cors != nullptr)
        out.cors = read_cors_entry(*cors);
    return out;
}

}  // namespace tarvex::http_headers
