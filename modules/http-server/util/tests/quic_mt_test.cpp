/*
 * Checks how QUIC packets are assigned to one of several serving threads: a hash of the connection
 * ID or of the sender's address, modulo the number of slots, names the thread. The first tests
 * take the parts alone, namely the hash, the segment splitter, the ID generator, the bounded queue
 * and the table of queues. The fixture then joins them, with two threads reading duplicates of one
 * loopback UDP socket and sharing one channels object. Its callbacks record deliveries in got_
 * under lock_, and the test body waits on cv_ until enough have arrived before it checks them.
 */
#include "modules/http-server/util/quic_mt.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#ifndef UDP_SEGMENT
// Older system headers lack this name. The value is the one Linux uses; whether the running kernel
// supports the option is found out at run time.
#define UDP_SEGMENT 103
#endif

namespace tarvex::http_server {
namespace {

using boost::asio::ip::udp;

// Gives the bytes 11, 48, 85 and so on, wrapping at 256. The reference hashes below hold for
// exactly these bytes, so a change to the formula invalidates them.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 37 + 11) & 0xff);
    return b;
}

// Values from an independent implementation of the routing hash.
TEST(QuicRouteHash, MatchesReferenceValues) {
    // Keyed by input length. The lengths fall on and beside 4, 8, 16 and 32, where a hash that
    // works in blocks is likely to switch how it handles the remaining bytes.
    const std::map<std::size_t, std::uint64_t> expected = {
        {0, 0xf456d26876d72d91ULL},  {1, 0xef5900a3ca12f1b3ULL},  {2, 0x55dcf7e44486b79eULL},
        {3, 0x48f6b9d26781c09dULL},  {4, 0xab45b475f630dc44ULL},  {7, 0x58b281a1fca4cfd9ULL},
        {8, 0x36c4c8153804a429ULL},  {9, 0x05a8bd8c92eb4956ULL},  {16, 0xd92072de99101b39ULL},
        {17, 0x7299a638e235ab5bULL}, {20, 0x4f1af7a7a3aedc63ULL}, {32, 0x81e8192f4a462525ULL},
        {33, 0xf00f3f71c22d727dULL}, {48, 0x329f561eea3318a9ULL},
    };
    for (auto [len, hash] : expected) {
        auto b = pattern(len);
        EXPECT_EQ(quic_route_hash_bytes(b), hash) << "length " << len;
    }
    EXPECT_EQ(quic_route_hash_address({boost::asio::ip::make_address("127.0.0.1"), 4433}),
              0x3543b39cf0300ad9ULL);
    EXPECT_EQ(quic_route_hash_address({boost::asio::ip::make_address("::1"), 4433}),
              0x78ecabb558959c62ULL);
    // A mapped address is an IPv6 address to the hash: a dual-stack socket reports it so.
    EXPECT_EQ(quic_route_hash_address({boost::asio::ip::make_address("::ffff:10.1.2.3"), 55000}),
              0x0086ffbc0408e5d1ULL);
}

TEST(QuicRouteHash, PicksConnectionIdOrSenderByHeader) {
    const udp::endpoint client(boost::asio::ip::make_address("192.0.2.7"), 50000);
    const std::uint64_t by_address = quic_route_hash_address(client);
    const std::size_t cid_len = 8;
    std::vector<std::uint8_t> cid = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint64_t by_cid = quic_route_hash_bytes(cid);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::uint64_t expected;
    };
    // The connection ID follows directly after the first byte, and the rest is filler, so extra =
    // 0 gives the shortest packet that still holds a whole ID, 9 bytes.
    auto short_packet = [&](std::uint8_t first, std::size_t extra) {
        std::vector<std::uint8_t> p = {first};
        p.insert(p.end(), cid.begin(), cid.end());
        p.resize(p.size() + extra, 0xaa);
        return p;
    };
    // The top bit of the first byte decides. 0x40 and 0x5f lack it and go by connection ID; 0xc0
    // and 0x80 have it and go by sender, although the same ID bytes follow. A datagram of 8 bytes
    // has no room for the first byte and an 8-byte ID, so it goes by sender too.
    const Case cases[] = {
        {"empty datagram", {}, by_address},
        {"exactly cid_len bytes", std::vector<std::uint8_t>(cid_len, 0x40), by_address},
        {"short header of cid_len + 1 bytes", short_packet(0x40, 0), by_cid},
        {"short header with payload", short_packet(0x5f, 30), by_cid},
        {"long header (Initial)", short_packet(0xc0, 30), by_address},
        {"long header with the top bit only", short_packet(0x80, 30), by_address},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quic_packet_route_hash(c.packet, client, cid_len), c.expected) << c.name;
}

TEST(QuicRouteHash, SplitsCoalescedReceivesBySegmentSize) {
    struct Case {
        std::size_t length, stride;
        std::vector<std::size_t> segments;
    };
    // The last segment may be shorter than the stride: 3000 bytes at 1200 leave 600. A stride of 0
    // means the buffer is not split, and an empty buffer still produces one call with an empty
    // segment.
    const Case cases[] = {
        {3000, 1200, {1200, 1200, 600}},
        {2400, 1200, {1200, 1200}},
        {1200, 1200, {1200}},
        {900, 1200, {900}},
        {700, 0, {700}},
        {0, 0, {0}},
    };
    for (const auto& c : cases) {
        auto data = pattern(c.length);
        std::vector<std::size_t> got;
        std::size_t offset = 0;
        for_each_gro_segment(data, c.stride, [&](std::span<const std::uint8_t> s) {
            got.push_back(s.size());
            // Comparing addresses shows that the segments are consecutive slices of the received
            // buffer and not copies. An empty segment has no address worth comparing.
            if (!s.empty()) {
                EXPECT_EQ(s.data(), data.data() + offset);
            }
            offset += s.size();
        });
        EXPECT_EQ(got, c.segments) << c.length << "/" << c.stride;
    }
}

TEST(QuicConnectionIdGenerator, IdsRouteToTheirThread) {
    // With one slot every ID fits. Three is not a power of two, so replacing the modulo with a bit
    // mask would show up here.
    for (std::size_t slots : {1u, 3u, 8u}) {
        auto channels = std::make_shared<QuicMTChannels>(slots, 8);
        for (std::size_t id = 0; id < slots; ++id) {
            QuicMTConnectionIdGenerator gen(channels, id);
            ASSERT_EQ(gen.length(), 8u);
            std::set<std::vector<std::uint8_t>> seen;
            for (int i = 0; i < 50; ++i) {
                std::vector<std::uint8_t> cid(8);
                gen.generate(cid.data());
                EXPECT_EQ(quic_route_hash_bytes(cid) % slots, id);
                seen.insert(cid);
            }
            // A generator that returned one fitting ID over and over would pass the modulo check,
            // so the IDs must differ as well.
            EXPECT_EQ(seen.size(), 50u) << "connection IDs repeat";
        }
    }
}

TEST(QuicMTDatagramQueue, BoundedClosableAndWakesItsOwner) {
    // Nothing runs on this context until run() is called below, so the four pushes form one burst
    // that the owner has not yet had a chance to answer.
    boost::asio::io_context owner;
    int wakes = 0;
    auto queue = std::make_shared<QuicMTDatagramQueue>(
        owner.get_executor(), [&] { ++wakes; }, 3);
    QuicMTRecvMeta meta;
    meta.source = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9);
    // Larger than the inline size and queued between two small datagrams, so both sizes have to
    // keep their order and contents.
    auto big = pattern(quic_mt_inline_datagram + 100);
    EXPECT_TRUE(queue->push(pattern(10), meta));
    EXPECT_TRUE(queue->push(big, meta));
    EXPECT_TRUE(queue->push(pattern(20), meta));
    // Full: the newest is dropped and counted; what is queued stays intact.
    EXPECT_FALSE(queue->push(pattern(30), meta));
    EXPECT_EQ(queue->dropped(), 1u);
    EXPECT_EQ(queue->size(), 3u);
    owner.run();
    EXPECT_EQ(wakes, 1) << "one wake-up for a burst";

    auto first = queue->pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data().size(), 10u);
    auto second = queue->pop();
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), second->data().begin(), second->data().end()));
    // The test never sets meta.length, so the right value here shows that the queue fills it in
    // from the datagram.
    EXPECT_EQ(second->meta().length, big.size());

    // The 20-byte datagram is still waiting at this point, and closing discards it.
    queue->close();
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_FALSE(queue->push(pattern(10), meta));
    // A context that has run out of work stays stopped, and without restart() the next run() would
    // return at once. A stray wake-up would then go unnoticed.
    owner.restart();
    owner.run();
    EXPECT_EQ(wakes, 1) << "a closed queue wakes nobody";
}

TEST(QuicMTChannels, RoutesToRegisteredSlotsOnly) {
    boost::asio::io_context ctx;
    QuicMTChannels channels(2, 8);
    auto q1 = std::make_shared<QuicMTDatagramQueue>(ctx.get_executor(), nullptr);
    // The first argument is the caller's own slot, the second selects the target. A null result
    // tells the caller to handle the packet itself.
    EXPECT_EQ(channels.route(0, 1), nullptr) << "an empty slot keeps the packet here";
    channels.register_queue(1, q1);
    EXPECT_EQ(channels.route(0, 1), q1);
    EXPECT_EQ(channels.route(1, 1), nullptr) << "own slot";
    EXPECT_EQ(channels.route(1, 0), nullptr) << "slot 0 is empty";

    auto q1b = std::make_shared<QuicMTDatagramQueue>(ctx.get_executor(), nullptr);
    channels.register_queue(1, q1b);
    EXPECT_FALSE(q1->push(pattern(4), {})) << "a replaced queue is closed";
    // A release names the queue as well as the slot, so a late release by a former owner cannot
    // remove its successor.
    channels.release_queue(1, q1.get());
    EXPECT_EQ(channels.route(0, 1), q1b) << "releasing a stale queue leaves the new one";
    channels.release_queue(1, q1b.get());
    EXPECT_EQ(channels.route(0, 1), nullptr);
}

// Two serving threads on duplicates of one UDP socket: every packet must be delivered on the
// thread its connection ID (or its sender) selects, whichever duplicate the kernel picked.
class TwoThreadSocket : public ::testing::Test {
  protected:
    struct Delivery {
        std::size_t thread;
        std::vector<std::uint8_t> bytes;
        QuicMTRecvMeta meta;
    };

    void SetUp() override {
        server_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(server_fd_, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at zero, so the kernel picks a free one, which is read back below. Runs
        // side by side do not collide on a fixed port.
        ASSERT_EQ(::bind(server_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        socklen_t len = sizeof sin;
        ::getsockname(server_fd_, reinterpret_cast<sockaddr*>(&sin), &len);
        server_port_ = ntohs(sin.sin_port);
        channels_ = std::make_shared<QuicMTChannels>(2, 8);
        for (std::size_t i = 0; i < 2; ++i) {
            // The hint of 1 fits because just one thread runs each context.
            contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
            // Duplicates refer to the same kernel socket and share its receive queue, so either
            // thread may pick up a packet meant for the other.
            auto wrapped = QuicMTUdpSocket::wrap(contexts_[i]->get_executor(), ::dup(server_fd_),
                                                 channels_, i);
            ASSERT_TRUE(wrapped) << wrapped.error().message();
            sockets_.push_back(*wrapped);
        }
        for (std::size_t i = 0; i < 2; ++i) {
            boost::asio::co_spawn(*contexts_[i],
                                  sockets_[i]->run([this, i](std::span<const std::uint8_t> d,
                                                             const QuicMTRecvMeta& m) {
                                      std::lock_guard g(lock_);
                                      // The bytes are copied because the test thread looks at them
                                      // long after this callback has returned.
                                      got_.push_back({i, {d.begin(), d.end()}, m});
                                      cv_.notify_all();
                                  }),
                                  boost::asio::detached);
            // The receive loop is spawned before its thread starts, so run() finds work and does
            // not return at once.
            threads_.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
        }
        client_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The client binds to loopback explicitly so that its full address is known before it
        // sends anything. Tests need client_ to predict where packets routed by sender will go.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(client_fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
        len = sizeof any;
        ::getsockname(client_fd_, reinterpret_cast<sockaddr*>(&any), &len);
        client_ = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), ntohs(any.sin_port));
    }

    void TearDown() override {
        // Counts sockets_ and not contexts_, because SetUp may have stopped between adding a
        // context and its socket, and gtest calls TearDown even then. stop() is posted so that it
        // runs on the thread that uses the socket.
        for (std::size_t i = 0; i < sockets_.size(); ++i)
            boost::asio::post(*contexts_[i], [s = sockets_[i]] { s->stop(); });
        // The threads must end before the sockets are dropped, since their coroutines still use
        // them and write to got_.
        for (auto& t : threads_)
            t.join();
        sockets_.clear();
        if (client_fd_ >= 0)
            ::close(client_fd_);
        if (server_fd_ >= 0)
            ::close(server_fd_);
    }

    void send_raw(const std::vector<std::uint8_t>& p) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(server_port_);
        ASSERT_EQ(::sendto(client_fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to),
                  static_cast<ssize_t>(p.size()));
    }

    // Gives up and returns false after ten seconds. The lock is released on return, so callers
    // take it again before they go through got_.
    bool wait_for(std::size_t count) {
        std::unique_lock g(lock_);
        return cv_.wait_for(g, std::chrono::seconds(10), [&] { return got_.size() >= count; });
    }

    // Byte 0 is the header, bytes 1 to 8 a fresh connection ID that routes to the given thread,
    // and bytes 9 to 12 the index, so size must be at least 13. The index is copied with memcpy
    // because offset 9 is not aligned for a 32-bit value.
    std::vector<std::uint8_t> short_packet(std::size_t thread, std::uint32_t index,
                                           std::size_t size) {
        QuicMTConnectionIdGenerator gen(channels_, thread);
        std::vector<std::uint8_t> p(size, 0x55);
        p[0] = 0x40;
        gen.generate(p.data() + 1);
        std::memcpy(p.data() + 9, &index, sizeof index);
        return p;
    }

    int server_fd_ = -1, client_fd_ = -1;
    std::uint16_t server_port_ = 0;
    udp::endpoint client_;
    std::shared_ptr<QuicMTChannels> channels_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<std::shared_ptr<QuicMTUdpSocket>> sockets_;
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable cv_;
    // Both serving threads append here while holding lock_, so the order says nothing about the
    // order of sending.
    std::vector<Delivery> got_;
};

TEST_F(TwoThreadSocket, EveryPacketReachesItsOwner) {
    std::map<std::uint32_t, std::size_t> expected_thread;
    for (std::uint32_t i = 0; i < 200; ++i) {
        std::size_t t = i % 2;
        send_raw(short_packet(t, i, 60));
        expected_thread[i] = t;
        // UDP drops what does not fit the receive buffer, and one lost packet would keep the count
        // below 205. A short pause after every 50 packets gives the threads time to drain it.
        if (i % 50 == 49)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Handshake packets go by the sender.
    std::vector<std::uint8_t> initial(1200, 0);
    // Sets the top bit, so the packet goes by sender and all five copies must land on one thread.
    // The value also tells them apart from the 0x40 packets in the loop below.
    initial[0] = 0xc0;
    const std::size_t by_sender = quic_route_hash_address(client_) % 2;
    for (int i = 0; i < 5; ++i)
        send_raw(initial);

    ASSERT_TRUE(wait_for(205)) << "only " << got_.size() << " delivered";
    std::lock_guard g(lock_);
    std::size_t initials = 0;
    for (const auto& d : got_) {
        if (d.bytes[0] == 0xc0) {
            EXPECT_EQ(d.thread, by_sender);
            EXPECT_EQ(d.bytes.size(), 1200u);
            ++initials;
            continue;
        }
        std::uint32_t index;
        std::memcpy(&index, d.bytes.data() + 9, sizeof index);
        EXPECT_EQ(d.thread, expected_thread.at(index)) << "packet " << index;
        // A packet may have been read by one thread and handed to the other, and its sender must
        // survive that step.
        EXPECT_EQ(d.meta.source, client_);
        ASSERT_TRUE(d.meta.destination);
        EXPECT_EQ(d.meta.destination->to_string(), "127.0.0.1");
    }
    EXPECT_EQ(initials, 5u);
}

TEST_F(TwoThreadSocket, CoalescedSegmentsAreRoutedOneByOne) {
    int segment = 0;
    socklen_t seglen = sizeof segment;
    // Only success or failure of the call matters; the value it reads is not used.
    if (::getsockopt(client_fd_, SOL_UDP, UDP_SEGMENT, &segment, &seglen) != 0)
        GTEST_SKIP() << "no UDP segmentation offload on this kernel";
    // One send of four 100-byte packets for alternating threads; the kernel may hand them to
    // the server as one coalesced receive.
    std::vector<std::uint8_t> batch;
    // The IDs select threads 0, 1, 0, 1. If a coalesced receive were routed as a whole by its
    // first ID, packets 1 and 3 would reach the wrong thread.
    for (std::uint32_t i = 0; i < 4; ++i) {
        auto p = short_packet(i % 2, i, 100);
        batch.insert(batch.end(), p.begin(), p.end());
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server_port_);
    iovec iov{batch.data(), batch.size()};
    // CMSG_FIRSTHDR returns a cmsghdr pointer into this buffer, so plain char alignment would not
    // do.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // Must be set before CMSG_FIRSTHDR, which returns null when the control length has no room for
    // a header.
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // Cuts the 400-byte send into four datagrams, so it has to equal the size given to
    // short_packet above.
    std::uint16_t seg = 100;
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    // The result counts the whole batch, 400 bytes, and not a single segment.
    ASSERT_EQ(::sendmsg(client_fd_, &msg, 0), static_cast<ssize_t>(batch.size()));

    ASSERT_TRUE(wait_for(4)) << "only " << got_.size() << " delivered";
    std::lock_guard g(lock_);
    // The wait only ensures at least four deliveries; this also rules out duplicates and any
    // further splitting.
    ASSERT_EQ(got_.size(), 4u);
    for (const auto& d : got_) {
        EXPECT_EQ(d.bytes.size(), 100u);
        std::uint32_t index;
        std::memcpy(&index, d.bytes.data() + 9, sizeof index);
        EXPECT_EQ(d.thread, index % 2) << "segment " << index;
    }
}

}  // namespace
}  // namespace tarvex::http_server
