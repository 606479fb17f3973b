// The cost of emitting on the request path: sampling a span start, queueing for one sink (the
// common case, by move) and for two sinks (shared), and a full queue (a drop).
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/server_counters.hpp"
#include "types/observability/observability_emitter.hpp"

using namespace tarvex::observability;

namespace {

SharedObservabilityBlock block() {
    return std::make_shared<const ObservabilityBlockConfig>();
}

// Built anew for every emission, as the emitter takes the event by move, so the emit benchmarks
// include the cost of filling in these fields.
MetricEvent metric() {
    MetricEvent m;
    m.name = "tarvex.http.server.request_count";
    m.unit = "1";
    m.instrument = InstrumentKind::counter();
    m.value = std::uint64_t{1};
    m.attributes = {{"http.request.method", FixedText("GET")},
                    {"http.response.status_code", std::int64_t{200}}};
    return m;
}

// Empties the queue and takes one off the process-wide queue_length for each event received, which
// keeps that counter in step with the queue.
void drain(ObservabilityQueue& queue) {
    while (queue.try_receive())
        tarvex::core::server_counters().queue_length.fetch_sub(1);
}

void BM_EmitOneSink(benchmark::State& state) {
    auto queue = std::make_shared<ObservabilityQueue>(1024);
    ObservabilityEmitter emitter(
        {std::make_shared<QueueSink>(queue, "bench", block(), nullptr, QueueSink::Kinds{})},
        std::nullopt);
    std::size_t n = 0;
    for (auto _ : state) {
        emit_event(emitter, metric());
        // Emptying after every 512 events keeps the queue of 1024 at most half full, so no drop is
        // measured. The draining itself is inside the timed loop.
        if (++n % 512 == 0)
            drain(*queue);
    }
    drain(*queue);
}
BENCHMARK(BM_EmitOneSink);

void BM_EmitTwoSinks(benchmark::State& state) {
    auto queue = std::make_shared<ObservabilityQueue>(1024);
    ObservabilityEmitter emitter(
        {std::make_shared<QueueSink>(queue, "bench", block(), nullptr, QueueSink::Kinds{}),
         std::make_shared<QueueSink>(queue, "bench", block(), nullptr, QueueSink::Kinds{})},
        std::nullopt);
    std::size_t n = 0;
    for (auto _ : state) {
        emit_event(emitter, metric());
        // Both sinks feed the same queue, so 256 emissions put in 512 events, the same fill as
        // with one sink.
        if (++n % 256 == 0)
            drain(*queue);
    }
    drain(*queue);
}
BENCHMARK(BM_EmitTwoSinks);

void BM_SampleSpanStartRatio(benchmark::State& state) {
    TraceSampler sampler;
    sampler.mode = TraceSamplingMode::TraceIdRatio;
    sampler.ratio = 0.5;
    SpanStartEvent span;
    span.trace_context.emplace();
    // Exactly the 32 characters of the id are copied, without the terminating zero. The emplace()
    // has to come first, as it creates the trace context written to here.
    std::memcpy(span.trace_context->trace_id.data(), "4bf92f3577b34da6a3ce929d0e0e4736", 32);
    for (auto _ : state)
        benchmark::DoNotOptimize(should_sample(sampler, span));
}
BENCHMARK(BM_SampleSpanStartRatio);

// The two calls before the loop fill the queue and nothing empties it until the end, so every
// timed call finds it full. The event is shared and built once, leaving only the cost of the drop.
void BM_EnqueueFullQueue(benchmark::State& state) {
    ObservabilityQueue queue(2);
    auto event = std::make_shared<const ObservabilityEvent>(metric());
    auto b = block();
    enqueue_event(queue, event, b, nullptr, "bench");
    enqueue_event(queue, event, b, nullptr, "bench");
    for (auto _ : state)
        enqueue_event(queue, event, b, nullptr, "bench");
    drain(queue);
}
BENCHMARK(BM_EnqueueFullQueue);

}  // namespace
