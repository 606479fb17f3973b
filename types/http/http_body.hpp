#pragma once

// The body of a request or response: nothing, one whole buffer, or a stream read chunk by chunk.
// A body is move-only and is consumed by reading; connection drivers hand the chunks of a stream
// on as they come, so a body passes through the server without being copied or gathered.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::http {

// Bytes of a body; ownership moves with the chunk.
using BodyChunk = std::string;

// One span of an open regular file, sent unchanged. A driver that can hand a file to the socket
// itself (sendfile on a plain TCP connection) may send the span straight from the descriptor
// instead of reading the stream, and then drops the stream unread. The descriptor stays owned
// by the stream. A file that shrank meanwhile yields fewer bytes than `length`: the driver then
// cannot complete the response and must close the connection.
struct FileRegion {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A body that arrives (or is produced) over time. Implemented by the connection drivers (the
// client's request body), upstream connections and body transforms.
class HttpBodyStream {
  public:
    virtual ~HttpBodyStream() = default;
    // The next chunk, none at the end of the body, or an error when the source failed. A chunk
    // is never empty. After the end or an error, further calls return the same outcome.
    virtual boost::asio::awaitable<Result<std::optional<BodyChunk>>> next_chunk() = 0;
    // The number of bytes still to come when the source knows it (a Content-Length).
    virtual std::optional<std::uint64_t> remaining_length() const { return std::nullopt; }
    // The trailer fields that followed the data, once next_chunk() has reported the end; none
    // when the body had no trailers (or they were taken already).
    virtual std::optional<HeaderMap> take_trailers() { return std::nullopt; }
    // The file span this stream would read, when it sends one unchanged and has not been read
    // from yet (see FileRegion).
    virtual std::optional<FileRegion> file_region() const { return std::nullopt; }
    // The rest of the body when the stream holds it in memory already and has not been read
    // from yet. A driver may send these bytes itself and then drop the stream unread; they stay
    // valid for as long as the stream lives. Must agree with remaining_length() where both are
    // given.
    virtual std::optional<std::string_view> memory_view() const { return std::nullopt; }
};

class HttpBody {
  public:
    enum class Kind : std::uint8_t { Empty, Buffer, Stream };

    HttpBody() = default;
    static HttpBody from_buffer(std::string bytes);
    static HttpBody from_stream(std::unique_ptr<HttpBodyStream> stream);

    HttpBody(HttpBody&&) noexcept = default;
    HttpBody& operator=(HttpBody&&) noexcept = default;
    HttpBody(const HttpBody&) = delete;
    HttpBody& operator=(const HttpBody&) = delete;

    Kind kind() const noexcept { return static_cast<Kind>(state_.index()); }
    bool is_empty() const noexcept { return kind() == Kind::Empty; }
    // The whole buffer of a Buffer body; null otherwise.
    const std::string* buffer() const noexcept { return std::get_if<std::string>(&state_); }
    HttpBodyStream* stream() noexcept {
        auto* s = std::get_if<std::unique_ptr<HttpBodyStream>>(&state_);
        return s ? s->get() : nullptr;
    }

    // The stream of a Stream body, taken out (the body is empty afterwards); null for the other
    // kinds, which keep what they hold.
    std::unique_ptr<HttpBodyStream> take_stream() noexcept {
        auto* s = std::get_if<std::unique_ptr<HttpBodyStream>>(&state_);
        if (s == nullptr)
            return nullptr;
        std::unique_ptr<HttpBodyStream> out = std::move(*s);
        state_ = std::monostate{};
        return out;
    }

    // Bytes still to come when known: 0 for an empty body, the buffer's size, or the stream's
    // remaining length.
    std::optional<std::uint64_t> remaining_length() const noexcept;

    // Reads the next chunk. A buffer is handed over whole as one chunk (an empty buffer as none)
    // and the body is empty afterwards.
    boost::asio::awaitable<Result<std::optional<BodyChunk>>> next_chunk();

    // The trailers of a stream body after its end (see HttpBodyStream); none otherwise.
    std::optional<HeaderMap> take_trailers() {
        HttpBodyStream* s = stream();
        return s ? s->take_trailers() : std::nullopt;
    }

    // Gathers the rest of the body into one buffer, failing with "body exceeds {limit} bytes"
    // before taking more than `limit` bytes. For stages that must see the whole body.
    boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit);

  private:
    std::variant<std::monostate, std::string, std::unique_ptr<HttpBodyStream>> state_;
};

}  // namespace tarvex::http
