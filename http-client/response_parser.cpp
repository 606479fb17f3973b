#include "http-client/response_parser.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include <emmintrin.h>

#include "types/http/http1_scan.hpp"

namespace tarvex::http_client {

namespace {

using error = boost::beast::http::error;
using namespace http::http1_scan;

// A token character's lower-case form, and 0 for a character no token holds.
constexpr std::array<char, 256> lower_token_chars = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 256; ++c)
        if (token_chars[c])
            t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return t;
}();

// Lowers the letters, digits and dashes that start a field name (every byte of nearly every
// name) sixteen at a time into `out`, while sixteen bytes lie before `stop`; the first other
// byte and what follows it are left to the byte-wise read. `out` has room for what lies
// between `p` and `stop`.
[[gnu::always_inline]] inline void lower_plain_name_bytes(const char*& p, const char* stop,
                                                          char*& out) noexcept {
    const __m128i dash = _mm_set1_epi8('-');
    const __m128i case_bit = _mm_set1_epi8(0x20);
    while (stop - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed comparisons: bytes of 128 and above are negative, outside every range here.
        auto within = [&v](char low, char high) {
            return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                                 _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
        };
        const __m128i upper = within('A', 'Z');
        const __m128i plain = _mm_or_si128(_mm_or_si128(upper, within('a', 'z')),
                                           _mm_or_si128(within('0', '9'), _mm_cmpeq_epi8(v, dash)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(v, _mm_and_si128(upper, case_bit)));
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(plain)) & 0xFFFFu;
        if (others != 0) {
            const auto n = static_cast<unsigned>(__builtin_ctz(others));
            p += n;
            out += n;
            return;
        }
        p += 16;
        out += 16;
    }
}

// A value of 1 to 19 digits and nothing else (which cannot overflow), as a number.
bool plain_length(std::string_view value, std::uint64_t& n) noexcept {
    if (value.empty() || value.size() > 19)
        return false;
    std::uint64_t v = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    n = v;
    return true;
}

// known_field for a name already in lower case: plain comparisons.
Known known_lower_field(std::string_view name) noexcept {
    using namespace std::string_view_literals;
    switch (name.size()) {
        case 7:
            return name == "upgrade"sv ? Known::Upgrade : Known::Other;
        case 10:
            return name == "connection"sv   ? Known::Connection
                   : name == "keep-alive"sv ? Known::KeepAlive
                                            : Known::Other;
        case 14:
            return name == "content-length"sv ? Known::ContentLength : Known::Other;
        case 16:
            return name == "proxy-connection"sv ? Known::ProxyConnection : Known::Other;
        case 17:
            return name == "transfer-encoding"sv ? Known::TransferEncoding : Known::Other;
        default:
            return Known::Other;
    }
}

}  // namespace

bool ResponseParser::keep_alive() const noexcept {
    if (flags_ & flag_http11) {
        if (flags_ & flag_connection_close)
            return false;
    } else if (!(flags_ & flag_connection_keep_alive)) {
        return false;
    }
    return (flags_ & flag_need_eof) == 0;
}

std::size_t ResponseParser::put(boost::asio::const_buffer bytes, error_code& ec) {
    ec = {};
    if (state_ == State::Complete) {
        ec = error::stale_parser;
        return 0;
    }
    const char* p = static_cast<const char*>(bytes.data());
    const std::size_t n = bytes.size();
    if (n == 0) {
        ec = error::need_more;
        return 0;
    }
    if (state_ <= State::Head) {
        state_ = State::Head;
        return parse_head(p, n, ec);
    }
    return parse_body(p, n, ec);
}

void ResponseParser::put_eof(error_code& ec) {
    ec = {};
    if (state_ == State::Complete)
        return;
    if (state_ == State::BodyToEof) {
        state_ = State::Complete;
        return;
    }
    ec = error::partial_message;
}

std::size_t ResponseParser::parse_head(const char* p, std::size_t n, error_code& ec) {
    const char* const last = p + std::min<std::size_t>(n, max_response_head);
    // A stream that does not start as a status line is no response, however much follows.
    constexpr std::string_view prefix = "HTTP/";
    if (std::memcmp(p, prefix.data(), std::min(prefix.size(), n)) != 0) {
        ec = error::bad_version;
        return 0;
    }
    // Nearly always the whole head comes in the first read, and it is read as its end is looked
    // for. A head that came in part is read again only once its end is there, which is looked
    // for in the bytes that came since: a head that trickles in costs no pass per read.
    if (scanned_ > 0 && !find_head_end(p, p + scanned_ - 3, last)) {
        scanned_ = static_cast<std::size_t>(last - p);
        ec = n >= max_response_head ? error::header_limit : error::need_more;
        return 0;
    }
    const char* const end = parse_status_and_fields(p, last, ec);
    if (ec == error::need_more) {
        // What the part held is read again with the rest.
        headers_.clear();
        connection_tokens_.clear();
        flags_ = 0;
        declared_ = 0;
        left_ = 0;
        scanned_ = std::max<std::size_t>(static_cast<std::size_t>(last - p), 3);
        if (n >= max_response_head)
            ec = error::header_limit;
        return 0;
    }
    if (ec)
        return 0;
    scanned_ = 0;
    head_done_ = true;
    finish_head();
    if ((flags_ & flag_other_coding) && state_ != State::Complete) {
        ec = error::bad_transfer_encoding;
        return 0;
    }
    return static_cast<std::size_t>(end - p);
}

const char* ResponseParser::parse_status_and_fields(const char* p, const char* last,
                                                    error_code& ec) {
    // HTTP-version SP status-code SP reason-phrase CRLF
    const char* q = p + 5;
    if (last - q < 4) {
        ec = error::need_more;
        return nullptr;
    }
    if (!is_digit(q[0]) || q[1] != '.' || !is_digit(q[2])) {
        ec = error::bad_version;
        return nullptr;
    }
    const unsigned version = static_cast<unsigned>((q[0] - '0') * 10 + (q[2] - '0'));
    if (version < 10 || version > 11 || q[3] != ' ') {
        ec = error::bad_version;
        return nullptr;
    }
    q += 4;
    if (last - q < 4) {
        ec = error::need_more;
        return nullptr;
    }
    if (!is_digit(q[0]) || !is_digit(q[1]) || !is_digit(q[2]) || q[3] != ' ') {
        ec = error::bad_status;
        return nullptr;
    }
    const unsigned status =
        static_cast<unsigned>((q[0] - '0') * 100 + (q[1] - '0') * 10 + (q[2] - '0'));
    q = skip_text(q + 4, last);
    if (last - q < 2) {
        ec = q < last && *q != '\r' ? error::bad_reason : error::need_more;
        return nullptr;
    }
    if (*q != '\r') {
        ec = error::bad_reason;
        return nullptr;
    }
    if (q[1] != '\n') {
        ec = error::bad_line_ending;
        return nullptr;
    }
    // Three digits are what the grammar asks; only 100 to 599 mean anything.
    if (status < 100 || status > 599) {
        ec = error::bad_status;
        return nullptr;
    }
    status_ = status;
    version_ = version;
    if (version == 11)
        flags_ |= flag_http11;
    return parse_fields(q + 2, last, ec);
}

const char* ResponseParser::parse_fields(const char* p, const char* last, error_code& ec) {
    auto more = [&ec]() -> const char* {
        ec = error::need_more;
        return nullptr;
    };
    auto fault = [&ec](error e) -> const char* {
        ec = e;
        return nullptr;
    };
    std::string folded;
    std::string long_name;
    for (;;) {
        if (p == last)
            return more();
        if (*p == '\r') {
            if (last - p < 2)
                return more();
            if (p[1] != '\n')
                return fault(error::bad_line_ending);
            return p + 2;
        }
        // field-name ":" OWS field-value OWS CRLF; the name is made lower case as it is read.
        char lower[64];
        const char* const name_start = p;
        const char* const stop = last - p > 64 ? p + sizeof lower : last;
        char* out = lower;
        lower_plain_name_bytes(p, stop, out);
        for (char c; p < stop && (c = lower_token_chars[static_cast<unsigned char>(*p)]) != 0; ++p)
            *out++ = c;
        std::string_view name(lower, static_cast<std::size_t>(out - lower));
        if (p == stop && p < last && is_token(*p)) {
            // Longer than the room: made in a string of its own.
            while (p < last && is_token(*p))
                ++p;
            long_name.clear();
            for (const char* c = name_start; c < p; ++c)
                long_name.push_back(lower_token_chars[static_cast<unsigned char>(*c)]);
            name = long_name;
        }
        if (p == last)
            return more();
        if (*p != ':' || name.empty())
            return fault(error::bad_field);
        ++p;
        // The value, and the lines folded into it.
        std::string_view value;
        if (const ValueRead read =
                read_field_value(p, last, folded, max_folded_value, UINT_MAX, value);
            read != ValueRead::Done)
            return read == ValueRead::MoreText || read == ValueRead::MoreLineEnd
                       ? more()
                       : fault(value_fault(read));
        take_field(name, value, ec);
        if (ec)
            return nullptr;
    }
}

// Inlined into its one caller: a call per field line costs more than the little it shares.
[[gnu::always_inline]] inline void ResponseParser::take_field(std::string_view name,
                                                              std::string_view value,
                                                              error_code& ec) {
    const Known known = known_lower_field(name);
    switch (known) {
        case Known::Connection:
        case Known::ProxyConnection: {
            // What nearly every back end sends, read without splitting the list and folding
            // the case of its tokens.
            if (value == "keep-alive") {
                flags_ |= flag_connection_keep_alive;
                break;
            }
            ConnectionOptions options;
            if (!read_connection_options(value, options)) {
                ec = error::bad_value;
                return;
            }
            flags_ |= (options.close ? flag_connection_close : 0u) |
                      (options.keep_alive ? flag_connection_keep_alive : 0u);
            break;
        }
        case Known::ContentLength: {
            // A length beside chunked coding, or beside any transfer coding, leaves the end of
            // the body in doubt.
            if (flags_ & (flag_chunked | flag_transfer_encoding)) {
                ec = error::bad_content_length;
                return;
            }
            // A list of lengths is one length said again: every element the same.
            std::optional<std::uint64_t> length;
            if (flags_ & flag_content_length)
                length = declared_;
            // Nearly always one number of a few digits: read without walking a list.
            if (std::uint64_t n = 0; plain_length(value, n)) {
                if (length && *length != n) {
                    ec = error::multiple_content_length;
                    return;
                }
                length = n;
            } else {
                switch (read_content_length(value, length)) {
                    case LengthRead::Ok:
                        break;
                    case LengthRead::Bad:
                        ec = error::bad_content_length;
                        return;
                    case LengthRead::Differs:
                        ec = error::multiple_content_length;
                        return;
                }
            }
            declared_ = *length;
            left_ = *length;
            flags_ |= flag_content_length;
            break;
        }
        case Known::TransferEncoding: {
            if (flags_ & (flag_chunked | flag_content_length)) {
                ec = error::bad_transfer_encoding;
                return;
            }
            flags_ |= flag_transfer_encoding;
            // Chunked counts only as the last coding (which has no parameters); a body under
            // other codings runs to the end of the connection.
            std::string_view final_coding = value;
            // Empty elements of the list count for nothing.
            while (!final_coding.empty() &&
                   (final_coding.back() == ',' || is_blank(final_coding.back())))
                final_coding.remove_suffix(1);
            if (const std::size_t comma = final_coding.rfind(','); comma != std::string_view::npos)
                final_coding.remove_prefix(comma + 1);
            while (!final_coding.empty() && is_blank(final_coding.front()))
                final_coding.remove_prefix(1);
            if (http::iequals(final_coding, "chunked"))
                flags_ |= flag_chunked;
            // The field is dropped on the way on, so a body under any other coding (gzip, say)
            // would reach the client coded but passed off as the content itself.
            bool only_chunked = true;
            if (!http::http1_scan::for_each_list_token(value, [&](std::string_view coding) {
                    only_chunked = only_chunked && http::iequals(coding, "chunked");
                }))
                only_chunked = false;
            if (!only_chunked)
                flags_ |= flag_other_coding;
            break;
        }
        default:
            break;
    }
    if (drop_connection_fields_ && !head_done_) {
        switch (known) {
            case Known::Connection:
                if (!connection_tokens_.empty())
                    connection_tokens_.push_back(',');
                connection_tokens_.append(value);
                return;
            case Known::KeepAlive:
            case Known::ProxyConnection:
            case Known::TransferEncoding:
                return;
            case Known::Upgrade:
                if (status_ != 101)
                    return;
                break;
            default:
                break;
        }
    }
    http::HeaderMap& to = head_done_ ? (trailers_ ? *trailers_ : trailers_.emplace()) : headers_;
    // Views, not strings: the line's strings are written into the room an earlier map's line
    // left.
    to.append(name, value);
}

void ResponseParser::finish_head() {
    // Interim answers, 204, 304 and the answer to HEAD have no body, whatever their head says.
    if (skip_body_ || status_ / 100 == 1 || status_ == 204 || status_ == 304) {
        state_ = State::Complete;
    } else if (flags_ & flag_content_length) {
        state_ = left_ > 0 ? State::Body : State::Complete;
    } else if (flags_ & flag_chunked) {
        state_ = State::ChunkSize;
    } else {
        flags_ |= flag_need_eof;
        state_ = State::BodyToEof;
    }
}

std::size_t ResponseParser::parse_body(const char* p, std::size_t n, error_code& ec) {
    const char* const first = p;
    const char* const last = p + n;
    while (p < last) {
        const auto available = static_cast<std::size_t>(last - p);
        switch (state_) {
            case State::Body:
            case State::ChunkData:
                if (take_counted(p, last, left_, body_))
                    state_ = state_ == State::Body ? State::Complete : State::ChunkDataEnd;
                break;
            case State::BodyToEof:
                body_.append(p, available);
                p = last;
                break;
            case State::ChunkDataEnd:
                switch (read_chunk_data_end(p, last)) {
                    case CrlfRead::Ok:
                        state_ = State::ChunkSize;
                        break;
                    case CrlfRead::More:
                        return static_cast<std::size_t>(p - first);
                    case CrlfRead::Bad:
                        ec = error::bad_chunk;
                        return static_cast<std::size_t>(p - first);
                }
                break;
            case State::ChunkSize: {
                // chunk-size [ chunk-ext ] CRLF, read once the line is whole.
                const std::size_t look = std::min(available, max_chunk_line);
                const void* lf = std::memchr(p, '\n', look);
                if (!lf) {
                    if (available >= max_chunk_line)
                        ec = error::bad_chunk;
                    return static_cast<std::size_t>(p - first);
                }
                const char* const eol = static_cast<const char*>(lf);
                std::uint64_t size = 0;
                switch (read_chunk_line(p, eol, size)) {
                    case ChunkLineRead::Ok:
                        break;
                    case ChunkLineRead::BadChunk:
                        ec = error::bad_chunk;
                        return static_cast<std::size_t>(p - first);
                    case ChunkLineRead::BadExtension:
                        ec = error::bad_chunk_extension;
                        return static_cast<std::size_t>(p - first);
                }
                p = eol + 1;
                if (size == 0) {
                    state_ = State::Trailers;
                } else {
                    left_ = size;
                    state_ = State::ChunkData;
                }
                break;
            }
            case State::Trailers: {
                // trailer-part CRLF: nothing but the empty line, or fields ending in one.
                if (available < 2)
                    return static_cast<std::size_t>(p - first);
                if (p[0] == '\r' && p[1] == '\n') {
                    p += 2;
                    state_ = State::Complete;
                    break;
                }
                const char* const bound = p + std::min<std::size_t>(available, max_response_head);
                const char* const end =
                    find_head_end(p, p + (scanned_ > 3 ? scanned_ - 3 : 0), bound);
                if (!end) {
                    scanned_ = static_cast<std::size_t>(bound - p);
                    if (available >= max_response_head)
                        ec = error::header_limit;
                    return static_cast<std::size_t>(p - first);
                }
                scanned_ = 0;
                if (!parse_fields(p, end, ec))
                    return static_cast<std::size_t>(p - first);
                p = end;
                state_ = State::Complete;
                break;
            }
            default:
                return static_cast<std::size_t>(p - first);
        }
        if (state_ == State::Complete)
            break;
    }
    return static_cast<std::size_t>(p - first);
}

}  // namespace tarvex::http_client
