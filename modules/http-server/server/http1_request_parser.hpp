#pragma once
// The HTTP/1.x request head and body parser of the connection driver: Beast's parser with the
// request's own storage behind it.

#include <bitset>
#include <cstdint>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/container/small_vector.hpp>

#include "types/http/http_message.hpp"

namespace tarvex::http_server {

// The method, target and header fields go from the read buffer straight into the request we
// hand on, instead of into a Beast message first and then into ours. Every field is copied
// into the request as it is parsed: Beast hands over a head field by field as its lines arrive,
// and the read buffer they point into may be grown (moved) by the next read before the head is
// whole. The body only collects what the last read brought: the driver hands those bytes on
// as one chunk and starts the next chunk empty, so a large upload costs no more memory than one
// read (nothing is reserved for the announced length).
class RequestParser final : public boost::beast::http::basic_parser<true> {
  public:
    // The request as read, once the head is done; the body stays with the parser.
    http::HttpRequest& request() noexcept { return request_; }
    // Whether the target as sent is a URI we can work with; the request's URI is that URI.
    bool target_valid() const noexcept { return target_valid_; }
    unsigned version() const noexcept { return version_; }
    boost::beast::http::verb method() const noexcept { return method_; }
    std::string& body() noexcept { return body_; }
    const std::string& body() const noexcept { return body_; }
    // Whether the head asks to keep the connection, as a Beast message tells it: the first
    // Connection field's tokens, against the version's default.
    bool keep_alive() const noexcept {
        if (!connection_field_) {
            return version_ >= 11;
        }
        return version_ < 11 ? connection_keep_alive_ : !connection_close_;
    }
    // Whether a chunked body is between chunks: what is left unparsed is a chunk-size line (or
    // the last chunk's trailer section), which only a CRLF may end.
    bool in_chunk_line() const noexcept { return chunk_line_; }

  private:
    using error_code = boost::system::error_code;

    bool same_name(std::size_t a, std::size_t b) const noexcept;

    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_text,
                         boost::beast::string_view target, int version, error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override;
    void on_field_impl(boost::beast::http::field id, boost::beast::string_view name,
                       boost::beast::string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    http::HttpRequest request_;
    std::string body_;
    // The number Beast knows each line's name by, in the order of the request's lines.
    boost::container::small_vector<boost::beast::http::field, 24> ids_;
    std::bitset<512> known_seen_;
    boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
    unsigned version_ = 11;
    bool duplicates_ = false;
    bool target_valid_ = false;
    bool connection_field_ = false;
    bool connection_close_ = false;
    bool connection_keep_alive_ = false;
    bool transfer_encoding_ = false;
    bool chunk_line_ = false;
};

// Parses what the buffer holds, a step at a time (a chunk header, a piece of body ...), up to
// the end of the head when `head_only`; `need_more` is no error.
boost::system::error_code parse_buffered(boost::beast::flat_buffer& buffer, RequestParser& parser,
                                         bool head_only);

}  // namespace tarvex::http_server
