/*
 * Checks how configuration findings are worded and how a validation context hands its state on.
 * Diagnostics are compared as whole strings, so a change of wording or punctuation shows up here.
 * The context tests fill a parent first and then look at what a diagnostic or a sub-context took
 * from it.
 */
#include "core/validation.hpp"

#include <gtest/gtest.h>

#include "core/diagnostics.hpp"

namespace tarvex::core {
namespace {

ServerConfigurationSpan span(std::uint64_t line, std::uint64_t column,
                             std::optional<std::string> file = std::nullopt) {
    return {line, column, std::move(file)};
}

TEST(ConfigurationDiagnostic, TextForms) {
    struct Case {
        ConfigurationDiagnostic diagnostic;
        std::string_view text;
    };
    // The rows cover the parts that may be absent: without a scope the text says "global
    // configuration", without a span it gives no position, and a file name is put before the line.
    const Case cases[] = {
        {{DiagnosticKind::InvalidConfiguration, "bad", std::nullopt, std::nullopt},
         "Invalid configuration (global configuration): bad"},
        {{DiagnosticKind::BestPracticeViolation, "advice", "example.com",
          span(12, 5, "sites.conf")},
         "Best practice violation (block 'example.com' in file 'sites.conf' at line 12, column "
         "5): advice"},
        {{DiagnosticKind::UnknownDirective, "`foo` is unused in the block", std::nullopt,
          span(3, 1)},
         "Unknown directive (global configuration at line 3, column 1): `foo` is unused in the "
         "block"},
        {{DiagnosticKind::UnknownDirective, "m", "host:80", std::nullopt},
         "Unknown directive (block 'host:80'): m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.diagnostic), c.text);
    }
}

TEST(ConfigWarning, TakesTheScopeAtTheTimeOfTheFinding) {
    ValidationContext context;
    context.scope = "example.com";
    ConfigurationDiagnostic first = config_warning(context, "use tls", span(1, 2));
    // The first diagnostic must hold its own copy of the scope, since clearing the context's
    // afterwards may not change it.
    context.scope.reset();
    ConfigurationDiagnostic second = config_warning(context, "again");

    EXPECT_EQ(first.kind, DiagnosticKind::BestPracticeViolation);
    EXPECT_EQ(first.scope, "example.com");
    EXPECT_EQ(first.span, span(1, 2));
    EXPECT_EQ(first.message, "use tls");
    EXPECT_EQ(second.scope, std::nullopt);
    EXPECT_EQ(to_string(second), "Best practice violation (global configuration): again");
}

// Accepts any block and leaves a mark on the context it was given. The test below only needs its
// identity, to see that a lookup returns this very object.
class AcceptingValidator final : public ProviderValidator {
  public:
    ValidationResult validate(const ServerConfigurationBlock&,
                              ValidationContext& context) const override {
        context.mark_handled("provider");
        return {};
    }
};

TEST(ValidationContext, SubContextKeepsScopeAndProviderValidatorsOnly) {
    auto validators = std::make_shared<ProviderValidators>();
    auto console = std::make_shared<AcceptingValidator>();
    validators->emplace(ProviderValidatorKey{"console", "observability"}, console);

    ValidationContext context;
    // The parent gets a value for each field that is checked, so that what a sub-context drops
    // differs visibly from what it keeps.
    context.scope = "a";
    context.global_block = true;
    context.provider_validators = validators;
    context.mark_handled("log");
    context.diagnostics.push_back(config_warning(context, "x"));

    ValidationContext sub = context.sub_context();
    EXPECT_EQ(sub.scope, "a");
    EXPECT_FALSE(sub.global_block);
    EXPECT_TRUE(sub.diagnostics.empty());
    // The parent's handled marks do not reach the sub-context, so "log" counts as unhandled there
    // while the parent keeps its mark.
    EXPECT_FALSE(sub.is_handled("log"));
    EXPECT_TRUE(context.is_handled("log"));

    // Both parts of the key must match, and case counts: "tls" in place of "observability", or
    // "Console" for "console", finds nothing and gives null.
    EXPECT_EQ(sub.find_provider_validator("console", "observability"), console);
    EXPECT_EQ(sub.find_provider_validator("console", "tls"), nullptr);
    EXPECT_EQ(sub.find_provider_validator("Console", "observability"), nullptr);
}

// The expected count comes before the actual one in the call as well as in the text: 0 wanted, 2
// given.
TEST(ArgumentCountMessage, Wording) {
    EXPECT_EQ(argument_count_message("runtime", 0, 2),
              "Invalid directive 'runtime': expected 0 argument(s), got 2");
}

}  // namespace
}  // namespace tarvex::core
