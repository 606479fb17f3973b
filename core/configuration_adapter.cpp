/*
 * Loads and checks configuration sources and reports when watched files change. The first half
 * holds helpers for adapter parameters, file contents, UTF-8 and modification times. In the second
 * half a notice travels from the debouncer's handler through forward_watch_events() into the
 * queue's send(), and leaves through receive() to the coroutine awaiting changed(). The queue's
 * mutex guards the notices, both closed flags and the one parked waiter, which is moved out under
 * the lock and completed after unlocking. Closing the sending end leaves queued notices readable,
 * while closing the receiving end discards them.
 */
#include "core/configuration_adapter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::core {

namespace {

// Length of the Unicode white-space character that starts at `s[i]`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    // Plain char may be signed, in which case bytes such as 0xc2 would compare as negative
    // numbers.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d))
        return 1;
    // The two-byte cases are U+0085 and U+00A0. They are tested before the length check below,
    // which would turn them away at the end of the text.
    if (c == 0xc2 && i + 1 < s.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xa0))
        return 2;
    if (i + 2 >= s.size())
        return 0;
    const unsigned b1 = byte(i + 1), b2 = byte(i + 2);
    // Decodes a three-byte sequence: e3 80 80 gives (3 << 12) | 0 | 0 = 0x3000, the ideographic
    // space. The value means something only if the lead and continuation bits tested next are
    // right.
    const unsigned cp = ((c & 0x0fu) << 12) | ((b1 & 0x3fu) << 6) | (b2 & 0x3fu);
    if ((c & 0xf0) != 0xe0 || (b1 & 0xc0) != 0x80 || (b2 & 0xc0) != 0x80)
        return 0;
    const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    return space ? 3 : 0;
}

// Returns a view into the caller's text, empty when the text is all white space.
std::string_view trim_white_space(std::string_view s) {
    for (;;) {
        if (s.empty())
            return s;
        const std::size_t n = white_space_at(s, 0);
        if (n == 0)
            break;
        s.remove_prefix(n);
    }
    for (;;) {
        if (s.empty())
            return s;
        std::size_t n = 0;
        // A white-space character ends the text in 1, 2 or 3 bytes.
        for (std::size_t len = 1; len <= 3 && len <= s.size() && n == 0; ++len) {
            // The match must cover exactly the last `len` bytes. In "a b" the two-byte tail starts
            // with a space, but that space is 1 byte long and not 2, so nothing is cut.
            if (white_space_at(s, s.size() - len) == len)
                n = len;
        }
        if (n == 0)
            break;
        s.remove_suffix(n);
    }
    return s;
}

}  // namespace

// Splits on `;` and then on the first `=` of each piece, so "a=1; b = x=y ;junk" gives a → "1" and
// b → "x=y" and drops "junk". A repeated key keeps its last value, and empty text gives an empty
// result.
AdapterParameters parse_adapter_parameters(std::string_view text) {
    AdapterParameters out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(';', start);
        const std::string_view piece = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            out.insert_or_assign(std::string(trim_white_space(piece.substr(0, eq))),
                                 std::string(trim_white_space(piece.substr(eq + 1))));
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

// The comparison is exact: "True" or "yes" leaves watching off, as does a missing key.
bool watch_enabled(const AdapterParameters& parameters) {
    auto it = parameters.find("watch");
    return it != parameters.end() && (it->second == "1" || it->second == "true");
}

// Pads to 16 lower-case digits, so 255 becomes 00000000000000ff and every hash has the same width.
std::string format_content_hash(std::uint64_t hash) {
    return fmt::format("{:016x}", hash);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return make_error(std::system_category().message(errno));
    // Configuration files are kilobytes long; a bound keeps a path to an endless source
    // (/dev/zero, a pipe that never ends) from taking all memory.
    constexpr std::size_t kMaxSize = 64 * 1024 * 1024;
    std::string out;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            return make_error(std::system_category().message(error));
        }
        if (n == 0)
            break;
        // `out` never exceeds the limit, so the subtraction cannot wrap. A file of exactly 64 MiB
        // still passes.
        if (static_cast<std::size_t>(n) > kMaxSize - out.size()) {
            ::close(fd);
            return make_error("the file is larger than 64 MiB");
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Decodes each sequence into a code point and then checks its range, since well-formed bit
// patterns alone are not enough. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The lead byte gives the length and the top bits of the code point. A stray continuation
        // byte (0x80 to 0xbf) or 0xf8 and above matches none of the patterns.
        if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size())
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80)
                return false;
            // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
            cp = (cp << 6) | (d & 0x3f);
        }
        static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms (c0 80 decodes to 0, below the two-byte minimum of 0x80), values
        // past the last code point (leads f5 to f7 land there) and surrogates (ed a0 80 is
        // 0xd800).
        if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// Follows symbolic links, so the time is that of the target. Any stat failure, not just a missing
// file, gives no value.
std::optional<std::chrono::system_clock::time_point> modification_time(
    const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

boost::asio::awaitable<Result<void>> NoopConfigurationWatcher::changed() {
    // An expiry at the end of the clock's range is never reached in practice, so the wait stays
    // parked without polling.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    // Only cancellation (a shutdown or reload that won the wait) ends this.
    for (;;) {
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec)
            co_return make_error("Configuration watch cancelled");
    }
}

// ---------------------------------------------------------------------------------------------
// Watching

namespace asio = boost::asio;

struct WatchNotificationQueue::Waiter {
    asio::any_completion_handler<void(boost::system::error_code)> handler;
    // Keeps the handler's event loop from running out of work while the wait is parked.
    asio::any_io_executor executor;
    // Tells this wait from later ones, so that a late cancellation cannot end the wrong one.
    std::uint64_t id = 0;
};

namespace {

// Completes a parked wait on its own executor, never on the caller's thread. The cancellation
// handler installed by park() may stay in the slot: it holds only a weak reference and the
// waiter's id, so a late cancellation finds no waiter and does nothing.
void complete(std::unique_ptr<WatchNotificationQueue::Waiter> waiter,
              boost::system::error_code ec) {
    // Copied out first, because the waiter that holds it is moved into the posted function.
    auto executor = waiter->executor;
    asio::post(executor, [w = std::move(waiter), ec]() mutable { std::move(w->handler)(ec); });
}

}  // namespace

WatchNotificationQueue::WatchNotificationQueue() = default;

std::shared_ptr<WatchNotificationQueue> WatchNotificationQueue::create() {
    return std::shared_ptr<WatchNotificationQueue>(new WatchNotificationQueue());
}

std::size_t WatchNotificationQueue::size() const {
    std::lock_guard lock(mutex_);
    return notices_.size();
}

// Must be called with the lock held and returns with it released. Moving the waiter out makes sure
// a wait is completed once; without a parked waiter the notice simply stays queued for the next
// receive().
void WatchNotificationQueue::wake(std::unique_lock<std::mutex>& lock) {
    auto waiter = std::move(waiter_);
    lock.unlock();
    if (waiter)
        complete(std::move(waiter), {});
}

bool WatchNotificationQueue::send(Result<void> notice) {
    std::unique_lock lock(mutex_);
    // Blocks the calling thread while the queue is full, until receive() takes a notice or the
    // receiver closes. It must therefore not run on the event loop that does the receiving.
    not_full_.wait(lock, [&] { return notices_.size() < kCapacity || receiver_closed_; });
    if (receiver_closed_)
        return false;
    notices_.push_back(std::move(notice));
    wake(lock);
    return true;
}

void WatchNotificationQueue::close_sender() {
    std::unique_lock lock(mutex_);
    sender_closed_ = true;
    wake(lock);
}

void WatchNotificationQueue::close_receiver() {
    std::unique_lock lock(mutex_);
    receiver_closed_ = true;
    notices_.clear();
    // Wakes all blocked senders, not one: each has to see the closed flag and return false.
    not_full_.notify_all();
    auto waiter = std::move(waiter_);
    lock.unlock();
    if (waiter)
        complete(std::move(waiter), asio::error::operation_aborted);
}

void WatchNotificationQueue::cancel_waiter(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    // The wait may already have been completed, or another one parked since; in both cases the
    // cancellation comes too late and is ignored.
    if (!waiter_ || waiter_->id != id)
        return;
    auto waiter = std::move(waiter_);
    lock.unlock();
    complete(std::move(waiter), asio::error::operation_aborted);
}

// Stores the handler until a notice, a close or a cancellation completes it. There is room for one
// waiter, so only one receive() may be pending at a time.
template <typename Handler>
void WatchNotificationQueue::park(Handler handler) {
    // The executor and the slot are read from the handler before it is moved into the waiter.
    asio::any_io_executor executor = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex_);
    auto waiter = std::make_unique<Waiter>(
        Waiter{asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)),
               executor, ++next_waiter_id_});
    // Something may have arrived between the caller's check and now.
    if (!notices_.empty() || sender_closed_ || receiver_closed_) {
        lock.unlock();
        complete(std::move(waiter), {});
        return;
    }
    // Assigned while the mutex is held: a cancellation on another thread blocks in cancel_waiter()
    // until waiter_ is set, so it cannot miss the wait.
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this(), id = waiter->id](asio::cancellation_type) {
            if (auto self = weak.lock())
                self->cancel_waiter(id);
        });
    }
    waiter_ = std::move(waiter);
}

asio::awaitable<Result<void>> WatchNotificationQueue::receive() {
    const auto keep_alive = shared_from_this();
    // A wake-up carries no notice and only means "look again", so each pass checks the queue
    // afresh.
    for (;;) {
        {
            // The scope ends before the co_await, since park() locks the same mutex and a lock
            // must not be held across a suspension.
            std::lock_guard lock(mutex_);
            if (!notices_.empty()) {
                Result<void> notice = std::move(notices_.front());
                notices_.pop_front();
                not_full_.notify_one();
                co_return notice;
            }
            // Tested after the queue, so notices sent before the sender closed are still
            // delivered.
            if (sender_closed_ || receiver_closed_)
                co_return make_error("Watcher channel closed");
        }
        // Named locals and a plain `this` capture: g++ 12 may destroy owning temporaries of a
        // co_await expression twice. keep_alive holds the queue for the whole wait.
        auto token = asio::as_tuple(asio::use_awaitable);
        auto initiate = [this](auto handler) { park(std::move(handler)); };
        auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            initiate, token);
        if (ec)
            co_return make_error("Configuration watch cancelled");
    }
}

// Reduces a batch to at most one notice: the first error, or a single success however many files
// changed. A batch without a create, modify or remove event sends nothing.
void forward_watch_events(WatchNotificationQueue& queue, platform::FsWatchBatch batch) {
    if (auto* errors = std::get_if<std::vector<Error>>(&batch)) {
        queue.send(errors->empty() ? Result<void>(make_error("Unknown watcher error"))
                                   : Result<void>(Unexpected(std::move(errors->front()))));
        return;
    }
    for (const auto& event : std::get<std::vector<platform::FsEvent>>(batch)) {
        using K = platform::FsEventKind;
        if (event.kind == K::Create || event.kind == K::Modify || event.kind == K::Remove) {
            queue.send({});
            return;
        }
    }
}

Result<std::unique_ptr<FileConfigurationWatcher>> FileConfigurationWatcher::create(
    const std::vector<std::filesystem::path>& paths) {
    std::unique_ptr<FileConfigurationWatcher> self(new FileConfigurationWatcher());
    self->queue_ = WatchNotificationQueue::create();
    // The debouncing thread's handler owns the sending end: when the thread ends and drops the
    // handler, the receiver learns that no notice will come any more. (std::function copies its
    // target, hence the shared guard.)
    struct SenderGuard {
        explicit SenderGuard(std::shared_ptr<WatchNotificationQueue> q) : queue(std::move(q)) {}
        SenderGuard(const SenderGuard&) = delete;
        ~SenderGuard() { queue->close_sender(); }
        std::shared_ptr<WatchNotificationQueue> queue;
    };
    auto guard = std::make_shared<SenderGuard>(self->queue_);
    auto watcher =
        platform::DebouncedFileWatcher::create(kDebounce, [guard](platform::FsWatchBatch batch) {
            forward_watch_events(*guard->queue, std::move(batch));
        });
    if (!watcher)
        return Unexpected(watcher.error());
    self->watcher_ = std::move(*watcher);
    for (const auto& path : paths) {
        // On failure `self` is destroyed here, which closes the queue and stops the watcher along
        // with any paths already added.
        if (auto ok = self->watch(path); !ok)
            return Unexpected(ok.error());
    }
    return self;
}

Result<void> FileConfigurationWatcher::watch(const std::filesystem::path& path) {
    return watcher_->watch(path);
}

FileConfigurationWatcher::~FileConfigurationWatcher() {
    // Receiver first, so that a debouncing thread blocked on a full queue returns and can stop.
    if (queue_)
        queue_->close_receiver();
    watcher_.reset();
}

// The returned coroutine takes its own reference to the queue only once it starts, so the watcher
// must live until then. Destroying the watcher later ends a parked wait with an error.
asio::awaitable<Result<void>> FileConfigurationWatcher::changed() {
    return queue_->receive();
}

}  // namespace tarvex::core
