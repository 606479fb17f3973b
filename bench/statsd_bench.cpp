// Datagrams per second that one StatsD consumer sends to a local receiver, and how many the
// receiver missed: the queue is filled with counter events, the consumer drains it over
// loopback, and a thread counts what arrives.
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "modules/observability-statsd/statsd_exporter.hpp"
#include "types/observability/observability_blocks.hpp"
#include "types/observability/observability_event.hpp"

namespace {

namespace asio = boost::asio;
namespace obs = tarvex::observability;
using asio::ip::udp;

void BM_StatsdSend(benchmark::State& state) {
    const std::size_t batch = 100000;
    asio::io_context io;
    udp::socket receiver(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    int size = 256 << 20;
    setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    auto block = std::make_shared<obs::ObservabilityBlockConfig>();
    auto& map = block->block.directives_mut();
    map["port"].push_back(
        {{tarvex::core::ServerConfigurationValue::number(receiver.local_endpoint().port())},
         {},
         {}});
    obs::MetricEvent m;
    m.name = "tarvex.http.server.request_count";
    m.instrument = obs::InstrumentKind::counter();
    m.value = std::uint64_t{1};
    auto event = std::make_shared<const obs::ObservabilityEvent>(m);

    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread counter([&] {
        char buffer[2048];
        timeval tv{0, 100000};
        setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (!stop.load())
            if (recv(receiver.native_handle(), buffer, sizeof buffer, 0) > 0)
                received.fetch_add(1, std::memory_order_relaxed);
    });
    std::uint64_t sent = 0;
    for (auto _ : state) {
        auto queue = std::make_shared<obs::ObservabilityQueue>(batch * 2);
        for (std::size_t i = 0; i < batch; ++i)
            obs::enqueue_event(*queue, event, block, nullptr, "statsd");
        auto generation = tarvex::core::CancellationToken::create();
        asio::co_spawn(io, tarvex::statsd::run_statsd_exporter(queue, generation), asio::detached);
        while (queue->size() > 0)
            io.run_one();
        io.poll();
        generation->cancel();
        io.run();
        io.restart();
        sent += batch;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    counter.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.counters["lost"] = static_cast<double>(sent - received.load());
}
BENCHMARK(BM_StatsdSend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
