/*
 * Checks the console exporter without its thread: `console_line` is called directly on hand-built
 * messages, and the validator is reached through the registration that the loader makes. Stub
 * formatters with fixed output stand in for the real formats, so the expected strings show which
 * format was chosen and what was put before its line.
 */
#include <gtest/gtest.h>

#include "core/provider_validation.hpp"
#include "modules/observability-consolelog/console_loader.hpp"
#include "modules/observability-consolelog/console_module.hpp"
#include "types/observability/log_formatter.hpp"
#include "types/observability/tests/access_log_fixture.hpp"
#include "types/observability/tests/config_fixture.hpp"

namespace tarvex::consolelog {
namespace {

namespace obs = observability;
using namespace obs::testing;

// The name steers the behaviour: "empty" leaves the output empty, "object" claims to carry the log
// fields itself, and any other name just writes "<name> line".
class NamedFormatter final : public obs::LogFormatter {
  public:
    explicit NamedFormatter(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    Result<void> format(obs::LogFormatContext& context) const override {
        if (name_ != "empty")
            context.output = name_ + " line";
        return {};
    }
    bool carries_log_fields() const override { return name_ == "object"; }

  private:
    std::string name_;
};

core::TypedRegistriesHandle registries_with(std::initializer_list<std::string> names) {
    auto registries = std::make_shared<core::TypedRegistries>();
    for (const std::string& name : names) {
        auto f = std::make_shared<NamedFormatter>(name);
        // The factory captures the formatter by shared pointer, so it lives as long as the
        // registration and the same instance is returned on each call.
        core::register_provider<obs::AccessLogFormatRegistry>(
            *registries, name, [f]() -> std::shared_ptr<obs::LogFormatter> { return f; });
    }
    return registries;
}

// With the default arguments the message has an empty configuration block and no control-plane
// metadata.
obs::ObservabilityMessage message(obs::ObservabilityEvent event,
                                  core::ServerConfigurationBlock b = {},
                                  obs::SharedControlPlaneMetadata metadata = nullptr) {
    return {std::make_shared<const obs::ObservabilityEvent>(std::move(event)),
            std::make_shared<const obs::ObservabilityBlockConfig>(
                obs::ObservabilityBlockConfig{std::move(b)}),
            std::move(metadata)};
}

TEST(ConsoleLine, AccessRecordsInTheBlocksFormatAfterTheirLabels) {
    auto registries = registries_with({"text", "json", "empty", "object"});
    auto metadata = std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"region", "eu"}});
    // Two entries, so that both label sources are covered: `plain` has to fall back to the
    // metadata, while `with_fields` brings its own map, which wins even though metadata is passed
    // as well.
    auto plain = sample_access_entry();
    auto with_fields = sample_access_entry();
    with_fields->log_field_map =
        std::make_shared<const obs::LogFieldMap>(obs::LogFieldMap{{"k", "v"}});
    auto json = block({{"format", {entry({str("json")})}}});

    // The block names no format here, and the line still comes from "text", the default.
    auto line = console_line(*registries, message(obs::AccessLogEvent{plain}));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, core::LogLevel::Info);
    EXPECT_EQ(line->text, "text line");
    EXPECT_EQ(console_line(*registries, message(obs::AccessLogEvent{plain}, json, metadata))->text,
              "[region=eu] json line");
    EXPECT_EQ(
        console_line(*registries, message(obs::AccessLogEvent{with_fields}, json, metadata))->text,
        "[k=v] json line");
    // A format whose line holds the log fields itself gets no label prefix.
    auto object = block({{"format", {entry({str("object")})}}});
    EXPECT_EQ(console_line(*registries, message(obs::AccessLogEvent{with_fields}, object, metadata))
                  ->text,
              "object line");
    // No line results from an unregistered format, from a format with empty output, or from an
    // event that is neither an access nor an application record.
    EXPECT_FALSE(console_line(*registries, message(obs::AccessLogEvent{plain},
                                                   block({{"format", {entry({str("yaml")})}}}))));
    EXPECT_FALSE(console_line(*registries, message(obs::AccessLogEvent{plain},
                                                   block({{"format", {entry({str("empty")})}}}))));
    EXPECT_FALSE(console_line(*registries, message(obs::MetricEvent{})));
}

TEST(ConsoleLine, ApplicationRecordsAtTheirLevelUnchanged) {
    auto registries = registries_with({});
    obs::LogEvent event;
    event.level = obs::log_level::Debug;
    // The outer spaces, the line break and the escape byte must all come through as they are:
    // application messages are neither trimmed nor escaped.
    event.message = " two\nlines\x1b ";
    auto line = console_line(*registries, message(event));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, core::LogLevel::Debug);
    EXPECT_EQ(line->text, " two\nlines\x1b ");

    // `message` takes its event by value, so the first call worked on a copy and `event` still
    // holds its text for the second.
    event.level = obs::log_level::Error;
    event.trace_context.emplace();
    event.trace_context->trace_id.fill('a');
    line = console_line(*registries, message(event));
    EXPECT_EQ(line->level, core::LogLevel::Error);
    // Two spaces follow the bracket: one ends the prefix, the other begins the message.
    EXPECT_EQ(line->text, "[trace=" + std::string(32, 'a') + "]  two\nlines\x1b ");
}

// The console block itself is well formed. The error has to come from the lookup of its `format`,
// which shows that the check was passed on.
TEST(ConsoleValidator, DelegatesToTheChosenFormat) {
    ConsoleLoader loader;
    core::ProviderValidators validators;
    loader.register_provider_validators(validators);
    // Validators are keyed by provider name and category; the lookup further down depends on this
    // exact pair.
    ASSERT_TRUE(validators.count({"console", "observability"}));
    core::ValidationContext context;
    context.provider_validators = std::make_shared<const core::ProviderValidators>(validators);
    auto result = core::validate_provider_block(
        block({{"provider", {entry({str("console")})}}, {"format", {entry({str("yaml")})}}}),
        context, "observability");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "`logformat` provider not found: yaml");
}

}  // namespace
}  // namespace tarvex::consolelog
