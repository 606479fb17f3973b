#include "modules/http-cgi/util/cgi_response.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include <boost/container/small_vector.hpp>

#include "modules/http-server/handler/recycled_frames.hpp"
#include "types/http/header_map.hpp"
#include "types/http/header_name.hpp"

// Every gateway response's head is read by this coroutine, whose frame holds the first read's
// room and is too large for what Asio keeps: a thread keeps it for its next requests instead of
// taking each from the allocator.
template <>
struct std::coroutine_traits<boost::asio::awaitable<tarvex::Result<tarvex::http_cgi::CgiHeadRead>>,
                             tarvex::http_cgi::ByteSource&>
    : tarvex::http_server::RecycledCoroutine<tarvex::Result<tarvex::http_cgi::CgiHeadRead>,
                                             tarvex::http_cgi::ByteSource&> {};

namespace tarvex::http_cgi {

std::optional<std::size_t> find_header_block_end(std::string_view buffer, std::size_t scan_from) {
    // Runs of CR and LF: a run ends the block once it holds the same character twice in a row
    // or reaches four characters.
    const char* data = buffer.data();
    const std::size_t size = buffer.size();
    std::size_t i = scan_from > size ? size : scan_from;
    // Start the run at the beginning of the CR/LF run that covers `i`.
    while (i > 0 && (data[i - 1] == '\r' || data[i - 1] == '\n')) {
        --i;
    }
    // The bytes between runs cannot end the block: the scan jumps from run to run, keeping where
    // the next CR and the next LF are (one of the two is often missing altogether).
    const auto next = [&](char c, std::size_t from) {
        const void* at = std::memchr(data + from, c, size - from);
        return at ? static_cast<std::size_t>(static_cast<const char*>(at) - data) : size;
    };
    std::size_t next_cr = next('\r', i);
    std::size_t next_lf = next('\n', i);
    for (;;) {
        i = next_cr < next_lf ? next_cr : next_lf;
        std::size_t run = 0;
        char last = 0;
        for (; i < size; ++i) {
            const char c = data[i];
            if (c != '\r' && c != '\n')
                break;
            if (run > 0 && c == last)
                return i + 1;
            ++run;
            last = c;
            if (run == 4)
                return i + 1;
        }
        if (i >= size)
            return std::nullopt;
        if (next_cr < i)
            next_cr = next('\r', i);
        if (next_lf < i)
            next_lf = next('\n', i);
    }
}

namespace {

Error head_error(std::string_view reason) {
    return Error(fmt::format("HTTP response error: {}", reason));
}

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

// A Status value: the code, optionally behind an "HTTP/..." version, then the reason phrase,
// each apart from the next by spaces or tabs. None when the value names no code: such a head
// is a fault of the program, not a 200.
std::optional<std::uint16_t> parse_status_value(std::string_view value) {
    const auto next_piece = [&value] {
        while (!value.empty() && is_blank(value.front()))
            value.remove_prefix(1);
        std::size_t end = 0;
        while (end < value.size() && !is_blank(value[end]))
            ++end;
        std::string_view piece = value.substr(0, end);
        value.remove_prefix(end);
        return piece;
    };
    std::string_view piece = next_piece();
    if (piece.starts_with("HTTP/"))
        piece = next_piece();
    if (piece.starts_with('+'))
        piece.remove_prefix(1);
    if (piece.empty())
        return std::nullopt;
    unsigned number = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    if (ec != std::errc() || p != piece.data() + piece.size() || number > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(number);
}

// What each byte of a field name becomes in the response's name: token characters as they
// are, letters in lower case; 0 for a byte that no field name holds.
struct LowerTokenBytes {
    char to[256];
    constexpr LowerTokenBytes() : to{} {
        for (int c = 'a'; c <= 'z'; ++c)
            to[c] = static_cast<char>(c);
        for (int c = 'A'; c <= 'Z'; ++c)
            to[c] = static_cast<char>(c - 'A' + 'a');
        for (int c = '0'; c <= '9'; ++c)
            to[c] = static_cast<char>(c);
        for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
            to[static_cast<unsigned char>(c)] = c;
    }
};
constexpr LowerTokenBytes lower_token_bytes;

// Writes the name in lower case to `out`; false when it is empty or holds a byte that is not a
// token character. One look-up per byte, and one test of them all at the end.
bool write_lower_token(std::string_view name, char* out) noexcept {
    bool valid = !name.empty();
    for (const char c : name) {
        const char to = lower_token_bytes.to[static_cast<unsigned char>(c)];
        *out++ = to;
        valid &= to != 0;
    }
    return valid;
}

bool is_control(unsigned char c) noexcept {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Whether a value holds a control character other than a tab, a word at a time: a word without
// a byte below 0x20 and without 0x7F (the rule) needs no look at its bytes.
bool has_control(std::string_view value) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t tops = 0x8080808080808080ull;
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const std::size_t n = value.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        const std::uint64_t del = word ^ (ones * 0x7F);
        const std::uint64_t suspects = ((word - ones * 0x20) & ~word) | ((del - ones) & ~del);
        if ((suspects & tops) == 0)
            continue;
        for (std::size_t k = i; k < i + 8; ++k) {
            if (is_control(p[k]))
                return true;
        }
    }
    for (; i < n; ++i) {
        if (is_control(p[i]))
            return true;
    }
    return false;
}

}  // namespace

Result<CgiResponseHead> parse_cgi_head(std::string_view block) {
    CgiResponseHead head;
    head.block_size = block.size();
    // Lines end with LF or CR LF; a lone CR inside a line is a fault. The terminating run is
    // part of `block`; lines stop at the first empty one.
    std::size_t pos = 0;
    std::size_t lines = 0;
    struct Line {
        std::string_view name;
        std::string_view value;
    };
    boost::container::small_vector<Line, 32> parsed;
    // The names in lower case, side by side: the block holds them all, so the room never moves.
    boost::container::small_vector<char, 512> names;
    names.resize(block.size(), boost::container::default_init);
    std::size_t names_used = 0;
    while (pos < block.size()) {
        // An empty line (or what is left of the terminator) ends the block.
        if (block[pos] == '\r' || block[pos] == '\n') {
            break;
        }
        // The line ends at its first CR or LF.
        const char* from = block.data() + pos;
        const std::size_t left = block.size() - pos;
        const void* lf = std::memchr(from, '\n', left);
        const std::size_t lf_at =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) : left;
        const void* cr = std::memchr(from, '\r', lf_at);
        const std::size_t end =
            pos + (cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - from) : lf_at);
        std::string_view line = block.substr(pos, end - pos);
        // The line end: LF, CR LF; a CR not followed by LF ends the line too (the block scan
        // already accepted it as a terminator run).
        std::size_t next = end;
        if (next < block.size() && block[next] == '\r') {
            ++next;
            if (next < block.size() && block[next] == '\n')
                ++next;
            else if (next < block.size())
                return tl::unexpected(head_error("invalid new line"));
        } else if (next < block.size()) {
            ++next;
        }
        pos = next;
        if (++lines > 128) {
            return tl::unexpected(head_error("too many headers"));
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return tl::unexpected(head_error(colon == 0 ? "invalid header name" : "invalid token"));
        }
        char* lowered = names.data() + names_used;
        if (!write_lower_token(line.substr(0, colon), lowered)) {
            return tl::unexpected(head_error("invalid header name"));
        }
        const std::string_view name(lowered, colon);
        names_used += colon;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (has_control(value)) {
            return tl::unexpected(head_error("failed to parse header value"));
        }
        parsed.push_back({name, value});
    }
    for (const Line& line : parsed) {
        if (line.name == "status") {
            auto status = parse_status_value(line.value);
            if (!status)
                return tl::unexpected(head_error("invalid status code"));
            head.status = *status;
            continue;
        }
        if (line.name == "location" && (head.status < 300 || head.status > 399)) {
            head.status = 302;
        }
        // Written into the map's recycled line in place.
        head.headers.append(line.name, line.value);
    }
    // A gateway's head is its final answer: an informational status sent to the client in its
    // place would make the client wait for another answer (or switch protocols) while the
    // connection goes on with the next one, and the two would be out of step.
    if (head.status < 200 || head.status > 999) {
        return tl::unexpected(head_error("invalid status code"));
    }
    return head;
}

boost::asio::awaitable<Result<CgiResponse>> read_cgi_response(std::unique_ptr<ByteSource> source) {
    auto read = co_await read_cgi_head(*source);
    if (!read) {
        co_return tl::unexpected(read.error());
    }
    CgiResponse out;
    out.head = std::move(read->head);
    if (read->ended) {
        out.body = std::make_unique<CgiBodyStream>(std::move(read->rest), nullptr);
    } else {
        out.body = std::make_unique<CgiBodyStream>(std::move(read->rest), std::move(source),
                                                   announced_body_length(out.head));
    }
    co_return out;
}

boost::asio::awaitable<Result<CgiHeadRead>> read_cgi_head(ByteSource& source) {
    // Read into room of the frame at first (most heads, and often the whole of a small page,
    // fit), so that the usual response costs neither an allocation nor a cleared buffer for its
    // head; a head that does not fit moves to a string that doubles while the head is not
    // complete.
    std::array<char, 4096> first;
    std::string grown;
    char* data = first.data();
    std::size_t capacity = first.size();
    std::size_t filled = 0;
    std::size_t scan_from = 0;
    // The bytes read from `from` on, as a string (the one grown into, when there is one).
    const auto rest_from = [&](std::size_t from) {
        if (data == first.data())
            return std::string(data + from, filled - from);
        grown.resize(filled);
        grown.erase(0, from);
        return std::move(grown);
    };
    for (;;) {
        if (filled == capacity) {
            if (capacity >= max_header_block + 16384) {
                co_return tl::unexpected(head_error("header block too large"));
            }
            if (data == first.data()) {
                grown.reserve(capacity * 2);
                grown.assign(data, filled);
            }
            grown.resize(capacity * 2);
            data = grown.data();
            capacity = grown.size();
        }
        auto n = co_await source.read_some(data + filled, capacity - filled);
        if (!n) {
            co_return tl::unexpected(n.error());
        }
        if (*n == 0) {
            // No header block: everything read is body. The source has ended, and the body
            // must not read it again: after a socket's end the event loop waits for news of
            // it before another read, and none comes, so that read would never finish.
            CgiHeadRead out;
            out.rest = rest_from(0);
            out.ended = true;
            co_return out;
        }
        filled += *n;
        std::string_view view(data, filled);
        if (auto end = find_header_block_end(view, scan_from)) {
            if (*end > max_header_block) {
                co_return tl::unexpected(head_error("header block too large"));
            }
            auto head = parse_cgi_head(view.substr(0, *end));
            if (!head) {
                co_return tl::unexpected(head.error());
            }
            CgiHeadRead out;
            out.head = std::move(*head);
            // The bytes behind the head become the body's first chunk.
            out.rest = rest_from(*end);
            co_return out;
        }
        if (filled > max_header_block) {
            co_return tl::unexpected(head_error("header block too large"));
        }
        scan_from = filled >= 3 ? filled - 3 : 0;
    }
}

std::optional<std::uint64_t> announced_body_length(const CgiResponseHead& head) {
    if (head.status < 200 || head.status == 204 || head.status == 304)
        return std::nullopt;
    std::optional<std::uint64_t> length;
    for (const auto& field : head.headers) {
        if (!http::iequals(field.name, "content-length"))
            continue;
        const std::string_view value = field.value;
        std::uint64_t number = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (value.empty() || ec != std::errc() || p != value.data() + value.size() ||
            (length && *length != number)) {
            return std::nullopt;
        }
        length = number;
    }
    return length;
}

std::optional<http::BodyChunk> CgiBodyStream::counted(http::BodyChunk chunk) {
    if (announced_ && chunk.size() > *announced_ - given_)
        chunk.resize(static_cast<std::size_t>(*announced_ - given_));
    given_ += chunk.size();
    return chunk;
}

// After the announced length: the rest of the source is read and dropped, up to its end.
boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> CgiBodyStream::drain() {
    std::array<char, 4096> scratch;
    while (source_) {
        auto n = co_await source_->read_some(scratch.data(), scratch.size());
        if (!n) {
            // Every announced byte went out: the answer is whole all the same.
            source_.reset();
            break;
        }
        if (*n == 0)
            source_.reset();
    }
    ended_ = true;
    co_return std::optional<http::BodyChunk>();
}

boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> CgiBodyStream::next_chunk() {
    if (failed_) {
        co_return tl::unexpected(*failed_);
    }
    if (announced_ && given_ == *announced_) {
        leftover_.clear();
        co_return co_await drain();
    }
    if (!leftover_.empty()) {
        http::BodyChunk out = std::move(leftover_);
        leftover_.clear();
        co_return counted(std::move(out));
    }
    if (ended_ || !source_) {
        if (announced_ && given_ < *announced_) {
            failed_ =
                Error(fmt::format("the gateway's response ended after {} of its announced {} bytes",
                                  given_, *announced_));
            co_return tl::unexpected(*failed_);
        }
        co_return std::optional<http::BodyChunk>();
    }
    auto chunk = co_await source_->read_chunk(max_body_chunk);
    if (!chunk) {
        failed_ = chunk.error();
        source_.reset();
        co_return tl::unexpected(*failed_);
    }
    if (chunk->empty()) {
        ended_ = true;
        source_.reset();
        co_return co_await next_chunk();
    }
    co_return counted(std::move(*chunk));
}

boost::asio::awaitable<Result<http::BodyChunk>> ByteSource::read_chunk(std::size_t max) {
    http::BodyChunk chunk;
    chunk.resize(std::min<std::size_t>(max, 16384));
    auto n = co_await read_some(chunk.data(), chunk.size());
    if (!n)
        co_return tl::unexpected(n.error());
    chunk.resize(*n);
    co_return chunk;
}

boost::asio::awaitable<std::string> read_all_text(ByteSource& source, std::size_t limit) {
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
        auto n = co_await source.read_some(buf.data(), buf.size());
        if (!n || *n == 0) {
            break;
        }
        if (out.size() < limit) {
            out.append(buf.data(), std::min(*n, limit - out.size()));
        }
    }
    co_return out;
}

}  // namespace tarvex::http_cgi
