#pragma once

// Response bodies read from an already open file while the connection drains them: one span
// (FileStream) or several ranges as "multipart/byteranges" (MultipartRangesStream). Reads are
// positional and run on the blocking pool on a duplicate of the descriptor, so an event-loop
// thread never blocks on the disk and the descriptor's own position plays no part.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "modules/http-static/util/range.hpp"
#include "types/http/extensions.hpp"
#include "types/http/file_descriptor.hpp"
#include "types/http/http_body.hpp"

namespace tarvex::http_static {

inline constexpr std::size_t file_chunk_size = 65536;

// An open file shared by a body and its parts. Lives on the thread that made it: dropping the
// last reference closes the descriptor.
class SharedFile {
  public:
    explicit SharedFile(http::FileDescriptor&& descriptor);
    ~SharedFile();
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

    http::FileDescriptor& descriptor() noexcept { return descriptor_; }
    const http::FileDescriptor& descriptor() const noexcept { return descriptor_; }
    int native_handle() const noexcept;
    std::thread::id owner_thread() const noexcept { return owner_; }

    // A duplicate for reads on the blocking pool, made on first use: a read still running
    // after its body was dropped then works on a descriptor nobody can close or reuse.
    Result<std::shared_ptr<const http::FileHandle>> pool_handle();

  private:
    http::FileDescriptor descriptor_;
    std::shared_ptr<const http::FileHandle> pool_handle_;
    std::thread::id owner_;
};

// Up to `size` bytes at `offset` (fewer at the end of the file, none past it), on the pool.
boost::asio::awaitable<Result<std::string>> read_file_at(SharedFile& file, std::uint64_t offset,
                                                         std::size_t size);

// Up to `size` bytes at `offset` when they are already in memory (the page cache), read on the
// calling thread without waiting for the disk; none when that is not possible (nothing cached,
// a file system that cannot tell, the end of the file, an error).
std::optional<std::string> read_cached_file_at(int fd, std::uint64_t offset, std::size_t size);

// The bytes of [start, end) of the file, in chunks of at most file_chunk_size. The bytes come
// from the descriptor's content when a cache holds the file in memory; otherwise reads are
// served from the page cache on the calling thread when possible and go to the blocking pool. A
// file that became shorter than the span fails the stream once its bytes run out: the body was
// announced with the span's length, and a short body must not look complete.
class FileStream final : public http::HttpBodyStream {
  public:
    // `direct`: offer the span to drivers that send files themselves (FileRegion).
    FileStream(std::shared_ptr<SharedFile> file, std::uint64_t start, std::uint64_t end,
               bool direct = false);
    FileStream(http::FileDescriptor&& descriptor, std::uint64_t start, std::uint64_t end,
               bool direct = false);

    boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override;
    // The bytes of the span still to come: the connection drivers frame the body by it, so it
    // must agree with the Content-Length the stages announce.
    std::optional<std::uint64_t> remaining_length() const override {
        return done_ ? 0 : remaining_;
    }
    std::optional<http::FileRegion> file_region() const override;
    // The span in memory, when the descriptor's content holds the file.
    std::optional<std::string_view> memory_view() const override;

    bool done() const noexcept { return done_; }

    // Every file answer makes one stream and lets go of it with the response, before its
    // thread's next answer: the thread's last freed one is used again.
    static void* operator new(std::size_t size) {
        return http::detail::RecycledBlock<FileStream>::take(size);
    }
    static void operator delete(void* block, std::size_t size) noexcept {
        http::detail::RecycledBlock<FileStream>::give(block, size);
    }

  private:
    // The file of a stream made from a descriptor, held here rather than on a heap of its own;
    // `file_` then refers to it without sharing. It also keeps the stream from being copied or
    // moved, which would leave `file_` behind.
    std::optional<SharedFile> own_;
    std::shared_ptr<SharedFile> file_;
    std::uint64_t offset_;
    std::uint64_t remaining_;
    bool done_;
    bool started_ = false;
    bool direct_;
    std::optional<Error> failure_;  // repeated to every later call
};

// Several ranges of one file, each under its part head, then the closing delimiter. Ranges
// are sent in the order given; a last beyond the file is clamped to it.
class MultipartRangesStream final : public http::HttpBodyStream {
  public:
    MultipartRangesStream(http::FileDescriptor descriptor, std::string boundary,
                          std::deque<ByteRange> ranges, std::optional<std::string> content_type,
                          std::uint64_t total_size);

    boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override;

    // True once nothing is left to send: no part in progress and no range waiting.
    bool finished() const noexcept { return !current_ && ranges_.empty() && closed_; }

  private:
    std::shared_ptr<SharedFile> file_;
    std::optional<FileStream> current_;
    std::string boundary_;
    std::deque<ByteRange> ranges_;
    std::optional<std::string> content_type_;
    std::uint64_t total_size_;
    bool first_part_ = true;
    bool closed_ = false;
};

}  // namespace tarvex::http_static
