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

}  // namespace
}  // namespace tarvex::http_client
