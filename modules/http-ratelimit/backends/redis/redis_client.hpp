#pragma once

// A small Redis client on Asio: one multiplexed connection (plain TCP or TLS), commands
// written back to back and their replies matched in order. Everything runs on the client's
// own strand of the executor it is first used from.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/result.hpp"
#include "modules/http-ratelimit/backends/redis/redis_url.hpp"
#include "modules/http-ratelimit/backends/redis/resp.hpp"

namespace tarvex::http_ratelimit {

class RedisClient : public std::enable_shared_from_this<RedisClient> {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kConnectTimeout{1000};
    static constexpr std::chrono::milliseconds kResponseTimeout{500};
    // The replies to the client's commands take a few hundred bytes at most. A longer one is
    // a server gone wrong: it is not buffered further (nor parsed again for every piece that
    // arrives), and the connection is dropped.
    static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

    explicit RedisClient(RedisConnectionInfo info);
    ~RedisClient();

    // Sends the command and waits for its reply until the deadline ("redis timeout" after).
    // An error reply is returned as a value of type Error; transport failures as errors.
    boost::asio::awaitable<Result<resp::Value>> command(std::vector<std::string> args,
                                                        Clock::time_point deadline);

    const RedisConnectionInfo& info() const noexcept { return info_; }

  private:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    enum class State : std::uint8_t { Idle, Connecting, Connected };
    struct Pending {
        explicit Pending(const Strand& strand) : timer(strand) {}
        boost::asio::steady_timer timer;
        std::optional<Result<resp::Value>> result;
        Clock::time_point sent_at;
        bool abandoned = false;
    };

    Strand& strand_for(const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<Result<resp::Value>> run_command(std::vector<std::string> args,
                                                            Clock::time_point deadline);
    boost::asio::awaitable<Result<void>> ensure_connected(Clock::time_point deadline);
    boost::asio::awaitable<void> open(std::uint64_t generation);
    boost::asio::awaitable<Result<void>> open_stream(Clock::time_point deadline);
    boost::asio::awaitable<Result<resp::Value>> handshake_command(
        const std::vector<std::string>& args, Clock::time_point deadline);
    boost::asio::awaitable<void> read_loop(std::uint64_t generation);
    boost::asio::awaitable<void> write_loop(std::uint64_t generation);
    void kick_writer();
    void broken(const std::string& message);
    void notify_waiters();
    void close_stream();
    bool stream_open() const;

    RedisConnectionInfo info_;
    std::once_flag strand_once_;
    std::optional<Strand> strand_;
    std::optional<boost::asio::ssl::context> tls_context_;

    // The rest is touched on the strand only.
    State state_ = State::Idle;
    std::uint64_t generation_ = 0;
    std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
    std::shared_ptr<TlsStream> tls_;
    std::string out_;
    bool writing_ = false;
    std::string in_;
    std::deque<std::shared_ptr<Pending>> pending_;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
    std::string last_error_;
    unsigned failures_ = 0;
    Clock::time_point next_attempt_{};
};

// "redis timeout", the text of a check that ran out of time.
inline constexpr std::string_view kRedisTimeout = "redis timeout";

}  // namespace tarvex::http_ratelimit
