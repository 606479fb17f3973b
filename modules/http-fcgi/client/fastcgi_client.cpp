#include "modules/http-fcgi/client/fastcgi_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "modules/http-fcgi/util/fastcgi_records.hpp"

namespace tarvex::http_fcgi {

namespace asio = boost::asio;
namespace obs = observability;
using GenericSocket = asio::generic::stream_protocol::socket;

void FastCgiClientState::set_global_limit(std::uint64_t limit) {
    std::lock_guard guard(global_lock_);
    if (limit == global_limit_)
        return;
    global_limit_ = limit;
    // Permits held on the old semaphore go back to it; new requests count against the new one.
    global_ = std::make_shared<core::FairSemaphore>(limit);
}

std::uint64_t FastCgiClientState::global_limit() const {
    std::lock_guard guard(global_lock_);
    return global_limit_;
}

std::shared_ptr<core::FairSemaphore> FastCgiClientState::global_semaphore() const {
    std::lock_guard guard(global_lock_);
    return global_;
}

void FastCgiClientState::register_backend_limit(const std::string& url, std::int64_t limit) {
    if (limit < 1)
        return;
    std::unique_lock guard(limits_lock_);
    limits_.try_emplace(url,
                        std::make_shared<core::FairSemaphore>(static_cast<std::uint64_t>(limit)));
}

std::shared_ptr<core::FairSemaphore> FastCgiClientState::find_backend_limit(
    const std::string& url) const {
    std::shared_lock guard(limits_lock_);
    auto it = limits_.find(url);
    return it == limits_.end() ? nullptr : it->second;
}

SharedFastCgiClientState fastcgi_client_state() {
    static const auto state = std::make_shared<FastCgiClientState>();
    return state;
}

namespace {

struct Connection {
    explicit Connection(GenericSocket s) : socket(std::move(s)) {}
    GenericSocket socket;
    RecordReader reader;
};

// Idle connections of the whole process, by URL. A connection stays a socket object of the
// event loop that made it, so the thread that uses it again takes it back without a system
// call. php-fpm and its kind keep a worker bound to every open connection, so connections
// idle on one thread must still serve another (or they would pin workers nobody can reach):
// a thread with none of its own takes another thread's, as a copy of the descriptor wrapped on
// its own loop, and the original socket object is closed on the loop that owns it.
constexpr std::size_t max_idle = 16384;

// Identifies the thread (and so the event loop) a connection belongs to.
thread_local const char thread_token = 0;

struct IdleConnection {
    std::shared_ptr<Connection> connection;
    const char* owner = nullptr;
};
struct IdleCache {
    std::mutex lock;
    std::unordered_map<std::string, std::vector<IdleConnection>> entries;
    std::size_t size = 0;
};
IdleCache& idle_cache() {
    static IdleCache cache;
    return cache;
}

// Still open and quiet: a connection the back end closed reads as the end at once.
bool still_usable(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Closes a connection on the event loop that owns its socket object.
void release_on_owner(std::shared_ptr<Connection> connection) {
    auto executor = connection->socket.get_executor();
    asio::post(executor, [connection = std::move(connection)]() mutable { connection.reset(); });
}

// `check`: look whether the back end closed a connection of this thread before it is used;
// a request that can be sent again on a new connection skips the look (a closed one shows at
// once when it is used, and the request is sent anew).
std::shared_ptr<Connection> take_idle(const std::string& url, const asio::any_io_executor& executor,
                                      bool check) {
    auto& cache = idle_cache();
    for (;;) {
        IdleConnection idle;
        {
            std::lock_guard guard(cache.lock);
            auto it = cache.entries.find(url);
            if (it == cache.entries.end() || it->second.empty())
                return nullptr;
            auto& list = it->second;
            // The most recently used of this thread's own, else the most recent of another's.
            auto pick = list.end() - 1;
            for (auto at = list.rbegin(); at != list.rend(); ++at) {
                if (at->owner == &thread_token) {
                    pick = std::next(at).base();
                    break;
                }
            }
            idle = std::move(*pick);
            list.erase(pick);
            --cache.size;
        }
        const int fd = idle.connection->socket.native_handle();
        if (idle.owner == &thread_token) {
            if (check && !still_usable(fd))
                continue;  // closed here, by its owner
            return std::move(idle.connection);
        }
        const bool usable = still_usable(fd);
        const int copy = usable ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        int family = AF_INET;
        if (copy >= 0) {
            boost::system::error_code ec;
            family = idle.connection->socket.local_endpoint(ec).protocol().family();
        }
        release_on_owner(std::move(idle.connection));
        if (copy < 0)
            continue;
        boost::system::error_code ec;
        GenericSocket socket(executor);
        socket.assign(asio::generic::stream_protocol(family, SOCK_STREAM), copy, ec);
        if (ec) {
            ::close(copy);
            continue;
        }
        return std::make_shared<Connection>(std::move(socket));
    }
}

void give_idle(const std::string& url, std::shared_ptr<Connection> c) {
    auto& cache = idle_cache();
    IdleConnection evicted;
    {
        std::lock_guard guard(cache.lock);
        if (cache.size >= max_idle) {
            for (auto& [key, list] : cache.entries) {
                if (!list.empty()) {
                    evicted = std::move(list.front());
                    list.erase(list.begin());
                    --cache.size;
                    break;
                }
            }
        }
        auto it = cache.entries.find(url);
        if (it == cache.entries.end())
            it = cache.entries.emplace(url, std::vector<IdleConnection>{}).first;
        it->second.push_back(IdleConnection{std::move(c), &thread_token});
        ++cache.size;
    }
    if (evicted.connection) {
        if (evicted.owner == &thread_token)
            evicted.connection.reset();
        else
            release_on_owner(std::move(evicted.connection));
    }
}

constexpr std::uint16_t kRequestId = 1;

const http_cgi::StderrReport kFcgiStderr{
    "tarvex-http-fcgi", "FastCGI errors on stderr",
    "There were FastCGI errors: ", "tarvex.fcgi.stderr_errors",
    "Number of FastCGI requests that produced non-empty stderr output."};

// One request's exchange on its connection: standard output as a byte source; standard error
// kept for the log; at END_REQUEST the connection goes back to the idle cache when it may.
class Exchange final : public http_cgi::ByteSource {
  public:
    Exchange(std::shared_ptr<Connection> connection, FastCgiRequestOptions options,
             std::unique_ptr<FastCgiLease> lease)
        : connection_(std::move(connection)),
          options_(std::move(options)),
          lease_(std::move(lease)) {}
    ~Exchange() override { log_stderr(); }

    asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size) override {
        for (;;) {
            if (!pending_.empty()) {
                const std::size_t n = std::min(size, pending_.size() - pending_at_);
                std::memcpy(data, pending_.data() + pending_at_, n);
                pending_at_ += n;
                if (pending_at_ == pending_.size()) {
                    pending_.clear();
                    pending_at_ = 0;
                }
                co_return n;
            }
            if (stdout_ended_ || !connection_)
                co_return std::size_t{0};
            // Records already buffered first.
            while (auto record = connection_->reader.next()) {
                if (record->request_id != kRequestId)
                    continue;
                const auto type = static_cast<RecordType>(record->type);
                if (type == RecordType::Stdout) {
                    received_any_ = true;
                    // After the empty record the output is over; END_REQUEST still follows
                    // and is read so that the connection can serve again.
                    if (record->content.empty()) {
                        stdout_closed_ = true;
                        continue;
                    }
                    if (stdout_closed_)
                        continue;
                    // Straight from the record into the caller's room; only what does not fit
                    // waits for the next read.
                    const std::size_t n = std::min(size, record->content.size());
                    std::memcpy(data, record->content.data(), n);
                    if (n < record->content.size())
                        pending_.assign(record->content.substr(n));
                    co_return n;
                }
                if (type == RecordType::Stderr) {
                    received_any_ = true;
                    if (stderr_.size() < http_cgi::max_stderr_text) {
                        stderr_.append(
                            record->content.substr(0, http_cgi::max_stderr_text - stderr_.size()));
                    }
                    continue;
                }
                if (type == RecordType::EndRequest) {
                    received_any_ = true;
                    stdout_ended_ = true;
                    finish(true);
                    break;
                }
            }
            if (!pending_.empty() || stdout_ended_)
                continue;
            char* room = connection_->reader.prepare(16384);
            auto n = co_await http_cgi::read_with_timeout(connection_->socket, room, 16384,
                                                          options_.read_timeout);
            if (!n) {
                finish(false);
                co_return tl::unexpected(Error(n.error()));
            }
            if (*n == 0) {
                // The back end closed the connection: an early end of the output.
                closed_early_ = true;
                finish(false);
                co_return std::size_t{0};
            }
            connection_->reader.commit(*n);
        }
    }

    // Takes the records already read without waiting for more: true when the output is whole
    // (its END_REQUEST has come, and the connection has gone back), the rest of it then being
    // what read_some still gives without a wait.
    bool take_buffered() {
        if (stdout_ended_)
            return true;
        if (!connection_)
            return false;
        if (pending_at_ > 0) {
            pending_.erase(0, pending_at_);
            pending_at_ = 0;
        }
        while (auto record = connection_->reader.next()) {
            if (record->request_id != kRequestId)
                continue;
            const auto type = static_cast<RecordType>(record->type);
            if (type == RecordType::Stdout) {
                received_any_ = true;
                if (record->content.empty())
                    stdout_closed_ = true;
                else if (!stdout_closed_)
                    pending_.append(record->content);
            } else if (type == RecordType::Stderr) {
                received_any_ = true;
                if (stderr_.size() < http_cgi::max_stderr_text) {
                    stderr_.append(
                        record->content.substr(0, http_cgi::max_stderr_text - stderr_.size()));
                }
            } else if (type == RecordType::EndRequest) {
                received_any_ = true;
                stdout_ended_ = true;
                finish(true);
                return true;
            }
        }
        return false;
    }

    // Appends the standard output still held (all of it, once take_buffered is true).
    void append_pending(std::string& out) {
        out.append(pending_, pending_at_, std::string::npos);
        pending_.clear();
        pending_at_ = 0;
    }

    bool received_any() const noexcept { return received_any_; }
    bool closed_early() const noexcept { return closed_early_; }
    // Shared with the task that writes the request body.
    struct WriterState {
        bool done = false;
        // The response ended cleanly before the body was written out: the writer hands the
        // connection back when it is done.
        bool hand_back = false;
        std::string url;
    };
    std::shared_ptr<WriterState> writer = std::make_shared<WriterState>();

  private:
    void finish(bool ended) {
        log_stderr();
        if (ended && options_.keepalive && connection_ && !connection_->reader.partial()) {
            if (writer->done) {
                give_idle(options_.url, std::move(connection_));
            } else {
                writer->hand_back = true;
                writer->url = options_.url;
            }
        }
        connection_.reset();
        lease_.reset();
    }
    void log_stderr() {
        if (!stderr_.empty()) {
            http_cgi::report_stderr_text(options_.emitter, stderr_, kFcgiStderr, std::nullopt);
            stderr_.clear();
        }
    }

    std::shared_ptr<Connection> connection_;
    FastCgiRequestOptions options_;
    std::unique_ptr<FastCgiLease> lease_;
    std::string pending_;
    std::size_t pending_at_ = 0;
    std::string stderr_;
    bool stdout_ended_ = false;
    bool stdout_closed_ = false;
    bool received_any_ = false;
    bool closed_early_ = false;
};

// Writes the request body as STDIN records while the response is read.
template <typename WriterState>
asio::awaitable<void> write_stdin(std::shared_ptr<Connection> connection, http::HttpBody body,
                                  std::shared_ptr<WriterState> state, std::weak_ptr<void> alive) {
    GenericSocket& socket = connection->socket;
    std::string records;
    for (;;) {
        auto chunk = co_await body.next_chunk();
        records.clear();
        const bool end = !chunk || !*chunk;
        if (!end)
            append_records(records, RecordType::Stdin, kRequestId, **chunk);
        if (alive.expired() && !state->hand_back)
            co_return;
        if (end)
            append_record(records, RecordType::Stdin, kRequestId, {});
        if (!records.empty()) {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(records),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
        }
        if (end) {
            state->done = true;
            if (state->hand_back)
                give_idle(state->url, std::move(connection));
            co_return;
        }
    }
}

// BEGIN_REQUEST and the parameters, with room reserved for a body of `body_size` bytes sent in
// the same write. The pairs are written in place behind their record header when they fit one
// record (the usual case), so they are not copied once more.
std::string encode_head(const http_cgi::GatewayEnvironment& environment, bool keepalive,
                        std::size_t body_size) {
    std::size_t pairs_size = 0;
    for (const auto& [name, value] : environment.entries()) {
        pairs_size +=
            (name.size() < 128 ? 1 : 4) + (value.size() < 128 ? 1 : 4) + name.size() + value.size();
    }
    std::string out;
    out.reserve(16 + pairs_size + (pairs_size / max_record_content + 1) * 16 + 8 + body_size +
                (body_size / max_record_content + 1) * 16 + 8);
    append_begin_request(out, kRequestId, keepalive);
    if (pairs_size <= max_record_content) {
        const std::size_t header_at = out.size();
        append_record(out, RecordType::Params, kRequestId, {});
        for (const auto& [name, value] : environment.entries()) {
            append_name_value(out, name, value);
        }
        const std::size_t padding = (8 - pairs_size % 8) % 8;
        out.append(padding, '\0');
        out[header_at + 4] = static_cast<char>(pairs_size >> 8);
        out[header_at + 5] = static_cast<char>(pairs_size & 0xFF);
        out[header_at + 6] = static_cast<char>(padding);
    } else {
        std::string params;
        params.reserve(pairs_size);
        for (const auto& [name, value] : environment.entries()) {
            append_name_value(params, name, value);
        }
        append_records(out, RecordType::Params, kRequestId, params);
    }
    append_record(out, RecordType::Params, kRequestId, {});
    return out;
}

// A stream body that keeps its exchange (and through it the connection and the lease).
class FastCgiResponseBody final : public http::HttpBodyStream {
  public:
    FastCgiResponseBody(std::unique_ptr<http_cgi::CgiBodyStream> inner, std::shared_ptr<void> keep)
        : inner_(std::move(inner)), keep_(std::move(keep)) {}
    asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        co_return co_await inner_->next_chunk();
    }

  private:
    std::unique_ptr<http_cgi::CgiBodyStream> inner_;
    std::shared_ptr<void> keep_;
};

// Hands the exchange to the reader while the writer task keeps a weak view of it.
class SharedSource final : public http_cgi::ByteSource {
  public:
    explicit SharedSource(std::shared_ptr<Exchange> e) : exchange_(std::move(e)) {}
    asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size) override {
        co_return co_await exchange_->read_some(data, size);
    }

  private:
    std::shared_ptr<Exchange> exchange_;
};

}  // namespace

asio::awaitable<tl::expected<FastCgiResponse, FastCgiError>> fastcgi_request(
    FastCgiClientState& state, const FastCgiRequestOptions& options, http::HttpRequest request,
    http_cgi::GatewayEnvironment environment) {
    auto lease = std::make_unique<FastCgiLease>();
    if (auto backend = state.find_backend_limit(options.url)) {
        if (!co_await backend->acquire())
            co_return tl::unexpected(FastCgiError{false, "cancelled"});
        lease->backend = std::move(backend);
    }
    auto global = state.global_semaphore();
    if (!co_await global->acquire())
        co_return tl::unexpected(FastCgiError{false, "cancelled"});
    lease->global = std::move(global);

    http_cgi::add_request_variables(environment, request);
    // A body held in memory (or none) is sent with the head in one write.
    const bool in_memory = request.body.kind() != http::HttpBody::Kind::Stream ||
                           request.body.remaining_length() == std::uint64_t{0};
    const std::string* in_memory_body = in_memory ? request.body.buffer() : nullptr;
    std::string first = encode_head(environment, options.keepalive,
                                    in_memory_body != nullptr ? in_memory_body->size() : 0);
    if (in_memory) {
        if (const std::string* buffer = request.body.buffer()) {
            append_records(first, RecordType::Stdin, kRequestId, *buffer);
        }
        append_record(first, RecordType::Stdin, kRequestId, {});
    }

    auto address = http_cgi::parse_gateway_url(options.url, "FastCGI");
    if (!address)
        co_return tl::unexpected(FastCgiError{false, address.error()});

    // A reused connection the back end dropped meanwhile (a restart) is replaced once, when the
    // request can be sent again.
    // No co_await inside a conditional expression: this compiler destroys its temporaries twice.
    const auto executor = co_await asio::this_coro::executor;
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<Connection> connection;
        if (attempt == 0) {
            connection = take_idle(options.url, executor, !in_memory);
        }
        const bool reused = connection != nullptr;
        if (!connection) {
            auto socket = co_await http_cgi::connect_gateway(*address);
            if (!socket)
                co_return tl::unexpected(socket.error());
            connection = std::make_shared<Connection>(std::move(*socket));
        }
        auto [ec, n] = co_await asio::async_write(connection->socket, asio::buffer(first),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (reused && in_memory)
                continue;
            co_return tl::unexpected(FastCgiError{false, ec.message()});
        }
        std::shared_ptr<Connection> held = connection;
        auto exchange = std::make_shared<Exchange>(std::move(connection), options, nullptr);
        if (in_memory) {
            exchange->writer->done = true;
        } else {
            asio::co_spawn(executor,
                           write_stdin(std::move(held), std::move(request.body), exchange->writer,
                                       std::weak_ptr<void>(exchange)),
                           asio::detached);
        }
        auto response =
            co_await http_cgi::read_cgi_response(std::make_unique<SharedSource>(exchange));
        if (!response || (exchange->closed_early() && !exchange->received_any())) {
            if (reused && in_memory && !exchange->received_any())
                continue;
            if (!response)
                co_return tl::unexpected(
                    FastCgiError{false, std::string(response.error().message())});
            co_return tl::unexpected(FastCgiError{false, "unknown error obtaining response"});
        }
        FastCgiResponse out;
        out.head = std::move(response->head);
        // A response that came whole with its head (the usual small page) is answered with its
        // length, in one write, instead of as a stream that ends with a write of its own.
        const bool may_have_body =
            out.head.status >= 200 && out.head.status != 204 && out.head.status != 304;
        if (may_have_body && exchange->take_buffered()) {
            std::string whole = response->body->take_leftover();
            exchange->append_pending(whole);
            out.whole_body = std::move(whole);
            co_return out;
        }
        // The lease travels with the body from here on.
        struct Keep {
            std::shared_ptr<Exchange> exchange;
            std::unique_ptr<FastCgiLease> lease;
        };
        auto keep = std::make_shared<Keep>(Keep{exchange, std::move(lease)});
        out.body = std::make_unique<FastCgiResponseBody>(std::move(response->body), keep);
        co_return out;
    }
}

}  // namespace tarvex::http_fcgi
