// The `otlp` block validator: its errors in rule order, its findings and what it claims.
#include <gtest/gtest.h>

#include "core/provider_validation.hpp"
#include "modules/observability-otlp/otlp_validator.hpp"
#include "modules/observability-otlp/tests/block_builder.hpp"

namespace tarvex::otlp {
namespace {

// Stands in for the text log format: claims its own directives.
class TextFormatValidator final : public core::ProviderValidator {
  public:
    core::ValidationResult validate(const ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override {
        // Claims only the names that the block really has. A claimed name is not reported as
        // unused, which is how the tests can tell that this validator ran.
        for (auto name : {"fields", "access_pattern", "timestamp_format"})
            if (block.has(name))
                context.mark_handled(name);
        // An empty result means success.
        return {};
    }
};

// The error is in the result but the findings are in the context, so a test needs both.
struct Outcome {
    core::ValidationResult result;
    core::ValidationContext context;
};

// Validates the directives as an `otlp` provider block, with a registry and a context made anew
// for each call, so no claim or finding carries over from one case to the next.
Outcome run(const Block& directives) {
    auto validators = std::make_shared<core::ProviderValidators>();
    (*validators)[{"text", "logformat"}] = std::make_shared<TextFormatValidator>();
    (*validators)[{"otlp", "observability"}] = std::make_shared<OtlpProviderValidator>();
    Outcome out;
    // Must be set before validating, since the validators are found through the context.
    out.context.provider_validators = validators;
    Block with_provider = directives;
    // Names the provider, which picks the `otlp` entry of the registry. It is added here so that
    // the cases list only the directives they are about.
    with_provider.insert(with_provider.begin(), Directive{"provider", {s("otlp")}, std::nullopt});
    auto block = make_block(with_provider);
    out.result = core::validate_provider_block(block, out.context, "observability");
    return out;
}

// Success gives an empty string. Each case in the error table expects some text, so a block that
// is accepted by mistake fails the comparison.
std::string error_of(const Block& directives) {
    auto out = run(directives);
    return out.result ? std::string() : out.result.error().message;
}

// Keeps the order in which the findings were reported. The tests compare whole vectors, so an
// extra, missing or moved finding fails them.
std::vector<std::string> findings(const Outcome& out, core::DiagnosticKind kind) {
    std::vector<std::string> texts;
    for (const auto& d : out.context.diagnostics)
        if (d.kind == kind)
            texts.push_back(d.message);
    return texts;
}

// Without a service name the validator gives advice, so a block that should stay quiet starts with
// this.
const Directive kName{"service_name", {s("web")}, std::nullopt};

// One message comes back per block, so a block with two mistakes shows which rule is checked
// first. In "type before value" the text "7" is reported although the 0 before it is also wrong:
// types are checked over all the directives before any value. In "format naming nothing" the
// unknown format is reported ahead of the bad `logs` endpoint. "format in modern style" sets no
// `log_style`, so a missing style counts as modern.
TEST(OtlpValidator, ErrorsInRuleOrder) {
    // `what` is only the label printed when a case fails; `error` is the complete message,
    // compared as a whole.
    struct Case {
        const char* what;
        Block block;
        const char* error;
    } cases[] = {
        {"endpoint of the wrong kind",
         {{"logs", {num(1)}, std::nullopt}},
         "Invalid directive: argument type mismatch at position 0"},
        {"two endpoints",
         {{"traces", {s("a"), s("b")}, std::nullopt}},
         "Invalid directive 'traces': expected 1 argument(s), got 2"},
        {"protocol without argument",
         {{"logs", {s("x")}, Block{{"protocol", {}, std::nullopt}}}},
         "Invalid directive 'logs': expected 1 argument(s) in 'protocol' subdirective, got 0"},
        {"authorization as a number",
         {{"metrics", {s("x")}, Block{{"authorization", {num(3)}, std::nullopt}}}},
         "Invalid directive 'metrics': invalid type for 'authorization' subdirective at position "
         "0"},
        {"interval as a boolean",
         {{"logs", {s("x")}, Block{{"export_interval", {b(true)}, std::nullopt}}}},
         "Invalid directive 'logs': invalid type for 'export_interval' subdirective at position 0"},
        {"batch size 0",
         {{"logs", {s("x")}, Block{{"export_batch_size", {num(0)}, std::nullopt}}}},
         "Export batch size for OTLP logs cannot be smaller than 1"},
        {"batch size 0 under traces",
         {{"traces", {s("x")}, Block{{"export_batch_size", {num(0)}, std::nullopt}}}},
         "Export batch size for OTLP traces cannot be smaller than 1"},
        {"type before value",
         {{"logs",
           {s("x")},
           Block{{"export_batch_size", {num(0)}, std::nullopt},
                 {"export_batch_size", {s("7")}, std::nullopt}}}},
         "Invalid directive 'logs': invalid type for 'export_batch_size' subdirective at position "
         "0"},
        {"gzip with text",
         {{"traces", {s("x")}, Block{{"gzip", {s("yes")}, std::nullopt}}}},
         "Invalid directive 'traces': invalid type for 'gzip' subdirective at position 0"},
        {"native_histograms with a number",
         {{"metrics", {s("x")}, Block{{"native_histograms", {num(1)}, std::nullopt}}}},
         "Invalid directive 'metrics': invalid type for 'native_histograms' subdirective at "
         "position 0"},
        {"read_interval twice",
         {{"metrics", {s("x")}, Block{{"read_interval", {s("1s"), s("2s")}, std::nullopt}}}},
         "Invalid directive 'metrics': expected 1 argument(s) in 'read_interval' subdirective, got "
         "2"},
        {"service name twice",
         {{"service_name", {s("a"), s("b")}, std::nullopt}},
         "Invalid directive 'service_name': expected 1 argument(s), got 2"},
        {"exporter authorization as a number",
         {{"authorization", {num(1)}, std::nullopt}},
         "Invalid directive: argument type mismatch at position 0"},
        {"no_verification as text",
         {kName, {"no_verification", {s("false")}, std::nullopt}},
         "Invalid directive: argument type mismatch at position 0"},
        {"log_style word",
         {kName, {"log_style", {s("fancy")}, std::nullopt}},
         "Invalid `log_style` value 'fancy': must be 'legacy' or 'modern'"},
        {"log_style empty",
         {kName, {"log_style", {s("")}, std::nullopt}},
         "Invalid `log_style` value '': must be 'legacy' or 'modern'"},
        {"format in modern style",
         {kName, {"format", {}, Block{}}},
         "The `format` directive would be ignored when `log_style` is `modern`"},
        {"format naming nothing",
         {kName, {"format", {s("yaml")}, std::nullopt}, {"logs", {num(1)}, std::nullopt}},
         "`logformat` provider not found: yaml"},
        {"baggage key without name",
         {kName, {"baggage", {}, Block{{"key", {}, std::nullopt}}}},
         "Invalid `baggage key` directive: expected 1 argument (the baggage key name), got 0;"},
        {"baggage key as number",
         {kName, {"baggage", {}, Block{{"key", {num(1)}, std::nullopt}}}},
         "Invalid `baggage key` directive: argument must be a string"},
        {"attribute twice",
         {kName,
          {"baggage",
           {},
           Block{{"key", {s("k")}, Block{{"attribute", {s("a"), s("b")}, std::nullopt}}}}}},
         "Invalid directive 'children': expected 1 argument(s) in 'attribute' subdirective, got 2"},
        {"signals in capitals",
         {kName,
          {"baggage", {}, Block{{"key", {s("k")}, Block{{"signals", {s("LOGS")}, std::nullopt}}}}}},
         "Invalid signal name 'LOGS' in `baggage key` block: must be one of 'traces', 'logs', "
         "'metrics'"},
        {"signals as number",
         {kName,
          {"baggage", {}, Block{{"key", {s("k")}, Block{{"signals", {num(1)}, std::nullopt}}}}}},
         "Invalid `signals` value: must be a string"},
        {"max_distinct true",
         {kName,
          {"baggage",
           {},
           Block{{"key", {s("k")}, Block{{"max_distinct", {b(true)}, std::nullopt}}}}}},
         "Invalid `max_distinct` value: must be a number or `false`"},
        {"max_distinct bare",
         {kName,
          {"baggage", {}, Block{{"key", {s("k")}, Block{{"max_distinct", {}, std::nullopt}}}}}},
         "Invalid `max_distinct` directive: expected exactly 1 argument"},
    };
    // EXPECT rather than ASSERT, so one wrong message does not hide the cases after it.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.block), c.error) << c.what;
}

// Each directive here is an accepted form at the edge of its rule: `logs` without an endpoint, a
// switch with and without its argument, an interval as text and as a fraction, a style in
// capitals, a bare `format` and an empty `signals` list. Signal names get no such leniency about
// case, as "LOGS" is refused in the table above.
TEST(OtlpValidator, AcceptedFormsAndTheirAdvice) {
    auto out = run({{"logs", {}, std::nullopt},
                    {"traces",
                     {s("http://c:4318")},
                     Block{{"export_interval", {s("10s")}, std::nullopt},
                           {"gzip", {}, std::nullopt},
                           {"read_interval", {num(3)}, std::nullopt}}},
                    {"metrics",
                     {s("http://c:4317")},
                     Block{{"read_interval", {V::floating(2.5)}, std::nullopt},
                           {"exemplars", {b(false)}, std::nullopt}}},
                    {"no_verification", {}, std::nullopt},
                    {"log_style", {s("LEGACY")}, std::nullopt},
                    {"format", {}, std::nullopt},
                    {"fields", {s("path")}, std::nullopt},
                    {"authorization", {s("Bearer x")}, std::nullopt},
                    {"baggage",
                     {},
                     Block{{"key",
                            {s("tenant")},
                            Block{{"max_distinct", {b(false)}, std::nullopt},
                                  {"signals", {}, std::nullopt},
                                  {"colour", {s("x")}, std::nullopt}}}}}});
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(out.result) << out.result.error().message;
    // `read_interval` is accepted under `metrics` but means nothing under `traces`, so there it is
    // a finding and not an error. `fields` is absent from the list because the bare `format`
    // brought in the text format's validator, which claimed it.
    EXPECT_EQ(findings(out, core::DiagnosticKind::UnknownDirective),
              (std::vector<std::string>{"`read_interval` is unused in the block",
                                        "`colour` is unused in the block"}));
    // The four pieces of advice come in a fixed order that differs from the order in the block:
    // the service name first, then verification, style and baggage.
    EXPECT_EQ(
        findings(out, core::DiagnosticKind::BestPracticeViolation),
        (std::vector<std::string>{
            "OTLP configured without an explicit `service_name`; data might be attributed "
            "incorrectly for multi-service environments",
            "`no_verification` disables TLS certificate verification for OTLP endpoints; use it "
            "only for testing or tightly controlled internal OpenTelemetry services",
            "`log_style legacy` detected - OpenTelemetry logs may be harder to filter or aggregate",
            "`max_distinct` set to `false`, high cardinality might be allowed."}));
}

// Explicit values that match the defaults give no advice. The second `log_style` would be an error
// on its own, yet the block passes, so only the first one is looked at.
TEST(OtlpValidator, QuietBlockAndUnclaimedNames) {
    auto out = run({kName,
                    {"no_verification", {b(false)}, std::nullopt},
                    {"log_style", {s("modern")}, std::nullopt},
                    {"log_style", {s("whatever")}, std::nullopt},
                    {"colour", {s("red")}, std::nullopt}});
    ASSERT_TRUE(out.result) << out.result.error().message;
    EXPECT_TRUE(findings(out, core::DiagnosticKind::BestPracticeViolation).empty());
    // A stray name at the top level is reported with the namespace in the message, unlike those
    // nested inside a directive, which get the shorter text.
    EXPECT_EQ(findings(out, core::DiagnosticKind::UnknownDirective),
              (std::vector<std::string>{
                  "`colour` is unused in the block for `observability` namespace"}));
}

}  // namespace
}  // namespace tarvex::otlp
