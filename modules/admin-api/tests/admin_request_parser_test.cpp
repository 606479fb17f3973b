/*
 * Feeds text straight to the request head parser and the chunked body skipper, with no socket.
 * `parse` covers a head that is there at once; the tests of partial input call
 * `parse_request_head` themselves and carry `scanned` from call to call. The skipper keeps its own
 * state between pieces and is reset before it starts on another body. Tables pair an input with
 * the status expected for it, and the input is printed when a case fails.
 */
#include "modules/admin-api/admin_request_parser.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvex::admin_api {
namespace {

// Starts with `scanned` at 0, so the text is treated as a buffer not looked at before.
HeadStatus parse(std::string_view text, RequestHead& head) {
    std::size_t scanned = 0;
    return parse_request_head(text, scanned, head);
}

TEST(AdminRequestParser, ReadsTheFieldsTheEndpointsUse) {
    RequestHead head;
    // Covers several liberties at once: an empty line before the request, field names in any case,
    // blanks around a value, bytes from 0x80 up in a value, and the start of another request
    // behind the head.
    const std::string text =
        "\r\nGET /status?x HTTP/1.1\r\nhOsT:  127.0.0.1:8081 \r\nAuthorization: Bearer  a\tb\r\n"
        "Authorization: second\r\nOrigin: http://localhost\r\nSec-Fetch-Site: none\r\n"
        "X-Other: \x80\xff\r\n\r\nGET /next";
    ASSERT_EQ(parse(text, head), HeadStatus::done);
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.target, "/status?x");
    EXPECT_EQ(head.version, 11u);
    EXPECT_EQ(head.host, "127.0.0.1:8081");
    // Only the first value counts; blanks inside it are kept.
    EXPECT_EQ(head.authorization, "Bearer  a\tb");
    EXPECT_EQ(head.origin, "http://localhost");
    EXPECT_EQ(head.sec_fetch_site, "none");
    EXPECT_TRUE(head.keep_alive);
    // The size counts from the start of the buffer and includes the empty line in front, so
    // cutting off that many bytes leaves exactly the next request.
    EXPECT_EQ(text.substr(head.head_size), "GET /next");

    // The same `head` is used again on purpose of the next check: fields found by the earlier
    // parse must not remain in it.
    ASSERT_EQ(parse("GET / HTTP/1.0\r\n\r\n", head), HeadStatus::done);
    EXPECT_FALSE(head.host || head.authorization || head.origin || head.sec_fetch_site);
    // An HTTP/1.1 request must name its host; an empty name is a name.
    EXPECT_EQ(parse("GET / HTTP/1.1\r\n\r\n", head), HeadStatus::bad);
    EXPECT_EQ(parse("GET / HTTP/1.2\r\nX: y\r\n\r\n", head), HeadStatus::bad);
    ASSERT_EQ(parse("GET / HTTP/1.1\r\nHost:\r\n\r\n", head), HeadStatus::done);
    EXPECT_EQ(head.host, "");
}

TEST(AdminRequestParser, PersistenceAndBodyFraming) {
    struct Case {
        std::string_view head;
        unsigned version;
        bool keep_alive;
        std::uint64_t length;
        bool chunked;
    };
    // Within one Connection field the tokens are compared without case, and close wins over
    // keep-alive. A second Connection field is not looked at, so upgrade followed by close stays
    // open. HTTP/1.7 is treated as 1.1. Content-Length may be repeated if the values agree, and
    // chunked may follow another coding.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 11, true, 0, false},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", 11, false, 0, false},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nConnection: close\r\n\r\n", 11, true,
         0, false},
        {"GET / HTTP/1.0\r\n\r\n", 10, false, 0, false},
        {"GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", 10, true, 0, false},
        {"GET / HTTP/1.7\r\nHost: h\r\n\r\n", 11, true, 0, false},
        {"POST /reload HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\nContent-Length: 12\r\n\r\n", 11,
         true, 12, false},
        {"POST /reload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 11, true,
         0, true},
    };
    for (const Case& c : cases) {
        RequestHead head;
        ASSERT_EQ(parse(c.head, head), HeadStatus::done) << c.head;
        EXPECT_EQ(head.version, c.version) << c.head;
        EXPECT_EQ(head.keep_alive, c.keep_alive) << c.head;
        EXPECT_EQ(head.content_length, c.length) << c.head;
        EXPECT_EQ(head.chunked, c.chunked) << c.head;
    }
}

TEST(AdminRequestParser, RefusesMalformedHeads) {
    // Some neighbours differ on purpose. Host may not be repeated even with the same value, unlike
    // Content-Length. The 20-digit length does not fit in 64 bits and is bad, while 1048577, one
    // above 1048576, is a valid number that is too large. chunked must be the last coding and
    // excludes Content-Length. HTTP/0.9 is bad but HTTP/3.0 is not_http1, and the method PRI with
    // target * gives not_http1 even when the line says HTTP/1.1.
    const std::pair<std::string_view, HeadStatus> cases[] = {
        {"GET / HTTP/1.1\n\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", HeadStatus::bad},
        {"GET  / HTTP/1.1\r\n\r\n", HeadStatus::bad},
        {"GET /\x01 HTTP/1.1\r\n\r\n", HeadStatus::bad},
        {"G(T / HTTP/1.1\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1 \r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1\r\n\r\n", HeadStatus::bad},
        {"GET / http/1.1\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/0.9\r\n\r\n", HeadStatus::bad},
        {"GET /\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\n: a\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nhost: evil.example\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", HeadStatus::bad},
        {"GET / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", HeadStatus::body_too_large},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
         HeadStatus::bad},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", HeadStatus::bad},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", HeadStatus::not_http1},
        {"GET / HTTP/3.0\r\n\r\n", HeadStatus::not_http1},
        {"PRI * HTTP/1.1\r\n\r\n", HeadStatus::not_http1},
    };
    for (const auto& [text, expected] : cases) {
        RequestHead head;
        EXPECT_EQ(parse(text, head), expected) << text;
    }
}

// A head that arrives a byte at a time is found once whole, however it is cut; one larger
// than the limit is refused as soon as the limit is passed.
TEST(AdminRequestParser, HeadsInPiecesAndTheSizeLimit) {
    const std::string text = "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Carried through the loop unchanged by the test, as the parser uses it to go on from the call
    // before. The buffer must keep its start and only grow meanwhile.
    std::size_t scanned = 0;
    RequestHead head;
    for (std::size_t n = 1; n < text.size(); ++n)
        ASSERT_EQ(parse_request_head(std::string_view(text).substr(0, n), scanned, head),
                  HeadStatus::need_more)
            << n;
    ASSERT_EQ(parse_request_head(text, scanned, head), HeadStatus::done);
    EXPECT_EQ(head.host, "localhost");
    // Back at 0 after a whole head, so the same variable can serve the next request.
    EXPECT_EQ(scanned, 0u);

    // The blank line never comes, yet the answer is too_large and not need_more, so a client
    // cannot make the buffer grow without end.
    std::string large = "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a');
    scanned = 0;
    EXPECT_EQ(parse_request_head(large, scanned, head), HeadStatus::too_large);
    std::string fits = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    // The 4 leaves room for the closing "\r\n\r\n", so the head is exactly kMaxRequestHead bytes
    // long and still accepted.
    fits += std::string(kMaxRequestHead - fits.size() - 4, 'a') + "\r\n\r\n";
    scanned = 0;
    EXPECT_EQ(parse_request_head(fits, scanned, head), HeadStatus::done);
    scanned = 0;
    // One more byte, put in before the closing blank line, takes the complete head over the limit.
    EXPECT_EQ(parse_request_head(fits.insert(fits.size() - 4, "a"), scanned, head),
              HeadStatus::too_large);
}

TEST(AdminRequestParser, SkipsChunkedBodies) {
    // Sizes are hexadecimal, so "A " with its trailing blank announces the 10 digits. The body
    // ends at the empty line after the trailer, not at the chunk of size 0.
    const std::string body =
        "5;name=\"v\"\r\nhello\r\nA \r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nGET /next";
    // Whole, and a byte at a time: the same end.
    ChunkedSkipper skipper;
    std::size_t used = 0;
    ASSERT_EQ(skipper.skip(body, used), ChunkedSkipper::Status::done);
    EXPECT_EQ(body.substr(used), "GET /next");
    skipper.reset();
    std::size_t at = 0;
    ChunkedSkipper::Status status = ChunkedSkipper::Status::need_more;
    while (status == ChunkedSkipper::Status::need_more && at < body.size()) {
        status = skipper.skip(std::string_view(body).substr(at, 1), used);
        // `used` is what the skipper took of this piece, so `at` ends up just behind the body.
        at += used;
    }
    EXPECT_EQ(status, ChunkedSkipper::Status::done);
    EXPECT_EQ(body.substr(at), "GET /next");

    // 100001 in hexadecimal is 1048577, one above the limit, while 80000 is 524288 and merely
    // waits for its data. The long row of zeros ending in 1 is refused although its value is
    // small, so the number of digits is limited too.
    const std::pair<std::string_view, ChunkedSkipper::Status> refused[] = {
        {"x\r\n", ChunkedSkipper::Status::bad},
        {"\r\n", ChunkedSkipper::Status::bad},
        {"5\r\nhelloX", ChunkedSkipper::Status::bad},
        {"5\rX", ChunkedSkipper::Status::bad},
        {"0\r\nbad\x01\r\n", ChunkedSkipper::Status::bad},
        {"100001\r\n", ChunkedSkipper::Status::too_large},
        {"00000000000000001\r\n", ChunkedSkipper::Status::too_large},
        {"80000\r\n", ChunkedSkipper::Status::need_more},
    };
    for (const auto& [text, expected] : refused) {
        // A skipper that has failed or stopped partway must be reset before it gets another body.
        skipper.reset();
        EXPECT_EQ(skipper.skip(text, used), expected) << text;
    }
    // Chunks that add up past the limit.
    skipper.reset();
    // Each chunk of 524288 bytes is allowed by itself, but three come to 1572864, above 1048576.
    // The limit holds for the sum.
    std::string many;
    for (int i = 0; i < 3; ++i)
        many += "80000\r\n" + std::string(0x80000, 'a') + "\r\n";
    EXPECT_EQ(skipper.skip(many, used), ChunkedSkipper::Status::too_large);
}

}  // namespace
}  // namespace tarvex::admin_api
