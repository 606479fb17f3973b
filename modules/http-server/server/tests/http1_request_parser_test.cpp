#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http/error.hpp>

#include "modules/http-server/server/http1_request_parser.hpp"

namespace tarvex::http_server {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Lines = std::vector<std::pair<std::string, std::string>>;

struct Parsed {
    boost::system::error_code ec;
    bool head_done = false;
    std::string method;
    std::string target;
    Lines lines;
};

Parsed outcome(RequestParser& parser, boost::system::error_code ec) {
    Parsed parsed;
    parsed.ec = ec;
    parsed.head_done = !ec && parser.is_header_done();
    if (parsed.head_done) {
        parsed.method = parser.request().method;
        parsed.target = std::string(parser.request().uri.path_and_query());
        for (const http::HeaderField& field : parser.request().headers) {
            parsed.lines.emplace_back(field.name, field.value);
        }
    }
    return parsed;
}

// Feeds the head in pieces ending at `cuts`, as reads of a connection would bring them: each
// piece is put behind what the parser left of the one before, in storage that has to grow (the
// old storage is given back first), so nothing the parser kept may point into an earlier read.
Parsed parse_in_pieces(std::string_view head, const std::vector<std::size_t>& cuts) {
    RequestParser parser;
    parser.header_limit(64 * 1024);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        buffer.shrink_to_fit();
        const std::string_view piece = head.substr(at, cut - at);
        auto space = buffer.prepare(piece.size() + 512);
        std::memcpy(space.data(), piece.data(), piece.size());
        buffer.commit(piece.size());
        at = cut;
        ec = parse_buffered(buffer, parser, true);
        if (ec || parser.is_header_done()) {
            break;
        }
    }
    return outcome(parser, ec);
}

std::string many_fields_head() {
    std::string head = "POST /upload?x=1 HTTP/1.1\r\nHost: example.test\r\n";
    // Names Beast does not know, some repeated, and known names repeated: lines of one name are
    // compared and grouped at the end of the head, long after the first of them arrived.
    for (int i = 0; i < 12; ++i) {
        head += "X-Custom-" + std::to_string(i % 5) + ": value-" + std::to_string(i) + "\r\n";
    }
    head += "Cookie: a=1\r\n";
    head += "Accept: text/html\r\n";
    head += "Cookie: b=2\r\n";
    head += "X-Folded: first\r\n  second\r\n";
    head += "X-Long: " + std::string(600, 'v') + "\r\n";
    head += "Content-Length: 0\r\n\r\n";
    return head;
}

TEST(Http1RequestParser, HeadSplitAtEveryByteParsesAsWhole) {
    const std::string head = many_fields_head();
    const Parsed whole = parse_in_pieces(head, {head.size()});
    ASSERT_FALSE(whole.ec) << whole.ec.message();
    ASSERT_TRUE(whole.head_done);
    EXPECT_EQ(whole.method, "POST");
    EXPECT_EQ(whole.target, "/upload?x=1");
    ASSERT_EQ(whole.lines.size(), 19u);
    // Lines of one name come together, in arrival order, where the name first came.
    EXPECT_EQ(whole.lines[1], (std::pair<std::string, std::string>("X-Custom-0", "value-0")));
    EXPECT_EQ(whole.lines[2], (std::pair<std::string, std::string>("X-Custom-0", "value-5")));
    EXPECT_EQ(whole.lines[3], (std::pair<std::string, std::string>("X-Custom-0", "value-10")));
    EXPECT_EQ(whole.lines[13], (std::pair<std::string, std::string>("Cookie", "a=1")));
    EXPECT_EQ(whole.lines[14], (std::pair<std::string, std::string>("Cookie", "b=2")));
    EXPECT_EQ(whole.lines[16].second, "first second");

    for (std::size_t cut = 1; cut < head.size(); ++cut) {
        const Parsed split = parse_in_pieces(head, {cut, head.size()});
        ASSERT_FALSE(split.ec) << "cut at " << cut << ": " << split.ec.message();
        ASSERT_TRUE(split.head_done) << "cut at " << cut;
        EXPECT_EQ(split.lines, whole.lines) << "cut at " << cut;
        EXPECT_EQ(split.target, whole.target) << "cut at " << cut;
    }
    std::vector<std::size_t> bytes;
    for (std::size_t cut = 1; cut <= head.size(); ++cut) {
        bytes.push_back(cut);
    }
    const Parsed byte_by_byte = parse_in_pieces(head, bytes);
    ASSERT_TRUE(byte_by_byte.head_done);
    EXPECT_EQ(byte_by_byte.lines, whole.lines);
}

// A request body is framed by chunked coding or by its length: a coding that leaves its end
// unknown is refused, wherever the head was cut, and so is one chunked cannot undo alone.
TEST(Http1RequestParser, TransferEncodingMustEndInChunked) {
    struct Case {
        std::string lines;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"Transfer-Encoding: chunked\r\n", true},
        {"Transfer-Encoding: Chunked\r\n", true},
        {"Transfer-Encoding: , chunked,\r\n", true},
        {"Transfer-Encoding: gzip, chunked\r\n", false},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
        {"Transfer-Encoding: identity\r\n", false},
        {"Transfer-Encoding: gzip\r\n", false},
        {"Transfer-Encoding: xchunked\r\n", false},
        {"Transfer-Encoding: chunked, identity\r\n", false},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false},
        {"Transfer-Encoding: \r\n", false},
    };
    for (const Case& c : cases) {
        const std::string head = "POST / HTTP/1.1\r\nHost: a.test\r\n" + c.lines + "\r\n";
        for (std::size_t cut : {head.size() / 2, head.size()}) {
            std::vector<std::size_t> cuts{cut};
            if (cut != head.size())
                cuts.push_back(head.size());
            const Parsed parsed = parse_in_pieces(head, cuts);
            if (c.accepted) {
                EXPECT_FALSE(parsed.ec) << c.lines << parsed.ec.message();
                EXPECT_TRUE(parsed.head_done) << c.lines;
            } else {
                EXPECT_EQ(parsed.ec, bhttp::error::bad_transfer_encoding) << c.lines;
            }
        }
    }
}

// A chunked body read as a connection brings it, whole or a byte at a time: its bytes, or the
// error that ended it. `done` tells whether the body came to its end.
struct BodyRead {
    boost::system::error_code ec;
    std::string body;
    bool done = false;
};

BodyRead read_chunked(std::string_view chunks, bool bytewise) {
    RequestParser parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1024 * 1024);
    const std::string text =
        "POST / HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n" +
        std::string(chunks);
    beast::flat_buffer buffer;
    BodyRead read;
    const std::size_t step = bytewise ? 1 : text.size();
    for (std::size_t at = 0; at < text.size() && !read.ec && !parser.is_done(); at += step) {
        const std::string_view piece = std::string_view(text).substr(at, step);
        auto space = buffer.prepare(piece.size());
        std::memcpy(space.data(), piece.data(), piece.size());
        buffer.commit(piece.size());
        read.ec = parse_buffered(buffer, parser, !parser.is_header_done());
        if (!read.ec && parser.is_header_done())
            read.ec = parse_buffered(buffer, parser, false);
        read.body += parser.body();
        parser.body().clear();
    }
    read.done = parser.is_done();
    return read;
}

// A chunk line, or the trailer section, that a bare LF ends is refused as soon as the LF is
// there: the parser would otherwise wait for a CRLF that never comes.
TEST(Http1RequestParser, ChunkLinesEndInCrlfOnly) {
    struct Case {
        std::string chunks;
        bool refused;
        std::string body;  // of a body that is not refused
    };
    const std::vector<Case> cases = {
        {"5\r\nhello\r\n0\r\n\r\n", false, "hello"},
        {"5;ext=1\r\nhel\nl\r\n0\r\nX-T: 1\r\n\r\n", false, "hel\nl"},
        {"5\nhello\n0\n\n", true, ""},
        {"5\r\nhello\n", true, ""},
        {"5\r\nhello\r\n0\n", true, ""},
        {"5\r\nhello\r\n0\r\nX-T: 1\n", true, ""},
    };
    for (const Case& c : cases) {
        for (bool bytewise : {false, true}) {
            const BodyRead read = read_chunked(c.chunks, bytewise);
            if (c.refused) {
                EXPECT_EQ(read.ec, bhttp::error::bad_chunk) << c.chunks << read.ec.message();
            } else {
                EXPECT_FALSE(read.ec) << c.chunks << read.ec.message();
                EXPECT_TRUE(read.done) << c.chunks;
                EXPECT_EQ(read.body, c.body) << c.chunks;
            }
        }
    }
}

// A request read as a connection brings it: whole (step 0) or in pieces of `step` bytes, each
// put behind what the parser left, in storage that has to move. The outcome is the first fault,
// partial_message when the bytes end first, or the request with its whole body.
struct Request {
    boost::system::error_code ec;
    std::string method;
    std::string target;
    unsigned version = 0;
    Lines lines;
    std::string body;
    bool keep_alive = false;
    bool chunked = false;
    std::size_t left_over = 0;
};

Request read_request(std::string_view input, std::size_t step, std::uint32_t limit = 8192) {
    RequestParser parser;
    parser.header_limit(limit);
    parser.body_limit(1024 * 1024);
    beast::flat_buffer buffer;
    Request read;
    if (step == 0)
        step = input.size();
    for (std::size_t at = 0; at < input.size() && !read.ec && !parser.is_done(); at += step) {
        const std::string_view piece = input.substr(at, step);
        buffer.shrink_to_fit();
        auto space = buffer.prepare(piece.size());
        std::memcpy(space.data(), piece.data(), piece.size());
        buffer.commit(piece.size());
        read.ec = parse_buffered(buffer, parser, false);
        read.body += parser.body();
        parser.body().clear();
    }
    if (!read.ec && !parser.is_done())
        read.ec = bhttp::error::partial_message;
    if (!read.ec) {
        read.method = parser.request().method;
        read.target = std::string(parser.request().uri.path_and_query());
        read.version = parser.version();
        for (const http::HeaderField& field : parser.request().headers)
            read.lines.emplace_back(field.name, field.value);
        read.keep_alive = parser.keep_alive();
        read.chunked = parser.chunked();
        read.left_over = buffer.size();
    }
    return read;
}

std::string repeated(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

constexpr std::size_t kWhole = 0;
constexpr std::size_t kArrivals[] = {kWhole, 1, 7};

TEST(Http1RequestParser, WellFormedRequestsReadTheSameHoweverTheyArrive) {
    struct Case {
        std::string input;
        std::string method;
        std::string target;
        unsigned version;
        Lines lines;
        std::string body;
        bool keep_alive;
    };
    const std::string long_value(600, 'v');
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", "GET", "/", 11, {{"Host", "a.test"}}, "", true},
        {"GET /x HTTP/1.0\r\n\r\n", "GET", "/x", 10, {}, "", false},
        {"GET /x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         "GET",
         "/x",
         10,
         {{"Connection", "Keep-Alive"}},
         "",
         true},
        {"GET / HTTP/1.1\r\nConnection: x, CLOSE\r\n\r\n",
         "GET",
         "/",
         11,
         {{"Connection", "x, CLOSE"}},
         "",
         false},
        // Only the first Connection field tells.
        {"GET / HTTP/1.1\r\nConnection: te\r\nConnection: close\r\n\r\n",
         "GET",
         "/",
         11,
         {{"Connection", "te"}, {"Connection", "close"}},
         "",
         true},
        {"PURGE /a?b=c&d HTTP/1.1\r\nHost: a\r\n\r\n",
         "PURGE",
         "/a?b=c&d",
         11,
         {{"Host", "a"}},
         "",
         true},
        {"GET http://a.test/p?q HTTP/1.1\r\n\r\n", "GET", "/p?q", 11, {}, "", true},
        {"POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         "POST",
         "/u",
         11,
         {{"Content-Length", "5"}},
         "hello",
         true},
        {"POST /u HTTP/1.1\r\ncontent-length: 3, 3\r\nContent-Length: 3\r\n\r\nabc",
         "POST",
         "/u",
         11,
         {{"content-length", "3, 3"}, {"Content-Length", "3"}},
         "abc",
         true},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "POST",
         "/",
         11,
         {{"Content-Length", "0"}},
         "",
         true},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;a=b;c=\"d;e\"\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\nX-F: a\r\n b\r\n\r\n",
         "POST",
         "/",
         11,
         {{"Transfer-Encoding", "chunked"}},
         "hello0123456789",
         true},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: ,Chunked\r\n\r\n"
         "3\r\nabc\r\n00\r\n\r\n",
         "POST",
         "/",
         11,
         {{"Transfer-Encoding", ",Chunked"}},
         "abc",
         true},
        // Blanks around a value go; blanks and obs-text within it stay; a value may be empty.
        {"GET / HTTP/1.1\r\nA:\t x \t y\t \r\nB:\r\nC: \x80\xff\r\n\r\n",
         "GET",
         "/",
         11,
         {{"A", "x \t y"}, {"B", ""}, {"C", "\x80\xff"}},
         "",
         true},
        {"GET / HTTP/1.1\r\nX-Long: " + long_value + "\r\n\r\n",
         "GET",
         "/",
         11,
         {{"X-Long", long_value}},
         "",
         true},
        // Folded lines join with one blank; empty pieces count for nothing.
        {"GET / HTTP/1.1\r\nF: a\r\n\t b \r\n  \r\n c\r\nG:\r\n  g\r\n\r\n",
         "GET",
         "/",
         11,
         {{"F", "a b c"}, {"G", "g"}},
         "",
         true},
        // Lines of one name, whatever its case, come together where it first came.
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\na: 3\r\nC: 4\r\nb: 5\r\n\r\n",
         "GET",
         "/",
         11,
         {{"A", "1"}, {"a", "3"}, {"B", "2"}, {"b", "5"}, {"C", "4"}},
         "",
         true},
        {"OPTIONS /!$&'()*+,;=:@~ HTTP/1.1\r\nX-!#$%&'*+-.^_`|~: t\r\n\r\n",
         "OPTIONS",
         "/!$&'()*+,;=:@~",
         11,
         {{"X-!#$%&'*+-.^_`|~", "t"}},
         "",
         true},
    };
    for (const Case& c : cases) {
        for (std::size_t step : kArrivals) {
            const Request read = read_request(c.input, step);
            ASSERT_FALSE(read.ec) << c.input << " in pieces of " << step << ": "
                                  << read.ec.message();
            EXPECT_EQ(read.method, c.method) << c.input;
            EXPECT_EQ(read.target, c.target) << c.input;
            EXPECT_EQ(read.version, c.version) << c.input;
            EXPECT_EQ(read.lines, c.lines) << c.input << " in pieces of " << step;
            EXPECT_EQ(read.body, c.body) << c.input << " in pieces of " << step;
            EXPECT_EQ(read.keep_alive, c.keep_alive) << c.input;
            EXPECT_EQ(read.left_over, 0u) << c.input;
        }
    }
}

// A request pipelined behind another stays in the buffer, whole, for the next parser.
TEST(Http1RequestParser, ParsingStopsAtTheEndOfTheRequest) {
    const std::string second = "GET /2 HTTP/1.1\r\n\r\n";
    for (const std::string first :
         {std::string("GET /1 HTTP/1.1\r\n\r\n"),
          std::string("POST /1 HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"),
          std::string(
              "POST /1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n")}) {
        const Request read = read_request(first + second, kWhole);
        ASSERT_FALSE(read.ec) << first << read.ec.message();
        EXPECT_EQ(read.target, "/1");
        EXPECT_EQ(read.left_over, second.size()) << first;
    }
}

// Every malformed request fails with the same fault however it arrives: header_limit, which
// the driver answers with 431, or a fault it answers with 400.
TEST(Http1RequestParser, MalformedRequestsFailHoweverTheyArrive) {
    using E = bhttp::error;
    using namespace std::string_literals;
    struct Case {
        std::string input;
        E expected;
    };
    const std::string ok = "GET / HTTP/1.1\r\n";
    const std::string post = "POST / HTTP/1.1\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases = {
        // Request lines.
        {" GET / HTTP/1.1\r\n\r\n", E::bad_method},
        {"\r\nGET / HTTP/1.1\r\n\r\n", E::bad_method},
        {"GET\t/ HTTP/1.1\r\n\r\n", E::bad_method},
        {"G(T / HTTP/1.1\r\n\r\n", E::bad_method},
        {"G\x00T / HTTP/1.1\r\n\r\n"s, E::bad_method},
        {"GET  / HTTP/1.1\r\n\r\n", E::bad_target},
        {"GET /a\x00b HTTP/1.1\r\n\r\n"s, E::bad_target},
        {"GET /a\x7f HTTP/1.1\r\n\r\n", E::bad_target},
        {"GET /a\tb HTTP/1.1\r\n\r\n", E::bad_target},
        {"GET /\r\n\r\n", E::bad_target},
        {"GET / HTTP/1.1\n\n", E::bad_version},
        {"GET / HTTP/1.1\rX\r\n\r\n", E::bad_version},
        {"GET / HTTP/1.1 \r\n\r\n", E::bad_version},
        {"GET / HTTP/2.0\r\n\r\n", E::bad_version},
        {"GET / HTTP/1.2\r\n\r\n", E::bad_version},
        {"GET / HTTP/0.9\r\n\r\n", E::bad_version},
        {"GET / http/1.1\r\n\r\n", E::bad_version},
        {"GET / HTTP/1.1x\r\n\r\n", E::bad_version},
        {"GET / H\r\n\r\n", E::bad_version},
        {"GET / HTTP/1.1\r\n" + std::string(9000, 'a'), E::header_limit},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", E::header_limit},
        // Field lines.
        {ok + "Host : a\r\n\r\n", E::bad_field},
        {ok + "Host\t: a\r\n\r\n", E::bad_field},
        {ok + " Host: a\r\n\r\n", E::bad_field},
        {ok + ": a\r\n\r\n", E::bad_field},
        {ok + "Ho(st: a\r\n\r\n", E::bad_field},
        {ok + "Host a\r\n\r\n", E::bad_field},
        {ok + "Ho\x00st: a\r\n\r\n"s, E::bad_field},
        {ok + "Host\n: a\r\n\r\n", E::bad_field},
        {ok + "X: a\x00b\r\n\r\n"s, E::bad_value},
        {ok + "X: a\x01"
              "b\r\n\r\n",
         E::bad_value},
        {ok + "X: a\x7f"
              "b\r\n\r\n",
         E::bad_value},
        {ok + "X: a\nY: b\r\n\r\n", E::bad_value},
        {ok + "X: a\r\n b\x0b\r\n\r\n", E::bad_value},
        {ok + "X: a\rY: b\r\n\r\n", E::bad_line_ending},
        {ok + "X: a\r\n\r\r\n", E::bad_line_ending},
        {ok + "X: " + std::string(3000, 'a') + "\r\n " + std::string(3000, 'b') + "\r\n\r\n",
         E::header_limit},
        {ok + "X: a" + repeated("\r\n b", 200) + "\r\n\r\n", E::header_limit},
        {ok + repeated("X: y\r\n", 2000) + "\r\n", E::header_limit},
        {ok + "Connection: close x\r\n\r\n", E::bad_value},
        {ok + "Proxy-Connection: a;b\r\n\r\n", E::bad_value},
        // Framing.
        {post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", E::multiple_content_length},
        {post + "Content-Length: 1, 2\r\n\r\nab", E::multiple_content_length},
        {post + "Content-Length: -1\r\n\r\n", E::bad_content_length},
        {post + "Content-Length: +1\r\n\r\na", E::bad_content_length},
        {post + "Content-Length: 1a\r\n\r\na", E::bad_content_length},
        {post + "Content-Length: \r\n\r\n", E::bad_content_length},
        {post + "Content-Length: 1,,1\r\n\r\na", E::bad_content_length},
        {post + "Content-Length: 1 1\r\n\r\na", E::bad_content_length},
        {post + "Content-Length: 18446744073709551616\r\n\r\n", E::bad_content_length},
        {post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         E::bad_transfer_encoding},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n0\r\n\r\n",
         E::bad_content_length},
        {post + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab", E::bad_content_length},
        {post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", E::bad_transfer_encoding},
        {post + "Transfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         E::bad_transfer_encoding},
        {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         E::bad_transfer_encoding},
        {post + "Transfer-Encoding: chunked x\r\n\r\n0\r\n\r\n", E::bad_transfer_encoding},
        {post + "Transfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n", E::bad_transfer_encoding},
        {post + "Transfer-Encoding: identity\r\n\r\n", E::bad_transfer_encoding},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         E::bad_transfer_encoding},
        // Chunked bodies.
        {chunked + "10000000000000000\r\n", E::bad_chunk},
        {chunked + "g\r\n\r\n", E::bad_chunk},
        {chunked + "\r\n\r\n", E::bad_chunk},
        {chunked + "5\nhello\r\n0\r\n\r\n", E::bad_chunk},
        {chunked + "5\r\nhelloX\r\n0\r\n\r\n", E::bad_chunk},
        {chunked + "5\r\nhello\r\r\n0\r\n\r\n", E::bad_chunk},
        {chunked + "5;\r\nhello\r\n0\r\n\r\n", E::bad_chunk_extension},
        {chunked + "5 \r\nhello\r\n0\r\n\r\n", E::bad_chunk_extension},
        {chunked + "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n", E::bad_chunk_extension},
        {chunked + "5;a=\"b\r\nhello\r\n0\r\n\r\n", E::bad_chunk_extension},
        {chunked + "5;" + std::string(70000, 'e') + "\r\nhello\r\n0\r\n\r\n", E::bad_chunk},
        {chunked + "0\r\nContent-Length: 5\r\n\r\n", E::bad_chunk},
        {chunked + "0\r\nTransfer-Encoding: chunked\r\n\r\n", E::bad_chunk},
        {chunked + "0\r\nX : y\r\n\r\n", E::bad_chunk},
        {chunked + "0\r\nX: y\nZ: w\r\n\r\n", E::bad_chunk},
        {chunked + "0\r\nX: " + std::string(70000, 'y') + "\r\n\r\n", E::bad_chunk},
        // Cut short.
        {"GET / HTTP/1.1\r\nHost: a\r\n", E::partial_message},
        {post + "Content-Length: 5\r\n\r\nabc", E::partial_message},
        {chunked + "5\r\nhel", E::partial_message},
        {chunked + "0\r\nX: y\r\n", E::partial_message},
    };
    for (const Case& c : cases) {
        for (std::size_t step : kArrivals) {
            const Request read = read_request(c.input, step);
            EXPECT_EQ(read.ec, c.expected)
                << c.input.substr(0, 120) << " in pieces of " << step << ": " << read.ec.message();
        }
    }
}

// The head's limit counts the request line, the fields and the empty line, however they arrive.
TEST(Http1RequestParser, HeadLimitCountsTheWholeHead) {
    const std::string start = "GET / HTTP/1.1\r\nX: ";
    const std::uint32_t limit = 1024;
    for (std::size_t size : {limit - 1, limit, limit + 1}) {
        const std::string head = start + std::string(size - start.size() - 4, 'v') + "\r\n\r\n";
        ASSERT_EQ(head.size(), size);
        for (std::size_t step : kArrivals) {
            const Request read = read_request(head, step, limit);
            if (size <= limit)
                EXPECT_FALSE(read.ec) << size << " in pieces of " << step << read.ec.message();
            else
                EXPECT_EQ(read.ec, bhttp::error::header_limit) << size << " in pieces of " << step;
        }
    }
}

// The number of field lines is bounded too, well within the head's limit: a head of many short
// lines, some of one name, costs time in proportion to their number squared.
TEST(Http1RequestParser, FieldLinesAreBoundedInNumber) {
    for (std::size_t count : {RequestParser::max_fields, RequestParser::max_fields + 1}) {
        std::string head = "GET / HTTP/1.1\r\n";
        for (std::size_t i = 0; i < count; ++i)
            head += "x" + std::to_string(i % (count / 2)) + ": v\r\n";
        head += "\r\n";
        for (std::size_t step : kArrivals) {
            const Request read = read_request(head, step, 64 * 1024);
            if (count <= RequestParser::max_fields) {
                ASSERT_FALSE(read.ec) << count << " in pieces of " << step << read.ec.message();
                EXPECT_EQ(read.lines.size(), count);
                // Lines of one name are grouped where the name first came.
                EXPECT_EQ(read.lines[1].first, "x0");
            } else {
                EXPECT_EQ(read.ec, bhttp::error::header_limit) << count << " in pieces of " << step;
            }
        }
    }
}

}  // namespace
}  // namespace tarvex::http_server
