/*
 * Checks the arguments of the ACME directives in a configuration block and returns the first error
 * it meets. Directive names are paired with a Rule; check_directive looks up the entries of a name
 * and check_entry tests them one by one against the rule. Checks that need more than argument
 * counts and types come after the shape has passed: the eab key, the dns provider blocks, the key
 * algorithm with its RSA size, and the fallback blocks. Unknown names inside a fallback block
 * become diagnostics in the context and do not fail the validation.
 */
#include "modules/tls-acme/acme_validator.hpp"

#include "modules/tls-acme/acme_best_practices.hpp"

#include <set>

#include <fmt/format.h>

#include "core/provider_validation.hpp"
#include "modules/tls-acme/config.hpp"

namespace tarvex::tls_acme {

namespace {

using Entry = core::ServerConfigurationDirectiveEntry;
using Value = core::ServerConfigurationValue;

// The argument shapes a directive can have. The three One rules and TwoStrings also accept an
// entry without arguments, Strings accepts any number of texts, Switch accepts nothing or one
// boolean, and None accepts nothing.
enum class Rule { OneString, OneBoolean, OneNumber, TwoStrings, Strings, Switch, None };

// An interpolated value passes as text here, so code that needs the literal content has to test
// is_string itself, as check_eab_key does.
bool is_text(const Value& v) {
    return v.is_string() || v.is_interpolated();
}

core::ValidationResult invalid(const Entry& entry, std::string message) {
    return tl::unexpected(core::ValidationError{std::move(message), entry.span});
}

// Tests the arguments of one entry and ignores its child block, so callers that care about
// children check those themselves. The name serves the messages and does not influence the result.
core::ValidationResult check_entry(std::string_view name, Rule rule, const Entry& entry) {
    const auto& args = entry.args;
    const std::size_t n = args.size();
    // Shared by the three single-argument rules, which differ only in the type test handed in. The
    // parameter is a plain function pointer, so the lambdas passed below must stay without
    // captures.
    auto one = [&](bool (*kind)(const Value&)) -> core::ValidationResult {
        if (n == 0) {
            return {};
        }
        if (n != 1) {
            return invalid(entry, fmt::format("Invalid directive '{}': expected 1 argument(s), "
                                              "got {}",
                                              name, n));
        }
        if (!kind(args[0])) {
            return invalid(entry, "Invalid directive: argument type mismatch at position 0");
        }
        return {};
    };
    switch (rule) {
        case Rule::OneString:
            return one(is_text);
        case Rule::OneBoolean:
            return one([](const Value& v) { return v.is_boolean(); });
        case Rule::OneNumber:
            return one([](const Value& v) { return v.is_number(); });
        case Rule::TwoStrings:
            if (n == 0) {
                return {};
            }
            if (n != 2) {
                return invalid(entry, fmt::format("Invalid directive '{}': expected 2 argument(s), "
                                                  "got {}",
                                                  name, n));
            }
            // The first mismatch decides the reported position: a text followed by a number gives
            // position 1.
            for (std::size_t i = 0; i < 2; ++i) {
                if (!is_text(args[i])) {
                    return invalid(
                        entry,
                        fmt::format("Invalid directive: argument type mismatch at position {}", i));
                }
            }
            return {};
        case Rule::Strings:
            for (std::size_t i = 0; i < n; ++i) {
                if (!is_text(args[i])) {
                    return invalid(entry,
                                   fmt::format("Invalid directive '{}': argument type mismatch "
                                               "at position {}",
                                               name, i));
                }
            }
            return {};
        case Rule::Switch:
            if (n == 0 || (n == 1 && args[0].is_boolean())) {
                return {};
            }
            return invalid(entry, fmt::format("Invalid directive '{}': argument count or type "
                                              "mismatch (expected one of the valid signatures)",
                                              name));
        case Rule::None:
            if (n == 0) {
                return {};
            }
            return invalid(
                entry,
                fmt::format("Invalid directive '{}': expected 0 argument(s), got {}", name, n));
    }
    return {};
}

// An absent directive is valid, so a caller that requires one must test for it. With a null
// context the name is not recorded, which check_fallback uses for its child directives.
core::ValidationResult check_directive(const core::ServerConfigurationBlock& block,
                                       std::string_view name, Rule rule,
                                       core::ValidationContext* context) {
    const auto* entries = block.find(name);
    if (entries == nullptr) {
        return {};
    }
    if (context != nullptr) {
        context->mark_handled(name);
    }
    for (const Entry& entry : *entries) {
        if (auto checked = check_entry(name, rule, entry); !checked) {
            return checked;
        }
    }
    return {};
}

// A key that is not base64url would drop the binding without a word: refuse it here.
core::ValidationResult check_eab_key(const core::ServerConfigurationBlock& block) {
    const auto* entries = block.find("eab");
    if (entries == nullptr) {
        return {};
    }
    for (const Entry& entry : *entries) {
        // Both callers apply the TwoStrings rule first, so the entries with a wrong count that are
        // skipped here are those without arguments.
        if (entry.args.size() != 2 || !entry.args[1].is_string()) {
            continue;  // interpolations are only known at run time
        }
        std::string_view text = *entry.args[1].as_string();
        // Padding is accepted but cut before the decoding test: `QUI=` is tested as `QUI`. This
        // moves a view only, and the configured value keeps its padding.
        while (!text.empty() && text.back() == '=') {
            text.remove_suffix(1);
        }
        if (!base64url_decode(text)) {
            return invalid(entry, "Invalid directive 'eab': the key is not URL-safe base64");
        }
    }
    return {};
}

// Validates each `fallback` entry as a small provider block of its own: no arguments, four known
// child directives, and a diagnostic for other children. Errors end the check, while diagnostics
// let it go on to the next child or entry.
core::ValidationResult check_fallback(const core::ServerConfigurationBlock& block,
                                      core::ValidationContext& context) {
    const auto* entries = block.find("fallback");
    if (entries == nullptr) {
        return {};
    }
    context.mark_handled("fallback");
    // Stands in for a missing child block, so that the reference below has an object that outlives
    // the loop.
    static const core::ServerConfigurationBlock empty;
    for (const Entry& entry : *entries) {
        if (auto checked = check_entry("fallback", Rule::None, entry); !checked) {
            return checked;
        }
        const core::ServerConfigurationBlock& children = entry.children ? *entry.children : empty;
        // The null context keeps child names such as `contact` from being marked as handled in the
        // scope of the enclosing block.
        for (auto [name, rule] :
             {std::pair{"directory", Rule::OneString}, std::pair{"contact", Rule::OneString},
              std::pair{"profile", Rule::OneString}, std::pair{"eab", Rule::TwoStrings}}) {
            if (auto checked = check_directive(children, name, rule, nullptr); !checked) {
                return checked;
            }
        }
        if (auto checked = check_eab_key(children); !checked) {
            return checked;
        }
        if (!children.directives) {
            continue;
        }
        for (const auto& [name, found] : *children.directives) {
            // These names must match the table above: a name added only there would be reported as
            // unknown, and one added only here would go unchecked.
            if (name == "directory" || name == "contact" || name == "profile" || name == "eab") {
                continue;
            }
            // One diagnostic covers all entries of the same name in this block. It points at the
            // first of them, or at the block when that entry has no span.
            const auto& first = found.front();
            context.diagnostics.push_back(core::ConfigurationDiagnostic{
                core::DiagnosticKind::UnknownDirective,
                fmt::format("`{}` is not a valid `fallback` provider directive", name),
                context.scope, first.span ? first.span : children.span});
        }
    }
    return {};
}

}  // namespace

// Runs the checks in a fixed order, which decides the error reported when several directives are
// wrong. Shapes are tested before values are resolved, so the resolvers below see arguments of the
// expected count and type.
core::ValidationResult validate_acme_directives(const core::ServerConfigurationBlock& block,
                                                core::ValidationContext& context) {
    static constexpr std::pair<std::string_view, Rule> kBeforeDns[] = {
        {"challenge", Rule::OneString},
        {"contact", Rule::OneString},
        {"directory", Rule::OneString},
        {"profile", Rule::OneString},
        {"eab", Rule::TwoStrings},
        {"cache", Rule::OneString},
        {"save", Rule::Strings},
        {"post_obtain_command", Rule::OneString},
        {"no_verification", Rule::Switch},
        {"on_demand", Rule::Switch},
        {"on_demand_ask", Rule::OneString},
        {"on_demand_ask_auth", Rule::OneString},
        {"on_demand_ask_no_verification", Rule::Switch},
    };
    for (auto [name, rule] : kBeforeDns) {
        if (auto checked = check_directive(block, name, rule, &context); !checked) {
            return checked;
        }
        // The key test needs the two-argument shape just confirmed, and running it here reports a
        // bad key before errors in the directives that follow.
        if (name == "eab") {
            if (auto checked = check_eab_key(block); !checked) {
                return checked;
            }
        }
    }
    // The boolean of `dns` is not looked at here, so the provider block of an entry with `false`
    // is validated like the others. An entry without a block is validated as an empty one.
    if (const auto* dns = block.find("dns")) {
        if (auto checked = check_directive(block, "dns", Rule::Switch, &context); !checked) {
            return checked;
        }
        static const core::ServerConfigurationBlock empty;
        for (const Entry& entry : *dns) {
            if (auto checked = core::validate_provider_block(
                    entry.children ? *entry.children : empty, context, "dns", std::nullopt);
                !checked) {
                return checked;
            }
        }
    }
    if (auto checked = check_directive(block, "key_algo", Rule::OneString, &context); !checked) {
        return checked;
    }
    if (auto checked = check_directive(block, "key_size", Rule::OneNumber, &context); !checked) {
        return checked;
    }
    // Resolving catches values that have the right type but cannot be used. The resolver's error
    // carries only a message here, so the span is taken from the first `key_algo` entry, if there
    // is one.
    auto algorithm = resolve_key_algorithm(block);
    if (!algorithm) {
        const auto* entries = block.find("key_algo");
        return tl::unexpected(core::ValidationError{
            algorithm.error().message(),
            entries != nullptr && !entries->empty() ? entries->front().span : std::nullopt});
    }
    // The size is judged together with the algorithm, which is why the algorithm must be resolved
    // first.
    if (auto size = resolve_rsa_key_size(block, algorithm->rsa); !size) {
        const auto* entries = block.find("key_size");
        return tl::unexpected(core::ValidationError{
            size.error().message(),
            entries != nullptr && !entries->empty() ? entries->front().span : std::nullopt});
    }
    if (auto checked = check_fallback(block, context); !checked) {
        return checked;
    }
    // Reached only when the checks above found no error; its findings cannot change the result
    // returned here.
    check_acme_best_practices(block, context);
    return {};
}

}  // namespace tarvex::tls_acme
