// Feeds the same bytes to the server's request parser and to Beast's, and holds the two to
// one reading of HTTP/1.1:
// - ours reads the same whole, a byte at a time and in pieces of random sizes: the same fault,
//   or the same request, or the same wait for more;
// - a request ours takes, Beast takes too, with the same method, target, version, fields (in
//   the order the request's header map keeps them) and body;
// - a request Beast takes that ours refuses is one of the cases where ours is stricter on
//   purpose: a Transfer-Encoding in HTTP/1.0, one that is no list of codings or is not chunked
//   alone, a chunk extension with a byte that is not text, a field folded over more
//   lines than ours takes, or more field lines than ours takes.
// The first byte chooses the random pieces; the rest is the connection's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "modules/http-server/server/http1_request_parser.hpp"
#include "types/http/http1_scan.hpp"

namespace {

namespace bhttp = boost::beast::http;
namespace scan = tarvex::http::http1_scan;
using boost::system::error_code;

constexpr std::uint32_t kHeadLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;

enum class Kind { Done, Fault, Waits };

struct Reading {
    Kind kind = Kind::Waits;
    error_code ec;
    std::string method;
    std::optional<std::string> uri;  // the target as a URI, when it is one
    unsigned version = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

    bool operator==(const Reading&) const = default;
};

void describe(const char* who, const Reading& r) {
    static const char* const kinds[] = {"done", "fault", "waits"};
    std::fprintf(stderr, "  %s: %s %s, %s %s, %zu fields, %zu body bytes\n", who,
                 kinds[static_cast<int>(r.kind)], r.ec.message().c_str(), r.method.c_str(),
                 r.uri ? r.uri->c_str() : "(no URI)", r.fields.size(), r.body.size());
}

[[noreturn]] void differ(const char* what, const Reading& a, const Reading& b) {
    std::fprintf(stderr, "request parsers differ: %s\n", what);
    describe("first", a);
    describe("second", b);
    std::abort();
}

std::optional<std::string> uri_of(std::string_view target) {
    auto uri = tarvex::http::Uri::parse(target);
    if (!uri)
        return std::nullopt;
    return uri->to_string();
}

// Ours, with the bytes cut at `cuts` (each an end of a piece); every piece goes into storage
// that has to move, behind what the parser left.
Reading read_ours(std::string_view bytes, const std::vector<std::size_t>& cuts) {
    tarvex::http_server::RequestParser parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(kBodyLimit);
    boost::beast::flat_buffer buffer;
    Reading reading;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        const std::string_view piece = bytes.substr(at, cut - at);
        at = cut;
        if (piece.empty())
            continue;
        buffer.shrink_to_fit();
        auto space = buffer.prepare(piece.size());
        std::memcpy(space.data(), piece.data(), piece.size());
        buffer.commit(piece.size());
        if (error_code ec = tarvex::http_server::parse_buffered(buffer, parser, false))
            return Reading{Kind::Fault, ec, {}, {}, 0, {}, {}};
        reading.body += parser.body();
        parser.body().clear();
        if (parser.is_done())
            break;
    }
    if (!parser.is_done())
        return Reading{};
    reading.kind = Kind::Done;
    tarvex::http::HttpRequest& request = parser.request();
    reading.method = request.method;
    reading.version = parser.version();
    if (parser.target_valid())
        reading.uri = request.uri.to_string();
    for (const tarvex::http::HeaderField& field : request.headers)
        reading.fields.emplace_back(field.name, field.value);
    return reading;
}

struct BeastReading {
    Reading reading;
    bool strict_extensions = true;
};

BeastReading read_beast(std::string_view bytes) {
    BeastReading out;
    Reading& reading = out.reading;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(kBodyLimit);
    auto on_chunk = [&out](std::uint64_t, boost::beast::string_view extensions, error_code&) {
        const char* p = extensions.data();
        if (!scan::valid_chunk_extensions(p, p + extensions.size()))
            out.strict_extensions = false;
    };
    parser.on_chunk_header(on_chunk);
    std::size_t at = 0;
    bool head_taken = false;
    while (!parser.is_done()) {
        error_code ec;
        const std::size_t used =
            parser.put(boost::asio::buffer(bytes.data() + at, bytes.size() - at), ec);
        at += used;
        if (ec == bhttp::error::need_more)
            break;
        if (ec) {
            reading.kind = Kind::Fault;
            reading.ec = ec;
            return out;
        }
        if (parser.is_header_done() && !head_taken) {
            // The head's fields, before trailer fields join them.
            head_taken = true;
            const auto& message = parser.get();
            for (const auto& field : message)
                reading.fields.emplace_back(std::string(field.name_string()),
                                            std::string(field.value()));
            reading.method = std::string(message.method_string());
            reading.uri = uri_of(std::string_view(message.target()));
            reading.version = message.version();
        }
        if (used == 0 && !parser.is_done())
            break;
    }
    if (!parser.is_done()) {
        reading.kind = Kind::Waits;
        return out;
    }
    reading.kind = Kind::Done;
    reading.body = parser.get().body();
    return out;
}

// Whether ours refusing a request Beast took is one of the cases where ours is stricter.
bool stricter_on_purpose(const Reading& beast, bool strict_extensions, std::string_view bytes) {
    if (!strict_extensions)
        return true;
    // More field lines than ours takes.
    if (beast.fields.size() > tarvex::http_server::RequestParser::max_fields)
        return true;
    bool codings = false;
    bool chunked_last = false;
    bool chunked_elsewhere = false;
    bool other = false;
    bool listed = true;
    for (const auto& [name, value] : beast.fields) {
        if (scan::known_field(name) != scan::Known::TransferEncoding)
            continue;
        codings = true;
        listed = listed && scan::for_each_list_token(value, [&](std::string_view coding) {
                     chunked_elsewhere = chunked_elsewhere || chunked_last;
                     chunked_last = tarvex::http::iequals(coding, "chunked");
                     other = other || !chunked_last;
                 });
    }
    if (codings && (beast.version < 11 || !listed || chunked_elsewhere || !chunked_last || other))
        return true;
    // Folded lines past the bound.
    std::size_t folds = 0;
    for (std::size_t at = bytes.find("\r\n"); at != std::string_view::npos;
         at = bytes.find("\r\n", at + 2)) {
        if (at + 2 < bytes.size() && scan::is_blank(bytes[at + 2]))
            ++folds;
    }
    return folds > tarvex::http_server::RequestParser::max_folded_lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::mt19937 pieces(data[0]);
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<std::size_t> whole{bytes.size()};
    std::vector<std::size_t> each_byte;
    for (std::size_t at = 1; at <= bytes.size(); ++at)
        each_byte.push_back(at);
    std::vector<std::size_t> random;
    for (std::size_t at = 0; at < bytes.size();) {
        at = std::min(bytes.size(), at + 1 + pieces() % 97);
        random.push_back(at);
    }
    const Reading ours = read_ours(bytes, whole);
    if (const Reading bytewise = read_ours(bytes, each_byte); !(bytewise == ours))
        differ("ours, whole and a byte at a time", ours, bytewise);
    if (const Reading pieces = read_ours(bytes, random); !(pieces == ours))
        differ("ours, whole and in random pieces", ours, pieces);

    const BeastReading beast = read_beast(bytes);
    if (ours.kind == Kind::Done) {
        if (beast.reading.kind != Kind::Done)
            differ("ours takes a request Beast does not", ours, beast.reading);
        if (!(beast.reading == ours))
            differ("the two read a request differently", ours, beast.reading);
    } else if (beast.reading.kind == Kind::Done &&
               !(ours.kind == Kind::Fault &&
                 stricter_on_purpose(beast.reading, beast.strict_extensions, bytes))) {
        differ("Beast takes a request ours does not", ours, beast.reading);
    }
    return 0;
}
