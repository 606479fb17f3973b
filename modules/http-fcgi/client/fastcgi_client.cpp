#include "modules/http-fcgi/client/fastcgi_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "modules/http-fcgi/util/fastcgi_records.hpp"
#include "modules/http-server/handler/recycled_frames.hpp"
#include "types/http/recycled_block.hpp"

namespace tarvex::http_fcgi {

namespace asio = boost::asio;
namespace obs = observability;
using GenericSocket = asio::generic::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

namespace {

// Interpolated back-end URLs may be many: the view forgets them past this many.
constexpr std::size_t max_viewed_backends = 1024;

// What one thread has looked up of a client state: valid while the state's generation stays.
struct LimitView {
    std::uint64_t state_id = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<FastCgiLimit> global;
    // Back-end limits by URL; null for a URL without one.
    using Backends =
        std::unordered_map<std::string, std::shared_ptr<FastCgiLimit>, UrlHash, std::equal_to<>>;
    Backends backends;
    // The entry found or noted last (most requests name the URL the last one did), which stays
    // where it is until the map is cleared.
    const Backends::value_type* last = nullptr;

    const std::shared_ptr<FastCgiLimit>* find(std::string_view url) {
        if (last != nullptr && last->first == url)
            return &last->second;
        const auto it = backends.find(url);
        if (it == backends.end())
            return nullptr;
        last = &*it;
        return &it->second;
    }
    void note(std::string_view url, std::shared_ptr<FastCgiLimit> limit) {
        if (backends.size() >= max_viewed_backends)
            forget();
        last = &*backends.insert_or_assign(std::string(url), std::move(limit)).first;
    }
    void forget() {
        last = nullptr;
        backends.clear();
    }
};

LimitView& limit_view(std::uint64_t state_id, std::uint64_t generation) {
    thread_local LimitView view;
    if (view.state_id != state_id || view.generation != generation) {
        view.state_id = state_id;
        view.generation = generation;
        view.global.reset();
        view.forget();
    }
    return view;
}

}  // namespace

void FastCgiClientState::set_global_limit(std::uint64_t limit) {
    std::lock_guard guard(global_lock_);
    if (limit == global_limit_)
        return;
    global_limit_ = limit;
    // Permits held on the old semaphore go back to it; new requests count against the new one.
    global_ = std::make_shared<FastCgiLimit>(limit);
    generation_.fetch_add(1, std::memory_order_release);
}

std::uint64_t FastCgiClientState::global_limit() const {
    std::lock_guard guard(global_lock_);
    return global_limit_;
}

std::shared_ptr<FastCgiLimit> FastCgiClientState::global_semaphore() const {
    LimitView& view = limit_view(id, generation_.load(std::memory_order_acquire));
    if (!view.global) {
        std::lock_guard guard(global_lock_);
        view.global = global_;
    }
    return view.global;
}

std::shared_ptr<FastCgiLimit> FastCgiClientState::register_backend_limit(std::string_view url,
                                                                         std::int64_t limit) {
    if (limit < 1)
        return find_backend_limit(url);
    LimitView& view = limit_view(id, generation_.load(std::memory_order_acquire));
    if (const auto* known = view.find(url); known != nullptr && *known)
        return *known;  // registered already: the first registration keeps its size
    std::shared_ptr<FastCgiLimit> found;
    {
        std::unique_lock guard(limits_lock_);
        auto at = limits_.find(url);
        if (at == limits_.end()) {
            at = limits_
                     .emplace(std::string(url),
                              std::make_shared<FastCgiLimit>(static_cast<std::uint64_t>(limit)))
                     .first;
            // The threads' views learn of it afresh (this one's, too, below).
            generation_.fetch_add(1, std::memory_order_release);
        }
        found = at->second;
    }
    // Noted in this thread's view, so that the next registration of the URL takes no lock.
    limit_view(id, generation_.load(std::memory_order_acquire)).note(url, found);
    return found;
}

std::shared_ptr<FastCgiLimit> FastCgiClientState::lookup_backend_limit(std::string_view url) const {
    std::shared_lock guard(limits_lock_);
    auto it = limits_.find(url);
    return it == limits_.end() ? nullptr : it->second;
}

std::shared_ptr<FastCgiLimit> FastCgiClientState::find_backend_limit(std::string_view url) const {
    LimitView& view = limit_view(id, generation_.load(std::memory_order_acquire));
    if (const auto* known = view.find(url))
        return *known;
    auto found = lookup_backend_limit(url);
    view.note(url, found);
    return found;
}

SharedFastCgiClientState fastcgi_client_state() {
    static const auto state = std::make_shared<FastCgiClientState>();
    return state;
}

namespace {

// The event loop tries a read at once before it waits for news of the socket. Right after a
// request went out that try finds nothing: the back end cannot have answered yet. This read
// skips the try and only queues itself; an answer arriving later wakes the loop, which reads
// it then. That is sound only while the loop has had no turn since the request was written:
// the loop runs on this thread, so it cannot have taken the news of an answer before the read
// is queued.
class ReadWhenTold final : public asio::detail::reactor_op {
  public:
    using Handler = asio::detail::as_tuple_handler<asio::detail::awaitable_handler<
        asio::any_io_executor, std::tuple<boost::system::error_code, std::size_t>>>;

    ReadWhenTold(int fd, char* data, std::size_t size, Handler handler)
        : reactor_op(boost::system::error_code(), &ReadWhenTold::perform_read,
                     &ReadWhenTold::complete_read),
          fd_(fd),
          data_(data),
          size_(size),
          handler_(std::move(handler)) {}

    static void* operator new(std::size_t size) {
        return asio::recycling_allocator<char>().allocate(size);
    }
    static void operator delete(void* at, std::size_t size) {
        asio::recycling_allocator<char>().deallocate(static_cast<char*>(at), size);
    }

    // `reactor`: the socket's event loop's reactor, looked up on first use and kept by the
    // caller for the socket's life (the service registry is searched under a lock, by type).
    static void start(GenericSocket& socket, asio::detail::reactor*& reactor, char* data,
                      std::size_t size, Handler handler);

    // Cancels the queued read when the request's task is cancelled (an HTTP/2 stream that
    // ends, a deadline), as the loop's own reads are.
    class Cancel {
      public:
        Cancel(asio::detail::reactor& reactor, asio::detail::reactor::per_descriptor_data& data,
               int fd)
            : reactor_(&reactor), data_(&data), fd_(fd) {}
        void operator()(asio::cancellation_type_t type) {
            if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                           asio::cancellation_type::total))) {
                reactor_->cancel_ops_by_key(fd_, *data_, asio::detail::reactor::read_op, this);
            }
        }

      private:
        asio::detail::reactor* reactor_;
        asio::detail::reactor::per_descriptor_data* data_;
        int fd_;
    };

  private:
    static status perform_read(reactor_op* base) {
        auto* op = static_cast<ReadWhenTold*>(base);
        if (op->starting_)
            return not_done;
        for (;;) {
            const ssize_t n = ::recv(op->fd_, op->data_, op->size_, MSG_DONTWAIT);
            if (n > 0) {
                op->bytes_transferred_ = static_cast<std::size_t>(n);
                return done;
            }
            if (n == 0) {
                op->ec_ = asio::error::eof;
                return done;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return not_done;
            op->ec_ = boost::system::error_code(errno, asio::error::get_system_category());
            return done;
        }
    }

    // With no owner the loop is being destroyed: the handler goes without being called.
    static void complete_read(void* owner, asio::detail::operation* base,
                              const boost::system::error_code&, std::size_t) {
        auto* op = static_cast<ReadWhenTold*>(base);
        Handler handler(std::move(op->handler_));
        const boost::system::error_code ec = op->ec_;
        const std::size_t n = op->bytes_transferred_;
        const bool cancellable = op->cancellation_key_ != nullptr;
        delete op;
        if (owner == nullptr)
            return;
        // The read is over: its cancellation handler has nothing left to cancel.
        if (cancellable) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected())
                slot.clear();
        }
        std::move(handler)(ec, n);
    }

    int fd_;
    char* data_;
    std::size_t size_;
    Handler handler_;
    bool starting_ = true;
};

// The socket's registration with its event loop, which the socket keeps to itself.
struct SocketRegistration : GenericSocket {
    static auto& of(GenericSocket& socket) {
        return (socket.*(&SocketRegistration::impl_)).get_implementation();
    }
};

void ReadWhenTold::start(GenericSocket& socket, asio::detail::reactor*& known_reactor, char* data,
                         std::size_t size, Handler handler) {
    auto& registration = SocketRegistration::of(socket);
    if (known_reactor == nullptr) {
        known_reactor = &asio::use_service<asio::detail::reactor>(
            asio::query(socket.get_executor(), asio::execution::context));
    }
    auto& reactor = *known_reactor;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto* op = new ReadWhenTold(registration.socket_, data, size, std::move(handler));
    if (slot.is_connected()) {
        op->cancellation_key_ = &slot.template emplace<Cancel>(reactor, registration.reactor_data_,
                                                               registration.socket_);
    }
    // The loop's try at once comes now and is skipped; its later attempts read. Every outcome
    // of start_op leaves the op to a later turn of the loop, so it is still here below.
    reactor.start_op(asio::detail::reactor::read_op, registration.socket_,
                     registration.reactor_data_, op, false, true);
    op->starting_ = false;
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_when_told(
    GenericSocket& socket, asio::detail::reactor*& reactor, char* data, std::size_t size) {
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [&socket, &reactor, data, size](auto handler) {
            ReadWhenTold::start(socket, reactor, data, size, std::move(handler));
        },
        token);
}

// One connection to a back end. Reads are bounded by one timer per connection that stays armed
// and is moved on lazily when it fires, so that a read costs no timer operation of its own.
struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(GenericSocket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}

    // A read is begun, awaited by the caller and finished here: a coroutine of the
    // connection's own for every read would cost a frame and only pass the result through.
    // `after_request`: the request was just written, with no turn of the event loop since;
    // the read then waits for news of the socket without trying it first (ReadWhenTold).
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> begin_read(
        char* data, std::size_t size, std::chrono::nanoseconds timeout, bool after_request) {
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
        if (!watching)
            watch();
        reading = true;
        timed_out = false;
        if (after_request)
            return read_when_told(socket, reactor, data, size);
        return socket.async_read_some(asio::buffer(data, size),
                                      asio::as_tuple(asio::use_awaitable));
    }

    // The bytes read (0 at the end of the stream) or the failure's text.
    tl::expected<std::size_t, std::string> finish_read(boost::system::error_code ec,
                                                       std::size_t n) {
        reading = false;
        if (timed_out && ec == asio::error::operation_aborted)
            return tl::unexpected(std::string("timed out"));
        if (ec == asio::error::eof)
            return std::size_t{0};
        if (ec)
            return tl::unexpected(ec.message());
        return n;
    }

    // A new request id for each request on the connection, wrapping within 1 to 65535 (0 is
    // the connection's own): records a back end sends for a request after its END_REQUEST
    // carry that request's id, and the next request, which reads only its own, drops them
    // instead of taking them for its answer.
    std::uint16_t take_request_id() noexcept {
        last_request_id = last_request_id == 65535 ? 1 : last_request_id + 1;
        return last_request_id;
    }

    GenericSocket socket;
    RecordReader reader;
    std::uint16_t last_request_id = 0;
    // The room of a read once the buffered bytes are taken into account: small until a read
    // fills it, so that a connection that only serves small answers keeps a small buffer.
    std::size_t read_room = 16 * 1024;
    // The reactor of the socket's event loop, once a read has looked it up.
    asio::detail::reactor* reactor = nullptr;

  private:
    void watch() {
        watching = true;
        watchdog.expires_at(deadline);
        watchdog.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self)
                return;
            self->watching = false;
            if (ec || !self->reading)
                return;  // idle now: the next read arms it again
            if (Clock::now() < self->deadline) {
                self->watch();
                return;
            }
            self->timed_out = true;
            boost::system::error_code ignored;
            self->socket.cancel(ignored);
        });
    }

    asio::steady_timer watchdog;
    Clock::time_point deadline{};
    bool watching = false;
    bool reading = false;
    bool timed_out = false;
};

// Idle connections, kept per thread. A connection stays a socket object of the event loop that
// made it, so the thread that uses it again takes it back without a system call, and the
// common path takes no lock another thread uses (only the thread's own, which nobody else
// takes unless it steals). php-fpm and its kind keep a worker bound to every open connection,
// so connections idle on one thread must still serve another (or they would pin workers
// nobody can reach): a thread with none of its own takes another thread's, as a copy of the
// descriptor wrapped on its own loop, and the original socket object is closed on the loop
// that owns it.
constexpr std::size_t max_idle = 16384;

// The lock of a thread's own idle connections: its thread takes it twice per request, another
// thread only to steal, so it is nearly always free, and it is held for a few steps at a time.
// Free, it costs one atomic exchange and one store, not a call into the thread library each way.
class IdleLock {
  public:
    void lock() noexcept {
        while (taken_.exchange(true, std::memory_order_acquire)) {
            while (taken_.load(std::memory_order_relaxed))
                std::this_thread::yield();
        }
    }
    void unlock() noexcept { taken_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> taken_{false};
};

struct ThreadIdle {
    struct Entry {
        std::string url;
        std::vector<std::shared_ptr<Connection>> connections;  // the most recent last
    };
    IdleLock lock;
    std::vector<Entry> entries;  // few back ends: a scan beats a hash

    std::vector<std::shared_ptr<Connection>>* find(std::string_view url) {
        for (Entry& entry : entries) {
            if (entry.url == url)
                return &entry.connections;
        }
        return nullptr;
    }
};

struct IdleRegistry {
    std::mutex lock;  // the list of threads; taken to steal, never on the common path
    std::vector<std::shared_ptr<ThreadIdle>> threads;
    std::atomic<std::size_t> total{0};  // idle connections of every thread
};

// Never destroyed: the idle connections it holds at exit are socket and timer objects of event
// loops that are gone by then, and destroying them would reach into those loops' freed
// services. The process's end closes their descriptors.
IdleRegistry& idle_registry() {
    static IdleRegistry& registry = *new IdleRegistry;
    return registry;
}

ThreadIdle& own_idle() {
    thread_local const std::shared_ptr<ThreadIdle> mine = [] {
        auto made = std::make_shared<ThreadIdle>();
        auto& registry = idle_registry();
        std::lock_guard guard(registry.lock);
        registry.threads.push_back(made);
        return made;
    }();
    return *mine;
}

// Still open and quiet: a connection the back end closed reads as the end at once.
bool still_usable(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Closes a connection on the event loop that owns its socket object. The socket is taken off
// that loop's event set first: when a copy of the descriptor lives on elsewhere, closing alone
// would leave its registration behind, and the loop would go on receiving the copy's events
// for registration state it has handed to another socket since.
void release_on_owner(std::shared_ptr<Connection> connection) {
    auto executor = connection->socket.get_executor();
    asio::post(executor, [connection = std::move(connection)]() mutable {
        boost::system::error_code ec;
        const int fd = connection->socket.release(ec);
        if (!ec && fd >= 0)
            ::close(fd);
        connection.reset();
    });
}

std::shared_ptr<Connection> take_from(ThreadIdle& idle, std::string_view url) {
    std::lock_guard guard(idle.lock);
    auto* list = idle.find(url);
    if (list == nullptr || list->empty())
        return nullptr;
    auto connection = std::move(list->back());
    list->pop_back();
    idle_registry().total.fetch_sub(1, std::memory_order_relaxed);
    return connection;
}

// Another thread's idle connection for `url`, wrapped on this thread's loop.
std::shared_ptr<Connection> steal_idle(std::string_view url, ThreadIdle& mine,
                                       const asio::any_io_executor& executor) {
    auto& registry = idle_registry();
    for (;;) {
        if (registry.total.load(std::memory_order_relaxed) == 0)
            return nullptr;
        std::shared_ptr<Connection> found;
        {
            std::lock_guard guard(registry.lock);
            for (const auto& thread : registry.threads) {
                if (thread.get() == &mine)
                    continue;
                if ((found = take_from(*thread, url)))
                    break;
            }
        }
        if (!found)
            return nullptr;
        const int fd = found->socket.native_handle();
        const std::uint16_t last_id = found->last_request_id;
        const int copy = still_usable(fd) ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        int family = AF_INET;
        if (copy >= 0) {
            boost::system::error_code ec;
            family = found->socket.local_endpoint(ec).protocol().family();
        }
        release_on_owner(std::move(found));
        if (copy < 0)
            continue;
        boost::system::error_code ec;
        GenericSocket socket(executor);
        socket.assign(asio::generic::stream_protocol(family, SOCK_STREAM), copy, ec);
        if (ec) {
            ::close(copy);
            continue;
        }
        auto taken = std::make_shared<Connection>(std::move(socket));
        taken->last_request_id = last_id;
        return taken;
    }
}

// The connect waited for the socket to become writable, which left the event loop watching it
// for writability from then on; the loop's readiness is edge-triggered, so every
// acknowledgement of a request would wake it for nothing. A connection that is kept for more
// requests is watched afresh for reading alone (once, for all its requests); a write that must
// wait, for a large body, asks for writability again.
void watch_reading_only(GenericSocket& socket) {
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec)
        return;  // left as it is: it still works, only wakes more often
    const int fd = socket.release(ec);
    if (ec || fd < 0)
        return;
    socket.assign(protocol, fd, ec);
    if (ec)
        ::close(fd);  // the socket is closed then, and the request's write reports it
}

// `check`: look whether the back end closed a connection of this thread before it is used;
// a request that can be sent again on a new connection skips the look (a closed one shows at
// once when it is used, and the request is sent anew).
std::shared_ptr<Connection> take_idle(std::string_view url, const asio::any_io_executor& executor,
                                      bool check) {
    ThreadIdle& mine = own_idle();
    while (auto connection = take_from(mine, url)) {
        if (check && !still_usable(connection->socket.native_handle()))
            continue;  // closed here, by its owner
        return connection;
    }
    return steal_idle(url, mine, executor);
}

void give_idle(std::string_view url, std::shared_ptr<Connection> c) {
    ThreadIdle& mine = own_idle();
    auto& registry = idle_registry();
    std::shared_ptr<Connection> evicted;
    {
        std::lock_guard guard(mine.lock);
        if (registry.total.fetch_add(1, std::memory_order_relaxed) >= max_idle) {
            // Full: this thread's oldest idle connection makes room, or, with none, this one
            // is not kept.
            for (auto& entry : mine.entries) {
                if (!entry.connections.empty()) {
                    evicted = std::move(entry.connections.front());
                    entry.connections.erase(entry.connections.begin());
                    break;
                }
            }
            registry.total.fetch_sub(1, std::memory_order_relaxed);
            if (!evicted)
                return;
        }
        auto* list = mine.find(url);
        if (list == nullptr)
            list = &mine.entries.emplace_back(ThreadIdle::Entry{std::string(url), {}}).connections;
        list->push_back(std::move(c));
    }
}

const http_cgi::StderrReport kFcgiStderr{
    "tarvex-http-fcgi", "FastCGI errors on stderr",
    "There were FastCGI errors: ", "tarvex.fcgi.stderr_errors",
    "Number of FastCGI requests that produced non-empty stderr output."};

// Shared by a request's response reader and the task that writes its body.
struct WriterState {
    bool done = false;       // every record of the request is written
    bool failed = false;     // a write failed: the connection cannot serve again
    bool abandoned = false;  // the reader went without the connection: the writer stops
    bool body_cut = false;   // the request body could not be read whole
    // Set while the reader waits for the writer to finish.
    std::optional<asio::steady_timer> wake;

    void finish(bool ok) {
        if (ok)
            done = true;
        else
            failed = true;
        if (wake)
            wake->cancel();
    }
};

class Exchange;

// Where a read of standard output puts its bytes: the caller's room, or a chunk that takes what
// has arrived, up to `max` bytes.
struct OutputSink {
    char* data = nullptr;
    std::size_t size = 0;
    std::string* chunk = nullptr;
    std::size_t taken = 0;

    std::size_t room() const noexcept { return size - taken; }
    // At most room() bytes.
    void put(std::string_view bytes) {
        if (chunk != nullptr)
            chunk->append(bytes);
        else
            std::memcpy(data + taken, bytes.data(), bytes.size());
        taken += bytes.size();
    }
    // Room for `more` bytes, so that a chunk is not copied as it grows.
    void expect(std::size_t more) {
        if (chunk != nullptr)
            chunk->reserve(taken + std::min(more, room()));
    }
};

}  // namespace
}  // namespace tarvex::http_fcgi

// Every FastCGI request runs these coroutines, their frames too large for what Asio keeps: a
// thread keeps them for its next requests instead of taking each from the allocator.
template <>
struct std::coroutine_traits<boost::asio::awaitable<void>, tarvex::http_fcgi::Exchange&>
    : tarvex::http_server::RecycledCoroutine<void, tarvex::http_fcgi::Exchange&> {};
template <>
struct std::coroutine_traits<boost::asio::awaitable<tarvex::Result<std::size_t>>,
                             tarvex::http_fcgi::Exchange&, tarvex::http_fcgi::OutputSink>
    : tarvex::http_server::RecycledCoroutine<tarvex::Result<std::size_t>,
                                             tarvex::http_fcgi::Exchange&,
                                             tarvex::http_fcgi::OutputSink> {};
template <>
struct std::coroutine_traits<
    boost::asio::awaitable<
        tl::expected<tarvex::http_fcgi::FastCgiResponse, tarvex::http_fcgi::FastCgiError>>,
    tarvex::http_fcgi::FastCgiClientState&, const tarvex::http_fcgi::FastCgiRequestOptions&,
    tarvex::http::HttpRequest&, tarvex::http_cgi::GatewayEnvironment&>
    : tarvex::http_server::RecycledCoroutine<
          tl::expected<tarvex::http_fcgi::FastCgiResponse, tarvex::http_fcgi::FastCgiError>,
          tarvex::http_fcgi::FastCgiClientState&, const tarvex::http_fcgi::FastCgiRequestOptions&,
          tarvex::http::HttpRequest&, tarvex::http_cgi::GatewayEnvironment&> {};

namespace tarvex::http_fcgi {
namespace {

// One request's exchange on its connection: standard output as a byte source; standard error
// kept for the log; at END_REQUEST the connection goes back to the idle cache when it may,
// before the end of the output is handed on, so that a request that follows the answer finds
// it there.
class Exchange final : public http_cgi::ByteSource, public std::enable_shared_from_this<Exchange> {
  public:
    // `just_sent`: the request went out without a turn of the event loop, and nothing of its
    // answer can be buffered yet.
    // `options`: the request's, which must stay until keep_options is called or the exchange
    // goes.
    Exchange(std::shared_ptr<Connection> connection, std::uint16_t request_id,
             const FastCgiRequestOptions& options, std::shared_ptr<WriterState> writer,
             bool just_sent)
        : request_id_(request_id),
          connection_(std::move(connection)),
          options_(&options),
          writer_(std::move(writer)),
          just_sent_(just_sent) {}
    ~Exchange() override { let_go(); }

    // The exchange is to outlive the request's options (its body streams on): it keeps a copy.
    // Not before: the usual small answer is done while the request is, and a copy would cost
    // its URL text and a reference count for nothing.
    void keep_options() {
        if (!owned_options_) {
            owned_url_ = std::string(options_->url);
            owned_options_.emplace(*options_);
            owned_options_->url = owned_url_;
            options_ = &*owned_options_;
        }
    }

    // Not a coroutine of its own: read_into's frame is the read's.
    asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size) override {
        return read_into(OutputSink{data, size});
    }

    // What has arrived of the output, from as many records as it spans, in one chunk.
    asio::awaitable<Result<http::BodyChunk>> read_chunk(std::size_t max) override {
        http::BodyChunk chunk;
        auto n = co_await read_into(OutputSink{nullptr, max, &chunk});
        if (!n)
            co_return tl::unexpected(n.error());
        co_return chunk;
    }

    // Takes standard output into `sink`: what is buffered, from as many records as fit, and
    // waits for the back end only while there is nothing; 0 at the end of the output.
    asio::awaitable<Result<std::size_t>> read_into(OutputSink sink) {
        // Whether the last read filled its room: more may be waiting in the socket, and is
        // taken at once into the same chunk.
        bool read_was_full = false;
        for (;;) {
            if (!pending_.empty()) {
                const std::size_t n = std::min(sink.room(), pending_.size());
                sink.expect(pending_.size() + connection_buffered());
                sink.put(pending_.substr(0, n));
                pending_.remove_prefix(n);
                if (sink.room() == 0)
                    co_return sink.taken;
            }
            if (stdout_ended_ && connection_)
                co_await hand_back();
            if (stdout_ended_ || !connection_)
                co_return sink.taken;
            // Records already buffered first, as many as there is room for.
            sink.expect(connection_buffered());
            while (sink.room() > 0) {
                auto record = connection_->reader.next();
                if (!record)
                    break;
                if (record->request_id != request_id_)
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
                    // waits for the next read, where it lies.
                    const std::size_t n = std::min(sink.room(), record->content.size());
                    sink.put(record->content.substr(0, n));
                    pending_ = record->content.substr(n);
                    continue;
                }
                if (type == RecordType::Stderr) {
                    received_any_ = true;
                    keep_stderr(record->content);
                    continue;
                }
                if (type == RecordType::EndRequest) {
                    received_any_ = true;
                    stdout_ended_ = true;
                    break;
                }
            }
            if (stdout_ended_) {
                // The connection goes back before the last bytes are handed on, unless that
                // must wait for the request's body writer: the bytes go first then, and the
                // next read hands it back.
                if (sink.taken == 0 || writer_done())
                    co_await hand_back();
                co_return sink.taken;
            }
            if (sink.taken > 0) {
                if (read_was_full && sink.room() > 0 && take_waiting(read_was_full))
                    continue;
                co_return sink.taken;
            }
            // The empty STDOUT record makes the body whole: the client has its answer now, and
            // what is left of the request (its END_REQUEST, standard error written after the
            // output) is read by a task of its own, which then hands the connection back.
            if (stdout_closed_ && relaying_) {
                relaying_ = false;
                asio::co_spawn(connection_->socket.get_executor(), finish(shared_from_this()),
                               asio::detached);
                co_return std::size_t{0};
            }
            // The writer may have found the body cut before this read was queued, when its
            // cancel had nothing to stop.
            if (writer_ && writer_->body_cut) {
                let_go();
                co_return tl::unexpected(Error("the request body could not be read whole"));
            }
            const std::size_t wanted = read_room();
            char* room = connection_->reader.prepare(wanted);
            auto [ec, got] = co_await connection_->begin_read(room, wanted, options_->read_timeout,
                                                              std::exchange(just_sent_, false));
            auto n = connection_->finish_read(ec, got);
            if (!n) {
                let_go();
                if (writer_ && writer_->body_cut)
                    co_return tl::unexpected(Error("the request body could not be read whole"));
                co_return tl::unexpected(Error(n.error()));
            }
            if (*n == 0) {
                // The back end closed the connection before END_REQUEST: output that its
                // empty record ended is whole; any other is cut short, and reading it fails
                // so that the answer is not taken for a complete one.
                closed_early_ = true;
                let_go();
                if (stdout_closed_)
                    co_return std::size_t{0};
                co_return tl::unexpected(
                    Error("the FastCGI back end closed the connection before the end of the "
                          "response"));
            }
            connection_->reader.commit(*n);
            read_was_full = *n == wanted;
            if (read_was_full)
                read_filled_room();
        }
    }

    // The head has been read and the rest of the output is the response body's.
    void relay_body() noexcept { relaying_ = true; }

    // Appends the output of the records already read to `out`, without waiting for more: true
    // when the output is whole (its END_REQUEST has come), and hand_back is to run.
    bool take_buffered(std::string& out) {
        if (stdout_ended_)
            return true;
        if (!connection_)
            return false;
        out.reserve(out.size() + pending_.size() + connection_buffered());
        out.append(pending_);
        pending_ = {};
        while (auto record = connection_->reader.next()) {
            if (record->request_id != request_id_)
                continue;
            const auto type = static_cast<RecordType>(record->type);
            if (type == RecordType::Stdout) {
                received_any_ = true;
                if (record->content.empty())
                    stdout_closed_ = true;
                else if (!stdout_closed_)
                    out.append(record->content);
            } else if (type == RecordType::Stderr) {
                received_any_ = true;
                keep_stderr(record->content);
            } else if (type == RecordType::EndRequest) {
                received_any_ = true;
                stdout_ended_ = true;
                return true;
            }
        }
        return false;
    }

    // After END_REQUEST: the connection goes back to the idle cache once every record of the
    // request is written (a body writer still at work would otherwise write into the next
    // request's exchange), waiting for the writer when it has not finished, at most as long as
    // a read may take. A connection that cannot serve again is closed.
    asio::awaitable<void> hand_back() {
        log_stderr();
        if (!connection_)
            co_return;
        const bool reusable = options_->keepalive && !connection_->reader.partial();
        if (reusable && writer_ && !writer_->done && !writer_->failed) {
            auto& wake = writer_->wake.emplace(connection_->socket.get_executor());
            wake.expires_after(options_->read_timeout);
            co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
            writer_->wake.reset();
        }
        if (reusable && writer_done() && connection_)
            give_idle(options_->url, std::move(connection_));
        let_go();
    }

    bool received_any() const noexcept { return received_any_; }
    bool closed_early() const noexcept { return closed_early_; }

  private:
    // Reads the request to its END_REQUEST after its body has ended.
    static asio::awaitable<void> finish(std::shared_ptr<Exchange> self) {
        std::array<char, 512> scratch;
        for (;;) {
            auto n = co_await self->read_some(scratch.data(), scratch.size());
            if (!n || *n == 0)
                co_return;
        }
    }

    // The bytes of records buffered and not yet taken.
    std::size_t connection_buffered() const noexcept {
        return connection_ ? connection_->reader.buffered() : 0;
    }
    // Room for one read, less what is buffered already: on a connection whose reads have
    // filled their room, a record of the largest size with what comes around it (an answer of
    // 64 KiB, the usual large page, arrives in one call); a record that is still incomplete
    // then is completed by the reads that follow.
    static constexpr std::size_t large_read_room = 80 * 1024;
    std::size_t read_room() const noexcept {
        constexpr std::size_t least = 16 * 1024;
        const std::size_t room = connection_->read_room;
        const std::size_t buffered = connection_->reader.buffered();
        return buffered + least < room ? room - buffered : least;
    }
    // A read that filled its room: the next ones take more at once.
    void read_filled_room() noexcept { connection_->read_room = large_read_room; }
    // After a read that filled its room: what else has arrived, without a wait. False when
    // nothing has (the next read of the stream sees the end or a failure the same way).
    // `full`: whether this read filled its room too.
    bool take_waiting(bool& full) {
        const std::size_t wanted = read_room();
        char* room = connection_->reader.prepare(wanted);
        for (;;) {
            const ssize_t n =
                ::recv(connection_->socket.native_handle(), room, wanted, MSG_DONTWAIT);
            if (n > 0) {
                connection_->reader.commit(static_cast<std::size_t>(n));
                full = static_cast<std::size_t>(n) == wanted;
                if (full)
                    read_filled_room();
                return true;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
    }

    bool writer_done() const noexcept { return !writer_ || writer_->done; }
    // Done with the connection: a writer still at work stops (its pending write is cancelled,
    // so that a back end that reads no more cannot hold it).
    void let_go() {
        log_stderr();
        if (!writer_done()) {
            writer_->abandoned = true;
            if (connection_) {
                boost::system::error_code ignored;
                connection_->socket.cancel(ignored);
            }
        }
        pending_ = {};
        connection_.reset();
    }
    void keep_stderr(std::string_view content) {
        if (stderr_.size() < http_cgi::max_stderr_text)
            stderr_.append(content.substr(0, http_cgi::max_stderr_text - stderr_.size()));
    }
    void log_stderr() {
        if (!stderr_.empty()) {
            http_cgi::report_stderr_text(options_->emitter, stderr_, kFcgiStderr, std::nullopt);
            stderr_.clear();
        }
    }

    std::uint16_t request_id_;
    std::shared_ptr<Connection> connection_;
    const FastCgiRequestOptions* options_;
    std::optional<FastCgiRequestOptions> owned_options_;
    std::string owned_url_;  // the text owned_options_ views
    std::shared_ptr<WriterState> writer_;
    // What is left of a record's output that a read had no room for, in the connection's
    // record buffer: it is taken before the buffer is read into again or handed on.
    std::string_view pending_;
    std::string stderr_;
    bool stdout_ended_ = false;
    bool stdout_closed_ = false;
    bool received_any_ = false;
    bool closed_early_ = false;
    bool just_sent_ = false;
    bool relaying_ = false;
};

// Writes what the socket takes at once, without a wait; `bytes` keeps what it did not take.
boost::system::error_code write_now(GenericSocket& socket, std::string_view& bytes) {
    const int fd = socket.native_handle();
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return boost::system::error_code(errno, boost::system::system_category());
        break;
    }
    return {};
}

// Writes what the socket takes at once; the rest through the event loop. One system call for
// the usual request, without a trip through the loop's queue.
asio::awaitable<boost::system::error_code> write_all(GenericSocket& socket,
                                                     std::string_view bytes) {
    if (auto ec = write_now(socket, bytes); ec || bytes.empty())
        co_return ec;
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// Writes the request body as STDIN records while the response is read. The last data of a body
// whose end is known goes out with the closing empty record in one write.
asio::awaitable<void> write_stdin(std::shared_ptr<Connection> connection, std::uint16_t request_id,
                                  http::HttpBody body, std::shared_ptr<WriterState> state) {
    std::string records;
    for (;;) {
        auto chunk = co_await body.next_chunk();
        if (state->abandoned) {
            state->finish(false);
            co_return;
        }
        if (!chunk) {
            // The body could not be read whole (its client went away, or it was malformed).
            // The empty record would hand the application a cut body as a complete one, and a
            // back end waiting for the rest would hold its worker and this connection until a
            // read timed out: the response read stops now, and the connection is not kept.
            state->body_cut = true;
            state->finish(false);
            boost::system::error_code ignored;
            connection->socket.cancel(ignored);
            co_return;
        }
        records.clear();
        bool end = !*chunk;
        if (!end) {
            append_records(records, RecordType::Stdin, request_id, **chunk);
            end = body.remaining_length() == std::uint64_t{0};
        }
        if (end)
            append_record(records, RecordType::Stdin, request_id, {});
        const auto ec = co_await write_all(connection->socket, records);
        if (ec || state->abandoned) {
            state->finish(false);
            co_return;
        }
        if (end) {
            state->finish(true);
            co_return;
        }
    }
}

// Writes `content` as records of at most 65535 bytes into room of records_size bytes, whose
// padding is zeroed already; returns the end.
char* write_records(char* at, RecordType type, std::uint16_t request_id, std::string_view content) {
    while (!content.empty()) {
        const std::size_t piece =
            content.size() > max_record_content ? max_record_content : content.size();
        at = write_record_header(at, type, request_id, piece);
        std::memcpy(at, content.data(), piece);
        at += piece + record_padding(piece);
        content.remove_prefix(piece);
    }
    return at;
}

// BEGIN_REQUEST, the parameters and, for a request whose body is held in memory (`whole`), its
// STDIN records and the empty one that ends them: the usual request as one text, sized to the
// byte first and written in place into `out` (the room comes zeroed, which is the padding).
void encode_request(const http_cgi::GatewayEnvironment& environment, std::uint16_t request_id,
                    bool keepalive, bool whole, std::string_view body, std::string& out) {
    // Each pair's two lengths take at most eight bytes: the names' and values' total bounds the
    // pairs without a pass over them. Pairs that surely fit one record (the rule) are written
    // into room of that bound, and the text is cut to what they took.
    const std::size_t bound = environment.text_size() + 8 * environment.size();
    if (bound <= max_record_content) {
        out.assign(16 + records_size(bound) + 8 + (whole ? records_size(body.size()) + 8 : 0),
                   '\0');
        char* at = out.data();
        at = write_record_header(at, RecordType::BeginRequest, request_id, 8);
        at[1] = 1;  // the responder role
        at[2] = static_cast<char>(keepalive ? 1 : 0);
        at += 8;
        char* const pairs = at + 8;
        char* end = pairs;
        for (const auto& [name, value] : environment.entries())
            end = write_name_value(end, name, value);
        const auto pairs_size = static_cast<std::size_t>(end - pairs);
        if (pairs_size > 0) {
            write_record_header(at, RecordType::Params, request_id, pairs_size);
            at = end + record_padding(pairs_size);
        }
        at = write_record_header(at, RecordType::Params, request_id, 0);
        if (whole) {
            at = write_records(at, RecordType::Stdin, request_id, body);
            at = write_record_header(at, RecordType::Stdin, request_id, 0);
        }
        out.resize(static_cast<std::size_t>(at - out.data()));
        return;
    }
    std::size_t pairs_size = 0;
    for (const auto& [name, value] : environment.entries()) {
        pairs_size += name_value_size(name, value);
    }
    const std::size_t total =
        16 + records_size(pairs_size) + 8 + (whole ? records_size(body.size()) + 8 : 0);
    out.assign(total, '\0');
    char* at = out.data();
    at = write_record_header(at, RecordType::BeginRequest, request_id, 8);
    at[1] = 1;  // the responder role
    at[2] = static_cast<char>(keepalive ? 1 : 0);
    at += 8;
    if (pairs_size <= max_record_content) {
        // The pairs straight into their record.
        if (pairs_size > 0) {
            at = write_record_header(at, RecordType::Params, request_id, pairs_size);
            for (const auto& [name, value] : environment.entries()) {
                at = write_name_value(at, name, value);
            }
            at += record_padding(pairs_size);
        }
    } else {
        std::string params(pairs_size, '\0');
        char* pair = params.data();
        for (const auto& [name, value] : environment.entries()) {
            pair = write_name_value(pair, name, value);
        }
        at = write_records(at, RecordType::Params, request_id, params);
    }
    at = write_record_header(at, RecordType::Params, request_id, 0);
    if (whole) {
        at = write_records(at, RecordType::Stdin, request_id, body);
        at = write_record_header(at, RecordType::Stdin, request_id, 0);
    }
}

// The text of a request's records, taken from those the thread kept and kept again when the
// request is done with it: one request after another writes into the same room instead of
// taking a new one from the allocator each time. A thread keeps a few, for the requests it has
// waiting at once, and hands them back when it ends.
class RequestText {
  public:
    RequestText() {
        if (!Kept::take(text_))
            text_ = new std::string;
    }
    ~RequestText() {
        if (text_->capacity() > kept_capacity || !Kept::keep(text_))
            delete text_;
    }
    RequestText(const RequestText&) = delete;
    RequestText& operator=(const RequestText&) = delete;

    std::string& text() noexcept { return *text_; }

  private:
    static constexpr std::size_t kept_capacity = 64 * 1024;
    struct Release {
        void operator()(std::string* text) const noexcept { delete text; }
    };
    using Kept = http::detail::ThreadKept<std::string*, 4, Release>;
    std::string* text_ = nullptr;
};

// A stream body that keeps its exchange (and through it the connection and the lease).
class FastCgiResponseBody final : public http::HttpBodyStream {
  public:
    FastCgiResponseBody(std::unique_ptr<http_cgi::CgiBodyStream> inner, std::shared_ptr<void> keep)
        : inner_(std::move(inner)), keep_(std::move(keep)) {}
    asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        return inner_->next_chunk();
    }
    std::optional<std::uint64_t> remaining_length() const override {
        return inner_->remaining_length();
    }

  private:
    std::unique_ptr<http_cgi::CgiBodyStream> inner_;
    std::shared_ptr<void> keep_;
};

// Hands the exchange to the reader while the request keeps it too.
class SharedSource final : public http_cgi::ByteSource {
  public:
    explicit SharedSource(std::shared_ptr<Exchange> e) : exchange_(std::move(e)) {}
    // The exchange's own coroutine, handed on: a frame of this one for every read would only
    // pass the result through.
    asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size) override {
        return exchange_->read_some(data, size);
    }
    asio::awaitable<Result<http::BodyChunk>> read_chunk(std::size_t max) override {
        return exchange_->read_chunk(max);
    }

  private:
    std::shared_ptr<Exchange> exchange_;
};

// The parsed back-end URL, kept per thread: the same few URLs come with every request, most
// often the same one as the last, which is then found by one comparison instead of a hash.
const tl::expected<http_cgi::GatewayAddress, std::string>& gateway_address(std::string_view url) {
    using Parsed = tl::expected<http_cgi::GatewayAddress, std::string>;
    thread_local std::unordered_map<std::string, Parsed, UrlHash, std::equal_to<>> parsed;
    // The entry found last, which stays where it is until the map is cleared.
    thread_local const std::pair<const std::string, Parsed>* last = nullptr;
    if (last != nullptr && last->first == url)
        return last->second;
    auto it = parsed.find(url);
    if (it == parsed.end()) {
        if (parsed.size() >= max_viewed_backends)
            parsed.clear();
        it = parsed.emplace(std::string(url), http_cgi::parse_gateway_url(url, "FastCGI")).first;
    }
    last = &*it;
    return it->second;
}

}  // namespace

asio::awaitable<tl::expected<FastCgiResponse, FastCgiError>> fastcgi_request(
    FastCgiClientState& state, const FastCgiRequestOptions& options, http::HttpRequest& request,
    http_cgi::GatewayEnvironment& environment) {
    // In the frame: only a streamed body takes it along (below).
    FastCgiLease lease;
    auto backend =
        options.backend_limit ? *options.backend_limit : state.find_backend_limit(options.url);
    if (backend) {
        if (!backend->try_acquire()) {
            const bool acquired = co_await backend->acquire();
            if (!acquired)
                co_return tl::unexpected(FastCgiError{false, "cancelled"});
        }
        lease.backend = std::move(backend);
    }
    auto global = state.global_semaphore();
    if (!global->try_acquire()) {
        const bool acquired = co_await global->acquire();
        if (!acquired)
            co_return tl::unexpected(FastCgiError{false, "cancelled"});
    }
    lease.global = std::move(global);

    http_cgi::add_request_variables(environment, request);
    // A body held in memory (or none) is sent with the head in one write.
    const bool in_memory = request.body.kind() != http::HttpBody::Kind::Stream ||
                           request.body.remaining_length() == std::uint64_t{0};
    const std::string* in_memory_body = in_memory ? request.body.buffer() : nullptr;
    RequestText records;
    // The records carry the request id, which the connection chooses: the text is made once it
    // is known, and made again only for a retry on a connection that chose another.
    std::optional<std::uint16_t> encoded_for;
    const std::string& first = records.text();

    const auto& address = gateway_address(options.url);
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
            if (options.keepalive)
                watch_reading_only(*socket);
            connection = std::make_shared<Connection>(std::move(*socket));
        }
        const std::uint16_t request_id = connection->take_request_id();
        if (encoded_for != request_id) {
            encode_request(environment, request_id, options.keepalive, in_memory,
                           in_memory_body != nullptr ? std::string_view(*in_memory_body) : "",
                           records.text());
            encoded_for = request_id;
        }
        // The usual request goes out whole at once, without a coroutine of its own; only what
        // the socket does not take at once waits, and then the loop has had a turn.
        std::string_view unsent = first;
        auto ec = write_now(connection->socket, unsent);
        const bool waited = !ec && !unsent.empty();
        if (waited)
            ec = co_await write_all(connection->socket, unsent);
        if (ec) {
            if (reused && in_memory)
                continue;
            co_return tl::unexpected(FastCgiError{false, ec.message()});
        }
        std::shared_ptr<WriterState> writer;
        if (!in_memory) {
            writer = std::make_shared<WriterState>();
            asio::co_spawn(executor,
                           write_stdin(connection, request_id, std::move(request.body), writer),
                           asio::detached);
        }
        auto exchange = std::allocate_shared<Exchange>(
            http::detail::RecyclingAllocator<Exchange, 16>(), std::move(connection), request_id,
            options, writer, !waited);
        // The head is read from the exchange itself: a body stream, and a source that shares
        // the exchange with it, are made only for an answer that did not come whole.
        auto response = co_await http_cgi::read_cgi_head(*exchange);
        if (!response || (exchange->closed_early() && !exchange->received_any())) {
            if (reused && in_memory && !exchange->received_any())
                continue;
            if (exchange->closed_early())
                co_return tl::unexpected(FastCgiError{false, "unknown error obtaining response"});
            co_return tl::unexpected(FastCgiError{false, std::string(response.error().message())});
        }
        FastCgiResponse out;
        out.head = std::move(response->head);
        // A response that came whole with its head (the usual small page) is answered with its
        // length, in one write, instead of as a stream that ends with a write of its own.
        const bool may_have_body =
            out.head.status >= 200 && out.head.status != 204 && out.head.status != 304;
        // What has arrived behind the head joins the bytes read with it: the whole answer, or
        // the body's first chunk.
        if (may_have_body && exchange->take_buffered(response->rest)) {
            co_await exchange->hand_back();
            std::string whole = std::move(response->rest);
            const auto announced = http_cgi::announced_body_length(out.head);
            if (!announced || whole.size() >= *announced) {
                if (announced)
                    whole.resize(static_cast<std::size_t>(*announced));
                out.whole_body = std::move(whole);
            } else {
                // Shorter than it announced: given as it came, then failed.
                out.body =
                    std::make_unique<http_cgi::CgiBodyStream>(std::move(whole), nullptr, announced);
            }
            co_return out;
        }
        // The lease travels with the body from here on, and the exchange outlives the request.
        exchange->keep_options();
        exchange->relay_body();
        struct Keep {
            std::shared_ptr<Exchange> exchange;
            FastCgiLease lease;
        };
        auto keep = std::make_shared<Keep>(Keep{exchange, std::move(lease)});
        auto body =
            response->ended
                ? std::make_unique<http_cgi::CgiBodyStream>(std::move(response->rest), nullptr)
                : std::make_unique<http_cgi::CgiBodyStream>(
                      std::move(response->rest), std::make_unique<SharedSource>(exchange),
                      http_cgi::announced_body_length(out.head));
        out.body = std::make_unique<FastCgiResponseBody>(std::move(body), keep);
        co_return out;
    }
}

}  // namespace tarvex::http_fcgi
