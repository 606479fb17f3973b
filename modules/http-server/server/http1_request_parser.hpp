#pragma once
// The HTTP/1.x request head and body parser of the connection driver.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/verb.hpp>

#include "types/http/http_message.hpp"

namespace tarvex::http_server {

// The method, target and header fields go from the read buffer straight into the request we
// hand on. The head is read a line at a time, each line once it is whole: a line's bytes are
// checked and its field copied into the request's header map in one pass, and the line leaves
// the read buffer (which the next read may move). A line that came in part is read again only
// once a byte came that can end or spoil it (a blank after the method, a colon, a control ...):
// the new bytes alone are looked through for one, so that a head that trickles in costs work in
// proportion to its length, and a fault is found at the same byte however the head arrives.
// Lines of one name are grouped where the name first came, in arrival order, once the head is
// whole.
//
// The body only collects what the last read brought: the driver hands those bytes on as one
// chunk and starts the next chunk empty, so a large upload costs no more memory than one read
// (nothing is reserved for the announced length). A chunked body is decoded here, its chunk
// lines and its trailer section bounded; trailer fields are checked and dropped.
//
// Every fault is one of Beast's HTTP error codes: the driver answers header_limit with 431,
// the other faults with 400, and tells need_more and partial_message from the rest.
class RequestParser final {
  public:
    using error_code = boost::system::error_code;

    // The longest chunk-size line (extensions included), and the largest trailer section.
    static constexpr std::size_t max_chunk_head = 64 * 1024;
    // The longest field value made of folded lines, and the most lines folded into one.
    static constexpr std::size_t max_folded_value = 4096;
    static constexpr unsigned max_folded_lines = 128;
    // The most field lines of a head. Telling a line's name from those before it, and keeping
    // lines of one name together, compares it with the lines before it: without a bound, a head
    // of thousands of short lines would hold the connection's thread for a tenth of a second.
    static constexpr std::size_t max_fields = 256;

    // The largest head: request line, fields and the empty line that ends them.
    void header_limit(std::uint32_t limit) noexcept { header_limit_ = limit; }
    // The largest body, announced or chunked.
    void body_limit(std::optional<std::uint64_t> limit) noexcept { body_limit_ = limit; }

    // Parses from the start of `bytes`, which begin where the bytes the last call used ended;
    // returns how many it used. Whole lines of the head are used as they come, and the call
    // returns at the end of the head; body bytes are used as they come.
    std::size_t put(boost::asio::const_buffer bytes, error_code& ec);
    // The stream ended: partial_message unless the request is complete.
    void put_eof(error_code& ec);

    bool got_some() const noexcept { return state_ != State::Nothing; }
    bool is_header_done() const noexcept { return state_ > State::Fields; }
    bool is_done() const noexcept { return state_ == State::Complete; }
    bool chunked() const noexcept { return (flags_ & flag_chunked) != 0; }
    // The announced length, and what is still to come of it.
    std::optional<std::uint64_t> content_length() const noexcept { return length(declared_); }
    std::optional<std::uint64_t> content_length_remaining() const noexcept { return length(left_); }

    // The request as read, once the head is done; the body stays with the parser.
    http::HttpRequest& request() noexcept { return request_; }
    // Whether the target as sent is a URI we can work with; the request's URI is that URI.
    bool target_valid() const noexcept { return target_valid_; }
    unsigned version() const noexcept { return version_; }
    boost::beast::http::verb method() const noexcept { return method_; }
    std::string& body() noexcept { return body_; }
    const std::string& body() const noexcept { return body_; }
    // Whether the head asks to keep the connection: the first Connection field's tokens,
    // against the version's default.
    bool keep_alive() const noexcept {
        if (!(flags_ & flag_connection_field)) {
            return version_ >= 11;
        }
        return version_ < 11 ? (flags_ & flag_keep_alive) != 0 : (flags_ & flag_close) == 0;
    }

  private:
    // Where the parse is: the head's lines, the body, then done.
    enum class State : std::uint8_t {
        Nothing,
        RequestLine,
        Fields,
        Body,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        Trailers,
        Complete
    };
    // What the head told, as bits of flags_; flag_transfer_encoding marks a Transfer-Encoding
    // field that does not end in chunked (so far).
    enum : unsigned {
        flag_content_length = 1u << 0,
        flag_chunked = 1u << 1,
        flag_transfer_encoding = 1u << 2,
        flag_connection_field = 1u << 3,
        flag_close = 1u << 4,
        flag_keep_alive = 1u << 5,
        flag_duplicates = 1u << 6
    };

    std::optional<std::uint64_t> length(std::uint64_t bytes) const noexcept {
        return (flags_ & flag_content_length) ? std::optional<std::uint64_t>(bytes) : std::nullopt;
    }

    // What the look for a line's end went through last, in the part of a line that came: the
    // line is parsed again only once a byte that this class does not hold has come.
    enum class Resume : std::uint8_t { Any, Token, Target, Text };

    // Whether the bytes that came since the last look at [first, last) can end, or spoil, the
    // line that came in part.
    bool worth_parsing(const char* first, const char* last) noexcept;
    // Where a parse that waits for more stops, with need_more, and what it waits for.
    const char* wait(Resume resume, const char* at, error_code& ec) noexcept;
    static const char* fail(boost::beast::http::error fault, error_code& ec) noexcept;
    std::size_t parse_head(const char* p, std::size_t n, error_code& ec);
    std::size_t parse_body(const char* p, std::size_t n, error_code& ec);
    // The request line at p, which [p, last) holds up to its line feed; its end, or null with
    // the fault.
    const char* parse_request_line(const char* p, const char* last, error_code& ec);
    // The whole field lines from p on, up to and with the empty line that ends them; where the
    // lines used end (the head's end once `ended`), or null with the fault.
    const char* parse_fields(const char* p, const char* last, bool& ended, error_code& ec);
    void take_field(std::string_view name, std::string_view value, error_code& ec);
    // Content-Length and Transfer-Encoding lines.
    error_code take_length(std::string_view value);
    error_code take_codings(std::string_view value);
    void take_trailer(std::string_view name, std::string_view value, error_code& ec);
    void finish_head(error_code& ec);
    void group_duplicates();

    http::HttpRequest request_;
    std::string body_;
    // A value made of folded lines.
    std::string folded_;
    std::optional<std::uint64_t> body_limit_;
    std::uint64_t declared_ = 0;
    // Bytes of the declared length, or of the current chunk, still to come.
    std::uint64_t left_ = 0;
    // Body bytes the chunks announced so far.
    std::uint64_t chunked_total_ = 0;
    // How many bytes of the head (or of the trailer section) were used already.
    std::size_t used_ = 0;
    // How far the unused bytes were looked through, in vain, for a byte outside `resume_`.
    std::size_t scanned_ = 0;
    // One bit per hash of each field name seen: names whose bit was clear are new.
    std::uint64_t names_seen_ = 0;
    std::uint32_t header_limit_ = 8192;
    unsigned version_ = 11;
    unsigned flags_ = 0;
    boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
    State state_ = State::Nothing;
    Resume resume_ = Resume::Any;
    bool target_valid_ = false;
};

// Parses what the buffer holds, up to the end of the head when `head_only`; `need_more` is no
// error.
boost::system::error_code parse_buffered(boost::beast::flat_buffer& buffer, RequestParser& parser,
                                         bool head_only);

}  // namespace tarvex::http_server
