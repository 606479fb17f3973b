#pragma once

// The administration listener's HTTP/1 request reader: a bounded parser of the small requests
// the API takes, which reads a head in place in the connection's buffer (views, no copies, no
// allocation) and skips any body, since no endpoint reads one. One parser state serves every
// request of a connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvex::admin_api {

// A head may take this many bytes, request line and header lines with their line ends
// included; a larger one is refused with 431.
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;
// A body (skipped, never kept) may take this many bytes; a larger one is refused with 413.
inline constexpr std::uint64_t kMaxRequestBody = 1024 * 1024;

enum class HeadStatus {
    need_more,       // no complete head yet
    done,            // a complete head; `head_size` bytes of the input are its
    bad,             // malformed: answered 400, then the connection closes
    too_large,       // the head exceeds kMaxRequestHead: answered 431, then the connection closes
    body_too_large,  // a body longer than kMaxRequestBody: answered 413, then closed
    not_http1,  // a version other than HTTP/1.x (the HTTP/2 preface among them): closed, no answer
};

// What the listener needs of a head; the views point into the parsed input.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1 (and later minors)
    // The first value of each field, without surrounding blanks.
    std::optional<std::string_view> authorization;
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> sec_fetch_site;
    // Whether the head asks to keep the connection: the first Connection field's tokens
    // against the version's default (HTTP/1.1 persists unless "close", HTTP/1.0 only with
    // "keep-alive").
    bool keep_alive = true;
    // The body that follows the head: `content_length` bytes, or chunked.
    std::uint64_t content_length = 0;
    bool chunked = false;
    // Bytes of the input the head takes, any empty lines before its request line included.
    std::size_t head_size = 0;
};

// Looks for a complete head at the start of `input` and parses it. `scanned` carries, from one
// call to the next on a growing input, how far the search for the head's end has got, so that
// a head delivered a byte at a time costs linear work; it is reset for the next head.
HeadStatus parse_request_head(std::string_view input, std::size_t& scanned, RequestHead& head);

// Skips a chunked body a read at a time: chunk sizes, chunk extensions, data and trailer
// fields, each bounded.
class ChunkedSkipper {
  public:
    enum class Status { need_more, done, bad, too_large };

    // Consumes what it can of `input`; `used` tells how many bytes it took. At `done`, the
    // bytes after the body's end are not taken.
    Status skip(std::string_view input, std::size_t& used);
    void reset() { *this = ChunkedSkipper(); }

  private:
    enum class State { size, extension, size_lf, data, data_cr, data_lf, trailer, trailer_lf };
    State state_ = State::size;
    std::uint64_t remaining_ = 0;
    std::uint64_t total_ = 0;
    unsigned size_digits_ = 0;
    std::size_t line_bytes_ = 0;     // of the current size or trailer line
    std::size_t trailer_bytes_ = 0;  // of all trailer lines
    bool trailer_line_empty_ = true;
};

}  // namespace tarvex::admin_api
