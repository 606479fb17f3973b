// The OTLP traces path on its own, without request threads: span record blocks shaped like a
// static-file request's (a request span, a pipeline span, eight stage steps and the file
// resolution, 11 spans) are mapped by the exporter's EventMapper into a traces pipeline that
// exports over gRPC to a receiver (bench/otlp_receiver.cpp), all on one thread as on a
// secondary runtime of one worker. The blocks are offered at a fixed rate of spans per second;
// prints what was offered, what was dropped, the exports, and the thread's CPU time per span.
//
//   bench_otlp_pipeline ENDPOINT [seconds] [spans per second] [cpu] [batch size]
//
// A rate of 0 maps as fast as the thread can; cpu pins the thread (default, or "-": not
// pinned). The batch size is the spans per export (default: the pipeline's, 512); an export's
// round trip has a part that does not grow with it, which the times of a few sizes show.

#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/server_counters.hpp"
#include "core/stage.hpp"
#include "modules/observability-otlp/event_mapping.hpp"
#include "modules/observability-otlp/otlp_settings.hpp"
#include "modules/observability-otlp/transport/client.hpp"

namespace asio = boost::asio;
namespace obs = tarvex::observability;
using namespace tarvex;

namespace {

// What write_request() yields: the request, the pipeline, eight stages and the file resolution, 1
// + 1 + 8 + 1. The number must change together with the records written there.
constexpr std::size_t kSpansPerRequest = 11;

// Writes one request's records; false when the block was full.
bool write_request(obs::SpanRecordBlock& block, std::size_t n, std::uint64_t now) {
    // The trailing n makes the key unique among the requests of all blocks. The pipeline's key is
    // built from it, and the steps name that one as their parent.
    const std::string request_key = fmt::format("r/{}/{}", n % 64, n);
    const std::string pipeline_key = request_key + "/p/0";
    const std::string path = fmt::format("/static/{}/small.txt", n % 1000);
    obs::AttributeRef request_attributes[] = {
        obs::AttributeRef::owned("http.request.method", "GET"),
        obs::AttributeRef::owned("url.path", path),
        obs::AttributeRef::owned("url.scheme", "http"),
        obs::AttributeRef::owned("server.address", "127.0.0.1"),
        obs::AttributeRef::int64("server.port", 8080),
        obs::AttributeRef::owned("client.address", "127.0.0.1"),
        obs::AttributeRef::owned("tarvex.host", "127.0.0.1:8080"),
        obs::AttributeRef::owned("url.full", path),
    };
    obs::SpanStartRecord request;
    request.key = request_key;
    request.name = obs::FixedText("tarvex.request");
    request.attributes = request_attributes;
    request.time_unix_nano = now;
    // A false return leaves the records written so far in the block, a request without its end.
    // make_blocks() avoids this by checking for room before it calls.
    if (!block.append(request))
        return false;

    // The pipeline record below only points at this attribute, so it has to stay alive until the
    // append.
    const obs::AttributeRef prefix = obs::AttributeRef::owned("tarvex.pipeline.log_prefix", "");
    obs::SpanStartRecord pipeline;
    pipeline.key = pipeline_key;
    pipeline.name = obs::FixedText("tarvex.pipeline.execute");
    pipeline.parent = obs::SpanParentKind::Local;
    pipeline.local_parent = request_key;
    pipeline.attributes = std::span<const obs::AttributeRef>(&prefix, 1);
    pipeline.time_unix_nano = now + 1000;
    if (!block.append(pipeline))
        return false;

    static constexpr std::string_view stages[] = {"request_headers", "rewrite", "access",
                                                  "headers",         "static",  "compress",
                                                  "response_rules",  "log"};
    // The times are made up but nest properly. Stages start 1000 ns apart and last 700 ns, the
    // first at now + 2000 and the eighth at now + 9000; the file resolution then runs from now +
    // 10000 to now + 13000, the pipeline ends at now + 15000 and the request at now + 16000.
    std::uint64_t t = now + 2000;
    for (std::string_view stage : stages) {
        // A step carries its start and its end in one record, so the eight stages take eight
        // records and not sixteen.
        obs::SpanStepRecord step;
        step.parent_key = pipeline_key;
        step.label = obs::FixedText("http");
        step.stage = stage;
        step.start_unix_nano = t;
        step.end_unix_nano = t + 700;
        t += 1000;
        if (!block.append(step))
            return false;
    }
    const obs::AttributeRef resolve_start[] = {
        obs::AttributeRef::owned("tarvex.file_resolve.request_path", path),
        obs::AttributeRef::owned("tarvex.file_resolve.root_path", "/srv/site"),
    };
    const std::string resolved = "/srv/site" + path;
    const obs::AttributeRef resolve_end[] = {
        obs::AttributeRef::fixed("tarvex.file_resolve.outcome", "file"),
        obs::AttributeRef::owned("tarvex.file_resolve.resolved_path", resolved),
    };
    obs::SpanStepRecord resolve;
    resolve.parent_key = pipeline_key;
    resolve.name = obs::FixedText("tarvex.file_resolve");
    resolve.start_attributes = resolve_start;
    resolve.end_attributes = resolve_end;
    resolve.start_unix_nano = t;
    resolve.end_unix_nano = t + 3000;
    if (!block.append(resolve))
        return false;

    // Ends go from the inside out, the pipeline before the request that holds it, each under the
    // key its start used.
    obs::SpanEndRecord pipeline_end;
    pipeline_end.key = pipeline_key;
    pipeline_end.name = obs::FixedText("tarvex.pipeline.execute");
    pipeline_end.time_unix_nano = t + 5000;
    if (!block.append(pipeline_end))
        return false;
    const obs::AttributeRef end_attributes[] = {
        obs::AttributeRef::int64("http.response.status_code", 200),
        obs::AttributeRef::owned("http.route", "/static"),
    };
    obs::SpanEndRecord request_end;
    request_end.key = request_key;
    request_end.name = obs::FixedText("tarvex.request");
    request_end.attributes = end_attributes;
    request_end.time_unix_nano = t + 6000;
    return block.append(request_end);
}

// Blocks of whole requests (every start meets its end), each request under keys of its own.
std::vector<std::unique_ptr<obs::SpanRecordBlock>> make_blocks(std::size_t count) {
    const std::uint64_t now = otlp::now_unix_nano();
    obs::SpanRecordBlock probe;
    // Measures one request in a scratch block. The large n gives a ten-digit number in the keys,
    // longer than the real ones, which count up from 0.
    write_request(probe, 1'000'000'000, now);
    // Doubled for a margin, as a request's size varies a little: the probe's path has a one-digit
    // number (1'000'000'000 % 1000 is 0), where others have up to three.
    const std::size_t most = 2 * probe.bytes_used();
    std::vector<std::unique_ptr<obs::SpanRecordBlock>> blocks;
    std::size_t n = 0;
    for (std::size_t b = 0; b < count; ++b) {
        auto block = std::make_unique<obs::SpanRecordBlock>();
        // Stops while there is still room for two probes, so a block holds whole requests only. n
        // runs on from block to block, so no two of them share a key.
        while (obs::SpanRecordBlock::kCapacity - block->bytes_used() >= most)
            write_request(*block, n++, now);
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// User and system time of the calling thread alone. A difference of two calls means something only
// if both were made on the same thread.
double thread_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ENDPOINT [seconds] [spans per second] [cpu] [batch size]\n",
                     argv[0]);
        return 2;
    }
    const std::string endpoint = argv[1];
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
    const double rate = argc > 3 ? std::atof(argv[3]) : 1'500'000;
    const long batch = argc > 5 ? std::atol(argv[5]) : static_cast<long>(otlp::kDefaultBatchSize);
    // atol() gives 0 for text that isn't a number, so this refuses such an argument as well as
    // zero and negative sizes.
    if (batch < 1) {
        std::fprintf(stderr, "the batch size must be a whole number of at least 1\n");
        return 2;
    }
    // The "-" lets a batch size be given without pinning. The 0 in the call below means the
    // calling thread, which is the one that later runs the event loop and so does all the work.
    if (argc > 4 && std::string_view(argv[4]) != "-") {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(std::atoi(argv[4]), &set);
        sched_setaffinity(0, sizeof set, &set);
    }

    asio::io_context context(1);
    auto clients = otlp::transport::build_client_set(
        std::nullopt, std::nullopt,
        otlp::transport::SignalTransportSettings{endpoint, "grpc", std::nullopt, false},
        std::nullopt, false);
    if (!clients) {
        std::fprintf(stderr, "%s\n", clients.error().full_message().c_str());
        return 1;
    }
    otlp::TracesPipelineSettings p;
    p.resource = otlp::build_resource("bench");
    p.batch_size = static_cast<std::uint64_t>(batch);
    p.export_interval = std::chrono::seconds(1);
    p.buffer = std::make_shared<otlp::SpanBuffer>(context.get_executor(), otlp::kBufferCapacity);
    // The exports' own time (from the call to the pipeline's resumption) and the time between
    // one export's end and the next one's start.
    struct ExportTimes {
        std::size_t exports = 0;
        std::chrono::nanoseconds in_export{0};
        std::chrono::nanoseconds between{0};
        std::optional<std::chrono::steady_clock::time_point> last_end;
    };
    // Shared because the exporter is moved into the pipeline, while main still reads the figures
    // after the loop has ended. All access is on one thread, so there is no lock.
    auto times = std::make_shared<ExportTimes>();
    p.exporter = [clients = *clients, times](
                     const otlp::EncodedRequest& request,
                     otlp::ExportDeadline deadline) -> asio::awaitable<otlp::ExportOutcome> {
        const auto begun = std::chrono::steady_clock::now();
        // The first export has no predecessor, so n exports add up n - 1 gaps; the division at the
        // end uses that count.
        if (times->last_end && times->exports > 0)
            times->between += begun - *times->last_end;
        auto exported = clients->export_encoded(otlp::transport::Signal::Traces, request, deadline);
        otlp::ExportOutcome outcome = co_await std::move(exported);
        const auto ended = std::chrono::steady_clock::now();
        times->in_export += ended - begun;
        times->last_end = ended;
        // Counted whatever the outcome was, so a failed export is in the number and in the average
        // time too.
        ++times->exports;
        co_return outcome;
    };
    p.stop = core::CancellationToken::create();
    p.done = std::make_shared<otlp::DoneSignal>();
    // Both are copied out now because p is moved into the pipeline below, and the producer needs
    // them to stop it and to wait for its end.
    auto stop = p.stop;
    auto done = p.done;
    otlp::TracesPipelineEntry traces;
    traces.buffer = p.buffer;
    asio::co_spawn(context, otlp::run_traces_pipeline(std::move(p)), asio::detached);

    // Made before the clock starts, so formatting keys and filling blocks costs nothing in the
    // figures. The producer goes through these 16 again and again; reusing the keys works because
    // every request ends within its own block.
    const auto blocks = make_blocks(16);
    std::size_t offered = 0;
    double cpu = 0;
    auto producer = [&]() -> asio::awaitable<void> {
        otlp::EventMapper mapper;
        asio::steady_timer pace(context);
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        const double cpu_start = thread_cpu_seconds();
        for (std::size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
            const obs::SpanRecordBlock& block = *blocks[i % blocks.size()];
            mapper.map_span_block(block, traces);
            // A request is 13 records, three for the starts and the resolution, eight stages and
            // two ends, but 11 spans. A block of 130 records thus adds 110; the division leaves no
            // remainder, as blocks hold whole requests.
            offered += block.records() / 13 * kSpansPerRequest;
            if (rate > 0) {
                // The due time is reckoned from the start, not from the last block, so a late
                // block is caught up instead of shifting all later ones. At 1'500'000 spans per
                // second, 15000 offered spans are due 10 ms after the start.
                const auto due = start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::duration<double>(offered / rate));
                if (due > std::chrono::steady_clock::now()) {
                    pace.expires_at(due);
                    co_await pace.async_wait(asio::use_awaitable);
                    // The wait has already let the pipeline run, so the post below isn't needed. A
                    // producer that is behind, or has a rate of 0, doesn't wait and gives way
                    // through that post instead.
                    continue;
                }
            }
            // As the exporter task does after a block: the pipeline gets its turn.
            co_await asio::post(context, asio::use_awaitable);
        }
        traces.cache.clear();
        traces.buffer.reset();
        // The stop comes after the last block has been mapped, and the wait for done has to follow
        // it: the CPU time read afterwards then includes the pipeline's work up to its end.
        stop->cancel();
        auto finished = done->token()->wait();
        co_await std::move(finished);
        cpu = thread_cpu_seconds() - cpu_start;
    };
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(context, producer(), asio::detached);
    // Returns when the producer and the pipeline have both finished, so the variables they share
    // with main are no longer written when the lines below read them.
    context.run();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::uint64_t dropped = core::server_counters().events_dropped.load();
    std::printf("offered %zu spans in %.2f s (%.0f spans/s), dropped %llu (%.3f%%)\n", offered,
                elapsed, offered / elapsed, static_cast<unsigned long long>(dropped),
                offered ? 100.0 * dropped / offered : 0.0);
    // The CPU time covers mapping and exporting together, as both run on this thread: 3 s for 15
    // million spans print as 200 ns per span. With nothing offered, 0 is printed instead of
    // dividing by zero.
    std::printf("exporter thread: %.2f s of CPU, %.0f ns per span, %.0f%% busy\n", cpu,
                offered ? cpu * 1e9 / offered : 0.0, 100.0 * cpu / elapsed);
    // With fewer than two exports there is no gap to average, and exports - 1 would be zero or
    // wrap around.
    if (times->exports > 1)
        std::printf(
            "%zu exports (%.0f per second), %.0f us each, %.0f us between two\n", times->exports,
            times->exports / elapsed,
            std::chrono::duration<double, std::micro>(times->in_export).count() / times->exports,
            std::chrono::duration<double, std::micro>(times->between).count() /
                (times->exports - 1));
    return 0;
}
