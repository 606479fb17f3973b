// Feeds the same bytes to the outbound client's response parser and to Beast's, and holds the
// two to one reading of an HTTP/1.1 response, as a back end sends it:
// - a response both take whole has the same status, version, fields (names compared without
//   case, the lines of each name in the order they came, folded values with their blanks run
//   together), body, trailer fields, and ends at the same byte: where a next response on the
//   connection would start; and ours keeps the connection for another exchange only where
//   Beast would;
// - a response ours takes, Beast does not refuse (ours is never the more lenient of the two:
//   where the two read one response differently, a proxy in front of the back end would too),
//   but for a Transfer-Encoding that is no list of codings, whose body ours reads to the end
//   of the stream as it names no final chunked.
// The first byte chooses the pieces ours is given; the rest is the connection's bytes, which
// end with the stream's end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http-client/response_parser.hpp"
#include "types/http/http1_scan.hpp"

namespace {

namespace bhttp = boost::beast::http;
namespace scan = tarvex::http::http1_scan;
using boost::system::error_code;

enum class Kind { Done, Fault, Waits };

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reading {
    Kind kind = Kind::Waits;
    error_code ec;
    unsigned status = 0;
    unsigned version = 0;
    Fields fields;
    Fields trailers;
    std::string body;
    std::size_t used = 0;
    bool keep_alive = false;
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A value with every run of blanks and line ends made one space, and none at either end: the
// two parsers join the lines of a folded value differently.
std::string blanks_joined(std::string_view value) {
    std::string out;
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

void by_name(Fields& fields) {
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

void describe(const char* who, const Reading& r) {
    static const char* const kinds[] = {"done", "fault", "waits"};
    std::fprintf(stderr,
                 "  %s: %s %s, status %u, %zu fields, %zu trailers, %zu body bytes, %zu used\n",
                 who, kinds[static_cast<int>(r.kind)], r.ec.message().c_str(), r.status,
                 r.fields.size(), r.trailers.size(), r.body.size(), r.used);
}

void print_fields(const char* who, const Fields& fields) {
    for (const auto& [name, value] : fields)
        std::fprintf(stderr, "    %s: [%s] [%s]\n", who, name.c_str(), value.c_str());
}

[[noreturn]] void differ(const char* what, const Reading& ours, const Reading& beast) {
    std::fprintf(stderr, "response parsers differ: %s\n", what);
    describe("ours", ours);
    describe("beast", beast);
    if (ours.fields != beast.fields || ours.trailers != beast.trailers) {
        print_fields("ours", ours.fields);
        print_fields("beast", beast.fields);
        print_fields("ours trailer", ours.trailers);
        print_fields("beast trailer", beast.trailers);
    }
    std::abort();
}

Reading read_ours(std::string_view bytes, std::size_t step) {
    tarvex::http_client::ResponseParser parser;
    Reading out;
    std::string pending;
    std::size_t at = 0;
    error_code ec;
    while (!parser.is_done()) {
        if (at < bytes.size()) {
            const std::size_t n = std::min(step, bytes.size() - at);
            pending.append(bytes.substr(at, n));
            at += n;
        } else if (pending.empty()) {
            break;
        }
        const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        out.used += used;
        out.body += parser.body();
        parser.body().clear();
        if (ec == bhttp::error::need_more) {
            ec = {};
            if (at < bytes.size())
                continue;
            break;
        }
        if (ec || (used == 0 && at >= bytes.size()))
            break;
    }
    if (!ec && !parser.is_done()) {
        if (parser.got_some())
            parser.put_eof(ec);
        out.body += parser.body();
        parser.body().clear();
    }
    if (ec) {
        out.kind = Kind::Fault;
        out.ec = ec;
        return out;
    }
    if (!parser.is_done())
        return out;
    out.kind = Kind::Done;
    out.status = parser.status();
    out.version = parser.version();
    out.keep_alive = parser.keep_alive();
    for (const auto& field : parser.headers())
        out.fields.emplace_back(field.name, blanks_joined(field.value));
    if (parser.trailers())
        for (const auto& field : *parser.trailers())
            out.trailers.emplace_back(lower(field.name), blanks_joined(field.value));
    by_name(out.fields);
    by_name(out.trailers);
    return out;
}

Reading read_beast(std::string_view bytes) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(tarvex::http_client::max_response_head);
    parser.body_limit(boost::none);
    // The head alone first, so that its fields are told from the trailer fields Beast adds to
    // the same message.
    parser.eager(false);
    Reading out;
    // How many lines of each name the head had: Beast files a trailer field after the lines of
    // its name, so the head's are the first of each name.
    std::map<std::string, std::size_t> head_fields;
    bool head_taken = false;
    error_code ec;
    while (!parser.is_done()) {
        const std::size_t used =
            parser.put(boost::asio::buffer(bytes.data() + out.used, bytes.size() - out.used), ec);
        out.used += used;
        if (ec == bhttp::error::need_more) {
            ec = {};
            break;
        }
        if (ec)
            break;
        if (parser.is_header_done() && !head_taken) {
            head_taken = true;
            for (const auto& field : parser.get())
                ++head_fields[lower(std::string_view(field.name_string()))];
            parser.eager(true);
        }
        if (used == 0)
            break;
    }
    if (!ec && !parser.is_done() && parser.got_some())
        parser.put_eof(ec);
    if (ec) {
        out.kind = Kind::Fault;
        out.ec = ec;
        return out;
    }
    if (!parser.is_done())
        return out;
    out.kind = Kind::Done;
    const auto& message = parser.get();
    out.status = message.result_int();
    out.version = message.version();
    out.keep_alive = parser.keep_alive();
    for (const auto& field : message) {
        auto entry = std::make_pair(lower(std::string_view(field.name_string())),
                                    blanks_joined(std::string_view(field.value())));
        std::size_t& left = head_fields[entry.first];
        if (left > 0) {
            --left;
            out.fields.push_back(std::move(entry));
        } else {
            out.trailers.push_back(std::move(entry));
        }
    }
    // A header map keeps the lines of one name together, in the order they came.
    by_name(out.fields);
    by_name(out.trailers);
    out.body = message.body();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t step = 1 + data[0] % 97;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const Reading ours = read_ours(bytes, step);
    const Reading beast = read_beast(bytes);
    if (ours.kind != Kind::Done)
        return 0;
    // A Transfer-Encoding that is no list of codings ends in no chunked that ours knows of, and
    // the body runs to the end of the stream; Beast reads such values more loosely.
    for (const auto& [name, value] : ours.fields)
        if (name == "transfer-encoding" && !scan::for_each_list_token(value, [](auto) {}))
            return 0;
    if (beast.kind == Kind::Fault)
        differ("ours takes a response Beast refuses", ours, beast);
    if (beast.kind != Kind::Done)
        differ("ours takes a response Beast waits on", ours, beast);
    if (ours.status != beast.status || ours.version != beast.version)
        differ("status line", ours, beast);
    if (ours.fields != beast.fields)
        differ("fields", ours, beast);
    if (ours.trailers != beast.trailers)
        differ("trailer fields", ours, beast);
    if (ours.body != beast.body)
        differ("body", ours, beast);
    if (ours.used != beast.used)
        differ("end of the response", ours, beast);
    if (ours.keep_alive && !beast.keep_alive)
        differ("ours keeps a connection Beast would close", ours, beast);
    return 0;
}
