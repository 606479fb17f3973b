#pragma once

// Coding a body while it streams: a body that reads another body and hands on its gzip, raw
// DEFLATE, Zstandard or Brotli form in pieces of at most 16 KiB. Static files and response
// compression use it. Per coded body there is one coder state, the input chunk being coded and
// the one piece being filled; the body is never held whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "types/http/content_coding.hpp"
#include "types/http/http_body.hpp"

namespace tarvex::http {

inline constexpr std::size_t coded_piece_size = 16384;

struct EncoderOptions {
    // The size of what will be coded, when known: zstd writes it into its frame header and
    // Brotli tunes itself by it.
    std::optional<std::uint64_t> source_size;
    // Brotli's input block bits (lgblock); 0 leaves the encoder's choice.
    int brotli_block_bits = 0;
};

// One coder's state.
class Encoder {
  public:
    virtual ~Encoder() = default;
    // Codes from the front of `input` (advancing it) into at most `room` bytes at `out` and
    // returns how many it wrote. It stops when `out` is full or, without `finish`, when the
    // input is used up. With `finish` the input is the last, and `finished` becomes true once
    // the stream's end has been written whole.
    virtual Result<std::size_t> encode(std::string_view& input, bool finish, char* out,
                                       std::size_t room, bool& finished) = 0;
};

// gzip: one member with modification time 0 and operating system 255 (header bytes
// 1F 8B 08 00 00 00 00 00 00 FF), DEFLATE level 4, 32 KiB window, memory level 8. deflate: the
// raw stream with the same parameters. zstd: one frame, level 4, window log 17, hash log 10.
// br: quality 4, window 17 bits. Identity is not a coding here.
Result<std::unique_ptr<Encoder>> make_encoder(Coding coding, const EncoderOptions& options);

// The coded form of `source`, in pieces of 1 to coded_piece_size bytes; it reports no length and
// carries no trailers (those of the source are dropped). An error of the source or of the
// coder ends it with that error.
Result<std::unique_ptr<HttpBodyStream>> make_encoding_stream(Coding coding,
                                                             std::unique_ptr<HttpBodyStream> source,
                                                             const EncoderOptions& options);

inline Result<std::unique_ptr<HttpBodyStream>> make_encoding_stream(
    Coding coding, std::unique_ptr<HttpBodyStream> source, std::uint64_t source_size) {
    return make_encoding_stream(coding, std::move(source), EncoderOptions{source_size, 0});
}

// A body as a stream: a buffer becomes one chunk, an empty body no chunk at all.
std::unique_ptr<HttpBodyStream> body_as_stream(HttpBody body);

}  // namespace tarvex::http
