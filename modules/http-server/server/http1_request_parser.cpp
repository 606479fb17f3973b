#include "modules/http-server/server/http1_request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "types/http/header_map.hpp"

namespace tarvex::http_server {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Stands for a string to be made from a view: a line appended with two of these has its name and
// value made in place, in the header map's own storage, instead of as strings that are then
// moved there.
struct CopyOf {
    std::string_view text;
    operator std::string() const { return std::string(text); }
    // What a header map copies into the room its line kept.
    operator std::string_view() const { return text; }
};

// Whether the unparsed bytes hold a line feed without a carriage return before it.
bool has_bare_lf(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    for (std::size_t at = text.find('\n'); at != std::string_view::npos;
         at = text.find('\n', at + 1)) {
        if (at == 0 || text[at - 1] != '\r') {
            return true;
        }
    }
    return false;
}

}  // namespace

bool RequestParser::same_name(std::size_t a, std::size_t b) const noexcept {
    if (ids_[a] != bhttp::field::unknown || ids_[b] != bhttp::field::unknown) {
        return ids_[a] == ids_[b];
    }
    const auto lines = request_.headers.begin();
    return http::iequals(lines[static_cast<std::ptrdiff_t>(a)].name,
                         lines[static_cast<std::ptrdiff_t>(b)].name);
}

void RequestParser::on_request_impl(bhttp::verb method, beast::string_view method_text,
                                    beast::string_view target, int version, error_code& ec) {
    ec = {};
    method_ = method;
    version_ = static_cast<unsigned>(version);
    // A new request's method reads GET already, as most requests' do (Beast tells GET for
    // exactly those three letters only).
    if (method != bhttp::verb::get) {
        request_.method.assign(method_text.data(), method_text.size());
    }
    auto uri = http::Uri::parse(std::string_view(target.data(), target.size()));
    target_valid_ = uri.has_value();
    if (target_valid_) {
        request_.uri = std::move(*uri);
    }
}

void RequestParser::on_response_impl(int, beast::string_view, int, error_code& ec) {
    ec = bhttp::error::bad_version;
}

// The views point into the read buffer (or, for a folded value, into Beast's scratch space)
// and are dead once this call returns: the line is copied into the request here.
void RequestParser::on_field_impl(bhttp::field id, beast::string_view name,
                                  beast::string_view value, error_code& ec) {
    ec = {};
    if (id == bhttp::field::connection && !connection_field_) {
        // Read here, while the value is at hand, instead of looked up again in the map.
        connection_field_ = true;
        bhttp::token_list tokens{value};
        connection_close_ = tokens.exists("close");
        connection_keep_alive_ = tokens.exists("keep-alive");
    } else if (id == bhttp::field::transfer_encoding) {
        transfer_encoding_ = true;
    }
    http::HeaderMap& headers = request_.headers;
    if (headers.empty()) {
        headers.reserve(http::HeaderMap::request_room);
    }
    headers.append(CopyOf{std::string_view(name.data(), name.size())},
                   CopyOf{std::string_view(value.data(), value.size())});
    ids_.push_back(id);
    if (!duplicates_) {
        // A name Beast knows is told by its number at once; only names it does not know are
        // compared with the earlier lines (a line of a known name is never the same name).
        const auto known = static_cast<std::size_t>(id);
        if (id != bhttp::field::unknown && known < known_seen_.size()) {
            duplicates_ = known_seen_[known];
            known_seen_[known] = true;
        } else {
            const std::size_t last = ids_.size() - 1;
            for (std::size_t earlier = 0; earlier < last; ++earlier) {
                if (same_name(earlier, last)) {
                    duplicates_ = true;
                    break;
                }
            }
        }
    }
}

// Lines of one name are kept together, in arrival order, where the name first came (the order
// a Beast message has always given us).
void RequestParser::on_header_impl(error_code& ec) {
    ec = {};
    // A request body is framed by chunked coding or by its length alone. Any other coding last
    // leaves its end unknown: reading on would take the body for the next request.
    if (transfer_encoding_ && !chunked()) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
    }
    if (!duplicates_) {
        ids_.clear();
        return;
    }
    http::HeaderMap& headers = request_.headers;
    const auto lines = headers.begin();
    http::HeaderMap grouped;
    grouped.reserve(headers.size());
    boost::container::small_vector<bool, 32> done(ids_.size(), false);
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        if (done[i]) {
            continue;
        }
        for (std::size_t j = i; j < ids_.size(); ++j) {
            if (!done[j] && same_name(i, j)) {
                const http::HeaderField& line = lines[static_cast<std::ptrdiff_t>(j)];
                grouped.append(CopyOf{line.name}, CopyOf{line.value});
                done[j] = true;
            }
        }
    }
    headers = std::move(grouped);
    ids_.clear();
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) {
    ec = {};
    chunk_line_ = chunked();
}

std::size_t RequestParser::on_body_impl(beast::string_view body, error_code& ec) {
    ec = {};
    body_.append(body.data(), body.size());
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) {
    ec = {};
    chunk_line_ = false;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, beast::string_view body,
                                              error_code& ec) {
    ec = {};
    body_.append(body.data(), body.size());
    if (body.size() == remain) {
        chunk_line_ = true;
    }
    return body.size();
}

void RequestParser::on_finish_impl(error_code& ec) {
    ec = {};
}

// The largest chunk line, or trailer section, of a request body.
constexpr std::size_t kMaxChunkHead = 64 * 1024;

error_code parse_buffered(beast::flat_buffer& buffer, RequestParser& parser, bool head_only) {
    error_code ec;
    while (buffer.size() > 0 && !parser.is_done()) {
        std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec) {
            // Only an error is compared with need_more (a comparison of categories).
            if (ec == bhttp::error::need_more) {
                // A chunk line that a bare LF ends would be waited on until the body's time-out:
                // Beast looks for its CRLF only. Such a body is malformed now.
                if (parser.in_chunk_line() && has_bare_lf(buffer)) {
                    return bhttp::error::bad_chunk;
                }
                // Beast waits for the end of a chunk line or of the trailer section with all of
                // it buffered, and bounds neither: one that never ends would grow the buffer
                // without end. Neither is longer than a head may be.
                if (parser.is_header_done() && buffer.size() > kMaxChunkHead) {
                    return bhttp::error::bad_chunk;
                }
                return {};
            }
            break;
        }
        if (used == 0 || (head_only && parser.is_header_done())) {
            break;
        }
    }
    return ec;
}

}  // namespace tarvex::http_server
