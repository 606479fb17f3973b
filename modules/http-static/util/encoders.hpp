#pragma once

// On-the-fly coding of static files: a body that reads another body (the file's stream) and
// hands on its gzip, raw DEFLATE, Zstandard or Brotli form in pieces of at most 16 KiB. The
// moderate fixed parameters bound the memory and CPU one coded response costs.

#include <cstdint>
#include <memory>

#include "core/result.hpp"
#include "modules/http-static/util/coding.hpp"
#include "types/http/http_body.hpp"

namespace tarvex::http_static {

inline constexpr std::size_t coded_piece_size = 16384;

// One coder's state. `input` may be empty; with `finish` the coded stream is ended.
class Encoder {
  public:
    virtual ~Encoder() = default;
    virtual Result<void> encode(std::string_view input, bool finish, std::string& out) = 0;
};

// gzip: one member with modification time 0 and operating system 255, DEFLATE level 4 with a
// 32 KiB window. deflate: the raw stream with the same parameters. zstd: one frame, level 4,
// window log 17, hash log 10, with the size pledged. br: quality 4, window 17 bits.
Result<std::unique_ptr<Encoder>> make_encoder(Coding coding, std::uint64_t source_size);

// The coded form of `source`. Identity is not a coding here.
Result<std::unique_ptr<http::HttpBodyStream>> make_encoding_stream(
    Coding coding, std::unique_ptr<http::HttpBodyStream> source, std::uint64_t source_size);

}  // namespace tarvex::http_static
