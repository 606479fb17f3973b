// Reading the exporter settings of an `otlp` block, and the pipeline key.
#include <gtest/gtest.h>

#include "modules/observability-otlp/otlp_settings.hpp"
#include "modules/observability-otlp/tests/block_builder.hpp"
#include "opentelemetry/proto/resource/v1/resource.pb.h"

namespace tarvex::otlp {
namespace {

// Only a URL whose port is written exactly 4317 gives grpc, with http or https and with or without
// a path. Port 4318, no port, a missing scheme and plain text all fall back to http/protobuf. So
// does 04317, although it is the same number with a leading zero.
TEST(OtlpSettings, DefaultProtocolByPort) {
    struct Case {
        const char* endpoint;
        const char* protocol;
    } cases[] = {
        {"http://collector:4317", "grpc"},           {"https://collector:4317/v1", "grpc"},
        {"http://collector:4318", "http/protobuf"},  {"http://collector", "http/protobuf"},
        {"collector:4317", "http/protobuf"},         {"not a uri", "http/protobuf"},
        {"http://collector:04317", "http/protobuf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(default_protocol(c.endpoint), c.protocol) << c.endpoint;
    // Port 4317 alone would give grpc, so this shows that an explicit `protocol` wins over the
    // port.
    auto block = make_block(
        {{"logs", {s("http://c:4317")}, Block{{"protocol", {s("http/json")}, std::nullopt}}}});
    EXPECT_EQ(read_signal_settings(block, "logs")->protocol, "http/json");
}

TEST(OtlpSettings, SignalSettingsAndDefaults) {
    auto block = make_block({
        {"logs",
         {s("http://c:4318")},
         Block{{"export_interval", {s("10s")}, std::nullopt},
               {"export_batch_size", {num(100)}, std::nullopt},
               {"gzip", {}, std::nullopt},
               {"authorization", {s("Bearer a")}, std::nullopt}}},
        {"metrics",
         {s("http://c:4318")},
         Block{{"read_interval", {V::floating(2.5)}, std::nullopt},
               {"native_histograms", {b(false)}, std::nullopt},
               {"exemplars", {}, std::nullopt}}},
        {"traces", {}, std::nullopt},
        {"no_verification", {}, std::nullopt},
        {"log_style", {s("LeGaCy")}, std::nullopt},
        {"authorization", {s("Bearer top")}, std::nullopt},
    });
    OtlpSettings settings = read_otlp_settings(block);
    ASSERT_TRUE(settings.logs);
    // Intervals come as text with a unit or as a plain number of seconds: "10s" is 10 s here, and
    // 2.5 below is 2500 ms, so the fraction must survive.
    EXPECT_EQ(settings.logs->export_interval, std::chrono::seconds(10));
    EXPECT_EQ(settings.logs->export_batch_size, 100u);
    // A switch written without an argument counts as on; `exemplars` below follows the same rule.
    EXPECT_TRUE(settings.logs->gzip);
    EXPECT_EQ(settings.logs->authorization, "Bearer a");
    ASSERT_TRUE(settings.metrics);
    EXPECT_EQ(settings.metrics->read_interval, std::chrono::milliseconds(2500));
    EXPECT_EQ(settings.metrics->native_histograms, false);
    EXPECT_EQ(settings.metrics->exemplars, true);
    // The `gzip` under `logs` must not reach the other signals.
    EXPECT_FALSE(settings.metrics->gzip);
    EXPECT_FALSE(settings.traces);  // no endpoint
    // The block names no service, so this is the default.
    EXPECT_EQ(settings.service_name, "tarvex");
    EXPECT_TRUE(settings.no_verification);
    // The word is matched without regard to case: the block says "LeGaCy".
    EXPECT_EQ(settings.log_style, LogStyle::Legacy);
    // The exporter's own credential and the one under `logs` are kept apart; reading one leaves
    // the other as it was.
    EXPECT_EQ(settings.authorization, "Bearer top");
}

// An absent directive (nullopt) and one without arguments (an empty vector) are different cases:
// the first keeps verification on, the second turns it off. Text and numbers keep it on, even
// "true" and 1, so a mistyped value cannot disable the check.
TEST(OtlpSettings, NoVerificationTakesOnlyABareDirectiveOrABoolean) {
    struct Case {
        std::optional<std::vector<V>> args;
        bool off;
    } cases[] = {
        {std::nullopt, false},
        {std::vector<V>{}, true},
        {std::vector<V>{b(true)}, true},
        {std::vector<V>{b(false)}, false},
        {std::vector<V>{s("false")}, false},
        {std::vector<V>{s("true")}, false},
        {std::vector<V>{num(1)}, false},
    };
    for (const auto& c : cases) {
        Block directives;
        if (c.args)
            directives.push_back({"no_verification", *c.args, std::nullopt});
        EXPECT_EQ(read_no_verification(make_block(directives)), c.off);
    }
}

TEST(OtlpSettings, BaggageRules) {
    auto block = make_block(
        {{"baggage",
          {},
          Block{{"key",
                 {s("tenant")},
                 Block{{"attribute", {s("app.tenant")}, std::nullopt},
                       {"signals", {s("logs"), s("metrics")}, std::nullopt},
                       {"max_distinct", {num(2)}, std::nullopt}}},
                {"key",
                 {s("user")},
                 Block{{"max_distinct", {b(false)}, std::nullopt}, {"signals", {}, std::nullopt}}},
                {"key", {s("bare")}, std::nullopt},
                {"key", {num(3)}, std::nullopt}}}});
    auto rules = read_baggage_rules(block);
    // Four keys are given but three rules come out: the key that is a number is dropped without
    // disturbing the order of the others.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].attribute_name(), "app.tenant");
    EXPECT_EQ(rules[0].max_distinct, 2u);
    EXPECT_TRUE(rules[0].applies_to(observability::BaggageSignal::Logs));
    EXPECT_FALSE(rules[0].applies_to(observability::BaggageSignal::Traces));
    // `max_distinct` set to false means no limit, which is an empty optional and not zero.
    EXPECT_FALSE(rules[1].max_distinct);
    // An empty `signals` list restricts nothing, whereas the first rule lists logs and metrics and
    // so leaves traces out.
    EXPECT_TRUE(rules[1].applies_to(observability::BaggageSignal::Traces));
    // Without an `attribute` the baggage key itself becomes the attribute name.
    EXPECT_EQ(rules[2].attribute_name(), "bare");
}

TEST(OtlpSettings, PipelineKeySeparatesWhatDiffers) {
    Block base{
        {"service_name", {s("web")}, std::nullopt},
        {"traces", {s("http://c:4318")}, Block{{"export_batch_size", {num(10)}, std::nullopt}}}};
    // Goes the whole way from block to settings to key, so a setting lost while reading would show
    // up here as two equal keys.
    auto key = [](const Block& b) { return pipeline_key(read_otlp_settings(make_block(b))); };
    const std::string k = key(base);
    EXPECT_EQ(k, key(base));

    Block baggage = base;
    baggage.push_back({"baggage", {}, Block{{"key", {s("tenant")}, std::nullopt}}});
    EXPECT_EQ(k, key(baggage));  // rules travel with the entry, not the key

    Block renamed = base;
    // The edits below reach into `base` by position: 0 is the service name and 1 is the traces
    // directive.
    renamed[0].args = {s("api")};
    EXPECT_NE(k, key(renamed));

    Block credential = base;
    credential.push_back({"authorization", {s("Bearer new")}, std::nullopt});
    EXPECT_NE(k, key(credential));  // a rotated credential gets its own pipelines

    Block batch = base;
    batch[1].children = Block{};
    EXPECT_NE(k, key(batch));  // unset differs from 10

    Block moved{
        {"service_name", {s("web")}, std::nullopt},
        {"logs", {s("http://c:4318")}, Block{{"export_batch_size", {num(10)}, std::nullopt}}}};
    EXPECT_NE(k, key(moved));  // same settings under another signal
}

TEST(OtlpSettings, Resource) {
    auto resource = build_resource("web");
    ASSERT_EQ(resource.attributes_size(), 3);
    EXPECT_EQ(resource.attributes(0).key(), "service.name");
    EXPECT_EQ(resource.attributes(0).value().string_value(), "web");
    EXPECT_EQ(resource.attributes(1).key(), "process.pid");
    // The process id and the start time differ from run to run, so they are only checked against a
    // lower bound. The attributes are read by index, which fixes their order too.
    EXPECT_GT(resource.attributes(1).value().int_value(), 0);
    EXPECT_EQ(resource.attributes(2).key(), "process.start_time");
    EXPECT_GT(resource.attributes(2).value().int_value(), 1600000000);
}

}  // namespace
}  // namespace tarvex::otlp
