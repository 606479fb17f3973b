/*
 * Tests that an event is destroyed by the thread that queued it, not by the consumer. The consumer
 * passes each message it takes to ReleasedMessages, which collects them in batches and hands them
 * back to the thread they came from; that thread frees them when it collects or when it ends.
 * Messages without an origin, or beyond what an origin that no longer collects may have pending,
 * are freed by the consumer.
 */
#include "types/observability/released_messages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "types/observability/observability_event.hpp"

namespace tarvex::observability {
namespace {

// An access-log record that tells on which thread it was destroyed.
struct Destructions {
    // Guards `threads`, since entries are destroyed on different threads, possibly at the same
    // time.
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::size_t on(std::thread::id id) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (auto t : threads)
            n += t == id;
        return n;
    }
    std::size_t total() {
        std::lock_guard lock(mutex);
        return threads.size();
    }
};

class TellingEntry final : public HttpAccessLogEntry {
  public:
    explicit TellingEntry(Destructions& d) : d_(d) {}
    ~TellingEntry() override {
        std::lock_guard lock(d_.mutex);
        d_.threads.push_back(std::this_thread::get_id());
    }
    std::string_view kind() const override { return "http"; }
    void visit(AccessLogFieldVisitor&) const override {}
    const TraceContext* trace_context() const override { return nullptr; }
    std::optional<std::chrono::system_clock::time_point> timestamp() const override {
        return std::nullopt;
    }
    const SharedControlPlaneMetadata& control_plane_metadata() const override { return none_; }
    std::shared_ptr<const LogFieldMap> log_fields() const override { return nullptr; }

  private:
    Destructions& d_;
    // The accessor returns a reference, so there must be a member for it to refer to; a temporary
    // would be gone on return.
    SharedControlPlaneMetadata none_;
};

void enqueue(ObservabilityQueue& queue, Destructions& d) {
    auto event = std::make_shared<const ObservabilityEvent>(
        AccessLogEvent{std::make_shared<const TellingEntry>(d)});
    enqueue_event(queue, event, nullptr, nullptr, "released-test");
}

// Takes everything queued, releases it and hands the batches back.
std::size_t consume(ObservabilityQueue& queue, ReleasedMessages& released) {
    std::size_t n = 0;
    while (auto message = queue.try_receive()) {
        released.release(std::move(*message));
        ++n;
    }
    // Hands back the last, partly filled batch too. Without it those messages would stay in
    // `released` and their origin could not collect them.
    released.flush();
    return n;
}

TEST(ReleasedMessages, ConsumedEventsAreFreedByTheThreadThatQueuedThem) {
    Destructions d;
    // Room for all 1000 events. One that was dropped would not reach the consumer, whose loop runs
    // until it has taken 1000.
    ObservabilityQueue queue(4096);
    std::promise<void> consumed;
    // Written by the producer and read here after the join, so it needs no lock.
    std::thread::id producer_id;
    std::thread producer([&] {
        producer_id = std::this_thread::get_id();
        for (int i = 0; i < 1000; ++i)  // several full batches and a partial one
            enqueue(queue, d);
        // Keeps the thread alive until everything has been handed back, so that the collect call
        // finds it.
        consumed.get_future().wait();
        collect_released_messages();
    });
    std::size_t taken = 0;
    {
        ReleasedMessages released;
        while (taken < 1000) {
            taken += consume(queue, released);
            std::this_thread::yield();
        }
        // Checked before the producer is let go on: the messages have been released, yet none was
        // destroyed on this thread.
        EXPECT_EQ(d.on(std::this_thread::get_id()), 0u) << "the consumer frees nothing itself";
        consumed.set_value();
    }
    producer.join();
    EXPECT_EQ(d.total(), 1000u);
    EXPECT_EQ(d.on(producer_id), 1000u);
}

TEST(ReleasedMessages, WhatAThreadNeverCollectsIsFreedAtItsEndOrByTheConsumer) {
    ObservabilityQueue queue(1 << 15);
    ReleasedMessages released;

    // A thread that queues and ends before anything comes back: what comes back later is
    // freed by the consumer once the origin has stopped collecting, so memory stays bounded.
    Destructions idle;
    std::uint16_t idle_origin = kNoOrigin;
    std::thread([&] {
        // Has to be asked on the thread itself, as the origin belongs to the calling thread.
        idle_origin = current_origin();
        for (int i = 0; i < 20000; ++i)
            enqueue(queue, idle);
    }).join();
    ASSERT_NE(idle_origin, kNoOrigin);
    EXPECT_EQ(consume(queue, released), 20000u);
    // At most 16 * 256 = 4096 messages may stay pending for an origin that does not collect, so
    // the consumer must have freed at least 20000 - 4096 = 15904.
    EXPECT_LE(detail::released_pending(idle_origin), 16u * 256u);
    EXPECT_GE(idle.total(), 20000u - 16u * 256u);

    // A thread that is handed messages back and ends frees them as it ends.
    Destructions ending;
    std::promise<void> handed_back, may_end;
    std::thread::id ending_id;
    std::thread t([&] {
        ending_id = std::this_thread::get_id();
        // 300 is well below the 4096 that may be pending, so the consumer hands them all back and
        // frees none.
        for (int i = 0; i < 300; ++i)
            enqueue(queue, ending);
        handed_back.get_future().wait();
    });
    // Wait until it has queued, then give everything back before it ends.
    while (queue.size() < 300)
        std::this_thread::yield();
    EXPECT_EQ(consume(queue, released), 300u);
    // The thread ends without a collect call, so it is its ending that frees what was handed back.
    handed_back.set_value();
    t.join();
    EXPECT_EQ(ending.total(), 300u);
    EXPECT_EQ(ending.on(ending_id), 300u);
}

TEST(ReleasedMessages, AMessageWithoutOriginIsFreedAtOnce) {
    Destructions d;
    ReleasedMessages released;
    ObservabilityMessage message{std::make_shared<const ObservabilityEvent>(
                                     AccessLogEvent{std::make_shared<const TellingEntry>(d)}),
                                 nullptr, nullptr, kNoOrigin};
    released.release(std::move(message));
    // Destroyed inside release on the calling thread, with no flush needed, as there is no thread
    // to hand it back to.
    EXPECT_EQ(d.on(std::this_thread::get_id()), 1u);
}

}  // namespace
}  // namespace tarvex::observability
