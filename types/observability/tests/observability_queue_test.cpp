/*
 * Tests the bounded queue that carries messages from emitting threads to an exporter. Sending does
 * not wait and fails when the queue is full or closed. A receiver can poll, wait with a time
 * limit, wait until a condition holds, or suspend a coroutine, and much of the file checks that a
 * message, a close or an explicit wake-up ends such a wait. enqueue_event works on top of this: it
 * counts queued and dropped events for the whole process and gives the drop warning.
 */
#include "types/observability/observability_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/server_counters.hpp"
#include "types/observability/observability_blocks.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::observability {
namespace {

// Global so that record_warning, a plain function without captures, can reach it. The test that
// uses it clears it first.
std::vector<std::string> warnings;
void record_warning(std::string_view message) {
    warnings.emplace_back(message);
}

SharedObservabilityEvent log_event(std::string message) {
    LogEvent log;
    log.message = std::move(message);
    return std::make_shared<const ObservabilityEvent>(std::move(log));
}

// The message must hold a log event, since the result of get is used unchecked. The reference
// lives as long as that event does.
const std::string& message_of(const ObservabilityMessage& m) {
    return m.event->get<LogEvent>()->message;
}

TEST(ObservabilityQueue, FullQueueDropsCountsAndWarnsOncePerProcess) {
    warnings.clear();
    detail::set_drop_warning_writer(&record_warning);
    auto& counters = core::server_counters();
    // Other tests in the process move these counters as well, so the checks below look at
    // differences.
    const auto dropped_before = counters.events_dropped.load();
    const auto length_before = counters.queue_length.load();

    ObservabilityQueue queue;
    ASSERT_EQ(queue.capacity(), 131072u);
    // One event is shared by all the messages, so its use count later tells how many of them are
    // queued.
    auto event = log_event("x");
    auto block = std::make_shared<const ObservabilityBlockConfig>();
    // Fills the queue to its last slot; reaching the capacity is not yet a drop.
    for (std::size_t i = 0; i < 131072; ++i)
        enqueue_event(queue, event, block, nullptr, "file");
    EXPECT_EQ(queue.size(), 131072u);
    EXPECT_EQ(counters.events_dropped.load(), dropped_before);
    EXPECT_EQ(counters.queue_length.load(), length_before + 131072);
    EXPECT_TRUE(warnings.empty());

    // Two drops here and one on the closed queue make three, but only the first produces a
    // warning.
    enqueue_event(queue, event, block, nullptr, "file");
    enqueue_event(queue, event, block, nullptr, "file");
    ObservabilityQueue other(4);
    other.close();
    enqueue_event(other, event, block, nullptr, "otlp");  // a closed queue drops as well

    EXPECT_EQ(counters.events_dropped.load(), dropped_before + 3);
    EXPECT_EQ(counters.queue_length.load(), length_before + 131072);
    ASSERT_EQ(warnings.size(), 1u) << "later drops, from any exporter, are only counted";
    EXPECT_EQ(warnings[0],
              "Observability event dropped (`file` observability backend). This may be caused by "
              "high server load.");

    // Taking a message frees one slot; the queue itself leaves queue_length to the consumer.
    ASSERT_TRUE(queue.try_receive());
    EXPECT_EQ(counters.queue_length.load(), length_before + 131072);
    // Takes the slot just freed, so the drop count stays at three.
    enqueue_event(queue, event, block, nullptr, "file");
    EXPECT_EQ(counters.events_dropped.load(), dropped_before + 3);
    // 131072 queued messages plus the local `event`; the three dropped ones add nothing.
    EXPECT_EQ(event.use_count(), 131073) << "a dropped event keeps no reference";
    detail::set_drop_warning_writer(nullptr);
}

TEST(ObservabilityQueue, FirstInFirstOutAcrossWrapAround) {
    ObservabilityQueue queue(4);
    // Three messages a round in four slots: counted modulo the capacity, the rounds start at 0, 3,
    // 2, 1 and 0, so runs cross the end at different places.
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 3; ++i) {
            ObservabilityMessage m{log_event(std::to_string(next_in++)), nullptr, nullptr};
            ASSERT_TRUE(queue.try_send(m));
        }
        for (int i = 0; i < 3; ++i) {
            auto m = queue.try_receive();
            ASSERT_TRUE(m);
            EXPECT_EQ(message_of(*m), std::to_string(next_out++));
        }
    }
    EXPECT_FALSE(queue.try_receive());
    ObservabilityMessage refused{log_event("kept"), nullptr, nullptr};
    for (int i = 0; i < 4; ++i) {
        ObservabilityMessage m{log_event("fill"), nullptr, nullptr};
        ASSERT_TRUE(queue.try_send(m));
    }
    EXPECT_FALSE(queue.try_send(refused));
    EXPECT_TRUE(refused.event) << "a refused message is left with the caller";
}

TEST(ObservabilityQueue, ManyProducersLoseNothing) {
    ObservabilityQueue queue(1024);
    constexpr int kProducers = 4, kPerProducer = 5000;
    std::atomic<int> received{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        // The order of the two tests matters. `done` is set after the producers are joined, so
        // once it reads true nothing more is sent and an empty queue is final. Reading the size
        // first could miss a message sent between the two reads.
        while (!done.load() || queue.size() > 0) {
            // The short limit lets the loop look at `done` again; no further message would come to
            // end a longer wait.
            if (auto m = queue.receive_for(std::chrono::milliseconds(50)))
                ++received;
        }
    });
    std::vector<std::thread> producers;
    auto event = log_event("e");
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kPerProducer; ++i) {
                ObservabilityMessage m{event, nullptr, nullptr};
                // Retrying with the same message works because a refused send leaves the event in
                // it.
                while (!queue.try_send(m))
                    std::this_thread::yield();
            }
        });
    }
    for (auto& t : producers)
        t.join();
    done = true;
    consumer.join();
    EXPECT_EQ(received.load(), kProducers * kPerProducer);
}

// One message at a time, the next sent only once the previous one is taken: the receiver parks
// before nearly every message, racing the sender's look at the parked receivers. A wake-up
// lost in that race stalls a blocking receiver until its 10 s time-out and an asynchronous one
// for good (the test then runs out of time).
TEST(ObservabilityQueue, ParkedReceiversMissNoWakeUp) {
    constexpr int kRounds = 20000;
    auto event = log_event("ping");
    auto ping_pong = [&](ObservabilityQueue& queue, std::atomic<int>& taken) {
        for (int i = 0; i < kRounds; ++i) {
            ObservabilityMessage m{event, nullptr, nullptr};
            ASSERT_TRUE(queue.try_send(m));
            // `taken` counts received messages, so message i is through when the count reaches i +
            // 1. At most one message is queued at a time, and the send above finds room.
            while (taken.load(std::memory_order_acquire) <= i)
                std::this_thread::yield();
        }
    };
    {
        ObservabilityQueue queue(8);
        std::atomic<int> taken{0};
        bool stalled = false;
        std::thread receiver([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (!queue.receive_for(std::chrono::seconds(10))) {
                    stalled = true;
                    // Releases the sender, which would otherwise wait for ever on a count that no
                    // longer grows.
                    taken = kRounds;
                    return;
                }
                taken.fetch_add(1, std::memory_order_release);
            }
        });
        ping_pong(queue, taken);
        receiver.join();
        EXPECT_FALSE(stalled) << "a blocking receiver slept through a message";
    }
    {
        ObservabilityQueue queue(8);
        std::atomic<int> taken{0};
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < kRounds; ++i) {
                    if (!co_await queue.async_receive())
                        co_return;
                    taken.fetch_add(1, std::memory_order_release);
                }
            },
            boost::asio::detached);
        // run returns once the coroutine has taken its last message, so the join below waits for
        // all rounds.
        std::thread receiver([&] { io.run(); });
        ping_pong(queue, taken);
        receiver.join();
        EXPECT_EQ(taken.load(), kRounds);
    }
}

TEST(ObservabilityQueue, BlockingReceiveWakesAndTimesOut) {
    ObservabilityQueue queue(8);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.receive_for(std::chrono::milliseconds(30)));
    // The lower bound shows that an empty queue holds the receiver for the whole limit rather than
    // returning early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ObservabilityMessage m{log_event("late"), nullptr, nullptr};
        queue.try_send(m);
    });
    auto m = queue.receive_for(std::chrono::seconds(10));
    producer.join();
    ASSERT_TRUE(m);
    EXPECT_EQ(message_of(*m), "late");

    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.close();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.receive_for(std::chrono::seconds(10)));
    // The close comes after about 20 ms. Ending within 5 s therefore shows that it was the close,
    // not the 10 s limit, that ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "closing wakes the receiver";
    closer.join();
}

TEST(ObservabilityQueue, WaitWithoutTimeoutEndsOnAMessageOrAStopThatWakesIt) {
    ObservabilityQueue queue(8);
    std::atomic<bool> stop{false};
    auto stopped = [&] { return stop.load(); };

    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ObservabilityMessage m{log_event("late"), nullptr, nullptr};
        queue.try_send(m);
    });
    auto m = queue.receive_unless(stopped);
    producer.join();
    ASSERT_TRUE(m);
    EXPECT_EQ(message_of(*m), "late");

    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The flag has to be set before the wake-up: a receiver woken first would find the
        // condition still false and go back to waiting.
        stop = true;
        queue.wake_receivers();
    });
    EXPECT_FALSE(queue.receive_unless(stopped));
    stopper.join();

    // Stopped already: no wait at all, while a queued message is still handed out first.
    ObservabilityMessage queued{log_event("queued"), nullptr, nullptr};
    queue.try_send(queued);
    m = queue.receive_unless(stopped);
    ASSERT_TRUE(m);
    EXPECT_EQ(message_of(*m), "queued");
    EXPECT_FALSE(queue.receive_unless(stopped));

    // With the flag cleared again, the close is the one thing left that can end this wait.
    stop = false;
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.close();
    });
    EXPECT_FALSE(queue.receive_unless(stopped));
    closer.join();
}

TEST(ObservabilityQueue, AsyncReceiveDrainsThenEndsOnClose) {
    ObservabilityQueue queue(64);
    boost::asio::io_context io;
    std::vector<std::string> got;
    bool ended = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // An empty result ends the loop; the queue gives it after the close.
            while (auto m = co_await queue.async_receive())
                got.push_back(message_of(*m));
            ended = true;
        },
        boost::asio::detached);

    // Producers on other threads while the consumer is parked.
    std::thread producer([&] {
        for (int i = 0; i < 50; ++i) {
            ObservabilityMessage m{log_event(std::to_string(i)), nullptr, nullptr};
            while (!queue.try_send(m))
                std::this_thread::yield();
            // The pauses let the consumer empty the queue and park again, so messages reach it
            // both while it is busy and while it waits.
            if (i % 10 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Time for the consumer to take the rest and park, so that the close has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        queue.close();
    });
    // Runs the consumer on this thread until the coroutine ends. A parked receive must count as
    // outstanding work, or run would return early and `ended` would stay false.
    io.run();
    producer.join();
    EXPECT_TRUE(ended);
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(got[i], std::to_string(i));

    ObservabilityMessage m{log_event("after close"), nullptr, nullptr};
    EXPECT_FALSE(queue.try_send(m));
    // Closing is not final: after reopen the same message, still whole after its refusal, is
    // accepted.
    queue.reopen();
    EXPECT_TRUE(queue.try_send(m));
}

TEST(ObservabilityQueue, OneQueuePerExporter) {
    // The exporter name selects the queue: asking twice for one name gives the same object,
    // another name a different one.
    auto a = ObservabilityQueue::for_exporter("console");
    EXPECT_EQ(a, ObservabilityQueue::for_exporter("console"));
    EXPECT_NE(a, ObservabilityQueue::for_exporter("file"));
    EXPECT_EQ(a->capacity(), kObservabilityQueueCapacity);
}

}  // namespace
}  // namespace tarvex::observability
