// Datagrams per second that one StatsD consumer sends to a local receiver, and how many the
// receiver missed: the queue is filled with counter events, the consumer drains it over
// loopback, and a thread counts what arrives. The receiver either waits on its socket (/0), so
// that the sender wakes it again and again, or reads in batches and looks again 50 us after
// finding the socket empty (/1), as a busy receiver does: the sender then wakes nobody.
// /0 and /1 send one line over and over, so that every batch has lines of one length; /2 and
// /3 (waits, polls) send what a static-file request emits, in its order: lines of four
// lengths, and durations of varying length.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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
    auto metric = [](obs::FixedText name, obs::InstrumentKind kind, obs::MetricValue value,
                     obs::FixedText unit = "") {
        obs::MetricEvent m;
        m.name = name;
        m.unit = unit;
        m.instrument = kind;
        m.value = value;
        return std::make_shared<const obs::ObservabilityEvent>(std::move(m));
    };
    std::vector<std::shared_ptr<const obs::ObservabilityEvent>> events;
    if (state.range(0) < 2) {
        events.push_back(metric("tarvex.http.server.request_count", obs::InstrumentKind::counter(),
                                std::uint64_t{1}));
    } else {
        // Durations of 1 to 4 significant digits and more, as a clock gives them.
        const double durations[] = {0.0000025, 0.000002664, 0.0000027, 0.000012345678, 0.00001};
        for (double duration : durations) {
            auto kind = obs::InstrumentKind::up_down_counter();
            events.push_back(metric("http.server.active_requests", kind, std::int64_t{1}));
            events.push_back(metric("tarvex.static.responses", obs::InstrumentKind::counter(),
                                    std::uint64_t{1}));
            events.push_back(metric("http.server.active_requests", kind, std::int64_t{-1}));
            events.push_back(metric("http.server.request.duration",
                                    obs::InstrumentKind::histogram(), duration, "s"));
            events.push_back(metric("tarvex.http.server.request_count",
                                    obs::InstrumentKind::counter(), std::uint64_t{1}));
        }
    }

    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> stop{false};
    const bool polling = state.range(0) % 2 == 1;
    std::thread counter([&] {
        constexpr unsigned kBatch = 256;
        static char buffers[kBatch][2048];
        iovec vectors[kBatch];
        mmsghdr headers[kBatch];
        timeval tv{0, 100000};
        setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (!stop.load()) {
            if (!polling) {
                if (recv(receiver.native_handle(), buffers[0], sizeof buffers[0], 0) > 0)
                    received.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            for (unsigned i = 0; i < kBatch; ++i) {
                vectors[i] = {buffers[i], sizeof buffers[i]};
                headers[i] = {};
                headers[i].msg_hdr.msg_iov = &vectors[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            int got = recvmmsg(receiver.native_handle(), headers, kBatch, MSG_DONTWAIT, nullptr);
            if (got > 0)
                received.fetch_add(static_cast<unsigned>(got), std::memory_order_relaxed);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::uint64_t sent = 0;
    for (auto _ : state) {
        auto queue = std::make_shared<obs::ObservabilityQueue>(batch * 2);
        for (std::size_t i = 0; i < batch; ++i)
            obs::enqueue_event(*queue, events[i % events.size()], block, nullptr, "statsd");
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
BENCHMARK(BM_StatsdSend)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
