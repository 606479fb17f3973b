#pragma once

// The parser of upstream HTTP/1.1 responses. It reads a head only once the whole of it is there
// (up to max_response_head bytes), in one pass over its bytes, collecting the fields into a
// HeaderMap with lower-case names, and then the body as its framing says: a Content-Length, the
// chunked coding (trailer fields apart from the head), or the end of the connection. Every
// fault is one of Beast's HTTP error codes, so that callers tell `need_more` and
// `partial_message` from the rest as they would with Beast's own parser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "types/http/header_map.hpp"

namespace tarvex::http_client {

// The largest response head (and trailer section) we take, and the largest read the client
// makes at once.
inline constexpr std::uint32_t max_response_head = 417792;
inline constexpr std::size_t read_chunk_size = 65536;
// The longest chunk-size line, extensions included.
inline constexpr std::size_t max_chunk_line = 8192;
// The longest field value made of folded lines.
inline constexpr std::size_t max_folded_value = 4096;

class ResponseParser final {
  public:
    using error_code = boost::system::error_code;

    // Parses from the start of `bytes`, which begin where the bytes the last call used ended;
    // returns how many it used. A head is used whole or not at all (need_more until it is
    // there); body bytes are used as they come. Once the message is done nothing more is taken.
    std::size_t put(boost::asio::const_buffer bytes, error_code& ec);
    // The stream ended: completes a body that runs to the end of the connection, and is
    // partial_message for anything else that has not ended.
    void put_eof(error_code& ec);
    // The answer to a HEAD request: no body whatever the head says.
    void skip(bool skip_body) noexcept { skip_body_ = skip_body; }

    bool got_some() const noexcept { return state_ != State::Nothing; }
    bool is_header_done() const noexcept { return state_ > State::Head; }
    bool is_done() const noexcept { return state_ == State::Complete; }
    // Whether the connection may carry another exchange after this one (read once the head is
    // done).
    bool keep_alive() const noexcept;
    bool chunked() const noexcept { return (flags_ & flag_chunked) != 0; }
    std::optional<std::uint64_t> content_length() const noexcept {
        if (flags_ & flag_content_length)
            return declared_;
        return std::nullopt;
    }
    // Whether the head announced a body (a length above 0 or a transfer coding), whether or not
    // this answer may carry one.
    bool announces_body() const noexcept {
        return (flags_ & (flag_chunked | flag_transfer_encoding)) != 0 ||
               ((flags_ & flag_content_length) != 0 && declared_ > 0);
    }
    std::optional<std::uint64_t> content_length_remaining() const noexcept {
        if (flags_ & flag_content_length)
            return left_;
        return std::nullopt;
    }

    unsigned status() const noexcept { return status_; }
    unsigned version() const noexcept { return version_; }
    http::HeaderMap& headers() noexcept { return headers_; }
    // Body bytes parsed and not yet taken.
    std::string& body() noexcept { return body_; }
    std::optional<http::HeaderMap>& trailers() noexcept { return trailers_; }

    // Leaves the head's connection fields out of headers(): Connection, Keep-Alive,
    // Proxy-Connection and Transfer-Encoding, and Upgrade unless the status is 101. The framing
    // and keep-alive are read from them all the same; the Connection lines' values are kept,
    // joined by commas, in connection_tokens().
    void drop_connection_fields() noexcept { drop_connection_fields_ = true; }
    bool drops_connection_fields() const noexcept { return drop_connection_fields_; }
    std::string& connection_tokens() noexcept { return connection_tokens_; }

  private:
    enum class State : std::uint8_t {
        Nothing,
        Head,
        Body,
        BodyToEof,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        Trailers,
        Complete,
    };
    static constexpr unsigned flag_http11 = 1u << 0;
    static constexpr unsigned flag_content_length = 1u << 1;
    static constexpr unsigned flag_chunked = 1u << 2;
    static constexpr unsigned flag_transfer_encoding = 1u << 3;
    static constexpr unsigned flag_connection_close = 1u << 4;
    static constexpr unsigned flag_connection_keep_alive = 1u << 5;
    static constexpr unsigned flag_need_eof = 1u << 6;
    // A transfer coding other than chunked was named.
    static constexpr unsigned flag_other_coding = 1u << 7;

    std::size_t parse_head(const char* p, std::size_t n, error_code& ec);
    std::size_t parse_body(const char* p, std::size_t n, error_code& ec);
    // The status line and the fields of a head that starts at p, where [p, last) holds all
    // that came of it; the head's end, or null with need_more when the head is not all there,
    // or with the fault.
    const char* parse_status_and_fields(const char* p, const char* last, error_code& ec);
    // The field lines from p up to and with the empty line that ends them, into the head's
    // fields, or the trailers once the head is done; the end, or null as above.
    const char* parse_fields(const char* p, const char* last, error_code& ec);
    void take_field(std::string_view name, std::string_view value, error_code& ec);
    void finish_head();

    http::HeaderMap headers_;
    std::optional<http::HeaderMap> trailers_;
    std::string body_;
    std::string connection_tokens_;
    // Where the look for the end of the head (or of the trailers) goes on.
    std::size_t scanned_ = 0;
    std::uint64_t declared_ = 0;
    // Bytes of the declared length, or of the current chunk, still to come.
    std::uint64_t left_ = 0;
    unsigned status_ = 0;
    unsigned version_ = 11;
    unsigned flags_ = 0;
    State state_ = State::Nothing;
    bool head_done_ = false;
    bool skip_body_ = false;
    bool drop_connection_fields_ = false;
};

}  // namespace tarvex::http_client
