/*
 * Carries commands to a Redis server over one shared connection and hands each reply back to the
 * coroutine that asked for it. A command hops onto the strand, waits for a connection or starts
 * one, adds its bytes to out_ and a Pending entry to pending_, then sleeps on that entry's timer.
 * write_loop drains out_, while read_loop parses in_ and gives each reply to the oldest entry.
 * Both orders must stay equal, because replies carry no identifier. generation_ numbers the
 * connections, so a loop left over from a broken one notices and stops without touching its
 * successor's state.
 */
#include "modules/http-ratelimit/backends/redis/redis_client.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarvex::http_ratelimit {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing. The races with
// a timer below depend on it: a failed operation still counts as finished, so the first side to
// finish wins and the other is cancelled.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string describe(const boost::system::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// The delay before the n-th attempt after a failure: 100 ms doubling, up to six times.
std::chrono::milliseconds backoff(unsigned failures) {
    // One failure gives 100 ms, two give 200 ms, and six or more stay at 3200 ms. Zero is handled
    // apart because steps - 1 would wrap around in unsigned arithmetic.
    const unsigned steps = std::min(failures, 6u);
    return std::chrono::milliseconds(100) * (1u << (steps == 0 ? 0 : steps - 1));
}

}  // namespace

// The client must be owned by a shared_ptr, since its coroutines call shared_from_this(). No
// connection is made here; the first command opens it. The TLS context is built once and serves
// every later connection, and a failure to set it up throws.
RedisClient::RedisClient(RedisConnectionInfo info) : info_(std::move(info)) {
    if (info_.tls) {
        tls_context_.emplace(asio::ssl::context::tls_client);
        // The system trust store, or the bundle SSL_CERT_FILE names.
        tls_context_->set_default_verify_paths();
        // This checks the certificate chain only; the match with the host name is added for each
        // connection in open_stream().
        tls_context_->set_verify_mode(asio::ssl::verify_peer);
    }
}

RedisClient::~RedisClient() = default;

// The first caller's executor decides where the client runs for its whole life, and executors
// passed later are ignored. call_once is needed because commands may arrive from several threads
// before there is a strand to order them.
RedisClient::Strand& RedisClient::strand_for(const asio::any_io_executor& executor) {
    std::call_once(strand_once_, [&] { strand_.emplace(asio::make_strand(executor)); });
    return *strand_;
}

asio::awaitable<Result<resp::Value>> RedisClient::command(std::vector<std::string> args,
                                                          Clock::time_point deadline) {
    Strand& strand = strand_for(co_await asio::this_coro::executor);
    // The work runs on the strand, while the caller resumes on its own executor once the result is
    // there. This is what lets the other methods use the shared state without a lock.
    co_return co_await asio::co_spawn(strand, run_command(std::move(args), deadline),
                                      asio::use_awaitable);
}

bool RedisClient::stream_open() const {
    return socket_ && socket_->is_open();
}

// Closing makes reads and writes still in flight complete with an error, which wakes the loops so
// that they can see the new generation and end. Errors from closing are dropped, as the connection
// is given up anyway.
void RedisClient::close_stream() {
    boost::system::error_code ignored;
    if (socket_) {
        socket_->close(ignored);
    }
    if (tls_) {
        tls_->lowest_layer().close(ignored);
    }
    // The stream objects stay until the loops that use them have ended; a new connection
    // makes new ones.
}

// Cancelling a timer is the wake-up signal: the waiter sees an error code instead of an expiry and
// looks at state_ again. The waiters resume later, so clearing the list here does not disturb
// them.
void RedisClient::notify_waiters() {
    for (auto& waiter : waiters_) {
        waiter->cancel();
    }
    waiters_.clear();
}

// Ends the current connection and fails every command that still waits on it with the given
// message. Nothing is sent again, because a command already written may have been run by the
// server.
void RedisClient::broken(const std::string& message) {
    // The reader, the writer and a timed-out command can each report the same break; only the
    // first report counts.
    if (state_ != State::Connected) {
        return;
    }
    ++generation_;
    state_ = State::Idle;
    close_stream();
    out_.clear();
    in_.clear();
    // The old write_loop returns without resetting this flag once the generation has changed, so
    // it must be cleared here or the next connection would never start a writer.
    writing_ = false;
    for (auto& pending : pending_) {
        if (!pending->result) {
            pending->result = tl::unexpected(Error(message));
        }
        // The result is stored before the wake-up, because run_command() decides by the result and
        // not by how its timer ended.
        pending->timer.cancel();
    }
    pending_.clear();
    // A connection that broke is opened again at once, by the next check.
    failures_ = 0;
    // The clock's epoch lies in the past for the check in ensure_connected(), so no back-off
    // applies.
    next_attempt_ = {};
    last_error_ = message;
}

// Returns once the connection is usable, or with an error at the deadline or after a failed
// attempt. Concurrent callers share one attempt, which runs detached and goes on even if the
// caller that started it gives up.
asio::awaitable<Result<void>> RedisClient::ensure_connected(Clock::time_point deadline) {
    for (;;) {
        if (state_ == State::Connected) {
            co_return Result<void>{};
        }
        if (state_ == State::Idle) {
            // During the back-off a command fails at once with the last error instead of waiting.
            // After a second failure in a row, for example, this lasts 200 ms.
            if (Clock::now() < next_attempt_) {
                co_return tl::unexpected(Error(last_error_));
            }
            // Set before the attempt is spawned, so that the next caller waits for it rather than
            // opening a second connection.
            state_ = State::Connecting;
            asio::co_spawn(*strand_, open(generation_), asio::detached);
        }
        auto waiter = std::make_shared<asio::steady_timer>(*strand_);
        waiter->expires_at(deadline);
        waiters_.push_back(waiter);
        auto [ec] = co_await waiter->async_wait(use_tuple);
        // No error code means that the timer ran out. The waiter is then still in the list and has
        // to remove itself; after a cancellation notify_waiters() has already done so.
        if (!ec) {
            std::erase(waiters_, waiter);
            co_return tl::unexpected(Error(std::string(kRedisTimeout)));
        }
        // The attempt failed. In the other cases the loop looks again, since another caller may
        // have begun a new attempt before this one resumed.
        if (state_ == State::Idle && !last_error_.empty()) {
            co_return tl::unexpected(Error(last_error_));
        }
    }
}

// Resolves, connects and, if asked, does the TLS handshake, all against one deadline: the same
// timer is raced in each step, so a slow lookup leaves less time for the rest.
asio::awaitable<Result<void>> RedisClient::open_stream(Clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor);
    timer.expires_at(deadline);
    auto resolved =
        co_await (resolver.async_resolve(info_.host, std::to_string(info_.port), use_tuple) ||
                  timer.async_wait(use_tuple));
    if (resolved.index() == 1) {
        co_return tl::unexpected(Error("Redis connect timed out"));
    }
    auto [resolve_error, endpoints] = std::get<0>(resolved);
    if (resolve_error) {
        co_return tl::unexpected(
            Error(fmt::format("failed to resolve {}: {}", info_.host, resolve_error.message())));
    }
    socket_ = std::make_shared<tcp::socket>(executor);
    // A non-null tls_ is how the later code chooses between the two streams, so one from an
    // earlier connection must not remain.
    tls_.reset();
    auto connected = co_await (asio::async_connect(*socket_, endpoints, use_tuple) ||
                               timer.async_wait(use_tuple));
    if (connected.index() == 1) {
        close_stream();
        co_return tl::unexpected(Error("Redis connect timed out"));
    }
    if (auto ec = std::get<0>(std::get<0>(connected)); ec) {
        close_stream();
        co_return tl::unexpected(Error(describe(ec)));
    }
    // Commands are small, so they are sent at once instead of being held back to fill a packet.
    socket_->set_option(tcp::no_delay(true));
    if (info_.tls) {
        tls_ = std::make_shared<TlsStream>(std::move(*socket_), *tls_context_);
        socket_ = std::make_shared<tcp::socket>(executor);
        // The stream owns the connected socket now; socket_ stands for it as "open".
        boost::system::error_code ignored;
        // Names the host in the handshake, so that a server with several certificates can pick the
        // right one. It has to be set before the handshake starts.
        if (!SSL_set_tlsext_host_name(tls_->native_handle(), info_.host.c_str())) {
            co_return tl::unexpected(Error("cannot set the TLS server name"));
        }
        tls_->set_verify_callback(asio::ssl::host_name_verification(info_.host));
        auto shaken = co_await (tls_->async_handshake(asio::ssl::stream_base::client, use_tuple) ||
                                timer.async_wait(use_tuple));
        if (shaken.index() == 1) {
            tls_->lowest_layer().close(ignored);
            co_return tl::unexpected(Error("Redis TLS handshake timed out"));
        }
        if (auto ec = std::get<0>(std::get<0>(shaken)); ec) {
            tls_->lowest_layer().close(ignored);
            co_return tl::unexpected(Error(fmt::format("TLS handshake failed: {}", ec.message())));
        }
    }
    co_return Result<void>{};
}

// Sends one command and reads its reply directly, without pending_ or the loops, which start only
// after the last of these exchanges. Bytes beyond the reply stay in in_ for the next reader.
asio::awaitable<Result<resp::Value>> RedisClient::handshake_command(
    const std::vector<std::string>& args, Clock::time_point deadline) {
    std::string out;
    std::vector<std::string_view> views(args.begin(), args.end());
    resp::encode_command(out, views);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    auto written = tls_ ? co_await (asio::async_write(*tls_, asio::buffer(out), use_tuple) ||
                                    timer.async_wait(use_tuple))
                        : co_await (asio::async_write(*socket_, asio::buffer(out), use_tuple) ||
                                    timer.async_wait(use_tuple));
    if (written.index() == 1) {
        co_return tl::unexpected(Error(std::string(kRedisTimeout)));
    }
    if (auto [ec, n] = std::get<0>(written); ec) {
        co_return tl::unexpected(Error(describe(ec)));
    }
    for (;;) {
        auto parsed = resp::parse_reply(in_);
        if (!parsed) {
            co_return tl::unexpected(parsed.error());
        }
        if (*parsed) {
            in_.erase(0, (*parsed)->consumed);
            co_return std::move((*parsed)->value);
        }
        if (in_.size() > kMaxReplyBytes) {
            co_return tl::unexpected(Error("reply from redis too large"));
        }
        char chunk[4096];
        auto read = tls_ ? co_await (tls_->async_read_some(asio::buffer(chunk), use_tuple) ||
                                     timer.async_wait(use_tuple))
                         : co_await (socket_->async_read_some(asio::buffer(chunk), use_tuple) ||
                                     timer.async_wait(use_tuple));
        if (read.index() == 1) {
            co_return tl::unexpected(Error(std::string(kRedisTimeout)));
        }
        auto [ec, n] = std::get<0>(read);
        if (ec) {
            co_return tl::unexpected(Error(describe(ec)));
        }
        in_.append(chunk, n);
    }
}

// Runs one connection attempt from start to end and publishes the outcome in state_ before it
// wakes the waiters. Connecting and the set-up commands share kConnectTimeout, whatever the
// deadlines of the waiting callers are.
asio::awaitable<void> RedisClient::open(std::uint64_t generation) {
    (void)generation;
    auto self = shared_from_this();
    const Clock::time_point deadline = Clock::now() + kConnectTimeout;
    in_.clear();
    Result<void> opened = co_await open_stream(deadline);
    std::vector<std::vector<std::string>> hello;
    if (opened) {
        // HELLO takes a user name along with the password, so "default" stands in for a missing
        // one. With a password and database 2 the sequence is HELLO 3 AUTH default and the
        // password, then SELECT 2.
        if (info_.resp3) {
            std::vector<std::string> command{"HELLO", "3"};
            if (info_.password) {
                command.insert(command.end(),
                               {"AUTH", info_.username.value_or("default"), *info_.password});
            }
            hello.push_back(std::move(command));
        } else if (info_.password) {
            std::vector<std::string> command{"AUTH"};
            if (info_.username) {
                command.push_back(*info_.username);
            }
            command.push_back(*info_.password);
            hello.push_back(std::move(command));
        }
        // A new connection starts in database 0, so that one needs no SELECT.
        if (info_.database != 0) {
            hello.push_back({"SELECT", std::to_string(info_.database)});
        }
    }
    for (const auto& command : hello) {
        if (!opened) {
            break;
        }
        auto reply = co_await handshake_command(command, deadline);
        if (!reply) {
            opened = tl::unexpected(reply.error());
        } else if (reply->is_error()) {
            // A refused login or database counts as a failed connection, so it leads to the same
            // back-off as a network error.
            opened = tl::unexpected(Error(reply->text));
        }
    }
    if (!opened) {
        close_stream();
        state_ = State::Idle;
        ++failures_;
        next_attempt_ = Clock::now() + backoff(failures_);
        last_error_ = opened.error().message();
        notify_waiters();
        co_return;
    }
    state_ = State::Connected;
    failures_ = 0;
    last_error_.clear();
    const std::uint64_t current = generation_;
    asio::co_spawn(*strand_, read_loop(current), asio::detached);
    notify_waiters();
    kick_writer();
}

void RedisClient::kick_writer() {
    if (writing_ || out_.empty() || state_ != State::Connected) {
        return;
    }
    // Set before the spawn, so that a command queued meanwhile does not start a second loop. Two
    // writes at once on one stream could mix their bytes.
    writing_ = true;
    asio::co_spawn(*strand_, write_loop(generation_), asio::detached);
}

asio::awaitable<void> RedisClient::write_loop(std::uint64_t generation) {
    // Keeps the client (and its streams) alive while the loop runs.
    auto self = shared_from_this();
    const auto socket = socket_;
    const auto tls = tls_;
    std::string sending;
    while (generation == generation_ && !out_.empty()) {
        sending.clear();
        // Takes everything queued so far as one write. Commands added while it is under way
        // collect in out_ and go out together in the next round.
        sending.swap(out_);
        auto [ec, n] = tls ? co_await asio::async_write(*tls, asio::buffer(sending), use_tuple)
                           : co_await asio::async_write(*socket, asio::buffer(sending), use_tuple);
        // After each wait the members may belong to a newer connection, so writing_ must be left
        // alone here.
        if (generation != generation_) {
            co_return;
        }
        if (ec) {
            writing_ = false;
            broken(describe(ec));
            co_return;
        }
    }
    if (generation == generation_) {
        writing_ = false;
    }
}

// Parses before it reads, because the set-up exchange may have left bytes in in_. One read can
// bring several replies or part of one, so the inner loop hands out all complete ones first.
asio::awaitable<void> RedisClient::read_loop(std::uint64_t generation) {
    auto self = shared_from_this();
    // The streams of this connection, kept until the loop ends even if a new one is opened.
    const auto socket = socket_;
    const auto tls = tls_;
    char chunk[16384];
    for (;;) {
        for (;;) {
            auto parsed = resp::parse_reply(in_);
            if (!parsed) {
                broken(fmt::format("invalid reply from redis: {}", parsed.error().message()));
                co_return;
            }
            if (!*parsed) {
                // What is left is the start of one reply that is not complete yet.
                if (in_.size() > kMaxReplyBytes) {
                    broken("reply from redis too large");
                    co_return;
                }
                break;
            }
            resp::Value value = std::move((*parsed)->value);
            in_.erase(0, (*parsed)->consumed);
            // Push messages are sent by the server on its own account and answer no command, so
            // they must not use up a pending entry.
            if (value.type == resp::Value::Type::Push) {
                continue;
            }
            // With no command waiting, the pairing of replies and commands is lost, and the
            // connection cannot be used further.
            if (pending_.empty()) {
                broken("unexpected reply from redis");
                co_return;
            }
            std::shared_ptr<Pending> front = std::move(pending_.front());
            pending_.pop_front();
            // The caller of an abandoned command has gone, but its entry still had to be removed
            // with its reply, or every later reply would reach the wrong command.
            if (!front->abandoned) {
                front->result = std::move(value);
                front->timer.cancel();
            }
        }
        auto [ec, n] = tls ? co_await tls->async_read_some(asio::buffer(chunk), use_tuple)
                           : co_await socket->async_read_some(asio::buffer(chunk), use_tuple);
        if (generation != generation_) {
            co_return;
        }
        if (ec) {
            broken(ec == asio::error::eof ? std::string("connection closed by redis")
                                          : describe(ec));
            co_return;
        }
        in_.append(chunk, n);
    }
}

asio::awaitable<Result<resp::Value>> RedisClient::run_command(std::vector<std::string> args,
                                                              Clock::time_point deadline) {
    auto self = shared_from_this();
    if (Result<void> connected = co_await ensure_connected(deadline); !connected) {
        co_return tl::unexpected(connected.error());
    }
    auto pending = std::make_shared<Pending>(*strand_);
    pending->sent_at = Clock::now();
    pending->timer.expires_at(deadline);
    std::vector<std::string_view> views(args.begin(), args.end());
    // There is no suspension between queuing the bytes and queuing the entry, so both queues get
    // the same order.
    resp::encode_command(out_, views);
    pending_.push_back(pending);
    kick_writer();
    co_await pending->timer.async_wait(use_tuple);
    if (pending->result) {
        co_return std::move(*pending->result);
    }
    // The entry stays in pending_ to absorb a late reply. A command that gives up after 100 ms
    // therefore leaves the connection in use, as long as the oldest entry is younger than 500 ms.
    pending->abandoned = true;
    // Replies that have not come for longer than the response time-out mean a server that
    // stopped answering: drop the connection, so that later checks open a fresh one.
    if (!pending_.empty() && Clock::now() - pending_.front()->sent_at >= kResponseTimeout) {
        // This also fails the younger commands still waiting, each with this message, while the
        // present one reports its own time-out.
        broken("redis response timeout");
    }
    co_return tl::unexpected(Error(std::string(kRedisTimeout)));
}

}  // namespace tarvex::http_ratelimit
