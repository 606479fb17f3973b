/*
 * Turns an open file into body chunks, either one span or several ranges with multipart framing
 * around them. For each chunk FileStream tries the cheapest source first: content held in memory,
 * then the page cache, then a read on the blocking pool. MultipartRangesStream produces a part
 * head, hands over to a FileStream on the same shared file until that is exhausted, then moves to
 * the next range. Both keep their progress in members between calls, so each next_chunk() must
 * finish before the next one starts.
 */
#include "modules/http-static/util/file_stream.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "modules/http-static/util/filled_string.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::http_static {

SharedFile::SharedFile(http::FileDescriptor&& descriptor)
    : descriptor_(std::move(descriptor)), owner_(std::this_thread::get_id()) {}

SharedFile::~SharedFile() {
    // Closed rather than parked: the file pipeline keeps the files it serves open itself and
    // hands bodies duplicates, which would only pile up in the cache of parked files.
    http::FileHandle closing = descriptor_.take_file();
}

// Gives -1 when the descriptor holds no file; the callers here test for a negative number instead
// of passing it to a system call.
int SharedFile::native_handle() const noexcept {
    const http::FileHandle* handle = descriptor_.file();
    return handle ? handle->native_handle() : -1;
}

// The duplicate is kept after the first success, while a failure is not remembered, so a later
// call tries again. Nothing guards `pool_handle_` with a lock: call this from one thread and pass
// the returned pointer to the pool.
Result<std::shared_ptr<const http::FileHandle>> SharedFile::pool_handle() {
    if (pool_handle_)
        return pool_handle_;
    const int fd = native_handle();
    if (fd < 0)
        return make_error("the file is closed");
    // Close-on-exec is set in the same step as the duplication, so a program started by another
    // thread at that moment cannot inherit the file.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return make_error(std::error_code(errno, std::system_category()).message());
    pool_handle_ = std::make_shared<const http::FileHandle>(copy);
    return pool_handle_;
}

boost::asio::awaitable<Result<std::string>> read_file_at(SharedFile& file, std::uint64_t offset,
                                                         std::size_t size) {
    auto handle = file.pool_handle();
    if (!handle)
        co_return tl::unexpected(handle.error());
    // The job owns a reference to the duplicate and captures nothing of `file`, so it can finish
    // even if the SharedFile is gone by then.
    auto job = [handle = std::move(*handle), offset, size]() -> Result<std::string> {
        int failure = 0;
        std::string buffer =
            filled_string(size, [&](char* data, std::size_t room) noexcept -> std::size_t {
                // For example, with 65536 bytes wanted and 40000 delivered by the first pread, the
                // second asks for 25536 at offset + 40000.
                std::size_t filled = 0;
                // A short read short of the end is possible (a signal); only 0 means the end.
                while (filled < room) {
                    const ssize_t n = ::pread(handle->native_handle(), data + filled, room - filled,
                                              static_cast<off_t>(offset + filled));
                    if (n < 0) {
                        if (errno == EINTR)
                            continue;
                        // Saved at once, before another call can overwrite errno. Returning 0
                        // discards what was read so far, and `failure` is what tells this empty
                        // string from the end of the file.
                        failure = errno;
                        return 0;
                    }
                    if (n == 0)
                        break;
                    filled += static_cast<std::size_t>(n);
                }
                return filled;
            });
        if (failure != 0)
            return make_error(std::error_code(failure, std::system_category()).message());
        return buffer;
    };
    // Two results are nested here: the outer one is missing when the pool did not run the job, the
    // inner one is the outcome of the read itself.
    auto result = co_await core::blocking_pool().run(std::move(job));
    if (!result)
        co_return make_error("failed to spawn blocking task: the blocking pool is stopped");
    co_return std::move(*result);
}

// A size of 0 is refused up front, because an empty buffer is the sign of a miss below.
std::optional<std::string> read_cached_file_at(int fd, std::uint64_t offset, std::size_t size) {
    if (fd < 0 || size == 0)
        return std::nullopt;
    std::string buffer =
        filled_string(size, [&](char* data, std::size_t room) noexcept -> std::size_t {
            // One successful call is enough: if only the first 16384 of 65536 bytes are cached,
            // those are returned and the caller continues after them.
            iovec io{data, room};
            for (;;) {
                // RWF_NOWAIT: bytes that are in the page cache, or EAGAIN when the disk would
                // have to be read; file systems that cannot tell refuse the flag. Either way
                // nothing waits.
                const ssize_t n = ::preadv2(fd, &io, 1, static_cast<off_t>(offset), RWF_NOWAIT);
                if (n < 0 && errno == EINTR)
                    continue;
                return n > 0 ? static_cast<std::size_t>(n) : 0;
            }
        });
    // End of file and errors alike go the slow way, which reports them properly.
    if (buffer.empty())
        return std::nullopt;
    return buffer;
}

// An empty or reversed span, such as start 100 and end 40, begins as done with nothing remaining,
// so the subtraction never wraps.
FileStream::FileStream(std::shared_ptr<SharedFile> file, std::uint64_t start, std::uint64_t end,
                       bool direct)
    : file_(std::move(file)),
      offset_(start),
      remaining_(end > start ? end - start : 0),
      done_(start >= end),
      direct_(direct) {}

FileStream::FileStream(http::FileDescriptor&& descriptor, std::uint64_t start, std::uint64_t end,
                       bool direct)
    : FileStream(std::shared_ptr<SharedFile>(), start, end, direct) {
    own_.emplace(std::move(descriptor));
    // Aliasing an empty shared_ptr gives a pointer with no control block: it frees nothing and
    // allocates nothing, and is valid just as long as `own_`.
    file_ = std::shared_ptr<SharedFile>(std::shared_ptr<SharedFile>(), &*own_);
}

// Offered only before the first next_chunk() call, so the span goes out one way or the other. An
// empty span still yields a region, with length 0.
std::optional<http::FileRegion> FileStream::file_region() const {
    if (!direct_ || started_)
        return std::nullopt;
    const int fd = file_->native_handle();
    if (fd < 0)
        return std::nullopt;
    return http::FileRegion{fd, offset_, done_ ? 0 : remaining_};
}

std::optional<std::string_view> FileStream::memory_view() const {
    const std::string* content = file_->descriptor().content();
    if (started_ || content == nullptr)
        return std::nullopt;
    // Done without having started means the span was empty from the beginning; answering before
    // the bounds check lets its offset lie anywhere.
    if (done_)
        return std::string_view();
    // Comparing by subtraction avoids overflow in offset + remaining, and the first test keeps the
    // subtraction from wrapping. With 100 bytes held and offset 40, a remainder of 60 fits and 61
    // does not.
    if (offset_ > content->size() || remaining_ > content->size() - offset_)
        return std::nullopt;  // a span past the bytes held: read from the file
    return std::string_view(*content).substr(static_cast<std::size_t>(offset_),
                                             static_cast<std::size_t>(remaining_));
}

boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> FileStream::next_chunk() {
    if (failure_)
        co_return tl::unexpected(*failure_);
    if (done_)
        co_return std::nullopt;
    if (!started_) {
        started_ = true;
        // Reads are positional: the descriptor's position stays where it is, so it need not
        // be rewound when it goes back to the cache.
        file_->descriptor().set_keep_position(true);
    }
    // A span of 150000 bytes is asked for as 65536, 65536 and 18928 when no read comes back short.
    const std::size_t size =
        remaining_ < file_chunk_size ? static_cast<std::size_t>(remaining_) : file_chunk_size;
    if (size == 0) {
        done_ = true;
        co_return std::nullopt;
    }
    Result<std::string> read = std::string();
    const std::string* content = file_->descriptor().content();
    // The whole chunk has to lie within the content held; otherwise the file itself is read.
    if (content != nullptr && offset_ <= content->size() && size <= content->size() - offset_) {
        read = std::string(content->data() + offset_, size);
    } else if (auto cached = read_cached_file_at(file_->native_handle(), offset_, size)) {
        read = std::move(*cached);
    } else {
        // The only point where this coroutine suspends. Members are used again afterwards, so the
        // stream has to stay alive until the read completes.
        read = co_await read_file_at(*file_, offset_, size);
    }
    if (!read) {
        failure_ = read.error();
        co_return tl::unexpected(read.error());
    }
    if (read->empty()) {
        // The file shrank after its length was announced: ending here would pass a short body
        // off as complete, so the stream fails and the connection cannot carry on as if the
        // response were whole.
        failure_ = Error(fmt::format(
            "the file ended {} bytes short of the announced length (it shrank while being sent)",
            remaining_));
        co_return tl::unexpected(*failure_);
    }
    // A short but non-empty read is normal: the position moves by what arrived, and the next call
    // asks for the rest.
    const std::uint64_t n = read->size();
    offset_ = offset_ > UINT64_MAX - n ? UINT64_MAX : offset_ + n;
    if (n >= remaining_) {
        remaining_ = 0;
        done_ = true;
    } else {
        remaining_ -= n;
    }
    co_return std::move(*read);
}

MultipartRangesStream::MultipartRangesStream(http::FileDescriptor descriptor, std::string boundary,
                                             std::deque<ByteRange> ranges,
                                             std::optional<std::string> content_type,
                                             std::uint64_t total_size)
    : file_(std::make_shared<SharedFile>(std::move(descriptor))),
      boundary_(std::move(boundary)),
      ranges_(std::move(ranges)),
      content_type_(std::move(content_type)),
      total_size_(total_size) {
    // The value is copied as is into every part head, where a line break would start a header line
    // of its own. An unusable type is dropped and the parts go out without one.
    if (content_type_ && !http::is_writable_header_value(*content_type_))
        content_type_.reset();
}

// Two ranges come out as head, bytes, head, bytes, closing delimiter, then none; the bytes of a
// part may take several chunks.
boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> MultipartRangesStream::next_chunk() {
    bool part_ended = false;
    while (current_) {
        auto item = co_await current_->next_chunk();
        // Errors and chunks both pass straight through. After an error `current_` stays set, so
        // later calls get the same stored failure and never reach the closing delimiter.
        if (!item || *item)
            co_return item;
        current_.reset();
        part_ended = true;
    }
    if (ranges_.empty()) {
        // The delimiter is sent only by the call that saw the last part end; a stream built with
        // no ranges ends at once with no bytes.
        if (part_ended && !closed_) {
            closed_ = true;
            std::string closing;
            closing.reserve(boundary_.size() + 8);
            closing.append("\r\n--").append(boundary_).append("--\r\n");
            co_return closing;
        }
        closed_ = true;
        co_return std::nullopt;
    }

    const ByteRange range = ranges_.front();
    ranges_.pop_front();
    // An empty file has no last position; its parts, if any reach here, are empty.
    std::uint64_t last = range.last;
    std::uint64_t length = 0;
    // ByteRange counts its last byte in. With a total of 1000, the range 900 to 1999 is clamped to
    // last 999 and length 100.
    if (total_size_ > 0) {
        last = std::min(range.last, total_size_ - 1);
        length = last + 1 < range.first ? 0 : last - range.first + 1;
    }
    // Set up before the head is returned, so the next call continues with this part's bytes. The
    // exclusive end is first + length.
    current_.emplace(file_, range.first, range.first + length);

    std::string head;
    head.reserve(boundary_.size() + 96 + (content_type_ ? content_type_->size() : 0));
    if (!first_part_)
        head.append("\r\n");
    first_part_ = false;
    head.append("--").append(boundary_).append("\r\n");
    head.append("content-range: bytes ")
        .append(std::to_string(range.first))
        .append("-")
        .append(std::to_string(last))
        .append("/")
        .append(std::to_string(total_size_))
        .append("\r\n");
    if (content_type_)
        head.append("content-type: ").append(*content_type_).append("\r\n");
    // The blank line ends the part's header fields; the file bytes follow directly.
    head.append("\r\n");
    co_return head;
}

}  // namespace tarvex::http_static
