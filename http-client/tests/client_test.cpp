#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "http-client/client.hpp"

namespace tarvex::http_client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Answers every request on every connection with "ok", keeping connections open, one thread
// per connection.
class KeepAliveOrigin {
  public:
    KeepAliveOrigin() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        accepting_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                tcp::socket socket(context_);
                acceptor_.accept(socket, ec);
                if (ec || stopping_)
                    return;
                connections_.fetch_add(1);
                serving_.emplace_back([s = std::move(socket)]() mutable {
                    asio::streambuf in;
                    boost::system::error_code ec;
                    while (asio::read_until(s, in, "\r\n\r\n", ec) > 0 && !ec) {
                        in.consume(in.size());
                        asio::write(s,
                                    asio::buffer(std::string_view(
                                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
                                    ec);
                    }
                });
            }
        });
    }
    ~KeepAliveOrigin() {
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket poke(context_);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        accepting_.join();
        // The client's loop is gone by now (declared after the origin), and its connections
        // with it: every connection has ended.
        for (auto& t : serving_)
            t.join();
    }
    unsigned short port() const { return port_; }
    int connections() const { return connections_.load(); }

  private:
    asio::io_context context_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread accepting_;
    std::vector<std::thread> serving_;
};

// Background fetches (health checks, OCSP, ACME) run on strands of a loop that several threads
// run, where a fetch may resume on another thread between taking a connection and giving it
// back, while other strands use the pool of the thread it left. Many at
// once must neither disturb one another (a sanitizer build reports any unordered access) nor
// fail; primary loops keep their pools.
TEST(Fetch, ManyAtOnceOnALoopForSeveralThreadsAllSucceed) {
    KeepAliveOrigin origin;
    asio::thread_pool pool(4);
    constexpr int fetchers = 16;
    constexpr int rounds = 8;
    std::atomic<int> answered{0};
    std::vector<std::future<void>> done;
    for (int f = 0; f < fetchers; ++f) {
        done.push_back(asio::co_spawn(
            asio::make_strand(pool),
            [&]() -> asio::awaitable<void> {
                for (int r = 0; r < rounds; ++r) {
                    FetchRequest request;
                    request.url = fmt::format("http://127.0.0.1:{}/x", origin.port());
                    auto got = co_await fetch(std::move(request));
                    if (got && got->status == 200 && got->body == "ok")
                        answered.fetch_add(1);
                }
            },
            asio::use_future));
    }
    for (auto& d : done)
        d.get();
    pool.join();
    EXPECT_EQ(answered.load(), fetchers * rounds);
}

// Answers the first request of one connection with `parts`, one write each and a little apart
// (what follows the head is then read as a body that streams), and closes the connection.
class OneShotOrigin {
  public:
    explicit OneShotOrigin(std::vector<std::string> parts)
        : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        serving_ = std::thread([this, parts = std::move(parts)] {
            boost::system::error_code ec;
            tcp::socket socket(context_);
            acceptor_.accept(socket, ec);
            if (ec)
                return;
            asio::streambuf in;
            asio::read_until(socket, in, "\r\n\r\n", ec);
            for (const std::string& part : parts) {
                asio::write(socket, asio::buffer(part), ec);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            socket.shutdown(tcp::socket::shutdown_both, ec);
        });
    }
    ~OneShotOrigin() { serving_.join(); }
    unsigned short port() const { return port_; }

  private:
    asio::io_context context_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread serving_;
};

UpstreamResult<FetchResponse> fetch_once(unsigned short port) {
    asio::io_context loop(1);
    FetchRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/x", port);
    request.timeout = std::chrono::seconds(10);
    auto got = asio::co_spawn(loop, fetch(std::move(request)), asio::use_future);
    loop.run();
    return got.get();
}

// A caller of fetch (a certificate, an OCSP answer, an ACME document) takes a successful fetch
// for the whole body: one the origin cut short must fail, whether the part that came arrived
// with the head or after it, and a body that came whole still succeeds.
TEST(Fetch, ABodyCutShortOfItsDeclaredLengthFails) {
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        std::optional<std::string> body;  // none: the fetch fails
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases = {
        {"short, with the head", {head + "0123"}, std::nullopt},
        {"short, after the head", {head, "0123"}, std::nullopt},
        {"short, in pieces", {head + "01", "23"}, std::nullopt},
        {"nothing after the head", {head}, std::nullopt},
        {"chunked, cut in a chunk", {chunked, "a\r\n0123"}, std::nullopt},
        {"chunked, no last chunk", {chunked, "4\r\n0123\r\n"}, std::nullopt},
        {"whole, with the head", {head + "0123456789"}, "0123456789"},
        {"whole, after the head", {head, "01234", "56789"}, "0123456789"},
        {"chunked, whole", {chunked, "4\r\n0123\r\n", "0\r\n\r\n"}, "0123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneShotOrigin origin(c.parts);
        auto got = fetch_once(origin.port());
        if (c.body) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(got->status, 200);
            EXPECT_EQ(got->body, *c.body);
        } else {
            EXPECT_FALSE(got) << "body: " << got->body;
        }
    }
}

// An HTTP/2 origin (prior knowledge) that allows one stream at a time, answers nothing to the
// connection's first request and 200 with no body to every later one.
class OneStreamHttp2Origin {
  public:
    OneStreamHttp2Origin()
        : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        serving_ = std::thread([this] { serve(); });
    }
    ~OneStreamHttp2Origin() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        serving_.join();
    }
    unsigned short port() const { return port_; }

  private:
    void serve() {
        boost::system::error_code ec;
        acceptor_.accept(socket_, ec);
        if (ec)
            return;
        // SETTINGS with MAX_CONCURRENT_STREAMS 1, then an acknowledgement of the client's.
        static const unsigned char settings[] = {0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 3, 0,
                                                 0, 0, 1, 0, 0, 0, 4, 1, 0, 0, 0, 0};
        asio::write(socket_, asio::buffer(settings), ec);
        std::string preface(24, '\0');
        asio::read(socket_, asio::buffer(preface), ec);
        bool first = true;
        while (!ec) {
            unsigned char head[9];
            asio::read(socket_, asio::buffer(head), ec);
            if (ec)
                return;
            const std::size_t length = (std::size_t{head[0]} << 16) | (head[1] << 8) | head[2];
            std::string payload(length, '\0');
            asio::read(socket_, asio::buffer(payload), ec);
            if (head[3] != 1)  // HEADERS only
                continue;
            if (std::exchange(first, false))
                continue;
            // HEADERS, END_STREAM and END_HEADERS, ":status: 200" as its static table index.
            unsigned char answer[] = {0, 0, 1, 1, 5, head[5], head[6], head[7], head[8], 0x88};
            asio::write(socket_, asio::buffer(answer), ec);
        }
    }

    asio::io_context context_;
    tcp::acceptor acceptor_;
    tcp::socket socket_{context_};
    unsigned short port_ = 0;
    std::thread serving_;
};

// A fetch that times out waiting for its answer gives its stream up. The connection stays in
// the pool for the next fetch, which must not find the stream still open at the server: with
// a server that allows one stream at a time it could not even send its request.
TEST(Fetch, AnHttp2StreamGivenUpByATimeOutLeavesTheConnectionUsable) {
    OneStreamHttp2Origin origin;
    asio::io_context loop(1);
    auto one = [&] {
        FetchRequest request;
        request.url = fmt::format("http://127.0.0.1:{}/x", origin.port());
        request.tls.http2_only = true;
        request.timeout = std::chrono::milliseconds(500);
        auto got = asio::co_spawn(loop, fetch(std::move(request)), asio::use_future);
        // The connection's own tasks outlive the fetch: the loop runs until the answer is there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
            loop.run_one_for(std::chrono::milliseconds(50));
        EXPECT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        return got.get();
    };
    auto first = one();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), UpstreamError::Kind::Timeout);
    auto second = one();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->status, 200);
}

}  // namespace
}  // namespace tarvex::http_client
