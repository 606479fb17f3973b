/*
 * Builds the printed form of findings and does the bookkeeping that validators share during a
 * pass. The context records which directive names were handled and looks up the validator for a
 * nested provider block. Findings and names recorded in a context from sub_context stay apart from
 * the parent's, so a caller that wants them there must carry them over.
 */
#include "core/validation.hpp"

#include <fmt/format.h>

namespace tarvex::core {

std::string_view to_string(DiagnosticKind kind) noexcept {
    switch (kind) {
        case DiagnosticKind::InvalidConfiguration:
            return "Invalid configuration";
        case DiagnosticKind::UnknownDirective:
            return "Unknown directive";
        case DiagnosticKind::BestPracticeViolation:
            return "Best practice violation";
    }
    // Reached only for a value outside the enumerators. The switch has no default label, so
    // compilers can warn about an enumerator without a case.
    return "Invalid configuration";
}

std::string to_string(const ConfigurationDiagnostic& diagnostic) {
    std::string out(to_string(diagnostic.kind));
    out += " (";
    if (diagnostic.scope) {
        fmt::format_to(std::back_inserter(out), "block '{}'", *diagnostic.scope);
    } else {
        out += "global configuration";
    }
    if (diagnostic.span) {
        if (diagnostic.span->file) {
            fmt::format_to(std::back_inserter(out), " in file '{}'", *diagnostic.span->file);
        }
        fmt::format_to(std::back_inserter(out), " at line {}, column {}", diagnostic.span->line,
                       diagnostic.span->column);
    }
    out += "): ";
    out += diagnostic.message;
    return out;
}

std::string argument_count_message(std::string_view directive, std::size_t expected,
                                   std::size_t got) {
    return fmt::format("Invalid directive '{}': expected {} argument(s), got {}", directive,
                       expected, got);
}

void ValidationContext::mark_handled(std::string_view name) {
    // Looking up by view first means a name that is already present costs no std::string.
    if (handled_directives.find(name) == handled_directives.end()) {
        handled_directives.emplace(name);
    }
}

bool ValidationContext::is_handled(std::string_view name) const {
    return handled_directives.find(name) != handled_directives.end();
}

ValidationContext ValidationContext::sub_context() const {
    ValidationContext sub;
    sub.scope = scope;
    sub.global_block = false;
    sub.provider_validators = provider_validators;
    return sub;
}

std::shared_ptr<ProviderValidator> ValidationContext::find_provider_validator(
    std::string_view provider, std::string_view category) const {
    // The pointer can be reset to null, although it starts as an empty map; both give a null
    // result.
    if (!provider_validators) {
        return nullptr;
    }
    auto it = provider_validators->find(
        std::pair<std::string_view, std::string_view>(provider, category));
    return it == provider_validators->end() ? nullptr : it->second;
}

}  // namespace tarvex::core
