// The pipelines against a recording exporter: batching, scope order, drops, final exports,
// and the metric store's requests.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/server_counters.hpp"
#include "modules/observability-otlp/pipeline/pipelines.hpp"

namespace tarvex::otlp {
namespace {

namespace obs = observability;
namespace pbm = opentelemetry::proto::metrics::v1;

// Shared by the whole test program, so each test that checks it clears it first; otherwise
// warnings of an earlier test would be counted in.
std::vector<std::string> warnings;
// The view is copied into an owned string, because the caller's text need not outlive the call.
void record_warning(std::string_view text) {
    warnings.emplace_back(text);
}

// A test holds the recorder in a shared pointer that its exporter captures too, so requests stay
// readable after the settings, and the exporter within them, have been moved into the pipeline.
struct Recorder {
    std::vector<LogsRequest> logs;
    std::vector<TracesRequest> traces;
    std::vector<MetricsRequest> metrics;
    // Read at the end of each export, so a test can change the receiver's behaviour between two
    // runs of the io_context.
    ExportOutcome answer = transport::ExportSuccess{};
};

// The pipelines hand over wire bytes; the recorder keeps them as messages.
template <typename Request>
Request decoded(const EncodedRequest& bytes) {
    Request request;
    // EXPECT rather than ASSERT, because an ASSERT needs a function that returns void. A null
    // pointer fails the check before it is dereferenced, and the caller then gets an empty
    // message.
    EXPECT_TRUE(bytes && request.ParseFromString(*bytes));
    return request;
}

LogRecord record(const char* body) {
    LogRecord r;
    r.mutable_body()->set_string_value(body);
    return r;
}

// Follows 601 records through the three ways out of the buffer: 600 at once make a full batch of
// 512 and a rest of 88, and one more record leaves only on the stop. Each request must also group
// its records by scope.
TEST(LogsPipeline, BatchesScopesAndFinalFlush) {
    warnings.clear();
    set_drop_warning_writer_for_tests(record_warning);
    boost::asio::io_context io;
    auto recorder = std::make_shared<Recorder>();
    LogsPipelineSettings settings;
    settings.batch_size = 512;
    // With an hour between ticks, an export seen within these milliseconds comes from a full batch
    // or from the stop, not from the timer.
    settings.export_interval = std::chrono::hours(1);
    // Room for 2048 records takes the 600 pushed in one go, so no drop disturbs the counts or the
    // warnings.
    settings.buffer = std::make_shared<LogBuffer>(io.get_executor(), 2048);
    settings.exporter = [recorder](const EncodedRequest& r,
                                   ExportDeadline) -> boost::asio::awaitable<ExportOutcome> {
        recorder->logs.push_back(decoded<LogsRequest>(r));
        co_return recorder->answer;
    };
    settings.stop = core::CancellationToken::create();
    settings.done = std::make_shared<DoneSignal>();
    // The handles are copied out before the settings are moved into the pipeline; afterwards this
    // test could no longer reach them through the settings.
    auto buffer = settings.buffer;
    auto stop = settings.stop;
    auto done = settings.done;
    // The first tick comes at once, with an empty buffer: nothing is sent.
    boost::asio::co_spawn(io, run_logs_pipeline(std::move(settings)), boost::asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(recorder->logs.empty());
    // Even numbers go to "tarvex" and odd ones to "tarvex.access". Records 0 to 511 hold 256 of
    // each and records 512 to 599 hold 44 of each, so both batches carry both scopes.
    for (int i = 0; i < 600; ++i)
        push_log_record(*buffer, i % 2 ? "tarvex.access" : "tarvex", record("x"));
    io.run_for(std::chrono::milliseconds(50));
    // A full batch wakes the pipeline, whose flush empties the buffer batch by batch.
    ASSERT_EQ(recorder->logs.size(), 2u);
    push_log_record(*buffer, "tarvex", record("last"));
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder->logs.size(), 2u);  // one record waits for the interval
    // Ends the wait for the hour-long interval; the record still in the buffer must be sent before
    // done is signalled.
    stop->cancel();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(done->sent());
    ASSERT_EQ(recorder->logs.size(), 3u);  // the final flush sends it
    EXPECT_EQ(recorder->logs[2].resource_logs(0).scope_logs(0).log_records_size(), 1);
    // The sizes are summed over both scopes of a request, since the batch limit applies to the
    // request and not to each scope.
    std::size_t counts[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const auto& rl = recorder->logs[i].resource_logs();
        // ASSERT, because the next lines index into the lists and must not run when an element is
        // absent.
        ASSERT_EQ(rl.size(), 1);
        ASSERT_EQ(rl[0].scope_logs_size(), 2);
        EXPECT_EQ(rl[0].scope_logs(0).scope().name(), "tarvex");
        EXPECT_EQ(rl[0].scope_logs(1).scope().name(), "tarvex.access");
        counts[i] = rl[0].scope_logs(0).log_records_size() + rl[0].scope_logs(1).log_records_size();
    }
    EXPECT_EQ(counts[0], 512u);
    EXPECT_EQ(counts[1], 88u);
    EXPECT_TRUE(warnings.empty());
}

TEST(LogsPipeline, ABufferRefilledDuringItsExportsKeepsLeaving) {
    // Records keep arriving while batches are sent, so the buffer never falls below a batch
    // when the producer looks: the pipeline goes on without a wake-up or a tick.
    boost::asio::io_context io;
    // The capacity of 4 is exactly two batches: once a batch of 2 has left, the two records pushed
    // by its export fit again.
    auto buffer = std::make_shared<LogBuffer>(io.get_executor(), 4);
    int exports = 0;
    LogsPipelineSettings settings;
    settings.batch_size = 2;
    settings.export_interval = std::chrono::hours(1);
    settings.buffer = buffer;
    // The exporter refers to the test's own locals, so the pipeline is stopped and run to its end
    // before the test returns.
    settings.exporter = [&](const EncodedRequest&,
                            ExportDeadline) -> boost::asio::awaitable<ExportOutcome> {
        // The first 19 exports add two records each. With the 4 pushed at the start that is 42
        // records, or 21 batches of 2 when none is dropped; from the 20th export on nothing is
        // added, so the buffer can run empty.
        if (++exports < 20) {
            push_log_record(*buffer, "tarvex", record("a"));
            push_log_record(*buffer, "tarvex", record("b"));
        }
        co_return transport::ExportSuccess{};
    };
    settings.stop = core::CancellationToken::create();
    settings.done = std::make_shared<DoneSignal>();
    auto stop = settings.stop;
    boost::asio::co_spawn(io, run_logs_pipeline(std::move(settings)), boost::asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 4; ++i)
        push_log_record(*buffer, "tarvex", record("x"));
    io.run_for(std::chrono::milliseconds(100));
    // With an hour-long interval, a pipeline that slept after each flush until the next wake-up
    // would stay short of this number.
    EXPECT_GE(exports, 20);
    EXPECT_EQ(buffer->size(), 0u);
    stop->cancel();
    io.run_for(std::chrono::milliseconds(20));
}

// The spans of each request a traces pipeline sent.
struct SpanCounts {
    // One entry per export, in the order sent, so comparing the whole vector checks both the
    // number of requests and their sizes.
    std::vector<int> sizes;
    std::function<void()> during_export;  // runs inside each export
};

// Builds settings whose exporter accepts everything and notes the span count of each request. The
// caller copies buffer, stop and done out of the result before moving it into run_traces_pipeline,
// and may replace the exporter or set further fields first.
TracesPipelineSettings counting_traces(boost::asio::io_context& io,
                                       const std::shared_ptr<SpanCounts>& counts,
                                       std::uint64_t batch_size, std::chrono::nanoseconds interval,
                                       std::size_t capacity) {
    TracesPipelineSettings settings;
    settings.batch_size = batch_size;
    settings.export_interval = interval;
    settings.buffer = std::make_shared<SpanBuffer>(io.get_executor(), capacity);
    settings.exporter = [counts](const EncodedRequest& r,
                                 ExportDeadline) -> boost::asio::awaitable<ExportOutcome> {
        counts->sizes.push_back(
            decoded<TracesRequest>(r).resource_spans(0).scope_spans(0).spans_size());
        // Runs after the size has been noted, so during the first export the hook already sees one
        // entry in sizes.
        if (counts->during_export)
            counts->during_export();
        co_return transport::ExportSuccess{};
    };
    settings.stop = core::CancellationToken::create();
    settings.done = std::make_shared<DoneSignal>();
    return settings;
}

// Three spans are far from the batch of 512, so the 40 ms tick must send them. A fourth span then
// leaves through the stop, without waiting to fill a batch.
TEST(TracesPipeline, TheIntervalSendsAPartialBatchAndTheStopEndsAWait) {
    boost::asio::io_context io;
    auto counts = std::make_shared<SpanCounts>();
    auto settings = counting_traces(io, counts, 512, std::chrono::milliseconds(40), 2048);
    auto buffer = settings.buffer;
    auto stop = settings.stop;
    auto done = settings.done;
    boost::asio::co_spawn(io, run_traces_pipeline(std::move(settings)), boost::asio::detached);
    // Lets the pipeline start and settle into its wait before spans arrive, so that they are not
    // picked up by its start.
    io.run_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 3; ++i)
        push_span(*buffer, Span{});
    io.run_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(counts->sizes.empty());  // short of a batch, before the tick
    // More than one tick falls into this time, yet one request is expected: a tick that finds the
    // buffer empty sends nothing.
    io.run_for(std::chrono::milliseconds(80));
    EXPECT_EQ(counts->sizes, (std::vector<int>{3}));
    // Waiting for the next tick or batch, the pipeline ends at once on the stop.
    push_span(*buffer, Span{});
    const auto stopped = std::chrono::steady_clock::now();
    stop->cancel();
    // Running one handler at a time lets the clock be read right after the pipeline reports its
    // end. The five seconds bound the loop for a pipeline that does not finish.
    while (!done->sent() && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(5))
        io.run_one_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(done->sent());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(30));
    EXPECT_EQ(counts->sizes, (std::vector<int>{3, 1}));
}

TEST(TracesPipeline, SpansArrivingDuringAFlushLeaveInFullBatches) {
    // A flush starts with 6 spans; 4 more come during its first export. The second batch is a
    // full one of what the buffer then holds; the 2 short of a batch wait for the final flush.
    boost::asio::io_context io;
    auto counts = std::make_shared<SpanCounts>();
    // At most 10 spans ever come, so the capacity of 16 rules out drops, and the hour-long
    // interval rules out a tick that would send the partial batch early.
    auto settings = counting_traces(io, counts, 4, std::chrono::hours(1), 16);
    auto buffer = settings.buffer;
    auto stop = settings.stop;
    auto done = settings.done;
    // A plain pointer: the counts hold this function, so a shared one would keep both alive.
    counts->during_export = [&buffer, sent = counts.get()] {
        // Holds during the first export alone. Without the condition each export would refill the
        // buffer, and the flush would go on with new spans.
        if (sent->sizes.size() == 1)
            for (int i = 0; i < 4; ++i)
                push_span(*buffer, Span{});
    };
    boost::asio::co_spawn(io, run_traces_pipeline(std::move(settings)), boost::asio::detached);
    io.run_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 6; ++i)
        push_span(*buffer, Span{});
    io.run_for(std::chrono::milliseconds(30));
    // Of the first 6 spans 4 leave and 2 stay; the 4 new ones make 6 again, of which 4 leave. The
    // last 2 are short of a batch and must not be in a request yet.
    EXPECT_EQ(counts->sizes, (std::vector<int>{4, 4}));
    stop->cancel();
    io.run_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(done->sent());
    EXPECT_EQ(counts->sizes, (std::vector<int>{4, 4, 2}));
}

TEST(TracesPipeline, TheNextBatchLeavesTheBufferWhileAnExportIsInFlight) {
    // Exports take 100 ms. While the first is in flight the next full batch is taken out of the
    // buffer, so the buffer has room for its whole capacity again; still one export at a time,
    // and the spans leave in the order they came.
    boost::asio::io_context io;
    // in_flight counts exports between their start and the end of their timer, and most_in_flight
    // keeps the highest value it reached, so an overlap is still visible after both exports have
    // ended.
    struct Seen {
        std::vector<std::vector<std::string>> names;
        int in_flight = 0;
        int most_in_flight = 0;
    };
    auto seen = std::make_shared<Seen>();
    TracesPipelineSettings settings;
    settings.batch_size = 4;
    settings.export_interval = std::chrono::hours(1);
    settings.buffer = std::make_shared<SpanBuffer>(io.get_executor(), 8);
    settings.exporter = [seen](const EncodedRequest& r,
                               ExportDeadline) -> boost::asio::awaitable<ExportOutcome> {
        seen->most_in_flight = std::max(seen->most_in_flight, ++seen->in_flight);
        const auto request = decoded<TracesRequest>(r);
        std::vector<std::string> names;
        for (const auto& span : request.resource_spans(0).scope_spans(0).spans())
            names.push_back(span.name());
        // The names are stored before the timer is awaited, so the test can see that an export has
        // started while it is still running.
        seen->names.push_back(std::move(names));
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(100));
        co_await t.async_wait(boost::asio::use_awaitable);
        --seen->in_flight;
        co_return transport::ExportSuccess{};
    };
    settings.stop = core::CancellationToken::create();
    settings.done = std::make_shared<DoneSignal>();
    auto buffer = settings.buffer;
    auto stop = settings.stop;
    auto done = settings.done;
    // The number runs on across all calls of push, so the names "0" to "15" give the order in
    // which the spans entered the buffer.
    int pushed = 0;
    auto push = [&](int count) {
        for (int i = 0; i < count; ++i) {
            Span span;
            span.set_name(std::to_string(pushed++));
            push_span(*buffer, span);
        }
    };
    // The counter is shared by the process and other tests add to it, so a test compares the
    // difference and not the value itself.
    const auto dropped_before = core::server_counters().events_dropped.load();
    boost::asio::co_spawn(io, run_traces_pipeline(std::move(settings)), boost::asio::detached);
    io.run_for(std::chrono::milliseconds(5));
    push(4);
    io.run_for(std::chrono::milliseconds(5));  // the first export is in flight
    ASSERT_EQ(seen->names.size(), 1u);
    push(4);
    io.run_for(std::chrono::milliseconds(5));
    EXPECT_EQ(buffer->size(), 0u);  // taken out while the first export runs
    EXPECT_EQ(seen->names.size(), 1u);
    // Fits only because the second batch has already left the buffer. Were spans 4 to 7 still
    // inside, 4 + 8 would exceed the capacity of 8 and four spans would be dropped.
    push(8);  // the whole capacity again
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Names are stored when an export starts, so four entries alone do not mean the last export is
    // over; in_flight must also be back to zero before the stop.
    while ((seen->names.size() < 4 || seen->in_flight != 0) &&
           std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(10));
    stop->cancel();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(done->sent());
    EXPECT_EQ(core::server_counters().events_dropped.load() - dropped_before, 0u);
    EXPECT_EQ(seen->most_in_flight, 1);
    std::vector<std::string> all;
    for (const auto& batch : seen->names) {
        EXPECT_EQ(batch.size(), 4u);
        all.insert(all.end(), batch.begin(), batch.end());
    }
    ASSERT_EQ(all.size(), 16u);
    // The batches are joined in the order they were exported, so a batch that overtook another or
    // a span that changed places within one shows up here.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(all[i], std::to_string(i));
}

TEST(TracesPipeline, AProducerWaitsForRoomOnlyWhileExportsGoThrough) {
    // A producer hands over 10 blocks of 3 spans to a buffer of 8 whose exports of 4 take 20 ms
    // each: far more than the buffer holds. Waiting for room, it loses nothing while exports go
    // through. It does not wait on a receiver whose last export failed, nor on an export that
    // has run past kSlowExport (its buffer stays full until the export's time-out ends it),
    // nor once the caller gives up: those spans are dropped.
    enum class Receiver { Answers, Fails, Hangs };
    struct Case {
        const char* name;
        Receiver receiver;
        // The value stop_waiting returns from its first call on: with true the producer does not
        // wait for room even though exports succeed.
        bool give_up;
        bool loses_none;
    };
    const Case cases[] = {
        {"exports go through", Receiver::Answers, false, true},
        {"exports fail", Receiver::Fails, false, false},
        {"an export hangs", Receiver::Hangs, false, false},
        {"the caller gives up", Receiver::Answers, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        struct Seen {
            int exported = 0;
            std::optional<std::chrono::steady_clock::time_point> first_end;
        };
        auto seen = std::make_shared<Seen>();
        // The exporter that counting_traces installs is replaced below, so the SpanCounts passed
        // here stays unused; the call supplies the remaining settings.
        auto settings =
            counting_traces(io, std::make_shared<SpanCounts>(), 4, std::chrono::hours(1), 8);
        // Long against the 20 ms of a normal export, but short enough to end a hung one during the
        // test. It has to exceed the time the producer waits on a hung export, or the comparison
        // of end times at the bottom of the loop would fail.
        settings.export_timeout = std::chrono::milliseconds(400);
        settings.exporter = [seen, receiver = c.receiver](
                                const EncodedRequest& r,
                                ExportDeadline) -> boost::asio::awaitable<ExportOutcome> {
            // The request is a temporary that ends with this statement, so the spans are copied; a
            // reference to them would be left dangling across the wait below.
            const auto spans = decoded<TracesRequest>(r).resource_spans(0).scope_spans(0).spans();
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                        receiver == Receiver::Hangs
                                            ? std::chrono::milliseconds(std::chrono::hours(1))
                                            : std::chrono::milliseconds(20));
            // Cancelling the wait makes it throw. The handler notes the time and throws on, so
            // that the code which cancelled the export still sees it end.
            try {
                co_await t.async_wait(boost::asio::use_awaitable);
            } catch (...) {
                // value_or keeps a time that is already set, so later exports do not move the end
                // of the first one.
                seen->first_end = seen->first_end.value_or(std::chrono::steady_clock::now());
                throw;
            }
            seen->first_end = seen->first_end.value_or(std::chrono::steady_clock::now());
            if (receiver == Receiver::Fails)
                co_return transport::ExportFailure{"refused", true, std::nullopt};
            // Counted only once the export succeeds. Spans of a failed or cancelled export are
            // left out, which lets the check below set exported plus dropped against the 30
            // produced.
            seen->exported += spans.size();
            co_return transport::ExportSuccess{};
        };
        auto buffer = settings.buffer;
        auto stop = settings.stop;
        auto done = settings.done;
        const auto dropped_before = core::server_counters().events_dropped.load();
        boost::asio::co_spawn(io, run_traces_pipeline(std::move(settings)), boost::asio::detached);
        std::optional<std::chrono::steady_clock::time_point> produced;
        // The lambda itself is passed, not the result of calling it: its captures live in the
        // lambda object, which co_spawn keeps for as long as the coroutine runs.
        boost::asio::co_spawn(
            io,
            [&, give_up = c.give_up]() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                // Lives in the coroutine frame, so it outlasts each wait that uses it.
                const std::function<bool()> stop_waiting = [give_up] { return give_up; };
                for (int block = 0; block < 10; ++block) {
                    // Room is asked for a whole block. The first two blocks take 6 of 8 places
                    // without the producer suspending; the third finds 2 free, fewer than 3, and
                    // has to wait. After the wait the block is pushed whether room came or not,
                    // and what does not fit is dropped and counted.
                    if (!has_room(*buffer, 3))
                        co_await wait_for_room(buffer, 3, timer, stop_waiting);
                    for (int i = 0; i < 3; ++i)
                        push_span(*buffer, Span{});
                }
                produced = std::chrono::steady_clock::now();
            },
            boost::asio::detached);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!produced && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(produced);
        // Producing is over, but spans can still be in the buffer or in an export. The counts are
        // final only after the pipeline has flushed and signalled done.
        stop->cancel();
        while (!done->sent() && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(done->sent());
        const auto dropped = core::server_counters().events_dropped.load() - dropped_before;
        if (c.loses_none) {
            EXPECT_EQ(seen->exported, 30);
            EXPECT_EQ(dropped, 0u);
        } else {
            EXPECT_LT(seen->exported, 30);
            // Each of the 30 spans must be accounted for once. When no export succeeds, as with
            // the failing and the hanging receiver, exported is 0 and all 30 count as dropped.
            EXPECT_EQ(dropped, 30u - seen->exported);
        }
        // A hung export does not hold the producer up until its time-out.
        if (c.receiver == Receiver::Hangs) {
            // first_end is when the hung export was ended. A producer held until the time-out
            // would finish after that moment, not before it.
            ASSERT_TRUE(seen->first_end);
            EXPECT_LT(*produced, *seen->first_end);
        }
    }
}

// Covers two ways to lose data: a log record pushed into a full buffer, and spans whose export
// fails. Both add to the same counter, but each gives a single warning however many items or
// batches are lost.
TEST(LogsPipeline, FullBufferAndFailedExportAreCountedAndWarnedOnce) {
    warnings.clear();
    set_drop_warning_writer_for_tests(record_warning);
    boost::asio::io_context io;
    // No pipeline reads this buffer, so its two places stay taken and the third push finds it
    // full.
    LogBuffer small(io.get_executor(), 2);
    auto before = core::server_counters().events_dropped.load();
    push_log_record(small, "tarvex", record("1"));
    push_log_record(small, "tarvex", record("2"));
    push_log_record(small, "tarvex", record("3"));
    EXPECT_EQ(core::server_counters().events_dropped.load() - before, 1u);
    // The entry holds the record as serialized bytes. They are wrapped in a shared string because
    // decoded takes the form the exporters receive.
    EXPECT_EQ(decoded<LogRecord>(std::make_shared<const std::string>(small.try_pop()->record))
                  .body()
                  .string_value(),
              "1");  // the newest was dropped

    auto recorder = std::make_shared<Recorder>();
    recorder->answer = transport::ExportFailure{"refused", true, std::nullopt};
    TracesPipelineSettings settings;
    settings.batch_size = 100;
    settings.export_interval = std::chrono::hours(1);
    settings.buffer = std::make_shared<SpanBuffer>(io.get_executor(), 2048);
    settings.exporter = [recorder](const EncodedRequest& r,
                                   ExportDeadline) -> boost::asio::awaitable<ExportOutcome> {
        recorder->traces.push_back(decoded<TracesRequest>(r));
        co_return recorder->answer;
    };
    settings.stop = core::CancellationToken::create();
    settings.done = std::make_shared<DoneSignal>();
    // All spans are in the buffer before the pipeline starts, so its batches are full from the
    // first: 250 spans leave as 100, 100 and 50.
    for (int i = 0; i < 250; ++i)
        push_span(*settings.buffer, Span{});
    auto stop = settings.stop;
    before = core::server_counters().events_dropped.load();
    // Cancelled before the pipeline is even spawned: it must still flush what it finds in the
    // buffer instead of ending at once.
    stop->cancel();
    boost::asio::co_spawn(io, run_traces_pipeline(std::move(settings)), boost::asio::detached);
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_EQ(recorder->traces.size(), 3u);
    EXPECT_EQ(recorder->traces[0].resource_spans(0).scope_spans(0).spans_size(), 100);
    EXPECT_EQ(recorder->traces[2].resource_spans(0).scope_spans(0).spans_size(), 50);
    EXPECT_EQ(recorder->traces[0].resource_spans(0).scope_spans(0).scope().name(), "tarvex");
    // Drops are counted in spans, not in requests: three failed exports add 250.
    EXPECT_EQ(core::server_counters().events_dropped.load() - before, 250u);
    EXPECT_EQ(warnings.size(), 2u);  // logs once, traces once
}

TEST(Pipelines, ExportTimeOutCancelsTheExport) {
    boost::asio::io_context io;
    bool cancelled = false;
    SignalExporter<TracesRequest> slow =
        [&](const TracesRequest&, ExportDeadline) -> boost::asio::awaitable<ExportOutcome> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
        try {
            co_await t.async_wait(boost::asio::use_awaitable);
        } catch (...) {
            // Shows that the running export was really ended. An export merely abandoned at the
            // time-out would give a failure outcome too, but leave this false.
            cancelled = true;
            throw;
        }
        co_return transport::ExportSuccess{};
    };
    // Empty until export_within returns, which tells a call that did not come back from one that
    // returned a failure.
    std::optional<ExportOutcome> outcome;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            outcome = co_await export_within(slow, TracesRequest{}, std::chrono::milliseconds(20));
        },
        boost::asio::detached);
    // An upper bound: run_for returns early once no work is left, which needs the hour-long timer
    // to be cancelled.
    io.run_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(transport::is_failure(*outcome));
    EXPECT_TRUE(cancelled);
}

TEST(Pipelines, ExportWithinKeepsTheOutcome) {
    boost::asio::io_context io;
    std::vector<ExportOutcome> outcomes;
    // Each element is wrapped in ExportOutcome, because the braces need a single element type.
    for (ExportOutcome answer :
         {ExportOutcome(transport::ExportSuccess{}),
          ExportOutcome(transport::ExportPartialSuccess{3, "some"}),
          ExportOutcome(transport::ExportFailure{"no", false, std::nullopt})}) {
        SignalExporter<TracesRequest> exporter =
            [answer](const TracesRequest&,
                     ExportDeadline) -> boost::asio::awaitable<ExportOutcome> { co_return answer; };
        boost::asio::co_spawn(
            io,
            [&outcomes, exporter]() -> boost::asio::awaitable<void> {
                outcomes.push_back(
                    co_await export_within(exporter, TracesRequest{}, std::chrono::seconds(5)));
            },
            boost::asio::detached);
        // run returns once no work is left and leaves the context stopped. Without restart the
        // next pass would return from run at once, and its outcome would be absent.
        io.run();
        io.restart();
    }
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<transport::ExportSuccess>(outcomes[0]));
    // ASSERT, because std::get throws when the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<transport::ExportPartialSuccess>(outcomes[1]));
    EXPECT_EQ(std::get<transport::ExportPartialSuccess>(outcomes[1]).rejected, 3);
    ASSERT_TRUE(std::holds_alternative<transport::ExportFailure>(outcomes[2]));
    EXPECT_EQ(std::get<transport::ExportFailure>(outcomes[2]).message, "no");
}

TEST(Requests, AStringReusedFromEarlierRequestsHoldsExactlyTheNewOne) {
    // A pipeline builds each request into the string of its last one: whether the new request
    // is longer (past the old bytes, past the write buffer, with one entry longer than that
    // buffer), shorter or as long, the string must hold the new request's bytes and no more.
    Resource resource;
    resource.add_attributes()->set_key("service.name");
    // Serialized once and handed to every build, so the builders have to place ready-made bytes
    // into the message around them.
    const std::string resource_bytes = resource.SerializeAsString();
    struct Batch {
        std::size_t spans;
        std::size_t name_size;
    };
    // Neighbours differ on purpose: 3 short spans are followed by 600 with 90,000 bytes of names,
    // then by 2 with 20,000 bytes each, then by a single empty name. 600 and 601 spans differ by
    // one entry, and the batch without spans must still give the enclosing resource and scope.
    const Batch batches[] = {{3, 10}, {600, 150}, {2, 20000}, {1, 0}, {600, 150},
                             {601, 150}, {40, 300}, {0, 0}, {5, 7}};
    // Declared outside the loop and not cleared, so each batch meets the bytes of the one before;
    // the first meets text that is no request at all.
    std::string reused = "left over from elsewhere";
    for (std::size_t b = 0; b < std::size(batches); ++b) {
        std::vector<std::string> spans;
        TracesRequest expected;
        auto* resource_spans = expected.add_resource_spans();
        *resource_spans->mutable_resource() = resource;
        auto* scope_spans = resource_spans->add_scope_spans();
        scope_spans->mutable_scope()->set_name("tarvex");
        for (std::size_t i = 0; i < batches[b].spans; ++i) {
            Span span;
            // The letter shifts with batch and entry: in batch 1, span 27 gets (1 + 27) % 26 = 2,
            // a "c". Bytes left from another entry or batch therefore tend to differ from the ones
            // expected.
            span.set_name(std::string(batches[b].name_size, static_cast<char>('a' + (b + i) % 26)));
            // No batch has 1000 spans, so each span of the test has a start time of its own.
            span.set_start_time_unix_nano(b * 1000 + i);
            spans.push_back(span.SerializeAsString());
            *scope_spans->add_spans() = span;
        }
        build_traces_request(resource_bytes, spans, reused);
        // Compares bytes, not parsed messages, so the builder has to write fields in the same
        // order and with the same lengths as the protobuf library.
        EXPECT_EQ(reused, expected.SerializeAsString()) << "batch " << b;

        // The grouping of records by scope is not rebuilt here. The reference is the same request
        // built into an empty string, and the reused one starts out with the bytes of the traces
        // request.
        std::vector<LogEntry> records;
        for (std::size_t i = 0; i < batches[b].spans; ++i) {
            LogRecord r;
            r.mutable_body()->set_string_value(std::string(batches[b].name_size, 'l'));
            records.push_back({i % 3 ? "tarvex.access" : "tarvex", r.SerializeAsString()});
        }
        std::string fresh;
        build_logs_request(resource_bytes, records, fresh);
        std::string logs_reused = reused;
        build_logs_request(resource_bytes, records, logs_reused);
        EXPECT_EQ(logs_reused, fresh) << "batch " << b;
        LogsRequest decoded;
        // Two builds could agree and both be malformed, so the fresh one must also parse.
        ASSERT_TRUE(decoded.ParseFromString(fresh)) << "batch " << b;
    }
}

// Every event gets the same name, description and unit, so by default series differ only by kind
// and attributes. A test that needs another name or an exemplar context sets it on the result.
obs::MetricEvent metric(obs::InstrumentKind kind, obs::MetricValue value,
                        std::vector<obs::Attribute> attributes = {}) {
    obs::MetricEvent e;
    e.name = "tarvex.requests";
    e.description = "Requests";
    e.unit = "1";
    e.instrument = std::move(kind);
    e.value = value;
    e.attributes = std::move(attributes);
    return e;
}

// Six events leave three series. Two counter events with the same attributes in another order
// share one, the counter with the string values "1" has its own, and the gauge is the third. A
// signed value for the counter and an unsigned one for the up-down counter do not fit their kinds
// and are not recorded.
TEST(MetricStore, IdentitiesKindsAndRequests) {
    metrics::MetricsPipelineEntry entry;
    entry.store = std::make_shared<metrics::MetricStore>(true, true);
    metrics::record_metric(metric(obs::InstrumentKind::counter(), std::uint64_t{2},
                                  {{"b", std::int64_t{1}}, {"a", std::string("x")}}),
                           entry, 10);
    metrics::record_metric(metric(obs::InstrumentKind::counter(), std::uint64_t{3},
                                  {{"a", std::string("x")}, {"b", std::int64_t{1}}}),
                           entry, 20);
    metrics::record_metric(metric(obs::InstrumentKind::counter(), std::uint64_t{1},
                                  {{"a", std::string("1")}, {"b", std::string("1")}}),
                           entry, 20);
    metrics::record_metric(metric(obs::InstrumentKind::counter(), std::int64_t{1}), entry, 20);
    metrics::record_metric(metric(obs::InstrumentKind::up_down_counter(), std::uint64_t{1}), entry,
                           20);
    metrics::record_metric(metric(obs::InstrumentKind::gauge(), 4.5), entry, 20);
    EXPECT_EQ(entry.store->size(), 3u);

    Resource resource;
    auto request = metrics::build_metrics_request(*entry.store, resource, 99);
    ASSERT_TRUE(request);
    const auto& sm = request->resource_metrics(0).scope_metrics(0);
    EXPECT_EQ(sm.scope().name(), "tarvex");
    ASSERT_EQ(sm.metrics_size(), 2);  // one Sum and one Gauge of the same name
    const pbm::Metric* sum = nullptr;
    const pbm::Metric* gauge = nullptr;
    // The conditional picks which pointer is set. Both point into request, so they are valid only
    // as long as it lives.
    for (const auto& m : sm.metrics())
        (m.has_sum() ? sum : gauge) = &m;
    ASSERT_TRUE(sum && gauge && gauge->has_gauge());
    EXPECT_TRUE(sum->sum().is_monotonic());
    EXPECT_EQ(sum->sum().aggregation_temporality(), pbm::AGGREGATION_TEMPORALITY_CUMULATIVE);
    ASSERT_EQ(sum->sum().data_points_size(), 2);
    std::int64_t total = 0;
    for (const auto& dp : sum->sum().data_points()) {
        total += dp.as_int();
        EXPECT_EQ(dp.time_unix_nano(), 99u);
        EXPECT_EQ(dp.attributes(0).key(), "a");  // sorted
        // The joined series: 2 + 3. It keeps the start time of its first event, 10, although the
        // second one came at 20.
        if (dp.as_int() == 5) {
            EXPECT_EQ(dp.start_time_unix_nano(), 10u);
        }
    }
    // 5 from the joined series and 1 from the other. The counter event with the signed value would
    // have made it 7.
    EXPECT_EQ(total, 6);
    EXPECT_EQ(gauge->gauge().data_points(0).as_double(), 4.5);

    metrics::MetricsPipelineEntry empty;
    empty.store = std::make_shared<metrics::MetricStore>(true, true);
    // A store without points gives no request at all, rather than an empty one.
    EXPECT_FALSE(metrics::build_metrics_request(*empty.store, resource, 1));
}

// A thread's points gathered per series and merged at once come out as the same points, sums,
// buckets and exemplars as the points recorded one by one.
TEST(MetricStore, GatheredPointsMergeAsRecordedOneByOne) {
    auto ids = [](char trace, char span) {
        obs::TraceContext c;
        c.trace_id.fill(trace);
        c.span_id.fill(span);
        c.flags = 1;
        return c;
    };
    struct Point {
        obs::MetricValue value;
        std::optional<obs::TraceContext> context;
    };
    struct Case {
        const char* name;
        obs::InstrumentKind kind;
        bool native;
        std::vector<Point> points;
    };
    // The points mix set and absent contexts. The sums include a zero and a negative value: 2 + 0
    // + 5 = 7 and 1 - 3 = -2 per pass, doubled by the second pass. The last case feeds integers to
    // a histogram, which has to treat them as doubles.
    const std::vector<Case> cases = {
        {"counter",
         obs::InstrumentKind::counter(),
         true,
         {{std::uint64_t{2}, ids('a', 'b')},
          {std::uint64_t{0}, std::nullopt},
          {std::uint64_t{5}, ids('c', 'd')}}},
        {"up-down counter",
         obs::InstrumentKind::up_down_counter(),
         true,
         {{std::int64_t{1}, std::nullopt}, {std::int64_t{-3}, ids('e', 'f')}}},
        {"exponential histogram",
         obs::InstrumentKind::histogram(),
         true,
         {{0.5, ids('1', '2')}, {1e6, std::nullopt}, {0.0, std::nullopt}, {3.25, std::nullopt}}},
        {"explicit histogram of integers",
         obs::InstrumentKind::histogram(),
         false,
         {{std::uint64_t{7}, std::nullopt},
          {std::uint64_t{300}, ids('3', '4')},
          {std::uint64_t{12000}, std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<obs::Attribute> attributes = {{"b", std::int64_t{1}},
                                                        {"a", obs::FixedText("x")}};
        metrics::MetricsPipelineEntry one_by_one, merged;
        one_by_one.store = std::make_shared<metrics::MetricStore>(true, c.native);
        merged.store = std::make_shared<metrics::MetricStore>(true, c.native);
        // What the request thread's sink hands over for these points.
        obs::MetricAggregate gathered;
        // Both merges hand over this same object. It carries the value of the first point but no
        // exemplar context; exemplars travel in the aggregate's own fields.
        auto first =
            std::make_shared<obs::MetricEvent>(metric(c.kind, c.points.front().value, attributes));
        gathered.metric = first;
        // The alternative has to suit the kind, because the loop adds through std::get, which
        // throws on a mismatch. Histograms leave the total at zero and gather observations
        // instead.
        gathered.total = c.kind.type == obs::InstrumentKind::Type::UpDownCounter
                             ? obs::MetricValue(std::int64_t{0})
                             : obs::MetricValue(std::uint64_t{0});
        for (const Point& p : c.points) {
            auto m = metric(c.kind, p.value, attributes);
            m.exemplar_context = p.context;
            metrics::record_metric(m, one_by_one, 10);
            std::optional<obs::PointExemplar> exemplar;
            if (p.context)
                exemplar.emplace(obs::PointExemplar{p.context->trace_id, p.context->span_id});
            ++gathered.points;
            if (const auto* u = std::get_if<std::uint64_t>(&p.value);
                u && c.kind.type == obs::InstrumentKind::Type::Counter) {
                std::get<std::uint64_t>(gathered.total) += *u;
                // Overwritten by every point, also with an empty exemplar, so the last point
                // decides: for the counter the second point clears it and the third sets the one
                // of 'c' and 'd'.
                gathered.exemplar = exemplar;
                gathered.exemplar_value = *u;
            } else if (const auto* i = std::get_if<std::int64_t>(&p.value)) {
                std::get<std::int64_t>(gathered.total) += *i;
                gathered.exemplar = exemplar;
                // The conversion wraps a negative value, so -3 is carried as 2^64 - 3 and keeps
                // its bits.
                gathered.exemplar_value = static_cast<std::uint64_t>(*i);
            } else {
                // Reached by histogram points. Here u is still in scope and set for an unsigned
                // value, which is converted; otherwise the point holds a double.
                gathered.observations.push_back(u ? static_cast<double>(*u)
                                                  : std::get<double>(p.value));
                // The exemplars are matched to observations by index and grow only when one is
                // present. In the integer case the second point makes the list two long with an
                // empty first entry; in the exponential case it stays at one entry for four
                // observations.
                if (exemplar) {
                    gathered.exemplars.resize(gathered.observations.size());
                    gathered.exemplars.back() = exemplar;
                }
            }
        }
        // A thread hands over a series again and again, with the same first point; other
        // series recorded in between grow every shard's map through its rehashes, and the
        // series' point is still found where the first merge left it.
        metrics::record_aggregate(gathered, merged, 10);
        // Recorded in both stores, so that the two requests remain comparable.
        for (std::int64_t n = 0; n < 600; ++n) {
            const auto other = metric(obs::InstrumentKind::gauge(), std::int64_t{n}, {{"n", n}});
            metrics::record_metric(other, merged, 10);
            metrics::record_metric(other, one_by_one, 10);
        }
        metrics::record_aggregate(gathered, merged, 10);
        for (const Point& p : c.points) {
            auto m = metric(c.kind, p.value, attributes);
            m.exemplar_context = p.context;
            metrics::record_metric(m, one_by_one, 10);
        }
        auto want = metrics::build_metrics_request(*one_by_one.store, Resource{}, 20);
        auto got = metrics::build_metrics_request(*merged.store, Resource{}, 20);
        ASSERT_TRUE(want && got);
        // Both stores got the same timestamps, so the bytes can be compared directly; this also
        // covers the order of metrics and points.
        EXPECT_EQ(got->SerializeAsString(), want->SerializeAsString())
            << "got " << got->DebugString() << "want " << want->DebugString();
    }
}

TEST(MetricStore, HistogramsExemplarsAndBaggageLimit) {
    metrics::MetricsPipelineEntry explicit_entry;
    explicit_entry.store = std::make_shared<metrics::MetricStore>(true, false);
    obs::TraceContext sampled;
    sampled.trace_id.fill('a');
    sampled.span_id.fill('b');
    sampled.flags = 1;
    auto h = metric(obs::InstrumentKind::histogram(), 7.0);
    h.exemplar_context = sampled;
    metrics::record_metric(h, explicit_entry, 5);
    auto g = metric(obs::InstrumentKind::gauge(), 1.0);
    // The two metrics are told apart by type in the loop below, which therefore does not depend on
    // their order in the request.
    g.name = "tarvex.gauge";
    g.exemplar_context = sampled;
    metrics::record_metric(g, explicit_entry, 5);
    auto request = metrics::build_metrics_request(*explicit_entry.store, Resource{}, 6);
    ASSERT_TRUE(request);
    for (const auto& m : request->resource_metrics(0).scope_metrics(0).metrics()) {
        if (m.has_histogram()) {
            const auto& dp = m.histogram().data_points(0);
            // One count more than there are bounds: the 16th bucket takes the values above the
            // last bound.
            EXPECT_EQ(dp.bucket_counts_size(), 16);
            EXPECT_EQ(dp.explicit_bounds_size(), 15);
            EXPECT_EQ(dp.count(), 1u);
            ASSERT_EQ(dp.exemplars_size(), 1);
            EXPECT_EQ(dp.exemplars(0).as_double(), 7.0);
        } else {
            ASSERT_TRUE(m.has_gauge());
            // The gauge was recorded with the same context as the histogram, yet its point carries
            // no exemplar.
            EXPECT_EQ(m.gauge().data_points(0).exemplars_size(), 0);
        }
    }

    metrics::MetricsPipelineEntry native;
    native.store = std::make_shared<metrics::MetricStore>(true, true);
    native.baggage_rules.push_back({"tenant", std::nullopt, 2, std::nullopt});
    // The limit is 2 values. The second "a" joins the series it already has, while "c" and the
    // value with the tab share the series without the attribute, which makes three series in all.
    for (const char* tenant : {"a", "b", "c", "a", "d\tx"}) {
        auto m = metric(obs::InstrumentKind::histogram(), 1.0);
        obs::TraceContext c = sampled;
        c.baggage = std::string("tenant=") + tenant;
        m.exemplar_context = c;
        metrics::record_metric(m, native, 5);
    }
    // a and b are admitted; c and the tab value are over the limit and recorded without it.
    EXPECT_EQ(native.store->size(), 3u);
    request = metrics::build_metrics_request(*native.store, Resource{}, 6);
    ASSERT_TRUE(
        request->resource_metrics(0).scope_metrics(0).metrics(0).has_exponential_histogram());

    metrics::MetricsPipelineEntry tab;
    tab.store = std::make_shared<metrics::MetricStore>(true, true);
    tab.baggage_rules.push_back({"tenant", std::nullopt, std::nullopt, std::nullopt});
    auto m = metric(obs::InstrumentKind::counter(), std::uint64_t{1});
    obs::TraceContext c = sampled;
    // The value is percent-encoded: %09 is a tab. This rule has no limit, so the value is
    // admitted, and the control character comes out as a question mark.
    c.baggage = "tenant=a%09b";
    m.exemplar_context = c;
    metrics::record_metric(m, tab, 5);
    request = metrics::build_metrics_request(*tab.store, Resource{}, 6);
    EXPECT_EQ(request->resource_metrics(0)
                  .scope_metrics(0)
                  .metrics(0)
                  .sum()
                  .data_points(0)
                  .attributes(0)
                  .value()
                  .string_value(),
              "a?b");
}

TEST(MetricsPipeline, FailedExportKeepsCumulativeValuesAndWarnsOnce) {
    warnings.clear();
    set_drop_warning_writer_for_tests(record_warning);
    boost::asio::io_context io;
    auto recorder = std::make_shared<Recorder>();
    recorder->answer = transport::ExportFailure{"down", true, std::nullopt};
    MetricsPipelineSettings settings;
    settings.read_interval = std::chrono::milliseconds(30);
    settings.store = std::make_shared<metrics::MetricStore>(true, true);
    // Unlike the logs and traces exporters above, this one receives the message itself and not its
    // bytes, so it is stored without decoding.
    settings.exporter = [recorder](const MetricsRequest& r,
                                   ExportDeadline) -> boost::asio::awaitable<ExportOutcome> {
        recorder->metrics.push_back(r);
        co_return recorder->answer;
    };
    settings.stop = core::CancellationToken::create();
    settings.done = std::make_shared<DoneSignal>();
    metrics::MetricsPipelineEntry entry;
    entry.store = settings.store;
    // Recorded before the pipeline starts, so the first request already carries the value 2,
    // whenever it is sent.
    metrics::record_metric(metric(obs::InstrumentKind::counter(), std::uint64_t{2}), entry, 1);
    auto stop = settings.stop;
    auto done = settings.done;
    boost::asio::co_spawn(io, run_metrics_pipeline(std::move(settings)), boost::asio::detached);
    io.run_for(std::chrono::milliseconds(45));
    metrics::record_metric(metric(obs::InstrumentKind::counter(), std::uint64_t{3}), entry, 1);
    // Up to here exports have failed. The value recorded just before must now be sent on top of
    // the one those exports carried.
    recorder->answer = transport::ExportSuccess{};
    io.run_for(std::chrono::milliseconds(30));
    stop->cancel();
    io.run_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(done->sent());
    // At a 30 ms interval the two runs span about 75 ms, enough for two reads, and the stop adds a
    // last export. The exact number depends on timing, so later checks use the first and the last
    // request.
    ASSERT_GE(recorder->metrics.size(), 3u);
    auto value = [&](std::size_t i) {
        return recorder->metrics[i]
            .resource_metrics(0)
            .scope_metrics(0)
            .metrics(0)
            .sum()
            .data_points(0)
            .as_int();
    };
    EXPECT_EQ(value(0), 2);
    // 2 + 3: a failed export takes nothing out of the store. Had it reset the counter, the last
    // request would show 3.
    EXPECT_EQ(value(recorder->metrics.size() - 1), 5);
    EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace tarvex::otlp
