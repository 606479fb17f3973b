/*
 * Checks the module's directives in a configuration block before they are used, and turns the
 * first mistake into an error tied to the entry that caused it. validate looks up each directive,
 * marks it as handled in the shared context and passes its entries to a helper; an empty result
 * means success, and a failed one is returned at once, so later directives are not examined. The
 * checks matter because deriving the settings silently drops values it cannot use, so a mistake
 * has to be reported here. A new directive needs both a check and a mark_handled call.
 */
#include "modules/http-response/response_validator.hpp"

#include <fmt/format.h>

#include "core/directive_args.hpp"
#include "core/layered_configuration.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/regex.hpp"

namespace tarvex::http_response {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using core::ValidationResult;
using Kind = ServerConfigurationValue::Kind;

// Takes the position from the entry, not from the single value, so the error points at the whole
// directive.
ValidationResult fail(std::string message, const ServerConfigurationDirectiveEntry& entry) {
    return core::validation_error(std::move(message), core::directive_entry_span(entry));
}

// None, or one Boolean.
ValidationResult check_optional_boolean(std::string_view name,
                                        const ServerConfigurationDirectiveEntry& entry) {
    // The type is tested only when there is exactly one value. Two or more values always give the
    // count message, whatever their types.
    if (entry.args.size() == 1 && !entry.args[0].is_boolean()) {
        return fail(core::unnamed_argument_type_message(0), entry);
    }
    if (entry.args.size() > 1) {
        return fail(core::argument_count_message(name, 1, entry.args.size()), entry);
    }
    return {};
}

// Requires at least one value per entry and stops at the first bad one. An entry mixing good and
// bad networks is therefore refused as a whole.
ValidationResult check_networks(std::string_view name,
                                const std::vector<ServerConfigurationDirectiveEntry>& entries) {
    for (const ServerConfigurationDirectiveEntry& entry : entries) {
        if (entry.args.empty()) {
            return fail(fmt::format("Invalid `{}` — directive requires at least one IP or CIDR "
                                    "argument",
                                    name),
                        entry);
        }
        for (const ServerConfigurationValue& value : entry.args) {
            const std::string* text = value.as_string();
            if (text == nullptr) {
                return fail(fmt::format("Invalid `{}` — values must be strings (IP or CIDR)", name),
                            entry);
            }
            // The same parser reads the networks when the settings are derived, so a text accepted
            // here is not dropped there.
            if (!http::parse_ip_network(*text)) {
                return fail(fmt::format("Invalid `{}` — invalid IP or CIDR: {}", name, *text),
                            entry);
            }
        }
    }
    return {};
}

// Looks only at the first value of each sub-directive, the one the settings are read from. The
// first pass checks types, the second compiles patterns.
ValidationResult check_rule_block(const ServerConfigurationBlock& rule) {
    for (const auto& [name, entries] : *rule.directives) {
        if (name == "name") {
            for (const ServerConfigurationDirectiveEntry& entry : entries) {
                // An empty string passes; the rule then counts as unnamed and gets its identifier
                // from its code and position.
                if (entry.args.empty() || !entry.args[0].is_string()) {
                    return fail("Invalid `name` — value must be a plain string", entry);
                }
            }
        } else if (name == "url" || name == "location" || name == "body" || name == "regex") {
            for (const ServerConfigurationDirectiveEntry& entry : entries) {
                if (entry.args.empty()) {
                    return fail(fmt::format("Invalid `{}` — requires a string value", name), entry);
                }
                // A regex is compiled before any request exists, so it must be a plain string. The
                // other three may hold request variables, so only numbers and Booleans are refused
                // and an interpolated value passes.
                const Kind kind = entry.args[0].kind();
                const bool refused =
                    name == "regex"
                        ? kind != Kind::String
                        : kind == Kind::Number || kind == Kind::Float || kind == Kind::Boolean;
                if (refused) {
                    return fail(fmt::format("Invalid `{}` — value must be a string", name), entry);
                }
            }
        }
    }
    if (const auto* regexes = rule.find("regex")) {
        for (const ServerConfigurationDirectiveEntry& entry : *regexes) {
            const std::string* text = entry.args.empty() ? nullptr : entry.args[0].as_string();
            // The pass above has already refused a `regex` without a plain string, so this test
            // only guards the dereference below.
            if (text == nullptr) {
                continue;
            }
            // A pattern that does not compile makes the whole rule disappear when the settings are
            // derived, so the error has to be raised at this point.
            if (auto checked = http::check_pattern(*text); !checked) {
                return fail(fmt::format("Invalid `regex` — invalid regular expression: {}",
                                        checked.error().message()),
                            entry);
            }
        }
    }
    return {};
}

ValidationResult check_status(const std::vector<ServerConfigurationDirectiveEntry>& entries) {
    for (const ServerConfigurationDirectiveEntry& entry : entries) {
        if (entry.args.empty()) {
            return fail("Invalid `status` — directive requires a status code as its first argument",
                        entry);
        }
        const std::int64_t* code = entry.args[0].as_number();
        if (code == nullptr) {
            return fail("Invalid `status` — code must be an integer", entry);
        }
        // Both ends are included: 100 and 599 pass, 99 and 600 do not. This is stricter than the
        // stage, which accepts codes up to 999.
        if (*code < 100 || *code > 599) {
            return fail(fmt::format("Invalid `status` — must be a valid HTTP status code "
                                    "(100-599), got {}",
                                    *code),
                        entry);
        }
        // The block is optional. A bare `status 404` is valid and, with neither url nor regex to
        // narrow it, matches any path.
        if (entry.children) {
            if (auto checked = check_rule_block(*entry.children); !checked) {
                return checked;
            }
        }
    }
    return {};
}

ValidationResult check_early_hints(const std::vector<ServerConfigurationDirectiveEntry>& entries,
                                   core::ValidationContext& context) {
    // Sub-directives named here are left out of the unused report below, so a new one must be
    // added to this list as well as checked.
    static constexpr std::string_view known[] = {"link"};
    for (const ServerConfigurationDirectiveEntry& entry : entries) {
        if (auto checked = check_optional_boolean("early_hints", entry); !checked) {
            return checked;
        }
        if (!entry.children) {
            continue;
        }
        if (const auto* links = entry.children->find("link")) {
            for (const ServerConfigurationDirectiveEntry& link : *links) {
                // The index is kept because the message says which value has the wrong type. A
                // `link` without values passes, as the loop then has nothing to test.
                for (std::size_t i = 0; i < link.args.size(); ++i) {
                    if (!link.args[i].is_string()) {
                        return fail(
                            core::subdirective_argument_type_message("early_hints", "link", i),
                            link);
                    }
                }
            }
        }
        // Reached only once the links of this entry have passed. It reports through the context
        // and does not change the result returned here.
        core::report_unused_subdirectives(*entry.children, known, context);
    }
    return {};
}

}  // namespace

// Directives are checked in a fixed order, whatever their order in the block: abort, block, allow,
// status, early_hints. An absent directive is skipped, so an empty block is valid.
ValidationResult ResponseValidator::validate(const ServerConfigurationBlock& block,
                                             core::ValidationContext& context) const {
    if (const auto* entries = block.find("abort")) {
        context.mark_handled("abort");
        for (const ServerConfigurationDirectiveEntry& entry : *entries) {
            if (auto checked = check_optional_boolean("abort", entry); !checked) {
                return checked;
            }
        }
    }
    // Both lists share one syntax and one check; the name is passed along only for the error text.
    for (std::string_view name : {std::string_view("block"), std::string_view("allow")}) {
        if (const auto* entries = block.find(name)) {
            if (auto checked = check_networks(name, *entries); !checked) {
                return checked;
            }
            context.mark_handled(name);
        }
    }
    if (const auto* entries = block.find("status")) {
        context.mark_handled("status");
        if (auto checked = check_status(*entries); !checked) {
            return checked;
        }
    }
    if (const auto* entries = block.find("early_hints")) {
        context.mark_handled("early_hints");
        if (auto checked = check_early_hints(*entries, context); !checked) {
            return checked;
        }
    }
    return {};
}

}  // namespace tarvex::http_response
