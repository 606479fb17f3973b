// The upstream response parser's head: names in lower case whatever case the backend wrote,
// values and order as they came.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>

#include "modules/http-proxy/upstream/response_parser.hpp"

namespace tarvex::upstream {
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

}  // namespace
}  // namespace tarvex::upstream
