// A test driver for the OTLP transports: builds one client set from its arguments, exports one
// request of the chosen signal and prints the outcome as one JSON line. The black-box tests run
// it against receivers they start themselves.
//
//   otlp_transport_probe --signal traces --endpoint URL --protocol grpc [--authorization TEXT]
//       [--exporter-authorization TEXT] [--gzip] [--no-verification] [--items N]
//       [--attribute-bytes N] [--deadline-ms N] [--request-timeout-ms N] [--setup-only]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/logger.hpp"
#include "modules/observability-otlp/transport/client.hpp"
#include "modules/observability-otlp/transport/otlp_messages.hpp"

namespace transport = tarvex::otlp::transport;
namespace collector = opentelemetry::proto::collector;
namespace asio = boost::asio;

namespace {

struct Options {
    transport::Signal signal = transport::Signal::Traces;
    transport::SignalTransportSettings settings;
    std::optional<std::string> exporter_authorization;
    bool no_verification = false;
    int items = 1;
    std::size_t attribute_bytes = 0;
    std::optional<long> deadline_ms;
    std::optional<long> request_timeout_ms;
    bool setup_only = false;
};

[[noreturn]] void usage(std::string_view problem) {
    std::fprintf(stderr, "otlp_transport_probe: %.*s\n", static_cast<int>(problem.size()),
                 problem.data());
    std::exit(2);
}

Options read_options(int argc, char** argv) {
    Options options;
    options.settings.protocol = "http/protobuf";
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (name == "--signal") {
            std::string s = value();
            options.signal = s == "logs"      ? transport::Signal::Logs
                             : s == "metrics" ? transport::Signal::Metrics
                                              : transport::Signal::Traces;
        } else if (name == "--endpoint") {
            options.settings.endpoint = value();
        } else if (name == "--protocol") {
            options.settings.protocol = value();
        } else if (name == "--authorization") {
            options.settings.authorization = value();
        } else if (name == "--exporter-authorization") {
            options.exporter_authorization = value();
        } else if (name == "--gzip") {
            options.settings.gzip = true;
        } else if (name == "--no-verification") {
            options.no_verification = true;
        } else if (name == "--items") {
            options.items = std::stoi(value());
        } else if (name == "--attribute-bytes") {
            options.attribute_bytes = std::stoul(value());
        } else if (name == "--deadline-ms") {
            options.deadline_ms = std::stol(value());
        } else if (name == "--request-timeout-ms") {
            options.request_timeout_ms = std::stol(value());
        } else if (name == "--setup-only") {
            options.setup_only = true;
        } else {
            usage("unknown option " + std::string(name));
        }
    }
    return options;
}

template <typename Attributes>
void fill_attribute(Attributes* attributes, std::size_t bytes) {
    if (bytes == 0)
        return;
    auto* kv = attributes->Add();
    kv->set_key("filler");
    kv->mutable_value()->set_string_value(std::string(bytes, 'f'));
}

collector::logs::v1::ExportLogsServiceRequest logs_request(const Options& o) {
    collector::logs::v1::ExportLogsServiceRequest request;
    auto* scope = request.add_resource_logs()->add_scope_logs();
    scope->mutable_scope()->set_name("tarvex");
    for (int i = 0; i < o.items; ++i) {
        auto* record = scope->add_log_records();
        record->set_time_unix_nano(1700000000000000000ULL + static_cast<std::uint64_t>(i));
        record->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
        record->mutable_body()->set_string_value("record " + std::to_string(i));
        fill_attribute(record->mutable_attributes(), i == 0 ? o.attribute_bytes : 0);
    }
    return request;
}

collector::trace::v1::ExportTraceServiceRequest traces_request(const Options& o) {
    collector::trace::v1::ExportTraceServiceRequest request;
    auto* scope = request.add_resource_spans()->add_scope_spans();
    scope->mutable_scope()->set_name("tarvex");
    for (int i = 0; i < o.items; ++i) {
        auto* span = scope->add_spans();
        std::string trace_id;
        for (int b = 1; b <= 16; ++b)
            trace_id.push_back(static_cast<char>(b));
        span->set_trace_id(trace_id);
        span->set_span_id(std::string("\x01\x02\x03\x04\x05\x06\x07", 7) +
                          static_cast<char>(i + 1));
        span->set_name("tarvex.request");
        span->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
        span->set_start_time_unix_nano(1700000000000000000ULL);
        span->set_end_time_unix_nano(1700000000000000001ULL);
        fill_attribute(span->mutable_attributes(), i == 0 ? o.attribute_bytes : 0);
    }
    return request;
}

collector::metrics::v1::ExportMetricsServiceRequest metrics_request(const Options& o) {
    collector::metrics::v1::ExportMetricsServiceRequest request;
    auto* scope = request.add_resource_metrics()->add_scope_metrics();
    scope->mutable_scope()->set_name("tarvex");
    for (int i = 0; i < o.items; ++i) {
        auto* metric = scope->add_metrics();
        metric->set_name("tarvex.probe." + std::to_string(i));
        auto* point = metric->mutable_sum()->add_data_points();
        point->set_as_int(i);
        point->set_time_unix_nano(1700000000000000000ULL);
        fill_attribute(point->mutable_attributes(), i == 0 ? o.attribute_bytes : 0);
    }
    return request;
}

boost::json::object describe(const transport::ExportOutcome& outcome) {
    boost::json::object out;
    if (std::holds_alternative<transport::ExportSuccess>(outcome)) {
        out["outcome"] = "success";
    } else if (const auto* p = std::get_if<transport::ExportPartialSuccess>(&outcome)) {
        out["outcome"] = "partial";
        out["rejected"] = p->rejected;
        out["message"] = p->error_message;
    } else {
        const auto& f = std::get<transport::ExportFailure>(outcome);
        out["outcome"] = "failure";
        out["message"] = f.message;
        out["retryable"] = f.retryable;
        if (f.retry_after)
            out["retry_after_ms"] =
                std::chrono::duration_cast<std::chrono::milliseconds>(*f.retry_after).count();
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = read_options(argc, argv);
    // Warnings (trust roots) go to standard error, the outcome alone to standard output.
    tarvex::core::LoggerConfig logger;
    logger.stdout_fd = 2;
    (void)tarvex::core::install_logger(std::move(logger));

    transport::TransportTuning tuning;
    if (o.request_timeout_ms)
        tuning.http_request_timeout = std::chrono::milliseconds(*o.request_timeout_ms);
    std::optional<transport::SignalTransportSettings> logs, metrics, traces;
    (o.signal == transport::Signal::Logs      ? logs
     : o.signal == transport::Signal::Metrics ? metrics
                                              : traces) = o.settings;
    auto set = transport::build_client_set(logs, metrics, traces, o.exporter_authorization,
                                           o.no_verification, {}, tuning);
    if (!set) {
        boost::json::object out{{"outcome", "setup-error"}, {"message", set.error().message()}};
        std::printf("%s\n", boost::json::serialize(out).c_str());
        return 0;
    }
    if (o.setup_only) {
        std::printf("{\"outcome\":\"setup-ok\"}\n");
        return 0;
    }
    transport::ExportDeadline deadline;
    if (o.deadline_ms)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*o.deadline_ms);

    asio::io_context io;
    const auto started = std::chrono::steady_clock::now();
    auto task = [&]() -> asio::awaitable<transport::ExportOutcome> {
        switch (o.signal) {
            case transport::Signal::Logs: {
                auto request = logs_request(o);
                co_return co_await (*set)->export_request(request, deadline);
            }
            case transport::Signal::Metrics: {
                auto request = metrics_request(o);
                co_return co_await (*set)->export_request(request, deadline);
            }
            case transport::Signal::Traces:
                break;
        }
        auto request = traces_request(o);
        co_return co_await (*set)->export_request(request, deadline);
    };
    // Pooled HTTP/2 connections keep reading until their peer closes them: the context stops
    // once the export is done.
    std::optional<transport::ExportOutcome> outcome;
    asio::co_spawn(io, task(), [&](std::exception_ptr e, transport::ExportOutcome value) {
        if (e)
            std::rethrow_exception(e);
        outcome.emplace(std::move(value));
        io.stop();
    });
    io.run();
    auto out = describe(*outcome);
    out["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    std::printf("%s\n", boost::json::serialize(out).c_str());
    std::fflush(stdout);
    return 0;
}
