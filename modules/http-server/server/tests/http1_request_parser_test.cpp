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
// unknown is refused, wherever the head was cut.
TEST(Http1RequestParser, TransferEncodingMustEndInChunked) {
    struct Case {
        std::string lines;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"Transfer-Encoding: chunked\r\n", true},
        {"Transfer-Encoding: gzip, chunked\r\n", true},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true},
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

}  // namespace
}  // namespace tarvex::http_server
