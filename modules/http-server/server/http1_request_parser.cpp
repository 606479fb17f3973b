#include "modules/http-server/server/http1_request_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/container/small_vector.hpp>

#include "types/http/header_map.hpp"
#include "types/http/http1_scan.hpp"

namespace tarvex::http_server {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace http::http1_scan;

namespace {

using error = bhttp::error;

// Stands for a string to be made from a view: a line appended with two of these has its name and
// value made in place, in the header map's own storage, instead of as strings that are then
// moved there.
struct CopyOf {
    std::string_view text;
    operator std::string() const { return std::string(text); }
    // What a header map copies into the room its line kept.
    operator std::string_view() const { return text; }
};

// A bit for a field name, the same for names that differ only in case: a name whose bit is not
// set yet is no name seen before, without a comparison.
std::uint64_t name_bit(std::string_view name) noexcept {
    const auto first = static_cast<unsigned>(static_cast<unsigned char>(name.front()) | 0x20);
    const auto last = static_cast<unsigned>(static_cast<unsigned char>(name.back()) | 0x20);
    return std::uint64_t{1} << ((name.size() * 7 + first * 3 + last) & 63);
}

// Where the first line feed of [from, last) is, as an offset from `first`, or last - first.
std::size_t scan_for_line_feed(const char* first, const char* from, const char* last) noexcept {
    const void* lf = std::memchr(from, '\n', static_cast<std::size_t>(last - from));
    return static_cast<std::size_t>((lf ? static_cast<const char*>(lf) : last) - first);
}

}  // namespace

std::size_t RequestParser::put(boost::asio::const_buffer bytes, error_code& ec) {
    const char* const p = static_cast<const char*>(bytes.data());
    const std::size_t n = bytes.size();
    if (state_ == State::Complete || n == 0) {
        ec = state_ == State::Complete ? error::stale_parser : error::need_more;
        return 0;
    }
    ec = {};
    if (state_ > State::Fields)
        return parse_body(p, n, ec);
    if (state_ == State::Nothing)
        state_ = State::RequestLine;
    return parse_head(p, n, ec);
}

void RequestParser::put_eof(error_code& ec) {
    ec = state_ == State::Complete ? error_code{} : error_code(error::partial_message);
}

bool RequestParser::worth_parsing(const char* first, const char* last) noexcept {
    if (scanned_ == 0 || resume_ == Resume::Any)
        return true;
    const char* const from = first + std::min<std::size_t>(scanned_, last - first);
    const char* stop = from;
    switch (resume_) {
        case Resume::Token:
            stop = skip_token(from, last);
            break;
        case Resume::Target:
            stop = skip_target(from, last);
            break;
        case Resume::Text:
            stop = skip_text(from, last);
            break;
        case Resume::Any:
            break;
    }
    if (stop < last)
        return true;
    scanned_ = static_cast<std::size_t>(last - first);
    return false;
}

std::size_t RequestParser::parse_head(const char* const first, std::size_t n, error_code& ec) {
    // The head may use no more than what is left of its limit; all of that is there when the
    // bytes reach past it.
    const std::size_t room = header_limit_ > used_ ? header_limit_ - used_ : 0;
    const char* const last = first + std::min(n, room);
    const bool all_room = n >= room;
    if (!worth_parsing(first, last)) {
        ec = all_room ? error::header_limit : error::need_more;
        return 0;
    }
    const char* p = first;
    if (state_ == State::RequestLine) {
        p = parse_request_line(p, last, ec);
        if (!p) {
            if (ec == error::need_more) {
                scanned_ = static_cast<std::size_t>(last - first);
                if (all_room)
                    ec = error::header_limit;
            }
            return 0;
        }
        state_ = State::Fields;
    }
    bool ended = false;
    const char* const end = parse_fields(p, last, ended, ec);
    if (!end)
        return 0;
    used_ += static_cast<std::size_t>(end - first);
    if (!ended) {
        scanned_ = static_cast<std::size_t>(last - end);
        if (all_room)
            ec = error::header_limit;
        return static_cast<std::size_t>(end - first);
    }
    finish_head(ec);
    return static_cast<std::size_t>(end - first);
}

const char* RequestParser::wait(Resume resume, const char* at, error_code& ec) noexcept {
    ec = error::need_more;
    resume_ = resume;
    return at;
}

const char* RequestParser::fail(boost::beast::http::error fault, error_code& ec) noexcept {
    ec = fault;
    return nullptr;
}

const char* RequestParser::parse_request_line(const char* p, const char* last, error_code& ec) {
    // method SP request-target SP HTTP-version CRLF
    const char* const method_start = p;
    p = skip_token(p, last);
    if (p == last)
        return wait(Resume::Token, nullptr, ec);
    if (*p != ' ' || p == method_start)
        return fail(error::bad_method, ec);
    const std::string_view method(method_start, static_cast<std::size_t>(p - method_start));
    // The target: an origin-form path, an absolute URI, an authority or "*", checked as a URI
    // below; here only its bytes.
    const std::string_view target(p + 1,
                                  static_cast<std::size_t>(skip_target(p + 1, last) - p - 1));
    p += 1 + target.size();
    if (p == last)
        return wait(Resume::Target, nullptr, ec);
    if (*p++ != ' ' || target.empty())
        return fail(error::bad_target, ec);
    // "HTTP/" DIGIT "." DIGIT CRLF
    if (last - p < 10) {
        if (std::memchr(p, '\n', static_cast<std::size_t>(last - p)))
            return fail(error::bad_version, ec);
        return wait(Resume::Any, nullptr, ec);
    }
    if (std::memcmp(p, "HTTP/", 5) != 0 || !is_digit(p[5]) || p[6] != '.' || !is_digit(p[7]))
        return fail(error::bad_version, ec);
    const unsigned version = static_cast<unsigned>((p[5] - '0') * 10 + (p[7] - '0'));
    if (version < 10 || version > 11 || p[8] != '\r' || p[9] != '\n')
        return fail(error::bad_version, ec);
    version_ = version;
    // A new request's method reads GET already, as most requests' do.
    if (method.size() == 3 && std::memcmp(method.data(), "GET", 3) == 0) {
        method_ = bhttp::verb::get;
    } else {
        request_.method.assign(method.data(), method.size());
        method_ = bhttp::string_to_verb(method);
    }
    auto uri = http::Uri::parse(target);
    target_valid_ = uri.has_value();
    if (target_valid_)
        request_.uri = std::move(*uri);
    return p + 10;
}

const char* RequestParser::parse_fields(const char* p, const char* last, bool& ended,
                                        error_code& ec) {
    const bool trailers = state_ == State::Trailers;
    for (;;) {
        if (last - p < 2)
            return wait(Resume::Any, p, ec);
        if (*p == '\r') {
            if (p[1] != '\n')
                return fail(error::bad_line_ending, ec);
            ended = true;
            return p + 2;
        }
        // field-name ":" OWS field-value OWS CRLF
        const char* q = skip_token(p, last);
        if (q == last)
            return wait(Resume::Token, p, ec);
        if (*q != ':' || q == p)
            return fail(error::bad_field, ec);
        const std::string_view name(p, static_cast<std::size_t>(q - p));
        ++q;
        // The value, and the lines folded into it. A field that came in part is read again
        // from its first line as each folded line ends: their number is bounded, as their
        // length is.
        std::string_view value;
        const ValueRead read =
            read_field_value(q, last, folded_, max_folded_value, max_folded_lines, value);
        if (read == ValueRead::MoreText || read == ValueRead::MoreLineEnd)
            return wait(read == ValueRead::MoreText ? Resume::Text : Resume::Any, p, ec);
        if (read != ValueRead::Done)
            return fail(value_fault(read), ec);
        if (trailers)
            take_trailer(name, value, ec);
        else
            take_field(name, value, ec);
        if (ec)
            return nullptr;
        p = q;
    }
}

boost::system::error_code RequestParser::take_length(std::string_view value) {
    // A length beside a transfer coding leaves the end of the body in doubt.
    if (flags_ & (flag_chunked | flag_transfer_encoding))
        return error::bad_content_length;
    // A list of lengths is one length said again: every element the same, and the same as
    // an earlier line's.
    std::optional<std::uint64_t> length = content_length();
    const LengthRead read = read_content_length(value, length);
    if (read != LengthRead::Ok)
        return read == LengthRead::Bad ? error::bad_content_length : error::multiple_content_length;
    declared_ = left_ = *length;
    flags_ |= flag_content_length;
    return {};
}

boost::system::error_code RequestParser::take_codings(std::string_view value) {
    // An HTTP/1.0 request with a transfer coding has no framing we can trust; nor has one with
    // a length beside it, a list that is not one, or chunked other than once and last (an
    // earlier line counts as the start of the same list).
    if (version_ < 11 || (flags_ & (flag_chunked | flag_content_length | flag_transfer_encoding)))
        return error::bad_transfer_encoding;
    bool chunked_last = false;
    bool chunked_before = false;
    bool other = false;
    const bool listed = for_each_list_token(value, [&](std::string_view coding) {
        chunked_before = chunked_before || chunked_last;
        chunked_last = http::iequals(coding, "chunked");
        other = other || !chunked_last;
    });
    // Chunked is the only coding undone here: a body under another one (gzip, chunked) would
    // go on to every stage, and to a back end, coded but taken for the content itself.
    if (!listed || chunked_before || (other && chunked_last))
        return error::bad_transfer_encoding;
    if (chunked_last)
        flags_ = (flags_ | flag_chunked) & ~flag_transfer_encoding;
    else
        flags_ |= flag_transfer_encoding;
    return {};
}

void RequestParser::take_field(std::string_view name, std::string_view value, error_code& ec) {
    const Known known = known_field(name);
    if (known == Known::ContentLength) {
        ec = take_length(value);
    } else if (known == Known::TransferEncoding) {
        ec = take_codings(value);
    } else if (known == Known::Connection || known == Known::ProxyConnection) {
        ConnectionOptions options;
        if (!read_connection_options(value, options))
            ec = error::bad_value;
        // The first Connection field alone tells whether the connection stays.
        else if (known == Known::Connection && !(flags_ & flag_connection_field))
            flags_ |= flag_connection_field | (options.close ? flag_close : 0u) |
                      (options.keep_alive ? flag_keep_alive : 0u);
    }
    if (ec)
        return;
    http::HeaderMap& headers = request_.headers;
    if (headers.size() >= max_fields) {
        ec = error::header_limit;
        return;
    }
    if (headers.empty()) {
        headers.reserve(http::HeaderMap::request_room);
    } else if (!(flags_ & flag_duplicates)) {
        const std::uint64_t bit = name_bit(name);
        if (names_seen_ & bit) {
            for (const http::HeaderField& line : headers) {
                if (http::iequals(line.name, name)) {
                    flags_ |= flag_duplicates;
                    break;
                }
            }
        }
        names_seen_ |= bit;
    }
    if (headers.empty())
        names_seen_ = name_bit(name);
    headers.append(CopyOf{name}, CopyOf{value});
}

// Trailer fields are checked and dropped: the request went on with its head long ago. None of
// them may frame the message.
void RequestParser::take_trailer(std::string_view name, std::string_view value, error_code& ec) {
    switch (known_field(name)) {
        case Known::ContentLength:
        case Known::TransferEncoding:
            ec = error::bad_chunk;
            return;
        case Known::Connection:
        case Known::ProxyConnection:
            if (!for_each_list_token(value, [](std::string_view) {}))
                ec = error::bad_chunk;
            return;
        default:
            return;
    }
}

// Lines of one name are kept together, in arrival order, where the name first came.
void RequestParser::group_duplicates() {
    http::HeaderMap& headers = request_.headers;
    const auto lines = headers.begin();
    const std::size_t count = headers.size();
    http::HeaderMap grouped;
    grouped.reserve(count);
    boost::container::small_vector<bool, 32> done(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        if (done[i])
            continue;
        const std::string_view name = lines[i].name;
        for (std::size_t j = i; j < count; ++j) {
            if (!done[j] && http::iequals(lines[j].name, name)) {
                grouped.append(CopyOf{lines[j].name}, CopyOf{lines[j].value});
                done[j] = true;
            }
        }
    }
    headers = std::move(grouped);
}

void RequestParser::finish_head(error_code& ec) {
    used_ = 0;
    scanned_ = 0;
    // A request body is framed by chunked coding or by its length alone. Any other coding last
    // leaves its end unknown: reading on would take the body for the next request.
    if (flags_ & flag_transfer_encoding) {
        ec = error::bad_transfer_encoding;
        return;
    }
    if (flags_ & flag_duplicates)
        group_duplicates();
    if (flags_ & flag_content_length) {
        if (body_limit_ && declared_ > *body_limit_) {
            ec = error::body_limit;
            return;
        }
        state_ = declared_ > 0 ? State::Body : State::Complete;
    } else if (flags_ & flag_chunked) {
        state_ = State::ChunkSize;
    } else {
        state_ = State::Complete;
    }
}

std::size_t RequestParser::parse_body(const char* const first, std::size_t n, error_code& ec) {
    const char* p = first;
    const char* const last = first + n;
    auto used = [&] { return static_cast<std::size_t>(p - first); };
    auto fault = [&](error e) {
        ec = e;
        return used();
    };
    auto more = [&] {
        ec = error::need_more;
        return used();
    };
    // A body of a known length is taken as it comes.
    if (state_ == State::Body) {
        if (take_counted(p, last, left_, body_))
            state_ = State::Complete;
        else
            ec = error::need_more;
        return used();
    }
    while (p < last) {
        const auto available = static_cast<std::size_t>(last - p);
        switch (state_) {
            case State::ChunkData:
                if (take_counted(p, last, left_, body_))
                    state_ = State::ChunkDataEnd;
                break;
            case State::ChunkDataEnd:
                if (const CrlfRead read = read_chunk_data_end(p, last); read != CrlfRead::Ok)
                    return read == CrlfRead::More ? more() : fault(error::bad_chunk);
                state_ = State::ChunkSize;
                break;
            case State::ChunkSize: {
                // chunk-size [ chunk-ext ] CRLF, read once the line is whole.
                const std::size_t look = std::min(available, max_chunk_head);
                scanned_ = scan_for_line_feed(p, p + std::min(scanned_, look), p + look);
                if (scanned_ == look) {
                    if (available >= max_chunk_head)
                        return fault(error::bad_chunk);
                    return more();
                }
                const char* const eol = p + scanned_;
                scanned_ = 0;
                std::uint64_t size = 0;
                if (const ChunkLineRead read = read_chunk_line(p, eol, size);
                    read != ChunkLineRead::Ok)
                    return fault(read == ChunkLineRead::BadChunk ? error::bad_chunk
                                                                 : error::bad_chunk_extension);
                if (body_limit_ && (size > *body_limit_ || chunked_total_ > *body_limit_ - size))
                    return fault(error::body_limit);
                chunked_total_ += size;
                p = eol + 1;
                if (size == 0) {
                    state_ = State::Trailers;
                    used_ = 0;
                } else {
                    left_ = size;
                    state_ = State::ChunkData;
                }
                break;
            }
            case State::Trailers: {
                // trailer-part CRLF, a line at a time, within its bound.
                const std::size_t room = max_chunk_head - used_;
                const char* const bound = p + std::min(available, room);
                if (!worth_parsing(p, bound))
                    return available >= room ? fault(error::bad_chunk) : more();
                bool ended = false;
                error_code fields_ec;
                const char* const end = parse_fields(p, bound, ended, fields_ec);
                if (!end)
                    return fault(error::bad_chunk);
                used_ += static_cast<std::size_t>(end - p);
                p = end;
                if (!ended) {
                    scanned_ = static_cast<std::size_t>(bound - p);
                    return available >= room ? fault(error::bad_chunk) : more();
                }
                state_ = State::Complete;
                break;
            }
            default:
                return used();
        }
        if (state_ == State::Complete)
            break;
    }
    if (state_ != State::Complete)
        ec = error::need_more;
    return used();
}

error_code parse_buffered(boost::beast::flat_buffer& buffer, RequestParser& parser,
                          bool head_only) {
    error_code ec;
    while (buffer.size() > 0 && !parser.is_done()) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec) {
            // Only an error is compared with need_more (a comparison of categories).
            if (ec == bhttp::error::need_more)
                return {};
            return ec;
        }
        if (used == 0 || (head_only && parser.is_header_done()))
            break;
    }
    return {};
}

}  // namespace tarvex::http_server
