#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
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

}  // namespace
}  // namespace tarvex::http_client
