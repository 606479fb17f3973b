/*
 * Runs the real exporter coroutine against a UDP socket on the loopback interface and checks what
 * arrives. Each test queues its events first, then spawns the exporter and a self-renewing receive
 * on the same io_context, and cancels the generation once the expected number of datagrams is in.
 * The time limit on run_for keeps a lost datagram from hanging a test.
 */
#include "modules/observability-statsd/statsd_exporter.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/server_counters.hpp"
#include "types/observability/exporter.hpp"
#include "types/observability/observability_blocks.hpp"

namespace tarvex::statsd {
namespace {

namespace asio = boost::asio;
namespace obs = observability;
using asio::ip::udp;

// Sets neither `prefix` nor `datadog`, so the lines in these tests are bare
// "<name>:<value>|<type>". Each call makes a new block object, even for equal arguments.
obs::SharedObservabilityBlock block_for(unsigned short port, std::string host) {
    auto config = std::make_shared<obs::ObservabilityBlockConfig>();
    auto& map = config->block.directives_mut();
    map["provider"].push_back({{core::ServerConfigurationValue::string("statsd")}, {}, {}});
    map["host"].push_back({{core::ServerConfigurationValue::string(std::move(host))}, {}, {}});
    map["port"].push_back({{core::ServerConfigurationValue::number(port)}, {}, {}});
    return config;
}

// The value is unsigned, so it takes the last branch of the value formatting and gives
// "<name>:1|c".
obs::SharedObservabilityEvent counter(obs::FixedText name) {
    obs::MetricEvent m;
    m.name = name;
    m.instrument = obs::InstrumentKind::counter();
    m.value = std::uint64_t{1};
    return std::make_shared<const obs::ObservabilityEvent>(std::move(m));
}

// Names whose lines are exactly `size` bytes long: "<name>:1|c".
obs::FixedText name_of_line_length(std::size_t size) {
    // The strings stay alive until the process ends, and holding them by pointer keeps them in
    // place when the vector grows.
    static std::vector<std::unique_ptr<std::string>> kept;
    // The 4 bytes taken off are ":1|c": a size of 1432 gives a name of 1428 bytes.
    kept.push_back(std::make_unique<std::string>(size - 4, 'n'));
    return *kept.back();
}

TEST(StatsdExporter, SendsOneDatagramPerMetricAndDropsOversizedLines) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is then read back for the block. The IPv6
    // loopback also exercises a socket of the server's own family.
    udp::socket receiver(io, udp::endpoint(asio::ip::address_v6::loopback(), 0));
    auto queue = std::make_shared<obs::ObservabilityQueue>(64);
    auto generation = core::CancellationToken::create();
    auto block = block_for(receiver.local_endpoint().port(), "::1");
    const auto queued_before = core::server_counters().queue_length.load();
    obs::enqueue_event(*queue, obs::init_marker_event(), block, nullptr, "statsd");
    obs::enqueue_event(*queue, counter("a"), block, nullptr, "statsd");
    // One byte over kMaxDatagram, so it is dropped; the next line is exactly at the limit and must
    // be sent.
    obs::enqueue_event(*queue, counter(name_of_line_length(1433)), block, nullptr, "statsd");
    obs::enqueue_event(*queue, counter(name_of_line_length(1432)), block, nullptr, "statsd");
    obs::enqueue_event(*queue, counter("b"), block, nullptr, "statsd");
    asio::co_spawn(io, run_statsd_exporter(queue, generation), asio::detached);

    std::vector<std::size_t> sizes;
    std::vector<std::string> small;
    std::array<char, 2048> buffer;
    std::function<void()> receive = [&] {
        receiver.async_receive(asio::buffer(buffer),
                               [&](boost::system::error_code ec, std::size_t n) {
                                   ASSERT_FALSE(ec);
                                   sizes.push_back(n);
                                   // Keeps the text of the short lines only; the 1432-byte one is
                                   // checked by its size.
                                   if (n < 10)
                                       small.emplace_back(buffer.data(), n);
                                   // Three datagrams come from five events, since the marker
                                   // carries no metric and the oversized line is dropped. Without
                                   // another receive, the context can run out of work after the
                                   // cancel.
                                   if (sizes.size() == 3)
                                       generation->cancel();
                                   else
                                       receive();
                               });
    };
    // Starting to receive after the exporter was spawned loses nothing: no handler runs before
    // run_for, and the bound socket buffers what arrives.
    receive();
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 1432, 5}));
    // Every message taken, the marker and the dropped line included, left the count.
    io.restart();
    // Gives the exporter time to finish after the cancel before the counter is read. The restart
    // is needed because a context that ran out of work would return at once.
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(core::server_counters().queue_length.load(), queued_before);
    EXPECT_EQ(small, (std::vector<std::string>{"a:1|c", "b:1|c"}));
}

// A signed value, but of a gauge and not of an up-down counter, so no "+" is added: 100 gives
// "g:100|g".
obs::SharedObservabilityEvent gauge(obs::FixedText name, std::int64_t value) {
    obs::MetricEvent m;
    m.name = name;
    m.instrument = obs::InstrumentKind::gauge();
    m.value = value;
    return std::make_shared<const obs::ObservabilityEvent>(std::move(m));
}

// Lines of equal length may be sent before earlier lines of other threads, but a gauge set by
// one thread after another thread set it keeps its later value, and each thread's lines keep
// their order.
TEST(StatsdExporter, KeepsTheOrderOfOneMetricAcrossThreadsAndOfOneThread) {
    asio::io_context io;
    udp::socket receiver(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto queue = std::make_shared<obs::ObservabilityQueue>(64);
    auto generation = core::CancellationToken::create();
    auto block = block_for(receiver.local_endpoint().port(), "127.0.0.1");
    // The first thread stays until the second has queued, so that they are told apart.
    std::promise<void> first_queued, second_queued;
    std::thread first([&] {
        obs::enqueue_event(*queue, counter("aa"), block, nullptr, "statsd");
        obs::enqueue_event(*queue, gauge("g", 100), block, nullptr, "statsd");
        obs::enqueue_event(*queue, counter("b"), block, nullptr, "statsd");
        first_queued.set_value();
        second_queued.get_future().wait();
    });
    first_queued.get_future().wait();
    std::thread second([&] {
        // "g:20|g" has the 6 bytes of "aa:1|c", while "g:100|g" has 7. By length and thread alone
        // it could join the first group and overtake "g:100|g"; the shared metric name is what
        // holds it back.
        obs::enqueue_event(*queue, gauge("g", 20), block, nullptr, "statsd");
        obs::enqueue_event(*queue, counter("cc"), block, nullptr, "statsd");
        obs::enqueue_event(*queue, counter("d"), block, nullptr, "statsd");
        second_queued.set_value();
    });
    // Both threads are done before the exporter starts, so all six events are already queued and
    // can be batched together.
    second.join();
    first.join();
    asio::co_spawn(io, run_statsd_exporter(queue, generation), asio::detached);

    std::vector<std::string> lines;
    std::array<char, 64> buffer;
    std::function<void()> receive = [&] {
        receiver.async_receive(asio::buffer(buffer),
                               [&](boost::system::error_code ec, std::size_t n) {
                                   ASSERT_FALSE(ec);
                                   lines.emplace_back(buffer.data(), n);
                                   if (lines.size() == 6)
                                       generation->cancel();
                                   else
                                       receive();
                               });
    };
    receive();
    io.run_for(std::chrono::seconds(5));
    ASSERT_EQ(lines.size(), 6u);
    // Position in order of arrival; a line that never came gives lines.size().
    auto at = [&](std::string_view line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    // The same metric from two threads: the later value must arrive last, or the server would keep
    // 100.
    EXPECT_LT(at("g:100|g"), at("g:20|g"));
    // The remaining checks cover the order within each thread; nothing is asserted between
    // unrelated metrics of different threads.
    EXPECT_LT(at("aa:1|c"), at("g:100|g"));
    EXPECT_LT(at("g:100|g"), at("b:1|c"));
    EXPECT_LT(at("g:20|g"), at("cc:1|c"));
    EXPECT_LT(at("cc:1|c"), at("d:1|c"));
}

TEST(StatsdExporter, ReconnectsWhenTheHostTextChanges) {
    asio::io_context io;
    udp::socket receiver(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto queue = std::make_shared<obs::ObservabilityQueue>(64);
    auto generation = core::CancellationToken::create();
    auto port = receiver.local_endpoint().port();
    auto literal = block_for(port, "127.0.0.1");
    // A separate block with the same host text: the exporter compares host and port, not block
    // identity, so the connection should be kept.
    auto again = block_for(port, "127.0.0.1");
    auto name = block_for(port, "localhost");
    // Returning to the first block at the end shows that just the latest connection is held: going
    // back to an earlier host makes a new socket.
    for (const auto& b : {literal, again, name, literal})
        obs::enqueue_event(*queue, counter("m"), b, nullptr, "statsd");
    asio::co_spawn(io, run_statsd_exporter(queue, generation), asio::detached);

    std::vector<unsigned short> senders;
    std::array<char, 64> buffer;
    // Declared outside the lambda because the receive fills it in later, before its handler runs.
    udp::endpoint sender;
    std::function<void()> receive = [&] {
        receiver.async_receive_from(asio::buffer(buffer), sender,
                                    [&](boost::system::error_code ec, std::size_t) {
                                        ASSERT_FALSE(ec);
                                        // The sender's port identifies the exporter's socket, as
                                        // each new socket is bound to a port the system picks.
                                        senders.push_back(sender.port());
                                        if (senders.size() == 4)
                                            generation->cancel();
                                        else
                                            receive();
                                    });
    };
    receive();
    io.run_for(std::chrono::seconds(10));
    ASSERT_EQ(senders.size(), 4u);
    EXPECT_EQ(senders[0], senders[1]);  // the same host text keeps the socket
    // The old socket is still open while its replacement is bound, so the two cannot share a port
    // by chance.
    EXPECT_NE(senders[1], senders[2]);
    EXPECT_NE(senders[2], senders[3]);
}

}  // namespace
}  // namespace tarvex::statsd
