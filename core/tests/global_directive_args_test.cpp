/*
 * Pins down the helpers that directive validators share: the error message builders, the
 * predicates over an entry's arguments and the report of unused sub-directives. The messages are
 * compared as whole strings, so changing one word breaks a test. The report is run on a hand-built
 * block, and its findings are read back from the validation context it was given.
 */
#include "core/directive_args.hpp"

#include <array>
#include <string_view>

#include <gtest/gtest.h>

namespace tarvex::core {
namespace {

// The number arguments are expected count then actual count, and positions reach the text
// unchanged, counted from zero.
TEST(DirectiveArguments, MessagesFollowOneScheme) {
    EXPECT_EQ(argument_count_message("root", 1, 0),
              "Invalid directive 'root': expected 1 argument(s), got 0");
    EXPECT_EQ(subdirective_argument_count_message("tcp", "send_buf", 1, 3),
              "Invalid directive 'tcp': expected 1 argument(s) in 'send_buf' subdirective, got 3");
    EXPECT_EQ(argument_type_message("root", 2),
              "Invalid directive 'root': argument type mismatch at position 2");
    EXPECT_EQ(unnamed_argument_type_message(0),
              "Invalid directive: argument type mismatch at position 0");
    EXPECT_EQ(subdirective_argument_type_message("tcp", "listen", 1),
              "Invalid directive 'tcp': invalid type for 'listen' subdirective at position 1");
    EXPECT_EQ(signature_mismatch_message("strict_hosts"),
              "Invalid directive 'strict_hosts': argument count or type mismatch (expected one of "
              "the valid signatures)");
    EXPECT_EQ(subdirective_signature_mismatch_message("runtime", "io_uring"),
              "Invalid directive 'runtime': argument count or type mismatch in 'io_uring' "
              "subdirective (expected one of the valid signatures)");
}

// One entry is reused, with its arguments replaced at each step.
TEST(DirectiveArguments, ShapePredicates) {
    using Value = ServerConfigurationValue;
    using Kind = Value::Kind;
    ServerConfigurationDirectiveEntry entry;
    EXPECT_TRUE(is_empty_or_single_boolean(entry));
    // With no arguments nothing can mismatch, so the result is empty rather than index 0.
    EXPECT_EQ(first_argument_not_of_kind(entry, Kind::Number), std::nullopt);
    entry.args = {Value::boolean(false)};
    EXPECT_TRUE(is_empty_or_single_boolean(entry));
    // The text "true" is not converted to a boolean.
    entry.args = {Value::string("true")};
    EXPECT_FALSE(is_empty_or_single_boolean(entry));
    entry.args = {Value::boolean(true), Value::boolean(true)};
    EXPECT_FALSE(is_empty_or_single_boolean(entry));
    // Indexes 0 and 1 are numbers and index 2 is a float, which is a different kind, so the search
    // for a non-number stops at 2.
    entry.args = {Value::number(0), Value::number(3), Value::floating(1.0), Value::string("x")};
    EXPECT_EQ(first_argument_not_of_kind(entry, Kind::Number), 2u);
    EXPECT_EQ(first_argument_not_of_kind(entry, Kind::String), 0u);
}

TEST(DirectiveArguments, UnusedSubdirectivesAreReportedPerEntryInNameOrder) {
    ServerConfigurationBlock sub;
    // This is the fallback position for entries without a span of their own.
    sub.span = ServerConfigurationSpan{4, 9, "a.conf"};
    auto& directives = sub.directives_mut();
    // `zeta` goes in before `alpha`, yet `alpha` must be reported first. Its two entries give two
    // findings, the first at 5:3 and the second at the block's 4:9.
    directives["zeta"].push_back({{}, std::nullopt, ServerConfigurationSpan{5, 3, "a.conf"}});
    directives["zeta"].push_back({});
    directives["alpha"].push_back({});
    directives["known"].push_back({});
    ValidationContext context;
    context.scope = "example.com";
    constexpr std::array<std::string_view, 1> kKnown{"known"};
    report_unused_subdirectives(sub, kKnown, context);

    using D = ConfigurationDiagnostic;
    const auto kind = DiagnosticKind::UnknownDirective;
    EXPECT_EQ(context.diagnostics,
              (std::vector<D>{
                  D{kind, "`alpha` is unused in the block", "example.com", sub.span},
                  D{kind, "`zeta` is unused in the block", "example.com",
                    ServerConfigurationSpan{5, 3, "a.conf"}},
                  D{kind, "`zeta` is unused in the block", "example.com", sub.span},
              }));
    // Reporting must not mark anything as handled in the caller's context.
    EXPECT_TRUE(context.handled_directives.empty());
}

}  // namespace
}  // namespace tarvex::core
