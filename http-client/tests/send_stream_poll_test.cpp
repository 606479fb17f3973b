#include "http-client/send_stream_poll.hpp"

#include "http-client/connect.hpp"
#include "http-client/http1_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace tarvex::http_client {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol::socket;
using Stream = SendStreamPoll<Local>;
using boost::system::error_code;

// One event loop on its own thread, as a primary thread runs it; `threads` is the number of
// threads the loop is made for (the background runtime's loop is made for several).
class Loop {
  public:
    explicit Loop(int threads = 1) : io_(threads), thread_([this] { io_.run(); }) {}
    ~Loop() {
        work_.reset();
        thread_.join();
    }
    asio::io_context& io() { return io_; }

    // Runs a coroutine on this loop's thread and waits for its result.
    template <typename F>
    auto await(F make) {
        return asio::co_spawn(io_, std::move(make), asio::use_future).get();
    }
    // Runs a plain call on this loop's thread and waits for it.
    template <typename F>
    void call(F f) {
        std::promise<void> done;
        asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().get();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
};

// A connected pair whose first end becomes a stream made on `loop`; the second end stays a
// plain blocking descriptor the test drives itself.
struct Pair {
    std::optional<Stream> stream;
    Local peer;
};

Pair make_pair_on(Loop& loop) {
    Pair pair{std::nullopt, Local(loop.io())};
    loop.call([&] {
        Local mine(loop.io());
        asio::local::connect_pair(mine, pair.peer);
        pair.stream.emplace(std::move(mine));
    });
    return pair;
}

// Whether the peer end sees the stream's end (EOF) within a bound wait.
bool peer_sees_end(Local& peer) {
    pollfd p{peer.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1)
        return false;
    char byte = 0;
    return ::recv(peer.native_handle(), &byte, 1, MSG_DONTWAIT) == 0;
}

bool peer_sees_nothing_yet(Local& peer) {
    pollfd p{peer.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 50) == 0;
}

std::string read_on(Loop& loop, Stream& stream) {
    return loop.await([&]() -> asio::awaitable<std::string> {
        std::array<char, 64> space{};
        auto [ec, n] = co_await stream.read_some(asio::buffer(space));
        co_return ec ? "error: " + ec.message() : std::string(space.data(), n);
    });
}

TEST(SendStreamPoll, ReadsWritesAndShutsDownOnItsLoop) {
    Loop loop;
    Pair pair = make_pair_on(loop);
    auto guard = pair.stream->get_drop_guard();
    Stream& stream = *pair.stream;

    // A full buffer reads nothing and does not wait for bytes.
    auto [empty_ec, empty_n] =
        loop.await([&]() -> asio::awaitable<std::pair<error_code, std::size_t>> {
            co_return co_await stream.read_some(asio::mutable_buffer());
        });
    EXPECT_FALSE(empty_ec);
    EXPECT_EQ(empty_n, 0u);
    // An empty list of slices sends nothing and succeeds.
    EXPECT_FALSE(loop.await(
        [&]() -> asio::awaitable<error_code> { co_return co_await stream.write_all({}); }));

    // Several slices arrive in order; a read gets what the peer wrote.
    EXPECT_FALSE(loop.await([&]() -> asio::awaitable<error_code> {
        const std::array<asio::const_buffer, 3> slices{asio::buffer("ab", 2), asio::buffer("", 0),
                                                       asio::buffer("cde", 3)};
        co_return co_await stream.write_all(slices);
    }));
    std::array<char, 5> got{};
    ASSERT_EQ(asio::read(pair.peer, asio::buffer(got)), 5u);
    EXPECT_EQ(std::string(got.data(), got.size()), "abcde");
    asio::write(pair.peer, asio::buffer("hello", 5));
    EXPECT_EQ(read_on(loop, stream), "hello");

    // The peer's end reads as 0 bytes, and shutting a socket whose peer left still succeeds.
    pair.peer.close();
    EXPECT_EQ(read_on(loop, stream), "");
    loop.call([&] { EXPECT_FALSE(stream.shutdown_send()); });
    EXPECT_FALSE(stream.moved());
    loop.call([&] { pair.stream.reset(); });
}

// A write without waiting: all the bytes when the socket takes them; fewer when it is full, the
// rest then going out with the awaited write, in order; an error once the peer has gone.
TEST(SendStreamPoll, WritesAtOnceWhatTheSocketTakes) {
    Loop loop;
    Pair pair = make_pair_on(loop);
    auto guard = pair.stream->get_drop_guard();
    Stream& stream = *pair.stream;

    loop.call([&] {
        error_code ec;
        const std::array<asio::const_buffer, 2> slices{asio::buffer("head ", 5),
                                                       asio::buffer("body", 4)};
        EXPECT_EQ(stream.write_now(slices, ec), 9u);
        EXPECT_FALSE(ec);
        EXPECT_FALSE(stream.last_write_waited());
    });
    std::array<char, 9> small{};
    ASSERT_EQ(asio::read(pair.peer, asio::buffer(small)), 9u);
    EXPECT_EQ(std::string(small.data(), small.size()), "head body");

    // More than the socket pair can hold: part goes now, the rest once the peer reads.
    std::string big(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 23);
    std::size_t taken = 0;
    loop.call([&] {
        error_code ec;
        const std::array<asio::const_buffer, 1> one{asio::buffer(big)};
        taken = stream.write_now(one, ec);
        EXPECT_FALSE(ec);
    });
    ASSERT_GT(taken, 0u);
    ASSERT_LT(taken, big.size());
    std::string received;
    std::thread reader([&] {
        received.resize(big.size());
        asio::read(pair.peer, asio::buffer(received));
    });
    EXPECT_FALSE(loop.await([&]() -> asio::awaitable<error_code> {
        const std::array<asio::const_buffer, 1> rest{asio::buffer(big) + taken};
        co_return co_await stream.write_all(rest);
    }));
    reader.join();
    EXPECT_TRUE(received == big);

    // The peer gone: the failure is reported, not taken for a full socket.
    pair.peer.close();
    loop.call([&] {
        error_code ec;
        const std::array<asio::const_buffer, 1> one{asio::buffer("x", 1)};
        EXPECT_EQ(stream.write_now(one, ec), 0u);
        EXPECT_TRUE(ec);
        pair.stream.reset();
    });
}

// A read queued right after a write that went out at once passes over the reactor's first
// attempt; it must still get an answer that comes later, one that was already there when it was
// queued (nothing had reported it yet), and the peer's end.
TEST(SendStreamPoll, AReadAfterAQuietWriteGetsTheAnswerWheneverItCame) {
    Loop loop;
    Pair pair = make_pair_on(loop);
    auto guard = pair.stream->get_drop_guard();
    Stream& stream = *pair.stream;
    auto exchange = [&](std::string_view request, bool answer_first) {
        return loop.await([&, request, answer_first]() -> asio::awaitable<std::string> {
            const asio::const_buffer out(request.data(), request.size());
            if (auto ec = co_await stream.write_all(std::span<const asio::const_buffer>(&out, 1)))
                co_return "write error: " + ec.message();
            if (stream.last_write_waited())
                co_return "the write waited";
            if (answer_first) {
                // Answered before the read is queued, without the loop running in between.
                std::array<char, 16> got{};
                const auto n = pair.peer.read_some(asio::buffer(got));
                std::string answer = "re:" + std::string(got.data(), n);
                asio::write(pair.peer, asio::buffer(answer));
            }
            std::array<char, 64> space{};
            auto [ec, n] = co_await stream.read_after_write(asio::buffer(space));
            co_return ec ? "error: " + ec.message() : std::string(space.data(), n);
        });
    };
    auto answer_later = std::async(std::launch::async, [&] {
        std::array<char, 16> got{};
        const auto n = pair.peer.read_some(asio::buffer(got));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        asio::write(pair.peer, asio::buffer("re:" + std::string(got.data(), n)));
    });
    EXPECT_EQ(exchange("one", false), "re:one");
    answer_later.get();
    EXPECT_EQ(exchange("two", true), "re:two");
    EXPECT_EQ(exchange("three", true), "re:three");
    auto close_later = std::async(std::launch::async, [&] {
        std::array<char, 16> got{};
        pair.peer.read_some(asio::buffer(got));
        pair.peer.close();
    });
    EXPECT_EQ(exchange("four", false), "");
    close_later.get();
    loop.call([&] { pair.stream.reset(); });
}

// Writes "ping" through the stream, lets the peer answer before the stream reads, and reads
// the answer with read_after_write.
std::string ping_answered_before_the_read(Loop& loop, Pair& pair) {
    Stream& stream = *pair.stream;
    return loop.await([&]() -> asio::awaitable<std::string> {
        const asio::const_buffer out("ping", 4);
        if (auto ec = co_await stream.write_all(std::span<const asio::const_buffer>(&out, 1)))
            co_return "write error: " + ec.message();
        std::array<char, 16> got{};
        const auto n = pair.peer.read_some(asio::buffer(got));
        asio::write(pair.peer, asio::buffer("re:" + std::string(got.data(), n)));
        std::array<char, 64> space{};
        auto [ec, n2] = co_await stream.read_after_write(asio::buffer(space));
        co_return ec ? "error: " + ec.message() : std::string(space.data(), n2);
    });
}

// A pooled connection is reused without a look at its socket while the loop has seen nothing
// come in since its last answer was read to the end: bytes or the peer's end that come later
// must show once the loop has run, or a closed connection would be reused.
TEST(SendStreamPoll, TellsWhetherTheLoopSawAnythingSinceTheAnswerWasRead) {
    for (const bool peer_closes : {false, true}) {
        SCOPED_TRACE(peer_closes ? "peer closes" : "peer sends");
        Loop loop;
        Pair pair = make_pair_on(loop);
        auto guard = pair.stream->get_drop_guard();
        Stream& stream = *pair.stream;
        auto quiet = [&] {
            bool out = false;
            loop.call([&] { out = stream.reported_nothing(); });
            return out;
        };
        EXPECT_FALSE(quiet());  // nothing was read yet
        EXPECT_EQ(ping_answered_before_the_read(loop, pair), "re:ping");
        EXPECT_TRUE(quiet());
        if (peer_closes)
            pair.peer.close();
        else
            asio::write(pair.peer, asio::buffer("late", 4));
        bool seen = false;
        for (int i = 0; i < 500 && !seen; ++i) {
            seen = !quiet();
            if (!seen)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(seen);
        loop.call([&] { pair.stream.reset(); });
    }
}

// On a loop several threads may run, another thread can take a socket's readiness report
// between a write and the read queued after it, so such a loop never counts as quiet: its
// connections keep the look at the socket and every read's first attempt.
TEST(SendStreamPoll, ALoopForSeveralThreadsIsNeverQuiet) {
    Loop loop(4);
    Pair pair = make_pair_on(loop);
    auto guard = pair.stream->get_drop_guard();
    Stream& stream = *pair.stream;
    // The answer is already there: with the first attempt skipped, the read would wait for a
    // readiness report the reactor may already have taken.
    EXPECT_EQ(ping_answered_before_the_read(loop, pair), "re:ping");
    bool quiet = true;
    loop.call([&] { quiet = stream.reported_nothing(); });
    EXPECT_FALSE(quiet);
    loop.call([&] { pair.stream.reset(); });
}

TEST(SendStreamPoll, EndsOnItsLoopWhetherOrNotItsGuardWentFirst) {
    Loop loop;
    {
        // Stream first: it closes the socket; the guard after it changes nothing.
        Pair pair = make_pair_on(loop);
        std::optional<SendStreamDropGuard> guard(pair.stream->get_drop_guard());
        loop.call([&] { pair.stream.reset(); });
        EXPECT_TRUE(peer_sees_end(pair.peer));
        loop.call([&] { guard.reset(); });
    }
    {
        // Guard first: the socket leaves the loop but stays open until the stream ends.
        Pair pair = make_pair_on(loop);
        std::optional<SendStreamDropGuard> guard(pair.stream->get_drop_guard());
        loop.call([&] { guard.reset(); });
        EXPECT_TRUE(pair.stream->dropped());
        EXPECT_TRUE(peer_sees_nothing_yet(pair.peer));
        loop.call([&] { pair.stream.reset(); });
        EXPECT_TRUE(peer_sees_end(pair.peer));
    }
}

TEST(SendStreamPoll, MovesOnceToAnotherLoopAfterItsGuardWentAway) {
    Loop first;
    Loop second;
    Pair pair = make_pair_on(first);
    std::optional<SendStreamDropGuard> guard(pair.stream->get_drop_guard());
    Stream& stream = *pair.stream;
    asio::write(pair.peer, asio::buffer("one", 3));
    EXPECT_EQ(read_on(first, stream), "one");

    first.call([&] { guard.reset(); });
    // The next use, on the second loop, registers the socket there, and it works both ways,
    // including a read that has to wait.
    auto pending = asio::co_spawn(
        second.io(),
        [&]() -> asio::awaitable<std::string> {
            std::array<char, 16> space{};
            auto [ec, n] = co_await stream.read_some(asio::buffer(space));
            co_return ec ? "error: " + ec.message() : std::string(space.data(), n);
        },
        asio::use_future);
    EXPECT_TRUE(pending.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout);
    asio::write(pair.peer, asio::buffer("two", 3));
    EXPECT_EQ(pending.get(), "two");
    EXPECT_TRUE(stream.moved());
    EXPECT_FALSE(second.await([&]() -> asio::awaitable<error_code> {
        co_return co_await stream.write_all(std::array{asio::const_buffer("back", 4)});
    }));
    std::array<char, 4> got{};
    ASSERT_EQ(asio::read(pair.peer, asio::buffer(got)), 4u);
    EXPECT_EQ(std::string(got.data(), 4), "back");
    // Its new owner closes it.
    second.call([&] { pair.stream.reset(); });
    EXPECT_TRUE(peer_sees_end(pair.peer));
}

TEST(SendStreamPoll, AWaitCutShortByItsGuardGoesOnWhereItRuns) {
    // A tunnel may already wait on the stream when the connection that made it ends.
    Loop loop;
    Pair pair = make_pair_on(loop);
    std::optional<SendStreamDropGuard> guard(pair.stream->get_drop_guard());
    Stream& stream = *pair.stream;
    auto pending = asio::co_spawn(
        loop.io(),
        [&]() -> asio::awaitable<std::string> {
            std::array<char, 16> space{};
            auto [ec, n] = co_await stream.read_some(asio::buffer(space), true);
            co_return ec ? "error: " + ec.message() : std::string(space.data(), n);
        },
        asio::use_future);
    loop.call([&] { guard.reset(); });
    asio::write(pair.peer, asio::buffer("late", 4));
    EXPECT_EQ(pending.get(), "late");
    EXPECT_TRUE(stream.moved());
    loop.call([&] { pair.stream.reset(); });
    EXPECT_TRUE(peer_sees_end(pair.peer));
}

TEST(SendStreamPoll, EndedOnAnotherThreadLeavesTheCloseToItsGuard) {
    Loop first;
    Loop second;
    Pair pair = make_pair_on(first);
    std::optional<SendStreamDropGuard> guard(pair.stream->get_drop_guard());
    // The first loop still has the socket: the guard closes it there, not the other thread.
    second.call([&] { pair.stream.reset(); });
    EXPECT_TRUE(peer_sees_nothing_yet(pair.peer));
    first.call([&] { guard.reset(); });
    EXPECT_TRUE(peer_sees_end(pair.peer));
}

using SendStreamPollDeathTest = ::testing::Test;

TEST_F(SendStreamPollDeathTest, MisusesStopTheProcessWithTheirReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Loop loop;
            Pair pair = make_pair_on(loop);
            auto one = pair.stream->get_drop_guard();
            auto two = pair.stream->get_drop_guard();
        },
        "the SendStreamPoll's get_drop_guard method can be used only once");
    EXPECT_DEATH(
        {
            Loop first;
            Loop second;
            Pair pair = make_pair_on(first);
            second.call([&] { pair.stream.reset(); });
        },
        "the SendStreamPoll can be used only once if drop guard is not obtained");
    EXPECT_DEATH(
        {
            Loop first;
            Loop second;
            Loop third;
            Pair pair = make_pair_on(first);
            std::optional<SendStreamDropGuard> guard(pair.stream->get_drop_guard());
            first.call([&] { guard.reset(); });
            asio::write(pair.peer, asio::buffer("xy", 2));
            read_on(second, *pair.stream);
            read_on(third, *pair.stream);
        },
        "the SendStreamPoll can be moved only once across threads or if it is marked as dropped");
}

// The path a tunnel takes: the HTTP/1.1 client connects on one worker, the backend switches
// protocols, the connection (which holds the guard) ends there, and the upgraded stream goes
// on from another worker, even after the first worker's loop is gone.
TEST(SendStreamPoll, AnUpgradedConnectionLeavesItsWorker) {
    asio::io_context backend_io;
    asio::ip::tcp::acceptor acceptor(backend_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::thread backend([&] {
        asio::ip::tcp::socket s(backend_io);
        acceptor.accept(s);
        asio::streambuf head;
        asio::read_until(s, head, "\r\n\r\n");
        asio::write(s, asio::buffer(std::string_view(
                           "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n"
                           "Upgrade: test\r\n\r\nearly")));
        std::array<char, 4> ping{};
        asio::read(s, asio::buffer(ping));
        asio::write(s, asio::buffer(ping));
    });

    std::optional<Loop> first(std::in_place);
    Loop second;
    std::unique_ptr<UpgradedStream> upgraded;
    first->await([&]() -> asio::awaitable<void> {
        UpstreamEndpoint endpoint;
        endpoint.url = *parse_upstream_url("http://127.0.0.1:" + std::to_string(port));
        ConnectOptions options;
        ConnectMetrics metrics;
        auto connected = co_await connect_backend(endpoint, options, metrics);
        EXPECT_TRUE(connected);
        if (!connected)
            co_return;
        UpstreamRequest request;
        request.headers.append("host", "backend");
        request.headers.append("connection", "upgrade");
        request.headers.append("upgrade", "test");
        auto response = co_await connected->sender.send(request);
        EXPECT_TRUE(response);
        if (response) {
            EXPECT_EQ(response->status, 101);
            upgraded = std::move(response->upgraded);
        }
        // The connection, and with it the guard, ends here on the first worker.
    });
    ASSERT_TRUE(upgraded);
    first.reset();

    const std::string got = second.await([&]() -> asio::awaitable<std::string> {
        std::string text;
        std::array<char, 16> space{};
        while (text.size() < 5) {
            auto [ec, n] = co_await upgraded->read_some(asio::buffer(space));
            if (ec || n == 0)
                co_return "error: " + ec.message();
            text.append(space.data(), n);
        }
        if (auto ec = co_await upgraded->write("ping"))
            co_return "error: " + ec.message();
        while (text.size() < 9) {
            auto [ec, n] = co_await upgraded->read_some(asio::buffer(space));
            if (ec || n == 0)
                co_return "error: " + ec.message();
            text.append(space.data(), n);
        }
        co_return text;
    });
    EXPECT_EQ(got, "earlyping");
    // The socket now belongs to the second worker's loop.
    EXPECT_EQ(&asio::query(upgraded->stream().get_executor(), asio::execution::context),
              static_cast<asio::execution_context*>(&second.io()));
    second.call([&] { upgraded.reset(); });
    backend.join();
}

}  // namespace
}  // namespace tarvex::http_client
