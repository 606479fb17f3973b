/*
 * Checks the ordering of stamps drawn from a per-thread count of socket reads. Each scenario runs
 * on a new thread, so reads counted elsewhere can't affect it. Two stamps compare only when both
 * are known and come from the same thread; otherwise the answer is false in either direction.
 */
#include <thread>

#include <gtest/gtest.h>

#include "types/http/http_message.hpp"

namespace tarvex::http {
namespace {

// Runs `body` on a thread of its own, whose count starts from nothing.
template <typename Body>
void on_fresh_thread(Body body) {
    // Joining before returning keeps the locals captured by reference alive while the body runs,
    // and makes its results visible to the caller.
    std::thread thread(body);
    thread.join();
}

TEST(ReceiveStampTest, UnstampedRequestsAndUncountedThreadsCompareWithNothing) {
    EXPECT_FALSE(HttpRequest{}.received.known());
    on_fresh_thread([] {
        // A stamp taken before the first read stays unknown, even once this thread has counted
        // one.
        const ReceiveStamp before = current_receive_stamp();
        EXPECT_FALSE(before.known());
        count_socket_read();
        EXPECT_FALSE(before.not_after(current_receive_stamp()));
        EXPECT_FALSE(ReceiveStamp{}.not_after(current_receive_stamp()));
    });
}

TEST(ReceiveStampTest, ReadsMoveTheCountForward) {
    on_fresh_thread([] {
        count_socket_read();
        const ReceiveStamp first = current_receive_stamp();
        ASSERT_TRUE(first.known());
        // The comparison is inclusive: a stamp is not after itself.
        EXPECT_TRUE(first.not_after(first));
        EXPECT_TRUE(first.not_after(current_receive_stamp()));
        count_socket_read();
        const ReceiveStamp second = current_receive_stamp();
        EXPECT_TRUE(first.not_after(second));
        EXPECT_FALSE(second.not_after(first));
    });
}

TEST(ReceiveStampTest, StampsOfDifferentThreadsNeverCompare) {
    ReceiveStamp mine, theirs;
    on_fresh_thread([&] {
        count_socket_read();
        mine = current_receive_stamp();
    });
    on_fresh_thread([&] {
        // One read against three: if bare counts were compared, the first stamp would pass as the
        // earlier one.
        for (int i = 0; i < 3; ++i) {
            count_socket_read();
        }
        theirs = current_receive_stamp();
    });
    ASSERT_TRUE(mine.known());
    ASSERT_TRUE(theirs.known());
    EXPECT_FALSE(mine.not_after(theirs));
    EXPECT_FALSE(theirs.not_after(mine));
}

}  // namespace
}  // namespace tarvex::http
