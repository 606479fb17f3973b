#pragma once

// The argument-shape messages that every directive validator shares, so that a user sees the
// same wording for the same kind of mistake whichever module owns the directive:
//
//   fixed argument count        "Invalid directive 'd': expected N argument(s), got M"
//                               then "Invalid directive 'd': argument type mismatch at position P"
//   fixed count, sub-directive  "Invalid directive 'd': expected N argument(s) in 's' subdirective,
//                               got M", then "... invalid type for 's' subdirective at position P"
//   several accepted shapes     "Invalid directive 'd': argument count or type mismatch (expected
//                               one of the valid signatures)" (with "in 's' subdirective" for a
//                               sub-directive)
//
// Besides the texts, a few predicates over one entry's arguments cover the shapes that come up
// again and again (none or one boolean, every argument of one kind).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/server_configuration.hpp"
#include "core/validation.hpp"  // argument_count_message, the fixed-count form

namespace tarvex::core {

inline std::string subdirective_argument_count_message(std::string_view directive,
                                                       std::string_view subdirective,
                                                       std::size_t expected, std::size_t got) {
    return fmt::format(
        "Invalid directive '{}': expected {} argument(s) in '{}' subdirective, got {}", directive,
        expected, subdirective, got);
}

inline std::string argument_type_message(std::string_view directive, std::size_t position) {
    return fmt::format("Invalid directive '{}': argument type mismatch at position {}", directive,
                       position);
}

// The form without the directive name, kept by directives whose messages always read this way.
inline std::string unnamed_argument_type_message(std::size_t position) {
    return fmt::format("Invalid directive: argument type mismatch at position {}", position);
}

inline std::string subdirective_argument_type_message(std::string_view directive,
                                                      std::string_view subdirective,
                                                      std::size_t position) {
    return fmt::format("Invalid directive '{}': invalid type for '{}' subdirective at position {}",
                       directive, subdirective, position);
}

inline std::string signature_mismatch_message(std::string_view directive) {
    return fmt::format(
        "Invalid directive '{}': argument count or type mismatch (expected one of the valid "
        "signatures)",
        directive);
}

inline std::string subdirective_signature_mismatch_message(std::string_view directive,
                                                           std::string_view subdirective) {
    return fmt::format(
        "Invalid directive '{}': argument count or type mismatch in '{}' subdirective (expected "
        "one of the valid signatures)",
        directive, subdirective);
}

// True for an entry written bare or with exactly one boolean argument.
inline bool is_empty_or_single_boolean(const ServerConfigurationDirectiveEntry& entry) {
    return entry.args.empty() || (entry.args.size() == 1 && entry.args[0].is_boolean());
}

// The position of the first argument whose kind is not `kind`, if any.
inline std::optional<std::size_t> first_argument_not_of_kind(
    const ServerConfigurationDirectiveEntry& entry, ServerConfigurationValue::Kind kind) {
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
        if (entry.args[i].kind() != kind)
            return i;
    }
    return std::nullopt;
}

// True for a number, a float or a boolean: a value written where a text (plain or
// interpolated) is wanted.
inline bool is_scalar_value(const ServerConfigurationValue& value) {
    return value.is_number() || value.is_float() || value.is_boolean();
}

// The directive names of a block in byte order, so that a block with faults under several
// names always reports the same one.
std::vector<std::string_view> sorted_directive_names(const ServerConfigurationBlock& block);

// An option of a sub-block written bare or with one boolean: "Invalid `{name}` inside
// {block_name} block — must have zero or one argument", then "... — must be a boolean".
ValidationResult check_boolean_option(const ServerConfigurationDirectiveEntry& entry,
                                      std::string_view name, std::string_view block_name);

// Checks every entry of the directive `name` in `block` with `check`, in the order written,
// stopping at the first fault; the name is marked handled when the block has it.
template <typename Check>
ValidationResult check_each_entry(const ServerConfigurationBlock& block, std::string_view name,
                                  ValidationContext& context, Check&& check) {
    const auto* entries = block.find(name);
    if (entries == nullptr) {
        return {};
    }
    context.mark_handled(name);
    for (const ServerConfigurationDirectiveEntry& entry : *entries) {
        if (ValidationResult result = check(entry); !result) {
            return result;
        }
    }
    return {};
}

// Checks every entry of the directive `name` in `block` to be written bare or with one argument
// that `accepts` takes: more arguments fail with the fixed-count message, another kind with
// the unnamed type message at position 0. The name is marked handled when the block has it.
template <typename Accepts>
ValidationResult check_optional_single_argument(const ServerConfigurationBlock& block,
                                                std::string_view name, ValidationContext& context,
                                                Accepts&& accepts) {
    return check_each_entry(
        block, name, context,
        [&](const ServerConfigurationDirectiveEntry& entry) -> ValidationResult {
            if (entry.args.size() > 1) {
                return validation_error(argument_count_message(name, 1, entry.args.size()),
                                        entry.span);
            }
            if (entry.args.size() == 1 && !accepts(entry.args[0])) {
                return validation_error(unnamed_argument_type_message(0), entry.span);
            }
            return {};
        });
}

// The report of a sub-block's unknown names, used where a directive opens a block of its own
// sub-directives: every directive of `sub` whose name is not in `known` adds, once per entry, an
// "Unknown directive" finding "`{}` is unused in the block" to `context`, placed at the entry or,
// when it has none, at `sub`. Names are visited in byte order so that the report reads the same
// on every run. Nothing is marked as handled: sub-directive names belong to the sub-block, not
// to the scope being validated.
void report_unused_subdirectives(const ServerConfigurationBlock& sub,
                                 std::span<const std::string_view> known,
                                 ValidationContext& context);

}  // namespace tarvex::core
