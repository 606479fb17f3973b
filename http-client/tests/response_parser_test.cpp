// The upstream response parser's head: names in lower case whatever case the backend wrote,
// values and order as they came.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>

#include "http-client/response_parser.hpp"

namespace tarvex::http_client {
namespace {

namespace bhttp = boost::beast::http;
using Lines = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Parses a whole response head with these lines and returns the fields the parser kept.
Lines parse_head(const Lines& lines) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const auto& [name, value] : lines)
        head += name + ": " + value + "\r\n";
    head += "content-length: 0\r\n\r\n";
    ResponseParser parser;
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(head), ec);
    EXPECT_FALSE(ec) << ec.message() << " in " << head;
    EXPECT_EQ(used, head.size());
    EXPECT_TRUE(parser.is_done());
    Lines out;
    for (const http::HeaderField& field : parser.headers())
        if (field.name != "content-length")
            out.emplace_back(field.name, field.value);
    return out;
}

TEST(ResponseParserHead, NamesComeInLowerCaseAndValuesAsSent) {
    const Lines sent = {
        {"Content-Type", "Text/HTML; Charset=UTF-8"},
        {"SET-COOKIE", "a=1; Path=/"},
        {"set-Cookie", "B=2"},
        {"X-Backend-Name", "Node-7"},  // not a name Beast knows
        {"ETag", "\"AbC\""},
        {"wWw-AuThEnTiCaTe", "Basic realm=\"X\""},
        {"Date", "Mon, 28 Dec 2026 11:00:00 GMT"},
        {"X", "short unknown"},
    };
    Lines expected;
    for (const auto& [name, value] : sent)
        expected.emplace_back(lower(name), value);
    EXPECT_EQ(parse_head(sent), expected);
}

TEST(ResponseParserHead, EveryKnownNameIsLoweredWhateverItsCase) {
    // Framing fields are checked by the parser for what they say, so they come with the rest of
    // the head's own checks instead.
    constexpr auto last = static_cast<unsigned>(bhttp::field::xref);
    for (unsigned i = 1; i <= last; ++i) {
        const auto known = static_cast<bhttp::field>(i);
        if (known == bhttp::field::content_length || known == bhttp::field::transfer_encoding ||
            known == bhttp::field::connection || known == bhttp::field::proxy_connection ||
            known == bhttp::field::upgrade)
            continue;
        const std::string name(bhttp::to_string(known));
        const Lines got = parse_head({{upper(name), "v"}, {lower(name), "w"}});
        EXPECT_EQ(got, (Lines{{lower(name), "v"}, {lower(name), "w"}})) << name;
    }
}

TEST(ResponseParserHead, FramingAndConnectionFieldsKeepTheirLowerCaseNames) {
    const Lines sent = {{"CONNECTION", "Keep-Alive"},
                        {"Keep-Alive", "timeout=5"},
                        {"Upgrade", "h2c"},
                        {"Proxy-Connection", "close"}};
    Lines expected;
    for (const auto& [name, value] : sent)
        expected.emplace_back(lower(name), value);
    EXPECT_EQ(parse_head(sent), expected);
}

// Names of every length around the sixteen-byte steps the name reader takes, with the token
// characters that are not letters, digits or dashes at every place in them: each comes lowered
// and whole, and a byte no token holds, wherever it stands, refuses the head.
TEST(ResponseParserHead, NamesOfEveryLengthAndMakeAreReadWhole) {
    for (const std::size_t length : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 80, 130}) {
        std::string base;
        for (std::size_t i = 0; i < length; ++i)
            base.push_back("AbC-9zZ0"[i % 8]);
        for (std::size_t at = 0; at < length; ++at) {
            for (const char odd : std::string("!#$%&'*+.^_`|~")) {
                std::string name = base;
                name[at] = odd;
                SCOPED_TRACE(name);
                EXPECT_EQ(parse_head({{name, "v"}}), (Lines{{lower(name), "v"}}));
            }
            for (const char bad : std::string("\x01 \"(),/;<=>?@[\\]{}\x7f\x80\xff", 21)) {
                std::string name = base;
                name[at] = bad;
                const std::string head = "HTTP/1.1 200 OK\r\n" + name + ": v\r\n\r\n";
                ResponseParser parser;
                boost::system::error_code ec;
                parser.put(boost::asio::buffer(head), ec);
                EXPECT_TRUE(ec && ec != bhttp::error::need_more)
                    << "byte " << int(static_cast<unsigned char>(bad)) << " at " << at << " of "
                    << length;
            }
        }
    }
}

// A parser that leaves out the connection fields: the lines it keeps, what the Connection
// lines said, and whether the framing and keep-alive they carry were still read.
TEST(ResponseParserHead, DroppedConnectionFieldsStillFrameTheMessage) {
    struct Case {
        std::string head;
        Lines kept;
        std::string tokens;
        bool keep_alive;
        std::string body;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
         "Upgrade: h2c\r\nX-A: 1\r\ncontent-length: 2\r\nCONNECTION: X-A\r\n\r\nok",
         {{"x-a", "1"}, {"content-length", "2"}},
         "keep-alive,X-A",
         true,
         "ok"},
        {"HTTP/1.1 200 OK\r\nProxy-Connection: close\r\ncontent-length: 0\r\n\r\n",
         {{"content-length", "0"}},
         "",
         false,
         ""},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-length: 0\r\n\r\n",
         {{"content-length", "0"}},
         "close",
         false,
         ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-B: 2\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         {{"x-b", "2"}},
         "",
         true,
         "hello"},
        // A switch keeps the protocol it switches to.
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "\r\n",
         {{"upgrade", "websocket"}},
         "Upgrade",
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        ResponseParser parser;
        parser.drop_connection_fields();
        boost::system::error_code ec;
        for (std::size_t at = 0; at < c.head.size() && !parser.is_done();) {
            const std::size_t used =
                parser.put(boost::asio::buffer(c.head.data() + at, c.head.size() - at), ec);
            ASSERT_FALSE(ec) << ec.message();
            ASSERT_GT(used, 0u);
            at += used;
        }
        EXPECT_TRUE(parser.is_done());
        Lines kept;
        for (const http::HeaderField& field : parser.headers())
            kept.emplace_back(field.name, field.value);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(parser.connection_tokens(), c.tokens);
        if (parser.status() != 101)
            EXPECT_EQ(parser.keep_alive(), c.keep_alive);
        EXPECT_EQ(parser.body(), c.body);
    }
}

// What a parser made of one answer, fed the way the client feeds it: whole, or in pieces of
// `step` bytes, each call given what is left of the bytes so far; then the end of the stream
// when the message has not ended.
struct Parsed {
    boost::system::error_code ec;
    unsigned status = 0;
    Lines headers;
    std::string body;
    Lines trailers;
    bool done = false;
    bool keep_alive = false;
    std::size_t left_over = 0;
};

Parsed parse_answer(const std::string& answer, std::size_t step, bool head_request = false) {
    ResponseParser parser;
    parser.skip(head_request);
    Parsed out;
    std::string pending;
    std::size_t at = 0;
    while (at < answer.size() && !parser.is_done()) {
        pending.append(answer, at, step);
        at += step;
        for (;;) {
            const std::size_t used = parser.put(boost::asio::buffer(pending), out.ec);
            pending.erase(0, used);
            if (out.ec == bhttp::error::need_more) {
                out.ec = {};
                break;
            }
            if (out.ec)
                return out;
            out.body += parser.body();
            parser.body().clear();
            if (parser.is_done() || used == 0 || pending.empty())
                break;
        }
    }
    if (!parser.is_done()) {
        parser.put_eof(out.ec);
        out.body += parser.body();
    }
    if (out.ec)
        return out;
    out.done = parser.is_done();
    out.status = parser.status();
    for (const http::HeaderField& field : parser.headers())
        out.headers.emplace_back(field.name, field.value);
    if (parser.trailers())
        for (const http::HeaderField& field : *parser.trailers())
            out.trailers.emplace_back(field.name, field.value);
    out.keep_alive = parser.keep_alive();
    out.left_over = pending.size() + (answer.size() > at ? answer.size() - at : 0);
    return out;
}

TEST(ResponseParserFraming, AnswersReadTheSameWholeAndInPieces) {
    struct Case {
        std::string answer;
        unsigned status;
        Lines headers;
        std::string body;
        Lines trailers;
        bool keep_alive;
        std::size_t left_over = 0;
        bool head_request = false;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 5\r\n\r\nhello",
         200,
         {{"server", "x"}, {"content-length", "5"}},
         "hello",
         {},
         true},
        // Chunks with extensions, then trailer fields apart from the head.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;a=b;c=\"q \\\" d\"\r\nhello\r\n1 ;x\r\n!\r\n0\r\nGrpc-Status: 0\r\n\r\n",
         200,
         {{"transfer-encoding", "chunked"}},
         "hello!",
         {{"grpc-status", "0"}},
         true},
        // A coding other than chunked is nothing to undo where there is no body.
        {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         304,
         {{"transfer-encoding", "gzip, chunked"}},
         "",
         {},
         true},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end",
         200,
         {{"content-type", "text/plain"}},
         "to the end",
         {},
         false},
        // A list of lengths that agree, blanks around the elements.
        {"HTTP/1.1 200 OK\r\nContent-Length: 2 , 2\r\nContent-Length: 2\r\n\r\nok",
         200,
         {{"content-length", "2 , 2"}, {"content-length", "2"}},
         "ok",
         {},
         true},
        // A plain length first and a list that agrees after it; leading zeros.
        {"HTTP/1.1 200 OK\r\nContent-Length: 02\r\nContent-Length: 2, 0002\r\n\r\nok",
         200,
         {{"content-length", "02"}, {"content-length", "2, 0002"}},
         "ok",
         {},
         true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
         200,
         {{"content-length", "2"}},
         "ok",
         {},
         false},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
         200,
         {{"connection", "Keep-Alive"}, {"content-length", "2"}},
         "ok",
         {},
         true},
        {"HTTP/1.1 200 OK\r\nConnection: foo, , CLOSE\r\nContent-Length: 0\r\n\r\n",
         200,
         {{"connection", "foo, , CLOSE"}, {"content-length", "0"}},
         "",
         {},
         false},
        // No body after 204, 304, an interim answer or the answer to HEAD, whatever the head
        // says: what follows is the next message.
        {"HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\nnext",
         204,
         {{"content-length", "4"}},
         "",
         {},
         true,
         4},
        {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
         304,
         {{"transfer-encoding", "chunked"}},
         "",
         {},
         true},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 100, {}, "", {}, true, 19},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext",
         200,
         {{"content-length", "4"}},
         "",
         {},
         true,
         4,
         true},
        // Folded lines become one value, the pieces joined by one blank; blanks around a
        // value go, an empty value and an empty reason are values too.
        {"HTTP/1.1 200 \r\nX-Fold: a  \r\n \t b\r\n\tc\r\nX-Empty:\r\nX-Pad: \t v \t\r\n"
         "Content-Length: 0\r\n\r\n",
         200,
         {{"x-fold", "a b c"}, {"x-empty", ""}, {"x-pad", "v"}, {"content-length", "0"}},
         "",
         {},
         true},
        // Names longer than most, at and past 64 bytes, are lowered all the same.
        {"HTTP/1.1 200 OK\r\n" + std::string(64, 'N') + ": a\r\nX-" + std::string(98, 'L') +
             ": b\r\nContent-Length: 0\r\n\r\n",
         200,
         {{std::string(64, 'n'), "a"}, {"x-" + std::string(98, 'l'), "b"}, {"content-length", "0"}},
         "",
         {},
         true},
        // obs-text in a value and the reason.
        {"HTTP/1.1 200 \xc3\xa9t\xc3\xa9\r\nX-T: caf\xc3\xa9\r\nContent-Length: 0\r\n\r\n",
         200,
         {{"x-t", "caf\xc3\xa9"}, {"content-length", "0"}},
         "",
         {},
         true},
    };
    for (const Case& c : cases) {
        for (const std::size_t step : {c.answer.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(testing::Message() << c.answer << " in pieces of " << step);
            const Parsed got = parse_answer(c.answer, step, c.head_request);
            ASSERT_FALSE(got.ec) << got.ec.message();
            EXPECT_TRUE(got.done);
            EXPECT_EQ(got.status, c.status);
            EXPECT_EQ(got.headers, c.headers);
            EXPECT_EQ(got.body, c.body);
            EXPECT_EQ(got.trailers, c.trailers);
            EXPECT_EQ(got.keep_alive, c.keep_alive);
            EXPECT_EQ(got.left_over, c.left_over);
        }
    }
}

TEST(ResponseParserFraming, MalformedAnswersAreErrorsHoweverTheyArrive) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string cases[] = {
        "nonsense\r\n\r\n",
        "HTTP/2.0 200 OK\r\n\r\n",
        "HTTP/1.1  200 OK\r\n\r\n",
        "HTTP/1.1 20 OK\r\n\r\n",
        "HTTP/1.1 200\r\n\r\n",
        "HTTP/1.1 099 Odd\r\n\r\n",
        "HTTP/1.1 600 Odd\r\n\r\n",
        "HTTP/1.1 200 O\x01K\r\n\r\n",
        "HTTP/1.1 200 OK\n\r\n\r\n",
        ok + "X-A : 1\r\n\r\n",
        ok + ": 1\r\n\r\n",
        ok + "X(A): 1\r\n\r\n",
        ok + "X-A: 1\x7f\r\n\r\n",
        ok + "X-A: 1\rb\r\n\r\n",
        ok + "X-A: 1\nX-B: 2\r\n\r\n",
        ok + "no colon\r\n\r\n",
        ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
        ok + "Content-Length: 1, 2\r\n\r\nh",
        ok + "Content-Length: 1,,1\r\n\r\nh",
        ok + "Content-Length: 1 1\r\n\r\nh",
        ok + "Content-Length: -1\r\n\r\n",
        ok + "Content-Length: +1\r\n\r\nh",
        ok + "Content-Length:\r\n\r\n",
        ok + "Content-Length: 18446744073709551616\r\n\r\n",
        ok + "Content-Length: 2\r\nContent-Length: 3, 3\r\n\r\nabc",
        ok + "Content-Length: 3, 3\r\nContent-Length: 2\r\n\r\nabc",
        ok + "Content-Length: 0000000000000000000018446744073709551616\r\n\r\n",

        ok + "Connection: close;x\r\nContent-Length: 0\r\n\r\n",
        // A length beside a transfer coding leaves the body's end in doubt.
        ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
        ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
        ok + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
        ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
        ok + "X-Fold: " + std::string(3000, 'a') + "\r\n " + std::string(3000, 'b') + "\r\n\r\n",
        ok + "X-Big: " + std::string(max_response_head, 'a') + "\r\n\r\n",
        chunked + "zz\r\n",
        chunked + "5\r\nhello\r\nzz\r\n",
        chunked + "5\r\nhelloXY0\r\n\r\n",
        chunked + "5\nhello\r\n0\r\n\r\n",
        chunked + "5 \r\nhello\r\n0\r\n\r\n",
        chunked + "5;\r\nhello\r\n0\r\n\r\n",
        chunked + "5;a=\r\nhello\r\n0\r\n\r\n",
        chunked + "5;a=\"b\r\nhello\r\n0\r\n\r\n",
        chunked + "5;a \r\nhello\r\n0\r\n\r\n",
        chunked + "10000000000000000\r\n",
        chunked + "5;" + std::string(max_chunk_line, 'a') + "\r\nhello\r\n0\r\n\r\n",
        chunked + "5\r\nhello\r\n0\r\nbad trailer\r\n\r\n",
        chunked + "0\r\nContent-Length: 1\r\n\r\n",
        chunked + "0\r\nX-T: " + std::string(max_response_head, 'a') + "\r\n\r\n",
        // A body under a coding other than chunked would be passed on still coded.
        ok + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        ok + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc",
        ok + "Transfer-Encoding: gzip\r\n\r\nabc",
        // Ended early.
        "",
        "HTTP/1.1 200 OK\r\nContent-Le",
        ok + "Content-Length: 5\r\n\r\nhel",
        chunked + "5\r\nhel",
        chunked + "0\r\n",
    };
    for (const std::string& answer : cases) {
        for (const std::size_t step : {answer.size(), std::size_t{1}, std::size_t{4096}}) {
            if (step == 0)
                continue;
            SCOPED_TRACE(testing::Message() << answer.substr(0, 120) << " in pieces of " << step);
            const Parsed got = parse_answer(answer, step);
            EXPECT_TRUE(got.ec) << "read as " << got.status << " with body " << got.body;
        }
    }
    // An empty stream never began a message.
    ResponseParser parser;
    EXPECT_FALSE(parser.got_some());
}

// A stream that does not start as a status line is refused at once, before the end of a head
// that may never come; a well-formed beginning waits for the rest.
TEST(ResponseParserFraming, AWrongStartIsRefusedBeforeTheHeadEnds) {
    for (std::string start : {"<html>", "hTTP/", "HTTP/1.2 200 OK\r\n", "HTTP/1.1 2x0 OK\r\n",
                              "HTTP/1.1 200 OK\r\nX-A : 1\r\n"}) {
        ResponseParser parser;
        boost::system::error_code ec;
        EXPECT_EQ(parser.put(boost::asio::buffer(start), ec), 0u);
        EXPECT_TRUE(ec && ec != bhttp::error::need_more) << start << ": " << ec.message();
    }
    ResponseParser parser;
    boost::system::error_code ec;
    std::string bytes = "HTTP/1.1 200 OK\r\nX-A: 1\r\n";
    EXPECT_EQ(parser.put(boost::asio::buffer(bytes), ec), 0u);
    EXPECT_EQ(ec, bhttp::error::need_more);
    EXPECT_TRUE(parser.got_some());
    EXPECT_FALSE(parser.is_header_done());
}

}  // namespace
}  // namespace tarvex::http_client
