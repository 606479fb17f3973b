/*
 * Sends raw bytes through a local socket pair to read_proxy_header, then checks the addresses or
 * the error it gives and how many bytes it took from the stream. run_reader does the transport and
 * returns the result together with the bytes left over, which the tests compare with table rows.
 * Binary headers are put together by v2 and ipv4_block, text headers are written out as strings.
 * The leftover matters because the bytes after a header belong to whoever reads the stream next.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "modules/http-server/util/proxy_protocol.hpp"

namespace tarvex::http_server {
namespace {

namespace asio = boost::asio;
using Kind = ProxyHeaderError::Kind;

// Lays out the twelve signature bytes, the version and command byte, the family byte and the body
// length in big-endian order, then the body. A body of 497 bytes gives the length bytes 0x01 0xf1.
// The length always comes from the body passed in, so a truncated stream has to be made by cutting
// the returned string.
std::string v2(std::uint8_t ver_cmd, std::uint8_t fam, std::string body) {
    std::string h(reinterpret_cast<const char*>(proxy_v2_signature.data()), 12);
    h.push_back(static_cast<char>(ver_cmd));
    h.push_back(static_cast<char>(fam));
    h.push_back(static_cast<char>(body.size() >> 8));
    h.push_back(static_cast<char>(body.size() & 0xff));
    return h + body;
}

std::string ipv4_block() {
    // 192.0.2.1:56324 -> 198.51.100.2:443
    return std::string("\xc0\x00\x02\x01\xc6\x33\x64\x02\xdc\x04\x01\xbb", 12);
}

struct Outcome {
    ProxyHeaderResult result;
    std::string rest;  // what the stream still held after the header
};

// Writes `input` into one end of a socket pair (then closes it), reads a header from the other
// end and collects what the reader left behind.
Outcome run_reader(const std::string& input) {
    asio::io_context io;
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    // The whole input is written before anything reads, so it has to fit the socket buffers; a
    // larger one would block here for good.
    asio::write(a, asio::buffer(input));
    // Ending the sending side lets the reader see end of stream. Without it a truncated header
    // would wait for more bytes, and the draining loop below would never finish.
    a.shutdown(asio::socket_base::shutdown_send);
    // Starting from an error means that a read which never completes cannot pass for an accepted
    // header.
    Outcome out{tl::unexpected(ProxyHeaderError{}), {}};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            out.result = co_await read_proxy_header(b);
            // After an early end the stream is already exhausted, so there is nothing left to
            // collect.
            if (!out.result && out.result.error().kind == Kind::UnexpectedEof)
                co_return;
            char buf[256];
            boost::system::error_code ec;
            while (true) {
                // End of stream arrives in ec instead of as an exception, and is the normal way
                // out of this loop.
                std::size_t n = co_await b.async_read_some(
                    asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    break;
                out.rest.append(buf, n);
            }
        },
        asio::detached);
    // Returns once the coroutine has finished, so the locals it captures by reference are still
    // alive while it uses them.
    io.run();
    return out;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
    return e.address().to_string() + " " + std::to_string(e.port());
}

TEST(ProxyHeaderReader, AcceptsHeadersAndLeavesTheNextBytes) {
    struct Case {
        std::string input;
        // Source first, then destination. Empty means the header is accepted but yields no
        // addresses, as with UNKNOWN, even when addresses are written after it.
        std::optional<std::pair<std::string, std::string>> addresses;
    };
    // The last row has the longest binary body that is accepted, 496 bytes, or 512 with the 16
    // bytes before it. The next test shows 497 being refused.
    const std::vector<Case> cases = {
        {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\nGET / HTTP/1.1\r\n",
         std::make_pair("192.0.2.1 56324", "198.51.100.2 443")},
        {"PROXY TCP6 2001:db8::1 2001:db8::2 1 65535\r\nGET",
         std::make_pair("2001:db8::1 1", "2001:db8::2 65535")},
        {"PROXY UNKNOWN\r\nGET", std::nullopt},
        {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\nGET", std::nullopt},
        {v2(0x21, 0x11, ipv4_block()) + "GET",
         std::make_pair("192.0.2.1 56324", "198.51.100.2 443")},
        // LOCAL with addresses still gives the addresses; TLVs after them are skipped.
        {v2(0x20, 0x11, ipv4_block() + std::string("\x04\x00\x01\x00", 4)) + "GET",
         std::make_pair("192.0.2.1 56324", "198.51.100.2 443")},
        {v2(0x20, 0x00, "") + "GET", std::nullopt},
        {v2(0x21, 0x00, std::string(496, '\0')) + "GET", std::nullopt},
    };
    for (const Case& c : cases) {
        Outcome out = run_reader(c.input);
        ASSERT_TRUE(out.result.has_value()) << out.result.error().message << " for " << c.input;
        if (c.addresses) {
            // Two layers are checked: the outer one says the header was accepted, the inner one
            // that it carried addresses.
            ASSERT_TRUE(out.result->has_value());
            EXPECT_EQ(endpoint_text((*out.result)->first), c.addresses->first);
            EXPECT_EQ(endpoint_text((*out.result)->second), c.addresses->second);
        } else {
            EXPECT_FALSE(out.result->has_value());
        }
        EXPECT_EQ(out.rest, "GET" + std::string(c.input.find("GET / HTTP") != std::string::npos
                                                    ? " / HTTP/1.1\r\n"
                                                    : ""));
    }
}

TEST(ProxyHeaderReader, RejectsBadHeaders) {
    // 14 bytes of prefix, 91 of filler and the two line-end bytes make 107.
    std::string line107 = "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n";
    ASSERT_EQ(line107.size(), 107u);
    struct Case {
        std::string input;
        Kind kind;
        std::string message;
        // Shows where the reader stops. A lone newline does not end a text header, so the row that
        // has one is read on to the CRLF, 46 bytes in all; a line with no end is given up after
        // 107. An oversized binary header costs 16 bytes, its body staying unread. Rows that end
        // early do not have this value compared.
        std::size_t consumed;  // bytes taken from the stream
    };
    // The 28-byte binary rows each spoil one half-byte of a good header: version 1, command 2,
    // family 4 and transport 3. The 24-byte row has a body of 8, too short for the 12 bytes that
    // IPv4 addresses and ports take.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", Kind::InvalidData,
         "No valid Proxy Protocol header detected", 16},
        {"PROXY " + std::string(200, 'x'), Kind::InvalidData,
         "No valid Proxy Protocol header detected", 107},
        {"PROXY\r\n", Kind::InvalidData, "No valid V1 Proxy Protocol header received", 7},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\n\r\n", Kind::InvalidData,
         "No valid V1 Proxy Protocol header received", 46},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 65536\r\n", Kind::InvalidData,
         "No valid V1 Proxy Protocol header received", 47},
        {"PROXY TCP4 ::1 ::2 1 2\r\n", Kind::InvalidData,
         "No valid V1 Proxy Protocol header received", 24},
        {"PROXY TCP4 192.0.2.1  198.51.100.2 1 2\r\n", Kind::InvalidData,
         "No valid V1 Proxy Protocol header received", 40},
        {"PRO", Kind::UnexpectedEof, "early eof", 3},
        {"PROXY TCP4 ", Kind::UnexpectedEof, "early eof", 11},
        {v2(0x21, 0x11, std::string(497, '\0')), Kind::InvalidData,
         "PROXY protocol V2 header too long", 16},
        {v2(0x21, 0x11, std::string(8, '\0')), Kind::InvalidData,
         "No valid V2 Proxy Protocol header received", 24},
        {v2(0x11, 0x11, ipv4_block()), Kind::InvalidData,
         "No valid V2 Proxy Protocol header received", 28},
        {v2(0x22, 0x11, ipv4_block()), Kind::InvalidData,
         "No valid V2 Proxy Protocol header received", 28},
        {v2(0x21, 0x41, ipv4_block()), Kind::InvalidData,
         "No valid V2 Proxy Protocol header received", 28},
        {v2(0x21, 0x13, ipv4_block()), Kind::InvalidData,
         "No valid V2 Proxy Protocol header received", 28},
        {v2(0x21, 0x11, ipv4_block()).substr(0, 20), Kind::UnexpectedEof, "early eof", 20},
    };
    for (const Case& c : cases) {
        // A peer that ends early closes right after its bytes; the others send more after
        // the bad header, which the reader must not take.
        Outcome out = run_reader(c.kind == Kind::UnexpectedEof ? c.input : c.input + "TAIL");
        ASSERT_FALSE(out.result.has_value()) << c.input;
        EXPECT_EQ(out.result.error().kind, c.kind) << c.input;
        EXPECT_EQ(out.result.error().message, c.message) << c.input;
        if (c.kind != Kind::UnexpectedEof) {
            // The 4 stands for the added TAIL. For the oversized binary header, 513 bytes of input
            // plus 4, less the 501 left over, gives 16.
            EXPECT_EQ(c.input.size() + 4 - out.rest.size(), c.consumed) << c.input;
        }
    }
    // A line of exactly 107 bytes is still read.
    Outcome ok = run_reader(line107 + "GET");
    ASSERT_TRUE(ok.result.has_value());
    EXPECT_EQ(ok.rest, "GET");
}

TEST(ProxyHeaderReader, UnixAddressesAreRefusedWithBothPaths) {
    // Two path fields of 108 bytes each, padded with zeros: the source starts at 0 and the
    // destination at 108.
    std::string body(216, '\0');
    body.replace(0, 9, "/run/a.sk");
    body.replace(108, 9, "/run/b.sk");
    Outcome out = run_reader(v2(0x21, 0x31, body));
    ASSERT_FALSE(out.result.has_value());
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix.
    EXPECT_EQ(
        out.result.error().message.rfind("Unix socket addresses are not supported. Addresses: ", 0),
        0u);
    EXPECT_NE(out.result.error().message.find("/run/a.sk"), std::string::npos);
    EXPECT_NE(out.result.error().message.find("/run/b.sk"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::http_server
