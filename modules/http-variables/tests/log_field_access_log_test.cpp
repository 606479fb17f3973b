// Log fields as the access-log record of a whole request carries them: the variables stage runs
// in the request handling of the server, and the record is read after the configuration that
// named the fields is gone.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/http-server/handler/request_handler.hpp"
#include "modules/http-variables/stages/variables_stage.hpp"
#include "tests/support/stage_fixture.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_variables {
namespace {

namespace obs = observability;

using testing::parse_layer;

// Answers every lookup with the same one-layer configuration, whatever the address, host or path,
// and offers neither an error configuration nor a global layer. The `set_var` and `log_field`
// entries of the test therefore have a single source.
class OneBlock final : public http_server::ConfigurationResolver {
  public:
    explicit OneBlock(std::shared_ptr<const core::ServerConfigurationBlock> block)
        : block_(std::move(block)) {}
    std::optional<http_server::ConfigurationMatch> resolve(
        const std::optional<boost::asio::ip::address>&, std::string_view, std::string_view,
        const http::HttpContext&) const override {
        http_server::ConfigurationMatch match;
        // The layer list is new on each call, but it shares ownership of the block, so a match
        // stays usable by itself.
        match.configuration = core::LayeredConfiguration(
            std::make_shared<const core::ConfigurationLayers>(core::ConfigurationLayers{block_}));
        return match;
    }
    std::optional<core::LayeredConfiguration> resolve_error(
        const std::optional<boost::asio::ip::address>&, std::string_view, std::string_view,
        std::uint16_t, const http::HttpContext&) const override {
        return std::nullopt;
    }
    const core::ServerConfigurationBlock* global_layer() const override { return nullptr; }

  private:
    std::shared_ptr<const core::ServerConfigurationBlock> block_;
};

// Collects the access-log records and ignores other events. It shares ownership of each record,
// which is what lets the test read one after the request that produced it has ended.
class AccessLogSink final : public obs::ObservabilitySink {
  public:
    void emit(obs::ObservabilityEvent event) override {
        if (const auto* access = event.get<obs::AccessLogEvent>()) {
            records.push_back(access->entry);
        }
    }
    // Dereferencing passes a copy of the shared event, so both ways in end in the same filter.
    void emit_shared(obs::SharedObservabilityEvent event) override { emit(*event); }
    // Asks for logs only, so this test does not depend on tracing.
    bool wants_traces() const override { return false; }
    bool wants_logs() const override { return true; }

    std::vector<std::shared_ptr<const obs::HttpAccessLogEntry>> records;
};

// Flattens a record into name and text, with integers written in decimal. Floating-point and
// Boolean fields are discarded, so a test that looks for one here would find it missing.
class Fields final : public obs::AccessLogFieldVisitor {
  public:
    void record_str(std::string_view name, std::string_view value) override {
        seen[std::string(name)] = std::string(value);
    }
    void record_u64(std::string_view name, std::uint64_t value) override {
        seen[std::string(name)] = std::to_string(value);
    }
    void record_f64(std::string_view, double) override {}
    void record_bool(std::string_view, bool) override {}

    std::map<std::string, std::string> seen;
};

TEST(LogFieldRecord, TheAccessLogRecordCarriesTheConfiguredFields) {
    auto sink = std::make_shared<AccessLogSink>();
    {
        // The braces matter: the inputs, the resolver with its block and the io_context end with
        // this scope, while the sink was created outside it. A field name that still pointed into
        // the configuration would dangle by the time the record is read.
        http_server::RequestEntryInputs in;
        in.request.uri = *http::Uri::parse("/api/users");
        in.request.headers.append("x-client", "mobile");
        in.emitter = obs::ObservabilityEmitter({sink}, std::nullopt);
        // The address comes back in the `client` field through `{{remote.ip}}`; the port number is
        // not checked.
        in.remote_address = http::SocketAddress{boost::asio::ip::make_address("192.0.2.7"), 40000};
        // Four fields are named and three should arrive. The path /api/users matches the rule, so
        // area becomes "api" and feeds `tarvex.area`; `missing` has a plain source that resolves
        // to nothing; `placeholder` is interpolated and keeps its text.
        in.port.resolver = std::make_shared<OneBlock>(
            parse_layer("set_var request.uri.path ^/api/ area {\n value api\n}\n"
                        "log_field tarvex.area area\n"
                        "log_field client \"{{request.header.x-client}} from {{remote.ip}}\"\n"
                        "log_field missing request.header.x-missing\n"
                        "log_field placeholder \"{{request.header.x-missing}}\"\n"));
        // The variables stage is the only one in the pipeline, so the configured fields can come
        // from nowhere else.
        in.port.stages = std::make_shared<const http_server::HttpStages>(
            http_server::HttpStages{std::make_shared<VariablesStage>()});
        boost::asio::io_context io(1);
        auto done = boost::asio::co_spawn(io, http_server::handle_request(std::move(in)),
                                          boost::asio::use_future);
        // Runs the handler on this thread and returns when no work is left. Only then is the
        // future read, since waiting on it earlier would block the one thread that can complete
        // it; get() also rethrows an exception from the handler.
        io.run();
        ASSERT_TRUE(done.get());
    }
    // Everything of the request and its configuration is gone by now.
    ASSERT_EQ(sink->records.size(), 1u);
    Fields fields;
    // Reads the record the way a log writer would, one typed call per field.
    sink->records[0]->visit(fields);
    EXPECT_EQ(fields.seen["tarvex.area"], "api");
    EXPECT_EQ(fields.seen["client"], "mobile from 192.0.2.7");
    EXPECT_EQ(fields.seen["placeholder"], "{{request.header.x-missing}}");
    // Uses count() because operator[] would insert an empty entry and hide the difference between
    // absent and empty.
    EXPECT_EQ(fields.seen.count("missing"), 0u);
    auto texts = sink->records[0]->log_fields();
    ASSERT_NE(texts, nullptr);
    // The same fields through the second accessor, which gives the configured ones alone. An exact
    // comparison also fails on a field too many, such as `missing`.
    EXPECT_EQ(*texts, (obs::LogFieldMap{{"client", "mobile from 192.0.2.7"},
                                        {"placeholder", "{{request.header.x-missing}}"},
                                        {"tarvex.area", "api"}}));
}

}  // namespace
}  // namespace tarvex::http_variables
