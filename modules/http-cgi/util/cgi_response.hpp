#pragma once

// The CGI-style response that scripts, FastCGI responders and SCGI servers write: a header
// block ended by an empty line, then the body. The reader finds the block's end across reads,
// applies the Status and Location rules, and hands the rest on as a streamed body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "types/http/header_map.hpp"
#include "types/http/http_body.hpp"

namespace tarvex::http_cgi {

// Where the bytes of a response come from: a pipe, a socket, FastCGI standard-output records.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes into `data`; 0 at the end of the stream.
    virtual boost::asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size) = 0;
    // The next bytes as a chunk of at most `max` bytes, empty at the end of the stream. A source
    // that knows how much has arrived gives all of it (up to `max`) at once and waits only while
    // nothing has, so that a large answer leaves in few writes and a slow one still streams;
    // this one reads once into room of 16 KiB.
    virtual boost::asio::awaitable<Result<http::BodyChunk>> read_chunk(std::size_t max);
};

// The largest chunk a response body hands on at once.
inline constexpr std::size_t max_body_chunk = 128 * 1024;

struct CgiResponseHead {
    std::uint16_t status = 200;
    http::HeaderMap headers;
    // Bytes of the header block in the read buffer (0 when the output had none).
    std::size_t block_size = 0;
};

// Header blocks are bounded, so a program cannot make the server buffer without end.
inline constexpr std::size_t max_header_block = 64 * 1024;

// The end of the header block (the offset just behind its terminating run), scanning `buffer`
// from `scan_from` (rewound by three bytes by the caller between reads); none when not found yet.
std::optional<std::size_t> find_header_block_end(std::string_view buffer, std::size_t scan_from);

// Parses a complete header block (terminator included). Errors are the display texts.
Result<CgiResponseHead> parse_cgi_head(std::string_view block);

// The body length a head announces with its Content-Length line, for a status that has a body;
// none when it announces none or a value that is not one length.
std::optional<std::uint64_t> announced_body_length(const CgiResponseHead& head);

// The response body: the bytes read behind the head first, then the rest of the source. A body
// whose head announced its length gives that many bytes: what the program writes beyond them is
// read and dropped, and a source that ends before them fails the body, so that the client sees
// a cut answer instead of a complete one.
class CgiBodyStream final : public http::HttpBodyStream {
  public:
    CgiBodyStream(std::string leftover, std::unique_ptr<ByteSource> source,
                  std::optional<std::uint64_t> announced = std::nullopt)
        : leftover_(std::move(leftover)), source_(std::move(source)), announced_(announced) {}
    boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override;
    // What is left of the announced length. Once all of it was given the stream still reads its
    // source to the end (a FastCGI connection is whole again only then), so it no longer says
    // that nothing is left.
    std::optional<std::uint64_t> remaining_length() const override {
        if (!announced_ || (given_ == *announced_ && given_ > 0))
            return std::nullopt;
        return *announced_ - given_;
    }

  private:
    std::string leftover_;
    boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> drain();
    std::optional<http::BodyChunk> counted(http::BodyChunk chunk);

    std::unique_ptr<ByteSource> source_;
    std::optional<std::uint64_t> announced_;
    std::uint64_t given_ = 0;
    bool ended_ = false;
    std::optional<Error> failed_;
};

struct CgiResponse {
    CgiResponseHead head;
    std::unique_ptr<CgiBodyStream> body;
};

// Reads and parses the head; the body stream keeps the source.
boost::asio::awaitable<Result<CgiResponse>> read_cgi_response(std::unique_ptr<ByteSource> source);

// A head and the bytes read behind it. `ended`: the source ended without a header block, and
// `rest` is all it gave (the body of a response without a head; the source is not to be read
// again).
struct CgiHeadRead {
    CgiResponseHead head;
    std::string rest;
    bool ended = false;
};
// Reads and parses the head from a source the caller keeps, for a caller that may need no body
// stream (an answer that came whole with its head).
boost::asio::awaitable<Result<CgiHeadRead>> read_cgi_head(ByteSource& source);

// Reads a whole stream as text, keeping at most `limit` bytes (the rest is read and dropped).
boost::asio::awaitable<std::string> read_all_text(ByteSource& source, std::size_t limit);

}  // namespace tarvex::http_cgi
