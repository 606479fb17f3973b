#include "modules/http-server/server/http2_driver.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "core/runtime.hpp"
#include "core/thread_memory.hpp"
#include "modules/http-server/handler/deadline.hpp"
#include "modules/http-server/server/http2_session_memory.hpp"
#include "modules/http-server/server/http_date.hpp"
#include "modules/http-server/server/reset_budget.hpp"
#include "types/http/file_descriptor.hpp"
#include "types/http/header_map.hpp"
#include "types/http/short_copy.hpp"

namespace tarvex::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// The token of the driver's waits, reads and writes: each is awaited directly, without the
// coroutine frame a use_awaitable initiation makes for it (and an idle connection keeps for its
// pending wait), and its outcome comes back as a tuple, its error included.
constexpr auto as_result = asio::as_tuple(asio::deferred);

// Reads go into a small buffer of the thread's (see shared_small_buffer), so an idle connection
// holds no read buffer. When a read fills it, more is waiting: the reads that follow take a large
// buffer, kept while they keep coming back full and handed back after the first short one, when the
// connection may be about to fall idle. Handed-back buffers are kept for the thread's next busy
// connection; nghttp2 takes in the bytes of a read before the reader waits again, so a buffer
// never outlives the read that filled it.
constexpr std::size_t small_read_size = 4 * 1024;
constexpr std::size_t large_read_size = 64 * 1024;
constexpr std::size_t spare_large_buffers = 8;
// Request body bytes a connection's handlers may leave unread before the connection's window
// stops coming back at once: beyond it every stream's window running full would make the
// server hold streams x stream window per connection.
constexpr std::size_t unread_body_limit = 16 * 1024 * 1024;

using LargeReadBuffer = std::unique_ptr<std::uint8_t[]>;

std::vector<LargeReadBuffer>& spare_read_buffers() {
    thread_local std::vector<LargeReadBuffer> spares;
    return spares;
}

// The small reads of every connection of the thread go into one buffer: a connection waits for
// its socket to become readable and then reads at once (through the TLS session, when there is
// one, without waiting again), and nghttp2 takes in the bytes before anything else runs on the
// thread.
std::uint8_t* shared_small_buffer() {
    thread_local std::array<std::uint8_t, small_read_size> buffer;
    return buffer.data();
}

// Reads what a plain socket holds now, without waiting: 0 bytes and no error when none is there.
error_code read_now(asio::ip::tcp::socket& socket, asio::mutable_buffer into, std::size_t& n) {
    n = 0;
    for (;;) {
        ssize_t got = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
        if (got > 0) {
            n = static_cast<std::size_t>(got);
            return {};
        }
        if (got == 0)
            return asio::error::eof;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {};
        return error_code(errno, boost::system::system_category());
    }
}

LargeReadBuffer take_large_buffer() {
    auto& spares = spare_read_buffers();
    if (spares.empty())
        return LargeReadBuffer(new std::uint8_t[large_read_size]);  // not zero-filled
    LargeReadBuffer out = std::move(spares.back());
    spares.pop_back();
    return out;
}

void give_back(LargeReadBuffer buffer) {
    auto& spares = spare_read_buffers();
    if (spares.size() < spare_large_buffers)
        spares.push_back(std::move(buffer));
}

// nghttp2 allocates a session's memory through its connection, so that an idle connection can
// hand pages of it back to the system. The larger blocks it makes with the session get pages of
// their own: the frame buffer (room for the largest frame, a 16 KiB payload behind the frame
// header), which is scratch between frames, yet keeps resident every page that a frame ever
// touched; and the tables sized in whole pages (the stream map), whose pages read as zero while
// they hold nothing. A connection that has stayed idle drops the frame buffer's pages and the
// tables' pages that are all zero; the next frame or stream finds them zero-filled. Every other
// block is an ordinary one.
class SessionMemory {
  public:
    SessionMemory() noexcept : mem_{this, &allocate, &release, &allocate_zeroed, &reallocate} {}
    SessionMemory(const SessionMemory&) = delete;
    SessionMemory& operator=(const SessionMemory&) = delete;

    nghttp2_mem* allocator() noexcept { return &mem_; }
    // While the session is made: the blocks made then are kept for its whole life.
    void making_session(bool on) noexcept { making_ = on; }
    // The session has sent a frame (and may have used its tables).
    void note_frame() noexcept { resident_ = count_ != 0; }
    bool resident() const noexcept { return resident_; }
    // Only while nghttp2 has nothing to send: then the frame buffer holds no frame.
    void drop_idle_pages() noexcept {
        const std::size_t page = page_size();
        for (std::size_t i = 0; i < count_; ++i) {
            auto* at = static_cast<unsigned char*>(blocks_[i].at);
            if (blocks_[i].scratch) {
                ::madvise(at, blocks_[i].size, MADV_DONTNEED);
                continue;
            }
            // Dropping a page of zeros changes nothing that can be read.
            for (std::size_t off = 0; off < blocks_[i].size; off += page) {
                if (all_zero(at + off, page))
                    ::madvise(at + off, page, MADV_DONTNEED);
            }
        }
        resident_ = false;
    }

  private:
    struct Block {
        void* at;
        std::size_t size;
        bool scratch;
    };
    // Larger than any table nghttp2 sizes in powers of two (a power of two itself is not a
    // frame buffer's size).
    static constexpr std::size_t scratch_above = 16 * 1024;

    static std::size_t page_size() noexcept {
        static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return size;
    }
    static bool all_zero(const unsigned char* at, std::size_t n) noexcept {
        std::uint64_t any = 0;
        for (std::size_t i = 0; i < n; i += sizeof any) {
            std::uint64_t word;
            std::memcpy(&word, at + i, sizeof word);
            any |= word;
        }
        return any == 0;
    }
    // A block with pages of its own, or none when this one is ordinary.
    void* allocate_apart(std::size_t size) noexcept {
        const std::size_t page = page_size();
        if (!making_ || size < page || count_ == blocks_.size())
            return nullptr;
        const std::size_t rounded = (size + page - 1) / page * page;
        void* at = std::aligned_alloc(page, rounded);
        if (at != nullptr)
            blocks_[count_++] = Block{at, rounded, size > scratch_above};
        return at;
    }
    // Ordinary blocks are the thread-kept ones every session uses (http2_session_memory),
    // called directly.
    static void* allocate(std::size_t size, void* user) {
        auto& self = *static_cast<SessionMemory*>(user);
        if (self.making_) [[unlikely]] {
            if (void* at = self.allocate_apart(size))
                return at;
        }
        return http2_session_malloc(size);
    }
    static void* allocate_zeroed(std::size_t count, std::size_t size, void* user) {
        auto& self = *static_cast<SessionMemory*>(user);
        if (self.making_ && size != 0 && count <= static_cast<std::size_t>(-1) / size)
            [[unlikely]] {
            if (void* at = self.allocate_apart(count * size)) {
                std::memset(at, 0, count * size);
                return at;
            }
        }
        return http2_session_calloc(count, size);
    }
    // A block with pages of its own starts a page: one that does not is ordinary, without a
    // look through the blocks (an ordinary one that happens to start a page is looked for and
    // not found). Any page is a multiple of the smallest one.
    static bool may_be_apart(const void* at) noexcept {
        constexpr std::uintptr_t smallest_page = 4096;
        return (reinterpret_cast<std::uintptr_t>(at) & (smallest_page - 1)) == 0;
    }
    // nghttp2 frees all it allocated when the session is deleted (no header buffer of it is
    // kept past a callback here), so `user` is alive at every call.
    static void release(void* at, void* user) {
        if (at == nullptr)
            return;
        if (may_be_apart(at) && static_cast<SessionMemory*>(user)->forget(at)) [[unlikely]]
            std::free(at);
        else
            http2_session_free(at);
    }
    static void* reallocate(void* at, std::size_t size, void* user) {
        auto& self = *static_cast<SessionMemory*>(user);
        if (at == nullptr)
            return allocate(size, user);  // how nghttp2 makes its buffers
        if (may_be_apart(at)) {
            for (std::size_t i = 0; i < self.count_; ++i) {
                if (self.blocks_[i].at != at)
                    continue;
                // Moved to an ordinary block: the pages are not the session's any more.
                void* moved = http2_session_malloc(size);
                if (moved == nullptr)
                    return nullptr;
                std::memcpy(moved, at, std::min(size, self.blocks_[i].size));
                self.forget(at);
                std::free(at);
                return moved;
            }
        }
        return http2_session_realloc(at, size);
    }
    // True when `at` was one of the blocks with pages of their own.
    bool forget(void* at) noexcept {
        for (std::size_t i = 0; i < count_; ++i) {
            if (blocks_[i].at == at) {
                blocks_[i] = blocks_[--count_];
                return true;
            }
        }
        return false;
    }

    nghttp2_mem mem_;
    std::array<Block, 4> blocks_{};
    std::size_t count_ = 0;
    bool making_ = false;
    bool resident_ = false;
};

// The connections of a thread whose frame pages are resident while they have no stream open,
// looked at every half second from one timer of the thread's: one that has been idle for a
// quarter of a second or more gives the pages back, so that a connection's pages go within a
// second of its last stream. Going idle costs a connection a place in the list, not a system
// call; one that stays busy, or is busy again soon, keeps its pages.
constexpr auto sweep_period = std::chrono::milliseconds(500);
constexpr auto scratch_idle_delay = std::chrono::milliseconds(250);

struct IdleSweepEntry {
    std::weak_ptr<void> connection;
    // Gives the pages back once the connection has been idle long enough. False when the
    // entry is done with (pages dropped, or busy again).
    bool (*sweep)(void* connection, asio::steady_timer::time_point now);
};

struct IdleSweep {
    bool armed = false;  // a wait is pending on the thread's loop
    std::vector<IdleSweepEntry> waiting;
};
thread_local IdleSweep idle_sweep;

// The pending wait's timer, dropped with the wait (also when the loop is torn down with it
// pending: the thread's next idle connection starts a new one).
struct IdleSweepTimer {
    explicit IdleSweepTimer(const asio::any_io_executor& executor) : timer(executor) {}
    ~IdleSweepTimer() { idle_sweep.armed = false; }
    asio::steady_timer timer;
};

void wait_for_sweep(std::shared_ptr<IdleSweepTimer> waiting) {
    IdleSweepTimer& t = *waiting;
    t.timer.expires_after(sweep_period);
    t.timer.async_wait([waiting = std::move(waiting)](const error_code& ec) mutable {
        if (ec)
            return;
        const auto now = asio::steady_timer::clock_type::now();
        auto& entries = idle_sweep.waiting;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::shared_ptr<void> connection = entries[i].connection.lock();
            if (connection && entries[i].sweep(connection.get(), now))
                entries[kept++] = std::move(entries[i]);
        }
        entries.resize(kept);
        if (!entries.empty())
            wait_for_sweep(std::move(waiting));
    });
}

void queue_for_sweep(const asio::any_io_executor& executor, IdleSweepEntry entry) {
    idle_sweep.waiting.push_back(std::move(entry));
    if (!idle_sweep.armed) {
        idle_sweep.armed = true;
        wait_for_sweep(std::make_shared<IdleSweepTimer>(executor));
    }
}

// A batch of frames is written once it holds this many bytes: eight TLS records, whose sends
// and wake-ups of the peer cost more per byte the fewer bytes each carries. A batch over TLS
// holds its plaintext and, while the socket is full, its sealed records as well, which bounds
// it; a plain connection's batch holds little more than frame headers, its bodies' bytes being
// sent from where they lie (see send_data), and gathers twice as much (plain_batch_limit).
constexpr std::size_t batch_limit = 128 * 1024;
constexpr std::size_t plain_batch_limit = 2 * batch_limit;

// A whole batch in each write the stream is asked for. Asio's own conditions hand a stream at
// most 64 KiB at a time, so a batch a few bytes over that (four full DATA frames with their
// headers) would leave in two sends, and over TLS as a second, tiny record.
struct WholeBatch {
    std::size_t operator()(const error_code& ec, std::size_t) const noexcept {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

// The bytes of a batch of frames, written in place: a file's bytes are read straight into it
// behind their frame header, so its room is never zero-filled first as a string's would be.
class BatchBuffer {
  public:
    BatchBuffer() = default;
    // With room to start the batch at any address modulo 64 (see start_at).
    explicit BatchBuffer(std::size_t capacity)
        : data_(new char[capacity + 64]), capacity_(capacity) {}  // not zero-filled
    BatchBuffer(BatchBuffer&& other) noexcept { swap(other); }
    BatchBuffer& operator=(BatchBuffer&& other) noexcept {
        BatchBuffer(std::move(other)).swap(*this);
        return *this;
    }

    const char* data() const noexcept { return data_.get() + shift_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return capacity_; }

    // Room for `n` more bytes at the end, for the caller to write; a batch that outgrows its
    // room (only a very large head does) moves into a larger one.
    char* extend(std::size_t n) {
        if (capacity_ - size_ < n) [[unlikely]]
            grow(size_ + n);
        char* at = data_.get() + shift_ + size_;
        size_ += n;
        return at;
    }
    void append(const void* bytes, std::size_t n) {
        if (n > 0)
            tls_stream_detail::copy_bytes(extend(n), bytes, n);
    }
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
    void append_fill(std::size_t n, char c) {
        if (n > 0)
            std::memset(extend(n), c, n);
    }
    void truncate(std::size_t n) noexcept {
        if (n < size_)
            size_ = n;
    }
    void clear() noexcept { size_ = 0; }
    // Makes an empty batch start at an address that is `phase` modulo 64.
    void start_at(std::size_t phase) noexcept {
        if (size_ == 0 && data_)
            shift_ = (phase - reinterpret_cast<std::uintptr_t>(data_.get())) & 63;
    }
    void swap(BatchBuffer& other) noexcept {
        data_.swap(other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(shift_, other.shift_);
    }

  private:
    void grow(std::size_t need) {
        BatchBuffer larger(std::max(need, 2 * capacity_));
        larger.append(data(), size_);
        swap(larger);
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t shift_ = 0;  // where the batch starts in data_
};

// A batch of frames is made in a buffer with room for a whole batch (a little over the 128 KiB
// the writer stops at, plus its last frame), held only from the first frame until the batch is
// written and then kept for the thread's next batch: the same few buffers serve every batch of
// the thread's connections, never grow on the way and never go back to the heap between
// batches, so their pages stay mapped; and a connection between batches, busy or idle, holds
// no room for one.
constexpr std::size_t batch_capacity = 160 * 1024;
constexpr std::size_t spare_batch_buffers = 4;

std::vector<BatchBuffer>& spare_batches() {
    thread_local std::vector<BatchBuffer> spares;
    return spares;
}

// The batch starts at an address that is `phase` modulo 64 (see TlsSocketStream::write_phase).
void take_batch_buffer(BatchBuffer& out, std::size_t phase) {
    auto& spares = spare_batches();
    BatchBuffer room;
    if (spares.empty()) {
        room = BatchBuffer(batch_capacity);
    } else {
        room = std::move(spares.back());
        spares.pop_back();
    }
    room.start_at(phase);
    room.append(out.data(), out.size());  // nothing, unless a frame came before the room did
    out.swap(room);
}

void give_back_batch(BatchBuffer& out) {
    out.clear();
    if (out.capacity() < batch_capacity)
        return;  // no room was taken: nothing was written into it
    auto& spares = spare_batches();
    // One that a very large head made grow is not kept: that room is rarely needed again.
    if (spares.size() < spare_batch_buffers && out.capacity() <= 2 * batch_capacity)
        spares.push_back(std::move(out));
    BatchBuffer().swap(out);
}

// A thread gone quiet gives its spare buffers back with the rest of its free memory: kept, a
// burst's buffers would stay with a thread that may not serve again for long.
void drop_spare_buffers() noexcept {
    std::vector<LargeReadBuffer>().swap(spare_read_buffers());
    std::vector<BatchBuffer>().swap(spare_batches());
}

const bool spare_buffers_released = [] {
    core::add_quiet_thread_release(drop_spare_buffers);
    return true;
}();

// Stream states come and go with every request: the blocks they live in (with their shared
// count) are kept for the thread's next streams instead of going back to the heap each time.
// A block freed on another thread joins that thread's spares, which is as good. Under the
// address sanitizer every block goes back, so that a use after free is still caught.
template <typename T>
class RecycledBlocks {
  public:
    using value_type = T;

    RecycledBlocks() = default;
    template <typename U>
    RecycledBlocks(const RecycledBlocks<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (recycles) {
            Spares& spare = spares();
            if (n == 1 && spare.count > 0)
                return static_cast<T*>(spare.blocks[--spare.count]);
        }
        return std::allocator<T>().allocate(n);
    }

    void deallocate(T* block, std::size_t n) noexcept {
        if (recycles) {
            Spares& spare = spares();
            if (n == 1 && spare.count < kept) {
                spare.blocks[spare.count++] = block;
                return;
            }
        }
        std::allocator<T>().deallocate(block, n);
    }

    friend bool operator==(const RecycledBlocks&, const RecycledBlocks&) noexcept { return true; }

  private:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool recycles = false;
#else
    static constexpr bool recycles = true;
#endif
    // Enough for a few connections' worth of streams in flight: a read burst opens a client's
    // whole window of streams at once (often 32 or 100), and the closes of one connection feed
    // the opens of the next. Each block is under 1 KiB.
    static constexpr std::size_t kept = 128;

    struct Spares {
        std::array<void*, kept> blocks;
        std::size_t count = 0;
        ~Spares() {
            while (count > 0)
                std::allocator<T>().deallocate(static_cast<T*>(blocks[--count]), 1);
        }
    };

    static Spares& spares() {
        (void)spares_released;
        thread_local Spares spare;
        return spare;
    }

    // Like the spare buffers, the spare blocks go back when the thread goes quiet.
    static void drop_spares() noexcept {
        Spares& spare = spares();
        while (spare.count > 0)
            std::allocator<T>().deallocate(static_cast<T*>(spare.blocks[--spare.count]), 1);
    }

    static inline const bool spares_released = (core::add_quiet_thread_release(drop_spares), true);
};

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

// For fields whose name (already lower case) and value outlive the frame that carries them.
nghttp2_nv make_stored_nv(std::string_view name, std::string_view value) {
    nghttp2_nv nv = make_nv(name, value);
    nv.flags = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
    return nv;
}

// Bytes that become a string where one is made from them: a header line's strings are made in
// place in the line, not made first and then moved into it.
struct TextOf {
    std::string_view text;
    operator std::string() const { return std::string(text); }
    // What a header map copies into the room its line kept.
    operator std::string_view() const { return text; }
};

// Whether the text is the literal: a length test and a compare of known size, which the compiler
// writes out in place.
template <std::size_t N>
bool is(std::string_view text, const char (&literal)[N]) {
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// What a response field is to the driver; the length tells most names apart before any
// comparison.
enum class FieldRole { Plain, ConnectionSpecific, ContentLength, Date };

// The same for a name without capitals, which most names are: exact compares, written out in
// the loop over a response's fields.
[[gnu::always_inline]] inline FieldRole role_of_lower(std::string_view name) {
    switch (name.size()) {
        case 4:
            return is(name, "date") ? FieldRole::Date : FieldRole::Plain;
        case 14:
            return is(name, "content-length") ? FieldRole::ContentLength : FieldRole::Plain;
        case 7:
            return is(name, "upgrade") ? FieldRole::ConnectionSpecific : FieldRole::Plain;
        case 10:
            return is(name, "connection") || is(name, "keep-alive") ? FieldRole::ConnectionSpecific
                                                                    : FieldRole::Plain;
        case 16:
            return is(name, "proxy-connection") ? FieldRole::ConnectionSpecific : FieldRole::Plain;
        case 17:
            return is(name, "transfer-encoding") ? FieldRole::ConnectionSpecific : FieldRole::Plain;
        default:
            return FieldRole::Plain;
    }
}

// Copies a field name with A-Z lowered, a word at a time: two overlapping words for the 4 to 16
// bytes of most names, a byte loop below, words and an overlapping last one above. Bytes from
// 0x80 up are left as they are.
[[gnu::always_inline]] inline void copy_lowered(char* out, std::string_view name) {
    const char* p = name.data();
    const std::size_t n = name.size();
    auto lower = [](std::uint64_t word) {
        return word | (http::detail::ascii_upper_bits(word) >> 2);
    };
    if (n >= 8) {
        std::uint64_t word;
        for (std::size_t at = 0; at + 8 < n; at += 8) {
            std::memcpy(&word, p + at, 8);
            word = lower(word);
            std::memcpy(out + at, &word, 8);
        }
        std::memcpy(&word, p + n - 8, 8);
        word = lower(word);
        std::memcpy(out + n - 8, &word, 8);
    } else if (n >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        first = static_cast<std::uint32_t>(lower(first));
        last = static_cast<std::uint32_t>(lower(last));
        std::memcpy(out, &first, 4);
        std::memcpy(out + n - 4, &last, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = p[i];
            out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
}

FieldRole role_of(std::string_view name) {
    switch (name.size()) {
        case 4:
            return http::iequals(name, "date") ? FieldRole::Date : FieldRole::Plain;
        case 14:
            return http::iequals(name, "content-length") ? FieldRole::ContentLength
                                                         : FieldRole::Plain;
        case 7:
        case 10:
        case 16:
        case 17:
            return http::is_connection_specific_field(name) ? FieldRole::ConnectionSpecific
                                                            : FieldRole::Plain;
        default:
            return FieldRole::Plain;
    }
}

struct StreamState;

// The length of a date as responses carry it: "Sun, 06 Nov 1994 08:49:37 GMT".
constexpr std::size_t imf_fixdate_size = 29;

// A task that handles the connection's requests, one at a time. Starting a task costs more than
// handling a request that is answered at once, so a task that has finished a request waits for
// the next one instead of ending. A request goes to a waiting task when there is one, else to a
// new task, so that a request whose handling waits never holds up another.
struct Worker {
    explicit Worker(const asio::any_io_executor& executor)
        : deadline(std::make_shared<RequestDeadline>(executor, cancel)) {}
    // Cancels the handling of the current request; the task's completion handler holds the
    // worker, so the signal outlives the task.
    asio::cancellation_signal cancel;
    // The requests' time-outs, run on `cancel` without a spawn each; closed when the task ends.
    std::shared_ptr<RequestDeadline> deadline;
    // Handed over with the task's next request: the request (none when the connection ends)
    // and the connection, which a waiting task does not hold.
    std::shared_ptr<StreamState> next;
    std::shared_ptr<void> connection;
    bool cancelled = false;  // the current request's handling was cancelled
};

// A waiting task is resumed by calling what would complete its wait: the connection calls it
// where it hands over the request, with no timer and no round through the event loop. The task
// awaits the wait as a deferred operation, which resumes the task's own frame: through
// use_awaitable, every wait would make and unwind a coroutine frame of its own. The handler's
// type is Asio's; the wait's initiation takes it by name, so a change of it fails to compile.
using WakeHandler = asio::detail::awaitable_async_op_handler<void(), asio::any_io_executor>;

// One request stream. Found through nghttp2's stream user data while the stream is open; owned
// by the connection's list of open streams and by the tasks working for it.
struct StreamState : EarlyHintsSender {
    // Provided, so that make_shared does not zero the whole state before the members' own
    // initialisers run: every field has one, or is written before it is read.
    StreamState() {}

    std::int32_t id = 0;
    std::size_t slot = 0;  // place in the connection's list of open streams
    // Its method starts empty instead of as the default "GET": :method sets it, and nghttp2
    // refuses a request head without one; a head too large for it is answered before the
    // method is read.
    http::HttpRequest request{.method = {}};
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    bool dispatched = false;
    bool closed = false;
    // The task handling the request, while it does.
    Worker* worker = nullptr;
    // Cancels the read of a streamed response body by a pull of its own (the first read runs in
    // the request's task, which `worker` cancels). The task's completion handler holds the
    // stream, so the signal outlives the task it cancels.
    asio::cancellation_signal pull_cancel;
    // Early hints go through the connection, which the request's task keeps alive.
    void (*hints)(void* connection, StreamState&, const http::HeaderMap&) = nullptr;
    void* hints_connection = nullptr;
    // The request's early-hints handle. A stream carries one request, so the handle lives in
    // its state and the request holds it through the state's own count: no block is made, and
    // none is closed and freed, for the many requests that never send a hint. Delivery asks the
    // state, which refuses once the stream has closed or its final response has been sent.
    http::EarlyHintsHandle hints_handle{[this](http::HeaderMap headers) -> Result<void> {
        if (auto failure = early_hints_failure())
            return make_error(std::move(*failure));
        send_early_hints(std::move(headers));
        return {};
    }};

    // The request body while it arrives: DATA not yet read by the handler, and how it ended.
    // The stream's window is given back only as the handler reads, so a handler that reads
    // slowly holds the client back instead of making the server buffer.
    std::string inbound;
    std::size_t connection_owed = 0;  // of `inbound`, bytes whose connection window waits too
    std::optional<std::uint64_t> content_length;
    std::uint64_t delivered = 0;
    bool body_streamed = false;  // the request has a body stream
    bool body_end = false;       // END_STREAM arrived
    bool body_dropped = false;   // the body stream is gone: later DATA is thrown away
    // An extended CONNECT: once its answer is complete and nobody reads what the client still
    // sends, the stream is reset with NO_ERROR instead of staying half open.
    bool tunnel = false;
    bool response_ended = false;  // the answer's last frame is out (or queued)
    bool tunnel_stopped = false;
    // Any other request: the frame that ends its answer has gone out; and with that, while the
    // client has not ended a request whose body nobody reads, the stream only lingers.
    bool answer_sent = false;
    bool lingering = false;
    std::string inbound_error;  // the stream ended before the body did
    std::optional<http::HeaderMap> trailers;
    // The reader waits on this while nothing is buffered; cancelling it wakes the reader from
    // the event loop, not inside nghttp2's callback. It never expires on its own.
    std::optional<asio::steady_timer> body_wake;
    bool body_waiting = false;

    void wake_body_reader() {
        if (body_waiting)
            body_wake->cancel();
    }

    // The response while it is being sent: its body, and the text of its head, which nghttp2
    // reads in place when it writes the HEADERS frame. The response's own fields are copied
    // here when the head is submitted (nghttp2 copies those that do not fit) and the response's
    // header map goes at once (see submit_response).
    std::optional<http::HttpResponseMessage> response;
    char status_text[8];
    char length_text[24];
    char date_text[40];
    // Room for the names and values of a usual head: a static file's answer takes about 250.
    static constexpr std::size_t head_room = 512;
    char head_text[head_room];
    // The rest of a body whose bytes are at hand: a buffer, or a stream's memory view (the
    // stream, never read, stays in the response, which keeps the bytes alive).
    std::optional<std::string_view> memory;
    std::optional<http::BodyChunk> chunk;
    std::size_t chunk_offset = 0;
    bool chunk_lent = false;  // some of `chunk` went out without a copy (see give)
    bool body_done = false;   // the stream has no more chunks after `chunk`
    bool pulling = false;     // a read of the next chunk is under way
    bool deferred = false;    // nghttp2 waits for that read: resume the stream when it ends
    std::string body_error;
    // What a streamed body still owes of the content-length its head announced.
    std::optional<std::uint64_t> announced_left;
    // The bytes read_body handed nghttp2 without copying them, for the DATA frame that
    // send_data writes later (nghttp2 may ask for a frame's bytes at the end of one batch and
    // have it written in the next), and the chunk they lie in when it was read to its end.
    std::string_view sending;
    http::BodyChunk sending_chunk;
    // A file body sent from its descriptor (TLS only): what is still to frame, and the span of
    // the DATA frame that read_body framed last, for send_data to read. A frame whose bytes were
    // not in the page cache waits while the blocking pool reads them into `file_bytes`.
    std::optional<http::FileRegion> region;
    std::uint64_t sending_at = 0;
    std::size_t sending_length = 0;
    bool file_reading = false;
    std::string file_bytes;
    std::string file_error;

    void send_early_hints(http::HeaderMap headers) override {
        if (hints)
            hints(hints_connection, *this, headers);
    }
    std::optional<std::string> early_hints_failure() const override {
        if (closed)
            return std::string("the stream is closed");
        if (!hints)
            return std::string("the final response has been sent");
        return std::nullopt;
    }
};

template <typename Stream>
class Http2Connection : public std::enable_shared_from_this<Http2Connection<Stream>> {
  public:
    Http2Connection(Stream& stream, const Http2Settings& settings, GracefulShutdown& shutdown,
                    SharedConnectionContext connection, SharedRequestHandler handler,
                    StreamErrorReporter report)
        : stream_(stream),
          settings_(settings),
          shutdown_(shutdown),
          connection_(std::move(connection)),
          handler_(std::move(handler)),
          report_(std::move(report)),
          wake_(stream.get_executor()),
          idle_(stream.get_executor()) {}

    ~Http2Connection() {
        if (session_)
            nghttp2_session_del(session_);
    }

    // `keep` holds the connection for as long as the coroutine runs: the caller awaits this
    // frame directly, without one of its own that would only hold the connection.
    asio::awaitable<Result<void>> run([[maybe_unused]] std::shared_ptr<Http2Connection> keep) {
        if (auto started = start(); !started)
            co_return started;
        shutdown_.on_request([weak = this->weak_from_this()] {
            if (auto self = weak.lock())
                self->begin_shutdown();
        });
        core::note_thread_busy(stream_.get_executor());
        writer_running_ = true;  // before the writer first runs: run() waits for it
        asio::co_spawn(stream_.get_executor(), writer(self()), asio::detached);
        // Idle from the start: a client that never sends its preface or a request is dropped
        // after the same time as one that has stopped opening streams.
        idle_since_ = asio::steady_timer::clock_type::now();
        watch_idle(idle_since_ + settings_.idle_timeout);
        LargeReadBuffer large;
        while (!finished_) {
            std::uint8_t* into = large ? large.get() : shared_small_buffer();
            std::size_t capacity = large ? large_read_size : small_read_size;
            asio::mutable_buffer target(into, capacity);
            if constexpr (std::is_same_v<Stream, TlsStream>) {
                // Nothing open: the connection may stay idle for long.
                if (streams_.empty())
                    stream_.release_buffers();
            }
            error_code ec;
            std::size_t n = 0;
            if (std::is_same_v<Stream, PlainStream> && !large) {
                // The wait holds no buffer, and the bytes are read as soon as it ends. Waiting
                // first also lets the writer and the thread's other connections run between
                // reads, as a reading operation's completion does.
                auto& socket = beast::get_lowest_layer(stream_).socket();
                for (;;) {
                    std::tie(ec) =
                        co_await socket.async_wait(asio::ip::tcp::socket::wait_read, as_result);
                    if (ec)
                        break;
                    ec = read_now(socket, target, n);
                    if (ec || n > 0)
                        break;
                }
            } else if (std::is_same_v<Stream, TlsStream> && !large) {
                if constexpr (std::is_same_v<Stream, TlsStream>) {
                    // The same for TLS, once what the session already holds is taken: the
                    // socket may have nothing more to say until that is answered.
                    auto& socket = beast::get_lowest_layer(stream_).socket();
                    bool wait = !stream_.has_buffered_input();
                    for (;;) {
                        if (wait) {
                            std::tie(ec) = co_await socket.async_wait(
                                asio::ip::tcp::socket::wait_read, as_result);
                            if (ec)
                                break;
                        }
                        // Part of a record is no reason to read again before more comes.
                        wait = true;
                        if (!stream_.read_now(target, n, ec)) {
                            // The session must write before it reads (its peer's key update
                            // asks for an answer): a read that waits for that needs a buffer of
                            // the connection's own.
                            large = take_large_buffer();
                            into = large.get();
                            capacity = large_read_size;
                            std::tie(ec, n) = co_await stream_.async_read_some(
                                asio::mutable_buffer(into, capacity), as_result);
                            break;
                        }
                        if (ec || n > 0)
                            break;
                    }
                }
            } else {
                std::tie(ec, n) = co_await stream_.async_read_some(target, as_result);
            }
            if (ec) {
                if (!finished_ && !quiet(ec))
                    fail(ec.message());
                break;
            }
            http::count_socket_read();
            ssize_t used = nghttp2_session_mem_recv(session_, into, n);
            if (used < 0) {
                // nghttp2 has queued the GOAWAY that the error calls for; send it, then
                // end.
                fail(nghttp2_strerror(static_cast<int>(used)));
                break;
            }
            if (n == capacity && !large)
                large = take_large_buffer();
            else if (n < capacity && large)
                give_back(std::move(large));
            wake();
            if (done())
                break;
        }
        if (large)
            give_back(std::move(large));
        reading_ = false;
        idle_.cancel();
        if (notice_)
            notice_->cancel();
        wake();
        // Let the writer flush what is queued (a GOAWAY, final frames), for as long as the client
        // takes it: a write that it takes nothing of for twice the idle time-out (a client that
        // closed its side and reads no more) ends the wait, as on_idle_timer does while reading.
        while (writer_running_) {
            const std::uint64_t writes = writes_;
            wake_.expires_after(2 * settings_.idle_timeout);
            error_code ec;
            std::tie(ec) = co_await wake_.async_wait(as_result);
            if (!ec && writer_running_ && writing_ && writes_ == writes) {
                fail("the client took nothing of a write for twice the idle time-out");
                error_code ignored;
                beast::get_lowest_layer(stream_).socket().cancel(ignored);
            }
        }
        finished_ = true;
        // Emitting may finish a task at once, which lets go of its stream: hold them all.
        std::vector<std::shared_ptr<StreamState>> open = std::move(streams_);
        streams_.clear();
        forget_found();
        for (auto& state : open) {
            state->closed = true;
            end_body(*state, NGHTTP2_CANCEL);
            cancel_handling(*state);
            state->pull_cancel.emit(asio::cancellation_type::terminal);
        }
        // Waiting tasks end (they find no request); busy ones end when their request does.
        std::vector<IdleWorker> idle = std::move(idle_workers_);
        idle_workers_.clear();
        for (IdleWorker& waiting : idle)
            std::move(waiting.resume)();
        // What the connection used goes back once the thread has nothing more to do.
        core::note_thread_busy(stream_.get_executor());
        if (error_)
            co_return make_error(*error_);
        co_return Result<void>{};
    }

    bool alive() const { return !finished_; }

    void submit_early_hints(StreamState& state, const http::HeaderMap& headers) {
        if (finished_ || state.closed)
            return;
        std::vector<nghttp2_nv> nva;
        nva.reserve(1 + headers.size());
        nva.push_back(make_nv(":status", "103"));
        for (const auto& field : headers) {
            if (http::is_connection_specific_field(field.name) ||
                !http::is_writable_header_value(field.value))
                continue;
            nva.push_back(make_nv(field.name, field.value));  // copied and lowered by nghttp2
        }
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, state.id, nullptr, nva.data(),
                               nva.size(), nullptr);
        wake();
    }

  private:
    std::shared_ptr<Http2Connection> self() { return this->shared_from_this(); }

    static bool quiet(const error_code& ec) {
        return ec == asio::error::eof || ec == asio::error::connection_reset ||
               ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated ||
               ec == asio::error::broken_pipe;
    }

    void fail(std::string message) {
        if (!error_)
            error_ = std::move(message);
    }

    bool done() const {
        return session_ == nullptr || (nghttp2_session_want_read(session_) == 0 &&
                                       nghttp2_session_want_write(session_) == 0);
    }

    // A writer that ended while the connection was idle (see sweep_idle) starts again: there is
    // something to send, or the connection is ending and the writer flushes what is left.
    void wake() {
        if (writer_parked_) [[unlikely]] {
            if (auto self = this->weak_from_this().lock()) {
                writer_parked_ = false;
                writer_running_ = true;
                asio::co_spawn(stream_.get_executor(), writer(std::move(self)), asio::detached);
            }
            return;
        }
        wake_.cancel();
    }

    // A GOAWAY that names the last stream processed refuses the streams the client has sent
    // and the server not yet read, and a client that does not retry them loses them. So the
    // first GOAWAY only announces the end; a PING follows it, and once its answer is back (the
    // streams sent before it have arrived), or after a bound for a client that never answers,
    // the final GOAWAY names the last stream.
    void begin_shutdown() {
        if (finished_ || goaway_sent_ || notice_sent_)
            return;
        notice_sent_ = true;
        nghttp2_submit_shutdown_notice(session_);
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        notice_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
        notice_->expires_after(std::chrono::seconds(2));
        notice_->async_wait([weak = this->weak_from_this()](const error_code& ec) {
            if (auto self = weak.lock(); self && !ec)
                self->final_goaway();
        });
        wake();
    }

    void final_goaway() {
        if (finished_ || goaway_sent_)
            return;
        goaway_sent_ = true;
        if (notice_)
            notice_->cancel();
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
        wake();
    }

    // One timer per connection, never touched per stream or frame: a stream's close only notes
    // the time when it leaves the connection idle, and the timer, when it fires, compares.
    void watch_idle(asio::steady_timer::time_point deadline) {
        idle_.expires_at(deadline);
        idle_.async_wait([weak = this->weak_from_this()](const error_code& ec) {
            auto self = weak.lock();
            if (!self || ec || self->finished_ || !self->reading_)
                return;
            self->on_idle_timer();
        });
    }

    void on_idle_timer() {
        const auto now = asio::steady_timer::clock_type::now();
        // A client that takes none of a write for twice the time-out (it stopped reading the
        // socket; 60 s by default, as HTTP/1.x allows a write) would hold the connection, its
        // streams and its batch for good: it is cut.
        if (writing_) {
            if (writes_ != stalled_writes_) {
                stalled_writes_ = writes_;
                stalled_since_ = now;
            } else if (now - stalled_since_ >= 2 * settings_.idle_timeout) {
                fail("the client took nothing of a write for twice the idle time-out");
                error_code ignored;
                beast::get_lowest_layer(stream_).socket().cancel(ignored);
                return;
            }
        } else {
            stalled_writes_ = writes_ - 1;
        }
        auto deadline = idle_since_ + settings_.idle_timeout;
        // A stream whose head never ends (HEADERS without END_HEADERS, then silence) keeps
        // nothing busy, nor does one that only lingers after its answer: only requests under
        // way hold the connection open.
        if (std::any_of(streams_.begin(), streams_.end(), [](const auto& stream) {
                return stream->dispatched && !stream->lingering;
            })) {
            // Busy: look again one time-out after the streams may have ended.
            watch_idle(now + settings_.idle_timeout);
            return;
        }
        if (now < deadline) {
            watch_idle(deadline);
            return;
        }
        // No request is under way, so nothing is lost: GOAWAY with NO_ERROR, then the
        // connection ends once it is written.
        goaway_sent_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        wake();
        // The GOAWAY may wait behind a write the client never takes (or be one): look again.
        watch_idle(now + settings_.idle_timeout);
    }

    // See IdleSweep.
    static bool sweep_idle(void* connection, asio::steady_timer::time_point now) {
        auto& self = *static_cast<Http2Connection*>(connection);
        if (self.finished_ || !self.streams_.empty()) {
            self.sweep_queued_ = false;
            return false;
        }
        if (now - self.idle_since_ < scratch_idle_delay)
            return true;
        if (nghttp2_session_want_write(self.session_) == 0)
            self.memory_.drop_idle_pages();
        self.sweep_queued_ = false;
        // So does the room that the last requests' heads and batches left (nghttp2 copies a
        // head's fields when it is submitted; the batch's lists are empty between batches).
        std::vector<nghttp2_nv>().swap(self.nva_);
        self.head_ = PseudoFields{};
        if (self.slices_.empty() && self.slice_owners_.empty() && self.spent_chunks_.empty()) {
            std::vector<Slice>().swap(self.slices_);
            std::vector<std::shared_ptr<StreamState>>().swap(self.slice_owners_);
            std::vector<http::BodyChunk>().swap(self.spent_chunks_);
            std::vector<asio::const_buffer>().swap(self.gather_);
        }
        // Its waiting tasks end too (they find no request): the next request starts one.
        std::vector<IdleWorker> idle = std::move(self.idle_workers_);
        self.idle_workers_.clear();
        for (IdleWorker& waiting : idle)
            std::move(waiting.resume)();
        // And so does the writer, whose frame and wait are held for nothing while nothing comes.
        if (self.writer_running_ && !self.writer_parked_) {
            self.park_writer_ = true;
            self.wake_.cancel();
        }
        return false;
    }

    Result<void> start() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
        nghttp2_session_callbacks_set_send_data_callback(callbacks, &send_data);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // nghttp2's own checks (RFC 9113 field validation, reset and CONTINUATION
        // floods, SETTINGS and PING floods) all stay on.
        nghttp2_option_set_max_deflate_dynamic_table_size(option, 4096);
        // Request bodies give their window back as the handler reads them (RequestBody).
        nghttp2_option_set_no_auto_window_update(option, 1);
        // A closed stream is dropped at once, not kept for the priority tree: an idle
        // connection holds none of its past streams, and a busy one does not relink every
        // stream it closes into the tree.
        nghttp2_option_set_no_closed_streams(option, 1);
        int rv = 0;
        {
            // The session lives as long as the connection.
            core::LongLivedAllocations apart;
            memory_.making_session(true);
            rv = nghttp2_session_server_new3(&session_, callbacks, this, option,
                                             memory_.allocator());
            memory_.making_session(false);
        }
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0)
            return make_error(nghttp2_strerror(rv));

        std::vector<nghttp2_settings_entry> entries = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_stream_window},
            {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings_.max_frame_size},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list_size},
        };
        if (settings_.enable_connect_protocol) {
            entries.push_back({NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1});
        }
        rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
        if (rv != 0)
            return make_error(nghttp2_strerror(rv));
        if (settings_.initial_connection_window > 65535) {
            nghttp2_session_set_local_window_size(
                session_, NGHTTP2_FLAG_NONE, 0,
                static_cast<std::int32_t>(settings_.initial_connection_window));
        }
        return {};
    }

    // Writes whatever nghttp2 has to send, waiting for more while the connection
    // lives.
    static asio::awaitable<void> writer(std::shared_ptr<Http2Connection> self) {
        self->writer_running_ = true;
        BatchBuffer& out = self->out_;
        while (true) {
            self->end_batch();
            while (out.size() + self->slice_bytes_ < batch_bytes) {
                const std::uint8_t* data = nullptr;
                ssize_t n = nghttp2_session_mem_send(self->session_, &data);
                if (n < 0) {
                    self->fail(nghttp2_strerror(static_cast<int>(n)));
                    break;
                }
                if (n == 0)
                    break;
                self->memory_.note_frame();
                self->make_room();
                out.append(data, static_cast<std::size_t>(n));
            }
            if (!out.empty()) {
                error_code ec;
                self->writing_ = true;
                if (self->slices_.empty()) {
                    std::tie(ec, std::ignore) = co_await asio::async_write(
                        self->stream_, asio::const_buffer(out.data(), out.size()), WholeBatch(),
                        as_result);
                } else {
                    std::tie(ec, std::ignore) = co_await asio::async_write(
                        self->stream_, self->gather_batch(), WholeBatch(), as_result);
                }
                self->writing_ = false;
                ++self->writes_;
                if (ec) {
                    if (!quiet(ec))
                        self->fail(ec.message());
                    break;
                }
                core::note_thread_busy(self->wake_.get_executor());
                continue;
            }
            if (self->error_ || !self->reading_ || self->done())
                break;
            // Nothing open: the connection may stay idle for long.
            if (self->streams_.empty()) {
                if constexpr (std::is_same_v<Stream, TlsStream>) {
                    // The reader, already waiting, would keep the record buffers until it wakes.
                    self->stream_.release_buffers();
                }
                if (self->memory_.resident() && !self->sweep_queued_) {
                    self->sweep_queued_ = true;
                    queue_for_sweep(self->stream_.get_executor(),
                                    IdleSweepEntry{self, &Http2Connection::sweep_idle});
                }
            }
            if (std::exchange(self->park_writer_, false) && self->streams_.empty()) {
                // Idle for a while: the next wake() starts a writer again.
                self->writer_running_ = false;
                self->writer_parked_ = true;
                co_return;
            }
            self->wake_.expires_at(asio::steady_timer::time_point::max());
            error_code ec;
            std::tie(ec) = co_await self->wake_.async_wait(as_result);
        }
        self->end_batch();
        self->writer_running_ = false;
        // The reader may still wait for bytes that will never matter now.
        if (self->reading_) {
            self->finished_ = true;
            error_code ignored;
            beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
        }
        self->wake_.cancel();
    }

    // A request's frames come one after another, and each of its header fields calls back: the
    // last stream found answers most look-ups.
    StreamState* find(std::int32_t id) {
        if (id != found_id_ || found_ == nullptr) {
            found_ = static_cast<StreamState*>(nghttp2_session_get_stream_user_data(session_, id));
            found_id_ = id;
        }
        return found_;
    }

    void forget_found() {
        found_ = nullptr;
        found_id_ = 0;
    }

    static void send_hints(void* connection, StreamState& state, const http::HeaderMap& headers) {
        static_cast<Http2Connection*>(connection)->submit_early_hints(state, headers);
    }

    static Http2Connection* of(void* user) { return static_cast<Http2Connection*>(user); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        Http2Connection* self = of(user);
        // The timer lends its executor by reference; the stream's is a copy made and dropped.
        core::note_thread_busy(self->wake_.get_executor());
        self->head_.clear();
        auto state = std::allocate_shared<StreamState>(RecycledBlocks<StreamState>());
        state->id = frame->hd.stream_id;
        state->slot = self->streams_.size();
        state->request.version = http::HttpVersion::Http2;
        nghttp2_session_set_stream_user_data(self->session_, state->id, state.get());
        self->found_ = state.get();
        self->found_id_ = state->id;
        self->streams_.push_back(std::move(state));
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
        Http2Connection* self = of(user);
        StreamState* state = self->find(frame->hd.stream_id);
        if (state == nullptr || frame->hd.type != NGHTTP2_HEADERS)
            return 0;
        if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
            // Trailers of the request body; nghttp2 has refused pseudo-header fields here.
            if (!state->body_streamed || state->body_dropped)
                return 0;
            state->header_bytes += namelen + valuelen + 32;
            if (state->header_bytes > self->settings_.max_header_list_size)
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM for this stream
            if (!state->trailers)
                state->trailers.emplace();
            state->trailers->append(
                TextOf{std::string_view(reinterpret_cast<const char*>(name), namelen)},
                TextOf{std::string_view(reinterpret_cast<const char*>(value), valuelen)});
            return 0;
        }
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        state->header_bytes += namelen + valuelen + 32;
        if (state->header_bytes > self->settings_.max_header_list_size) {
            state->headers_too_large = true;
            return 0;
        }
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (!n.empty() && n[0] == ':') {
            // nghttp2 has admitted only the request pseudo-header fields; the length and one
            // byte tell them apart.
            PseudoFields& head = self->head_;
            std::string* into = nullptr;
            switch (n.size()) {
                case 5:
                    into = n == ":path" ? &head.path : nullptr;
                    break;
                case 7:
                    into = n == ":method"   ? &state->request.method
                           : n == ":scheme" ? &head.scheme
                                            : nullptr;
                    break;
                case 9:
                    into = n == ":protocol" ? &head.protocol : nullptr;
                    break;
                case 10:
                    into = n == ":authority" ? &head.authority : nullptr;
                    break;
            }
            if (into != nullptr) {
                // Into the room the field's string kept from the stream before: an append to
                // an empty string copies, where an assignment first works out how the old and
                // the new text overlap.
                into->clear();
                into->append(v.data(), v.size());
            }
            return 0;
        }
        http::HeaderMap& headers = state->request.headers;
        if (headers.empty())
            headers.reserve(16);
        headers.append(TextOf{n}, TextOf{v});
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                             const std::uint8_t* data, std::size_t len, void* user) {
        Http2Connection* self = of(user);
        // The connection window comes back at once: only the stream's window waits for the
        // reader, so one slow request does not stall the uploads of the others. Once the
        // connection's unread bodies reach their limit, it waits for the readers as well.
        StreamState* state = self->find(stream_id);
        if (state == nullptr || !state->body_streamed || state->body_dropped) {
            nghttp2_session_consume_connection(self->session_, len);
            nghttp2_session_consume_stream(self->session_, stream_id, len);
            return 0;
        }
        self->unread_body_ += len;
        if (self->unread_body_ <= unread_body_limit)
            nghttp2_session_consume_connection(self->session_, len);
        else
            state->connection_owed += len;
        state->inbound.append(reinterpret_cast<const char*>(data), len);
        state->wake_body_reader();
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Http2Connection* self = of(user);
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            self->note_client_reset(frame->hd.stream_id);
            return 0;
        }
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) &&
            self->notice_sent_) {
            self->final_goaway();
            return 0;
        }
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
            return 0;
        StreamState* state = self->find(frame->hd.stream_id);
        if (state == nullptr)
            return 0;
        bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            // The request goes on as soon as its head is complete; its body follows as a
            // stream. Once the connection is being cut for a flood, nothing more starts.
            if (!state->dispatched && !self->calm_)
                self->dispatch(*state, !end);
            return 0;
        }
        if (end && state->body_streamed && !state->body_end) {
            state->body_end = true;
            state->wake_body_reader();
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                               void* user) {
        Http2Connection* self = of(user);
        StreamState* found = self->find(stream_id);
        self->forget_found();
        if (found == nullptr)
            return 0;
        std::shared_ptr<StreamState> state = self->unlink(*found);
        end_body(*state, error_code);
        if (state->lingering)
            --self->lingering_;
        if (self->streams_.size() == self->lingering_)
            self->idle_since_ = asio::steady_timer::clock_type::now();
        state->closed = true;
        if (error_code != NGHTTP2_NO_ERROR && error_code != NGHTTP2_CANCEL && self->report_) {
            self->report_(fmt::format("stream {} closed with {}", stream_id,
                                      nghttp2_http2_strerror(error_code)));
        }
        if (state->dispatched && (!state->response || state->pulling)) {
            // The client gave up on the request: stop its handling, or the first read of its
            // body, which runs in the same task.
            self->cancel_handling(*state);
        }
        if (state->pulling)
            state->pull_cancel.emit(asio::cancellation_type::terminal);
        return 0;
    }

    // A client that resets the streams it opens before they are answered makes the server
    // start work for nothing, as fast as it can send frames (the "rapid reset" flood). A few
    // such resets are normal (a page left while it loads); past a burst, refilled at a modest
    // rate, the connection is cut with ENHANCE_YOUR_CALM, before the flood costs more than a
    // few hundred requests' worth of work. The rate stays below that of nghttp2's own guard,
    // which would end the connection with INTERNAL_ERROR instead.
    void note_client_reset(std::int32_t stream_id) {
        StreamState* state = find(stream_id);
        // Only a stream still open here counts: its answer, if made, has not all gone out.
        if (state == nullptr || calm_)
            return;
        // An extended CONNECT that was accepted lived as long as its client wanted: resetting
        // it is how a WebSocket session over a stream may end, not a request given up on.
        if (state->tunnel && state->response && state->response->status >= 200 &&
            state->response->status < 300)
            return;
        if (resets_.take(std::chrono::steady_clock::now()))
            return;
        calm_ = true;
        goaway_sent_ = true;
        if (report_)
            report_("the client reset too many streams before they were answered");
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
        wake();
    }

    // A stream that closes before its body ended ends the body with an error.
    static void end_body(StreamState& state, std::uint32_t code) {
        if (!state.body_streamed || state.body_end || !state.inbound_error.empty())
            return;
        state.inbound_error =
            code == NGHTTP2_NO_ERROR
                ? std::string("the request stream closed before its body ended")
                : fmt::format("the request stream was reset ({})", nghttp2_http2_strerror(code));
        state.wake_body_reader();
    }

    // Takes a closed stream out of the list of open streams (swapping the last one into its
    // place) and hands back the list's reference.
    std::shared_ptr<StreamState> unlink(StreamState& state) {
        std::shared_ptr<StreamState> out = std::move(streams_[state.slot]);
        if (state.slot + 1 != streams_.size()) {
            streams_[state.slot] = std::move(streams_.back());
            streams_[state.slot]->slot = state.slot;
        }
        streams_.pop_back();
        return out;
    }

    std::shared_ptr<StreamState> shared(StreamState& state) { return streams_[state.slot]; }

    void dispatch(StreamState& state, bool has_body) {
        state.dispatched = true;
        if (state.headers_too_large) {
            submit_simple(state, 431);
            return;
        }
        http::HttpRequest& request = state.request;
        request.received = http::current_receive_stamp();
        const PseudoFields& head = head_;
        std::optional<std::string_view> scheme, authority;
        if (!head.scheme.empty())
            scheme = head.scheme;
        // A request may name its host by a Host field instead of :authority (one relayed from
        // HTTP/1.1; nghttp2 refuses one that names neither): its target is then an origin-form
        // one, as in HTTP/1.1, and request entry takes the host from the field.
        if (!head.authority.empty())
            authority = head.authority;
        else
            scheme.reset();
        // OPTIONS for the server as a whole names it by :authority beside the asterisk, which
        // one target cannot hold: the name goes on as the Host field, as HTTP/1.1 carries it.
        const bool asterisk = is(head.path, "*") && is(request.method, "OPTIONS");
        if (asterisk && authority && !request.headers.find("host"))
            request.headers.append("host", *authority);
        if (!head.protocol.empty() &&
            !extended_connect_acceptable(request.method, head.scheme, head.path, head.authority)) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, state.id,
                                      NGHTTP2_PROTOCOL_ERROR);
            wake();
            return;
        }
        auto uri = asterisk ? http::Uri::from_parts(std::nullopt, std::nullopt, "*")
                   : is(request.method, "CONNECT") && head.protocol.empty()
                       ? http::Uri::from_parts(std::nullopt, authority, "")
                       : http::Uri::from_parts(scheme, authority, head.path);
        if (!uri) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, state.id,
                                      NGHTTP2_PROTOCOL_ERROR);
            wake();
            return;
        }
        request.uri = std::move(*uri);
        if (!head.protocol.empty()) {
            request.protocol = head.protocol;
            state.tunnel = true;
        }
        if (has_body) {
            state.body_streamed = true;
            // nghttp2 has checked the field and ends the stream with PROTOCOL_ERROR when the
            // DATA frames do not add up to it.
            if (auto length = request.headers.find("content-length")) {
                std::uint64_t n = 0;
                auto [end, ec] =
                    std::from_chars(length->data(), length->data() + length->size(), n);
                if (ec == std::errc() && end == length->data() + length->size())
                    state.content_length = n;
            }
            request.body = http::HttpBody::from_stream(
                std::make_unique<RequestBody>(this->weak_from_this(), shared(state)));
        }
        state.hints = &send_hints;
        state.hints_connection = this;
        if (!idle_workers_.empty()) {
            IdleWorker waiting = std::move(idle_workers_.back());
            idle_workers_.pop_back();
            Worker* worker = waiting.worker;
            state.worker = worker;
            worker->next = shared(state);
            worker->connection = self();
            // The request is handled from here on, as a new task's would be.
            std::move(waiting.resume)();
            return;
        }
        auto worker = std::make_shared<Worker>(stream_.get_executor());
        state.worker = worker.get();
        worker->next = shared(state);
        asio::cancellation_slot slot = worker->cancel.slot();
        asio::co_spawn(stream_.get_executor(), work(self(), worker),
                       asio::bind_cancellation_slot(slot, [worker](std::exception_ptr) {}));
    }

    // A head with :protocol is an extended CONNECT, which only a connection that announced
    // SETTINGS_ENABLE_CONNECT_PROTOCOL accepts; it names its target in full (:scheme, :path and
    // :authority). Anything else with :protocol is malformed. nghttp2 checks the same; this
    // keeps the rule where the request is made.
    bool extended_connect_acceptable(std::string_view method, std::string_view scheme,
                                     std::string_view path, std::string_view authority) const {
        return settings_.enable_connect_protocol && method == "CONNECT" && !scheme.empty() &&
               !path.empty() && !authority.empty();
    }

    // Ends an extended CONNECT stream whose answer is complete and whose client side nobody
    // reads any more (the handler refused it, or the tunnel's reader let go): the client is
    // told to stop sending with a NO_ERROR reset, so the stream does not stay half open. A
    // tunnel whose reader goes on keeps the client's side open until it ends.
    void stop_unread_tunnel(StreamState& state) {
        if (!state.tunnel || !state.response_ended || state.tunnel_stopped || state.closed ||
            state.body_end || (state.body_streamed && !state.body_dropped) || !alive())
            return;
        state.tunnel_stopped = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, state.id, NGHTTP2_NO_ERROR);
        wake();
    }

    void cancel_handling(StreamState& state) {
        if (Worker* worker = state.worker) {
            worker->cancelled = true;
            worker->cancel.emit(asio::cancellation_type::terminal);
        }
    }

    // The frame that ends an answer has gone out. A client that has not ended its request may
    // go on sending a body that nobody reads (the handler answered without it, or the head was
    // refused) for as long as it likes, or say nothing more: such a stream is no request under
    // way, and leaves the connection to its idle time-out. It is not reset, as some clients
    // fail a complete answer whose upload is cut short.
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) ||
            (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS))
            return 0;
        Http2Connection* self = of(user);
        StreamState* state = self->find(frame->hd.stream_id);
        if (state == nullptr || state->tunnel)
            return 0;
        state->answer_sent = true;
        self->note_lingering(*state);
        return 0;
    }

    void note_lingering(StreamState& state) {
        if (state.lingering || !state.answer_sent || state.closed ||
            (state.body_streamed && !state.body_dropped) || !alive() ||
            nghttp2_session_get_stream_remote_close(session_, state.id) != 0)
            return;
        state.lingering = true;
        if (++lingering_ == streams_.size())
            idle_since_ = asio::steady_timer::clock_type::now();
    }

    // Passes a value through, noting that it came.
    template <typename T>
    static T&& noting(bool& came, T&& value) {
        came = true;
        return std::forward<T>(value);
    }

    // Waiting tasks a connection keeps; more end after their request. Enough for a client that
    // keeps a few dozen requests in flight, few enough that a quiet connection holds little.
    static constexpr std::size_t max_idle_workers = 16;

    static asio::awaitable<void> work(std::shared_ptr<Http2Connection> self,
                                      std::shared_ptr<Worker> worker) {
        // The deadline's pending wait refers to the worker's signal: let go of it however the
        // task ends.
        RequestDeadline::CloseOnExit close_deadline{*worker->deadline};
        while (true) {
            std::shared_ptr<StreamState> state = std::move(worker->next);
            worker->next.reset();
            if (!state)
                co_return;  // the connection has ended
            bool head_request = is(state->request.method, "HEAD");
            // Set here, as the request leaves the state, so that the state never holds itself.
            state->request.early_hints =
                std::shared_ptr<http::EarlyHintsHandle>(state, &state->hints_handle);
            // The outcome goes to respond() as the temporary that co_await made, not through a
            // variable of the frame, which would move the response once more. Only what
            // serve_request throws becomes an error answer; what respond throws goes on.
            bool served = false;
            bool streamed = false;
            try {
                streamed = self->respond(
                    *state,
                    noting(served, co_await serve_request(std::move(state->request),
                                                          self->connection_, *self->handler_,
                                                          state.get(), worker->deadline.get())),
                    head_request);
            } catch (const std::exception& e) {
                if (served)
                    throw;
                streamed = self->respond(*state, make_error(e.what()), head_request);
            } catch (...) {
                if (served)
                    throw;
                streamed =
                    self->respond(*state, make_error("request handling failed"), head_request);
            }
            // A handler takes from the request what it keeps (see serve_request); one that
            // kept nothing leaves the body and the early-hints handle here, and with them the
            // state would hold itself and never go.
            if (!state->request.body.is_empty())
                state->request.body = http::HttpBody();
            state->request.early_hints.reset();
            if (streamed) {
                // The first chunk of a streamed body is read here, while the task runs anyway,
                // instead of by a pull of its own once nghttp2 asks for it; a file in the page
                // cache is in hand before the head goes out. Closing the stream cancels the read
                // through `worker`.
                state->pulling = true;
                co_await pull(self, state);
            }
            state->worker = nullptr;
            state.reset();
            if (worker->cancelled) {
                // The next request starts afresh.
                worker->cancelled = false;
                co_await asio::this_coro::reset_cancellation_state();
            }
            if (!self->alive() || self->idle_workers_.size() >= max_idle_workers)
                co_return;
            // The connection keeps the waiting task, not the other way round: a connection
            // that goes away without ending (its event loop torn down) takes its waiting tasks
            // along.
            Http2Connection* connection = self.get();
            self.reset();
            co_await asio::async_initiate<const asio::deferred_t&, void()>(
                [connection, worker = worker.get()](WakeHandler&& resume) {
                    connection->idle_workers_.emplace_back(worker, std::move(resume));
                },
                asio::deferred);
            self = std::static_pointer_cast<Http2Connection>(std::move(worker->connection));
            worker->connection.reset();
        }
    }

    // The end of a request's handling: its response goes out, unless the stream or the
    // connection has gone meanwhile. True when the response's body is a stream still to read.
    bool respond(StreamState& state, Result<http::HttpResponseMessage>&& result,
                 bool head_request) {
        state.hints = nullptr;
        if (!alive() || state.closed)
            return false;
        // An informational status cannot end a stream: clients fail the stream, some the whole
        // connection, on a head with one that ends it.
        if (result && result->status < 200)
            result = tl::unexpected(Error("an informational status cannot be a final answer"));
        if (!result) {
            if (http::is_abort_error(result.error())) {
                // No answer at all: the stream is reset, the connection's other streams go on.
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, state.id,
                                          NGHTTP2_INTERNAL_ERROR);
                wake();
                return false;
            }
            if (report_)
                report_(result.error().message());
            submit_simple(state, 500);
            return false;
        }
        return submit_response(state, std::move(*result), head_request);
    }

    // A request body as its DATA frames arrive.
    class RequestBody final : public http::HttpBodyStream {
      public:
        RequestBody(std::weak_ptr<Http2Connection> connection, std::shared_ptr<StreamState> state)
            : connection_(std::move(connection)), state_(std::move(state)) {}

        ~RequestBody() override {
            // Nobody reads the rest: give back what is buffered and throw away what follows.
            state_->body_dropped = true;
            std::string unread = std::move(state_->inbound);
            consume(unread.size());
            if (state_->tunnel && state_->response_ended)
                if (auto connection = connection_.lock())
                    connection->stop_unread_tunnel(*state_);
            if (state_->answer_sent)
                if (auto connection = connection_.lock())
                    connection->note_lingering(*state_);
        }

        asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
            StreamState& s = *state_;
            while (true) {
                if (!s.inbound.empty()) {
                    http::BodyChunk chunk = std::move(s.inbound);
                    s.inbound = std::string();
                    s.delivered += chunk.size();
                    consume(chunk.size());
                    co_return std::optional<http::BodyChunk>(std::move(chunk));
                }
                if (!s.inbound_error.empty())
                    co_return make_error(s.inbound_error);
                if (s.body_end)
                    co_return std::optional<http::BodyChunk>();
                co_await wait_for_data();
            }
        }

        std::optional<std::uint64_t> remaining_length() const override {
            if (!state_->content_length)
                return std::nullopt;
            auto n = *state_->content_length;
            return n > state_->delivered ? n - state_->delivered : 0;
        }

        std::optional<http::HeaderMap> take_trailers() override {
            if (!state_->body_end)
                return std::nullopt;
            auto out = std::move(state_->trailers);
            state_->trailers.reset();
            return out;
        }

      private:
        asio::awaitable<void> wait_for_data() {
            StreamState& s = *state_;
            if (!s.body_wake)
                s.body_wake.emplace(co_await asio::this_coro::executor);
            s.body_wake->expires_at(asio::steady_timer::time_point::max());
            s.body_waiting = true;
            error_code ec;
            std::tie(ec) = co_await s.body_wake->async_wait(as_result);
            s.body_waiting = false;
        }

        // Gives the stream's window back for bytes the handler has taken, and the
        // connection's where it waited for them.
        void consume(std::size_t n) {
            if (n == 0)
                return;
            auto connection = connection_.lock();
            if (!connection || !connection->alive())
                return;
            connection->unread_body_ -= std::min(n, connection->unread_body_);
            const std::size_t owed = std::min(n, state_->connection_owed);
            state_->connection_owed -= owed;
            if (owed)
                nghttp2_session_consume_connection(connection->session_, owed);
            if (!state_->closed)
                nghttp2_session_consume_stream(connection->session_, state_->id, n);
            if (owed || !state_->closed)
                connection->wake();
        }

        std::weak_ptr<Http2Connection> connection_;
        std::shared_ptr<StreamState> state_;
    };

    void submit_simple(StreamState& state, unsigned status) {
        http::HttpResponseMessage response;
        response.status = static_cast<std::uint16_t>(status);
        response.headers.append("content-type", "text/plain; charset=utf-8");
        response.body = http::HttpBody::from_buffer(fmt::format("{}\n", status));
        submit_response(state, std::move(response), false);
    }

    // True when the body is a stream whose chunks are still to read.
    bool submit_response(StreamState& state, http::HttpResponseMessage&& response,
                         bool head_request) {
        http::HttpResponseMessage& r = state.response.emplace(std::move(response));
        bool no_body = head_request || r.status < 200 || r.status == 204 || r.status == 304 ||
                       r.body.is_empty();
        if (const std::string* buffer = r.body.buffer()) {
            state.memory = *buffer;
        } else if (http::HttpBodyStream* stream = r.body.stream(); stream && !no_body) {
            state.memory = stream->memory_view();
            if (!state.memory && !gathers) {
                // A whole file over TLS: sent from the descriptor (see send_file_data).
                std::optional<http::FileRegion> region = stream->file_region();
                if (region && region->fd >= 0 && region->length > 0 &&
                    stream->remaining_length() == region->length)
                    state.region = region;
            }
        }
        // A status has three digits: written out, without a conversion of any length.
        char* status_end = state.status_text + 3;
        if (r.status >= 100 && r.status <= 999) {
            state.status_text[0] = static_cast<char>('0' + r.status / 100);
            state.status_text[1] = static_cast<char>('0' + r.status / 10 % 10);
            state.status_text[2] = static_cast<char>('0' + r.status % 10);
        } else {
            status_end = std::to_chars(state.status_text,
                                       state.status_text + sizeof state.status_text, r.status)
                             .ptr;
        }
        // Room for every field and the three made here; the entries are written in place.
        if (nva_.size() < r.headers.size() + 3)
            nva_.resize(r.headers.size() + 3);
        nghttp2_nv* nv = nva_.data();
        *nv++ = make_stored_nv(":status",
                               std::string_view(state.status_text, status_end - state.status_text));
        // A HEAD answer may announce the length that GET would have sent.
        const bool keep_length = head_request && r.body.is_empty();
        bool has_date = false;
        // The response's own fields are copied into the stream's room for them (the names in
        // lower case, as HTTP/2 sends them), so the header map goes back to the thread's kept
        // maps as soon as the head is submitted. Held until the stream closed, the maps of a
        // busy thread's streams in flight (hundreds, with many connections of many streams
        // each) outnumbered the kept ones, and every response allocated its map and texts anew.
        char* text = state.head_text;
        char* const text_end = state.head_text + StreamState::head_room;
        for (const auto& field : r.headers) {
            const std::string_view name = field.name;
            const std::string_view value = field.value;
            if (static_cast<std::size_t>(text_end - text) < name.size() + value.size())
                [[unlikely]] {
                // No room left: nghttp2 copies the field and lowers the name's case itself.
                const FieldRole role = role_of(name);
                if (role == FieldRole::ConnectionSpecific ||
                    (role == FieldRole::ContentLength && !keep_length))
                    continue;
                has_date = has_date || role == FieldRole::Date;
                if (!http::is_writable_header_value(value))
                    continue;
                *nv++ = make_nv(name, value);
                continue;
            }
            // The name is copied in lower case first, a word at a time, and told apart in
            // that form: cheaper than looking for capitals and then copying. A field that is
            // left out takes no room.
            copy_lowered(text, name);
            const std::string_view lowered(text, name.size());
            const FieldRole role = role_of_lower(lowered);
            if (role == FieldRole::ConnectionSpecific ||
                (role == FieldRole::ContentLength && !keep_length))
                continue;
            has_date = has_date || role == FieldRole::Date;
            // The value is checked as it is copied; one that may not be written takes no room.
            char* const value_at = text + name.size();
            if (!http::copy_writable_header_value(value_at, value))
                continue;
            *nv++ = make_stored_nv(lowered, std::string_view(value_at, value.size()));
            text = value_at + value.size();
        }
        if (!has_date) {
            std::string_view date = current_http_date();
            date = date.substr(0, sizeof state.date_text);
            // Nearly always the 29 bytes of an IMF-fixdate: a copy of known size is a few moves.
            if (date.size() == imf_fixdate_size)
                std::memcpy(state.date_text, date.data(), imf_fixdate_size);
            else
                std::memcpy(state.date_text, date.data(), date.size());
            *nv++ = make_stored_nv("date", std::string_view(state.date_text, date.size()));
        }
        if (!head_request && r.status >= 200 && r.status != 204 && r.status != 304) {
            const std::optional<std::uint64_t> length =
                state.memory ? std::optional<std::uint64_t>(state.memory->size())
                             : r.body.remaining_length();
            if (length) {
                auto end = std::to_chars(state.length_text,
                                         state.length_text + sizeof state.length_text, *length)
                               .ptr;
                *nv++ = make_stored_nv(
                    "content-length", std::string_view(state.length_text, end - state.length_text));
                if (!state.memory)
                    state.announced_left = *length;
            }
        }
        nghttp2_data_provider provider{};
        provider.source.ptr = &state;
        provider.read_callback = &read_body;
        nghttp2_submit_response(session_, state.id, nva_.data(),
                                static_cast<std::size_t>(nv - nva_.data()),
                                no_body ? nullptr : &provider);
        r.headers = http::HeaderMap();
        if (no_body && state.tunnel) {
            state.response_ended = true;
            stop_unread_tunnel(state);
        }
        wake();
        return !no_body && !state.memory && !state.region &&
               r.body.kind() == http::HttpBody::Kind::Stream;
    }

    // The end of a response body: its trailer fields, when it has some, follow in a HEADERS
    // frame that ends the stream instead of the last DATA frame.
    void finish_body_frames(StreamState& state, std::uint32_t* flags) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // An extended CONNECT's answer ends here: a reset it calls for is queued behind the
        // frames that end it (this DATA frame, or the trailers submitted below).
        struct TunnelAnswerEnd {
            Http2Connection& self;
            StreamState& state;
            ~TunnelAnswerEnd() {
                if (state.tunnel) {
                    state.response_ended = true;
                    self.stop_unread_tunnel(state);
                }
            }
        } tunnel_answer_end{*this, state};
        if (!state.response || state.response->body.kind() != http::HttpBody::Kind::Stream)
            return;
        std::optional<http::HeaderMap> trailers = state.response->body.take_trailers();
        if (!trailers || trailers->empty())
            return;
        std::vector<nghttp2_nv> nva;
        nva.reserve(trailers->size());
        std::vector<std::string> names;
        names.reserve(trailers->size());
        for (const http::HeaderField& field : *trailers) {
            if (http::is_connection_specific_field(field.name) ||
                !http::is_writable_header_value(field.value))
                continue;
            std::string name = field.name;
            for (char& c : name)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            names.push_back(std::move(name));
            nva.push_back({reinterpret_cast<std::uint8_t*>(names.back().data()),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.value.data())),
                           names.back().size(), field.value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        if (nva.empty())
            return;
        // nghttp2 copies the fields when the trailer is submitted.
        if (nghttp2_submit_trailer(session_, state.id, nva.data(), nva.size()) == 0)
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user) {
        Http2Connection* self = of(user);
        auto* state = static_cast<StreamState*>(source->ptr);
        if (state->region) {
            // Read by send_data, straight into the batch.
            http::FileRegion& region = *state->region;
            const std::size_t n = self->fit_records(
                static_cast<std::size_t>(std::min<std::uint64_t>(length, region.length)));
            if (n > 0) {
                state->sending_at = region.offset;
                state->sending_length = n;
                region.offset += n;
                region.length -= n;
                *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
            }
            if (region.length == 0)
                self->finish_body_frames(*state, flags);
            return static_cast<ssize_t>(n);
        }
        if (state->memory) {
            std::string_view& rest = *state->memory;
            std::size_t n = std::min(length, rest.size());
            self->give(*state, rest.substr(0, n), buf, flags);
            rest.remove_prefix(n);
            if (rest.empty())
                self->finish_body_frames(*state, flags);
            return static_cast<ssize_t>(n);
        }
        if (state->chunk) {
            std::size_t n = std::min(length, state->chunk->size() - state->chunk_offset);
            bool kept = self->give(
                *state, std::string_view(*state->chunk).substr(state->chunk_offset, n), buf, flags);
            state->chunk_lent = state->chunk_lent || kept;
            state->chunk_offset += n;
            if (state->chunk_offset == state->chunk->size()) {
                // A chunk with bytes in a batch stays until that batch is written: the last
                // slice's frame is still to come (send_data takes the chunk along), or an
                // earlier one's is in the batch being made or written already. Its heap block
                // moves along with it.
                if (kept)
                    state->sending_chunk = std::move(*state->chunk);
                else if (state->chunk_lent)
                    self->spent_chunks_.push_back(std::move(*state->chunk));
                state->chunk.reset();
                state->chunk_offset = 0;
                state->chunk_lent = false;
                if (state->body_done)
                    self->finish_body_frames(*state, flags);
            }
            return static_cast<ssize_t>(n);
        }
        if (!state->body_error.empty())
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (state->body_done || state->response->body.kind() != http::HttpBody::Kind::Stream) {
            self->finish_body_frames(*state, flags);
            return 0;
        }
        if (!state->pulling && !state->closed) {
            // co_spawn starts the pull at once on this thread, and a stream with the next
            // chunk (or its end) at hand finishes before co_spawn returns: serve its outcome
            // now, as nghttp2 has not deferred the stream yet.
            state->pulling = true;
            auto task = pull(self->self(), self->shared(*state));
            asio::co_spawn(
                self->stream_.get_executor(), std::move(task),
                asio::bind_cancellation_slot(state->pull_cancel.slot(),
                                             [keep = self->shared(*state)](std::exception_ptr) {}));
            if (!state->pulling)
                return read_body(nullptr, 0, buf, length, flags, source, user);
        }
        state->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }

    // Slices of a few hundred bytes and more are left where they lie: nghttp2 makes only the
    // frame header, and send_data puts the bytes into the batch beside it, as a slice of their
    // own when they are a few KiB or more (no_copy_min), else copied behind the header, which
    // costs less than a write buffer of their own. Either way they are copied at most once.
    // Fewer bytes are copied into nghttp2's frame, which costs less than a call of send_data.
    // True when the bytes are left in place.
    static constexpr std::size_t send_data_min = 512;
    static constexpr std::size_t no_copy_min = 4096;

    static bool give(StreamState& state, std::string_view bytes, std::uint8_t* buf,
                     std::uint32_t* flags) {
        if (bytes.size() < send_data_min) {
            if (!bytes.empty())
                std::memcpy(buf, bytes.data(), bytes.size());
            return false;
        }
        state.sending = bytes;
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        return true;
    }

    // A plain connection writes a batch as a gather list, so a body slice is never copied on
    // its way to the socket; TLS seals every buffer of a write as a record of its own, so there
    // the slice is copied behind its frame header (once, instead of into nghttp2's frame first).
    static constexpr bool gathers = std::is_same_v<Stream, PlainStream>;
    static constexpr std::size_t batch_bytes = gathers ? plain_batch_limit : batch_limit;

    // The DATA frame whose bytes read_body left in place: its header, then the bytes.
    static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                         std::size_t length, nghttp2_data_source* source, void* user) {
        Http2Connection* self = of(user);
        auto* state = static_cast<StreamState*>(source->ptr);
        if (state->region)
            return self->send_file_data(*state, frame, framehd, length);
        std::string_view bytes = state->sending;
        state->sending = {};
        if (!state->sending_chunk.empty()) {
            self->spent_chunks_.push_back(std::move(state->sending_chunk));
            state->sending_chunk.clear();
        }
        if (bytes.size() != length)
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        self->make_room();
        BatchBuffer& out = self->out_;
        out.append(framehd, 9);
        const std::size_t padding = frame->data.padlen;
        if (padding > 0)
            out.append_fill(1, static_cast<char>(padding - 1));
        if (gathers && padding == 0 && bytes.size() >= no_copy_min) {
            // The stream (and the response that holds the bytes) lives until the batch is
            // written, even when the client resets it meanwhile.
            self->slices_.push_back(Slice{out.size(), bytes});
            // One hold for a run of the stream's slices, which a batch mostly has in a row.
            if (self->slice_owners_.empty() || self->slice_owners_.back().get() != state)
                self->slice_owners_.push_back(self->shared(*state));
            self->slice_bytes_ += bytes.size();
        } else {
            out.append(bytes);
            if (padding > 1)
                out.append_fill(padding - 1, '\0');
        }
        return self->batch_full() ? NGHTTP2_ERR_PAUSE : 0;
    }

    // TLS cuts a batch into records from its start. The frame of `n` bytes that fills the batch
    // is cut short where the last whole record ends, when that leaves most of it: the batch then
    // ends without a record of a few bytes (and its send), and the rest starts the next one.
    std::size_t fit_records(std::size_t n) const {
        if constexpr (gathers) {
            return n;
        } else {
            constexpr std::size_t record = tls_stream_detail::record_size;
            const std::size_t at = out_.size() + 9;  // behind the frame header
            const std::size_t end = at + n;
            if (end < batch_bytes || end % record == 0)
                return n;
            const std::size_t cut = end / record * record;
            return cut > at && cut - at >= n / 2 ? cut - at : n;
        }
    }

    // nghttp2 goes on to the next DATA frame within the same call for as long as the windows
    // allow, and every frame's bytes stay held until the batch is written: with a client's large
    // windows, one call would read whole bodies of every open stream into memory. A full batch
    // ends the call, so it is written before more is read.
    bool batch_full() const { return out_.size() + slice_bytes_ >= batch_bytes; }

    // A DATA frame of a file body over TLS, whose bytes go into the batch straight from the
    // file, behind their frame header, where the record that carries them is sealed: no chunk
    // is read and copied on the way. Bytes that are not in the page cache are not waited for
    // here: the frame waits (nghttp2 asks again for the same frame) while the blocking pool
    // reads them, and then takes them from there.
    int send_file_data(StreamState& state, nghttp2_frame* frame, const std::uint8_t* framehd,
                       std::size_t length) {
        if (length == 0 || state.sending_length != length)
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        // A frame that waits stays nghttp2's frame in progress even when its stream closes
        // meanwhile, and nghttp2 asks for it again: the stream's state stays until it is sent.
        std::shared_ptr<StreamState> held = std::move(waiting_file_);
        waiting_file_.reset();
        auto wait = [&] {
            waiting_file_ = state.closed ? std::move(held) : shared(state);
            return NGHTTP2_ERR_WOULDBLOCK;
        };
        if (!state.file_error.empty())
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM: the body cannot end
        if (state.file_reading)
            return wait();
        make_room();
        const std::size_t mark = out_.size();
        out_.append(framehd, 9);
        const std::size_t padding = frame->data.padlen;
        if (padding > 0)
            out_.append_fill(1, static_cast<char>(padding - 1));
        char* into = out_.extend(length);
        const std::uint64_t at = state.sending_at;
        if (!state.file_bytes.empty()) {
            // What the pool read for this frame.
            tls_stream_detail::copy_bytes(into, state.file_bytes.data(), length);
            std::string().swap(state.file_bytes);
        } else if (!read_cached(state.region->fd, at, into, length)) {
            out_.truncate(mark);
            const int rv = wait();
            read_file_on_pool(state, at, length);
            return rv;
        }
        if (padding > 1)
            out_.append_fill(padding - 1, '\0');
        state.sending_length = 0;
        return batch_full() ? NGHTTP2_ERR_PAUSE : 0;
    }

    // Reads the bytes when the page cache holds them all, without waiting for the disk.
    // The kernel's copy out of the page cache is a string move too (see copy_bytes), whose
    // speed depends on where the destination lies against the file offset modulo 64: at a bad
    // offset the bytes are read into a buffer of the thread's that lies well, and copied on
    // from there by vector moves, which costs less than the slow copy.
    static bool read_cached(int fd, std::uint64_t at, char* into, std::size_t length) {
        constexpr std::size_t bounce_size = 16 * 1024;
        const std::uintptr_t skew = (reinterpret_cast<std::uintptr_t>(into) - at) & 63;
        if (skew == 0 || skew >= 32 || length > bounce_size)
            return read_cached_into(fd, at, into, length);
        thread_local char bounce[bounce_size + 64];
        char* aligned = bounce + ((at - reinterpret_cast<std::uintptr_t>(bounce)) & 63);
        if (!read_cached_into(fd, at, aligned, length))
            return false;
        tls_stream_detail::copy_bytes(into, aligned, length);
        return true;
    }

    static bool read_cached_into(int fd, std::uint64_t at, char* into, std::size_t length) {
        std::size_t filled = 0;
        while (filled < length) {
            iovec io{into + filled, length - filled};
            const ssize_t n = ::preadv2(fd, &io, 1, static_cast<off_t>(at + filled), RWF_NOWAIT);
            if (n > 0) {
                filled += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // Not cached, a file system that cannot tell, the end of the file or an error: the
            // pool's read tells them apart.
            return false;
        }
        return true;
    }

    // Reads a frame's bytes on the blocking pool, from a duplicate of the descriptor: a read
    // still running when the stream is gone then works on a descriptor nobody closes meanwhile.
    // The frame is asked for again once the bytes (or the failure) are in.
    void read_file_on_pool(StreamState& state, std::uint64_t at, std::size_t length) {
        state.file_reading = true;
        const int copy = ::fcntl(state.region->fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            state.file_reading = false;
            state.file_error = std::error_code(errno, std::system_category()).message();
            if (report_)
                report_(state.file_error);
            wake();
            return;
        }
        asio::co_spawn(stream_.get_executor(),
                       read_on_pool(self(), waiting_file_, copy, at, length), asio::detached);
    }

    static asio::awaitable<void> read_on_pool(std::shared_ptr<Http2Connection> self,
                                              std::shared_ptr<StreamState> state, int fd,
                                              std::uint64_t at, std::size_t length) {
        // The job owns the duplicate: it is closed wherever the job ends, also when it never runs.
        auto job = [file = std::make_shared<const http::FileHandle>(fd), at,
                    length]() -> Result<std::string> {
            const int fd = file->native_handle();
            std::string bytes(length, '\0');
            std::size_t filled = 0;
            int failure = 0;
            while (filled < length) {
                const ssize_t n = ::pread(fd, bytes.data() + filled, length - filled,
                                          static_cast<off_t>(at + filled));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    failure = errno;
                if (n <= 0)
                    break;
                filled += static_cast<std::size_t>(n);
            }
            if (failure != 0)
                return make_error(std::error_code(failure, std::system_category()).message());
            if (filled < length)
                return make_error(
                    "the file ended short of the announced length (it shrank while being sent)");
            return bytes;
        };
        auto read = co_await core::blocking_pool().run(std::move(job));
        state->file_reading = false;
        if (!read) {
            state->file_error = "the blocking pool is stopped";
        } else if (!*read) {
            state->file_error = read->error().message();
        } else {
            state->file_bytes = std::move(**read);
        }
        if (!state->file_error.empty() && self->report_ && self->alive() && !state->closed)
            self->report_(state->file_error);
        if (self->alive())
            self->wake();
    }

    // Forgets the batch just written and what kept its slices alive.
    void end_batch() {
        give_back_batch(out_);
        slices_.clear();
        slice_owners_.clear();
        spent_chunks_.clear();
        slice_bytes_ = 0;
    }

    // Room for a whole batch before its first bytes (see batch_capacity).
    void make_room() {
        if (out_.capacity() < batch_capacity) [[unlikely]] {
            std::size_t phase = 0;
            if constexpr (std::is_same_v<Stream, TlsStream>)
                phase = stream_.write_phase();
            take_batch_buffer(out_, phase);
        }
    }

    // The batch as write buffers: runs of out_ with the slices between them.
    const std::vector<asio::const_buffer>& gather_batch() {
        gather_.clear();
        std::size_t at = 0;
        for (const Slice& slice : slices_) {
            if (slice.at > at)
                gather_.emplace_back(out_.data() + at, slice.at - at);
            gather_.emplace_back(slice.bytes.data(), slice.bytes.size());
            at = slice.at;
        }
        if (out_.size() > at)
            gather_.emplace_back(out_.data() + at, out_.size() - at);
        return gather_;
    }

    // Reads the next chunk of a streamed response body: spawned by read_body, or awaited by the
    // request's task for the first chunk. A read that throws (cancelled as its stream closed)
    // counts as failed.
    static asio::awaitable<void> pull(std::shared_ptr<Http2Connection> self,
                                      std::shared_ptr<StreamState> state) {
        std::optional<Result<std::optional<http::BodyChunk>>> chunk;
        try {
            chunk.emplace(co_await state->response->body.next_chunk());
        } catch (const std::exception& e) {
            chunk.emplace(make_error(e.what()));
        } catch (...) {
            chunk.emplace(make_error("reading the response body failed"));
        }
        self->take_chunk(*state, std::move(*chunk));
    }

    // The outcome of a read of the body: a chunk (the last when the stream has nothing left),
    // the end, or an error, which resets the stream. Resumes the stream when nghttp2 waits.
    void take_chunk(StreamState& state, Result<std::optional<http::BodyChunk>>&& chunk) {
        state.pulling = false;
        if (!alive() || state.closed)
            return;
        if (!chunk) {
            state.body_error = chunk.error().message();
            if (report_)
                report_(state.body_error);
        } else if (!*chunk) {
            if (state.announced_left.value_or(0) > 0) {
                // A clean end would hand the client a short body as the whole of it.
                state.body_error = "response body shorter than its announced length";
                if (report_)
                    report_(state.body_error);
            } else {
                state.body_done = true;
            }
        } else {
            if (state.announced_left)
                *state.announced_left -=
                    std::min<std::uint64_t>(*state.announced_left, (*chunk)->size());
            state.chunk = std::move(**chunk);
            state.chunk_lent = false;
            state.chunk_offset = 0;
            // A stream that knows it has nothing left ends with this chunk, without another
            // read to learn it.
            state.body_done = state.response->body.remaining_length() == std::uint64_t{0};
        }
        if (!state.deferred)
            return;  // read_body serves the outcome when it asks
        state.deferred = false;
        nghttp2_session_resume_data(session_, state.id);
        wake();
    }

    Stream& stream_;
    const Http2Settings& settings_;
    GracefulShutdown& shutdown_;
    SharedConnectionContext connection_;
    SharedRequestHandler handler_;
    StreamErrorReporter report_;
    asio::steady_timer wake_;
    asio::steady_timer idle_;
    // Bounds the wait for the answer to the PING after the shutdown notice; made with the notice,
    // as few connections ever send one.
    std::unique_ptr<asio::steady_timer> notice_;
    asio::steady_timer::time_point idle_since_;
    std::size_t lingering_ = 0;  // open streams that only linger (see note_lingering)
    SessionMemory memory_;       // before the session, which it outlives
    bool sweep_queued_ = false;
    nghttp2_session* session_ = nullptr;
    std::vector<std::shared_ptr<StreamState>> streams_;  // the open streams, in no order
    StreamState* found_ = nullptr;                       // see find()
    struct IdleWorker {
        Worker* worker;
        WakeHandler resume;
    };
    std::vector<IdleWorker> idle_workers_;  // tasks waiting for a request
    std::int32_t found_id_ = 0;
    std::vector<nghttp2_nv> nva_;  // reused for every response head
    // The pseudo-header fields of the request head being read. A head's fields all arrive
    // before the next head begins (its frames may not be interleaved with others), and the
    // request is dispatched when its head ends: one set per connection serves every stream,
    // and its strings keep their room from one request to the next.
    struct PseudoFields {
        std::string scheme, authority, path, protocol;
        void clear() {
            scheme.clear();
            authority.clear();
            path.clear();
            protocol.clear();
        }
    };
    PseudoFields head_;
    // The batch the writer makes: the bytes nghttp2 serialised, and body slices sent from
    // where they lie, each after the first `at` bytes of out_ (see send_data).
    struct Slice {
        std::size_t at;
        std::string_view bytes;
    };
    BatchBuffer out_;
    std::vector<Slice> slices_;
    std::shared_ptr<StreamState> waiting_file_;  // see send_file_data
    std::vector<std::shared_ptr<StreamState>> slice_owners_;
    std::vector<http::BodyChunk> spent_chunks_;  // chunks of slices in the batch, read to their end
    std::vector<asio::const_buffer> gather_;
    std::size_t slice_bytes_ = 0;
    std::size_t unread_body_ = 0;  // request body bytes buffered for handlers, every stream
    std::optional<std::string> error_;
    bool reading_ = true;
    bool calm_ = false;  // cut for a flood: no request starts any more
    ResetBudget resets_;
    bool writer_running_ = false;
    // A batch's write is under way; writes_ counts those done. The idle timer notes the count
    // while one waits, to tell a write that stalls from writes that follow one another.
    bool writing_ = false;
    std::uint64_t writes_ = 0;
    std::uint64_t stalled_writes_ = ~std::uint64_t{0};
    asio::steady_timer::time_point stalled_since_;
    bool writer_parked_ = false;  // the writer ended while idle (see wake)
    bool park_writer_ = false;    // asks the writer to end once it has nothing to send
    bool finished_ = false;
    bool goaway_sent_ = false;
    bool notice_sent_ = false;
};

}  // namespace

template <typename Stream>
asio::awaitable<Result<void>> run_http2_connection(Stream& stream, const Http2Settings& settings,
                                                   GracefulShutdown& shutdown,
                                                   SharedConnectionContext connection,
                                                   SharedRequestHandler handler,
                                                   StreamErrorReporter report_stream_error) {
    // Lives as long as the connection: apart from the thread's short-lived objects.
    auto driver = std::allocate_shared<Http2Connection<Stream>>(
        core::LongLivedAllocator<Http2Connection<Stream>>(), stream, settings, shutdown,
        std::move(connection), std::move(handler), std::move(report_stream_error));
    Http2Connection<Stream>& running = *driver;
    return running.run(std::move(driver));
}

template asio::awaitable<Result<void>> run_http2_connection<PlainStream>(
    PlainStream&, const Http2Settings&, GracefulShutdown&, SharedConnectionContext,
    SharedRequestHandler, StreamErrorReporter);
template asio::awaitable<Result<void>> run_http2_connection<TlsStream>(
    TlsStream&, const Http2Settings&, GracefulShutdown&, SharedConnectionContext,
    SharedRequestHandler, StreamErrorReporter);

}  // namespace tarvex::http_server
