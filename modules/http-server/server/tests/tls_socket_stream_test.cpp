#include "modules/http-server/server/tls_socket_stream.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "types/tls/tests/tls_test_support.hpp"

namespace tarvex::http_server {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// A server stream and an OpenSSL client on two ends of a loopback connection, handshake done,
// both driven by one event loop on this thread. The socket buffers are large, so that many
// records fit before either side has to wait.
struct Connected {
    asio::io_context io{1};
    tls::ossl::SslCtxPtr server_context{SSL_CTX_new(TLS_server_method())};
    ssl::context client_context{ssl::context::tls_client};
    std::unique_ptr<TlsSocketStream> server;
    std::unique_ptr<ssl::stream<tcp::socket>> client;

    Connected() {
        const auto cert = tls::testing::make_cert({.common_name = "s.test"});
        SSL_CTX_use_certificate(server_context.get(), cert.cert.get());
        SSL_CTX_use_PrivateKey(server_context.get(), cert.key.get());
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        tcp::socket near(io);
        near.connect(acceptor.local_endpoint());
        tcp::socket far = acceptor.accept();
        for (tcp::socket* s : {&near, &far}) {
            s->set_option(asio::socket_base::send_buffer_size(4 << 20));
            s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
        }
        server = std::make_unique<TlsSocketStream>(boost::beast::tcp_stream(std::move(far)),
                                                   server_context.get());
        client = std::make_unique<ssl::stream<tcp::socket>>(std::move(near), client_context);
        int done = 0;
        server->async_handshake(ssl::stream_base::server, [&](error_code ec, std::size_t) {
            EXPECT_FALSE(ec) << ec.message();
            ++done;
        });
        client->async_handshake(ssl::stream_base::client, [&](error_code ec) {
            EXPECT_FALSE(ec) << ec.message();
            ++done;
        });
        run_until([&] { return done == 2; });
    }

    void run_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "timed out";
            if (io.stopped())
                io.restart();
            io.run_one_for(std::chrono::milliseconds(100));
        }
    }

    // Until the server's socket holds at least `bytes` unread.
    void wait_for_server_bytes(std::size_t bytes) {
        run_until([&] { return server->next_layer().socket().available() >= bytes; });
    }
};

// Stands in front of a stream and records how deeply its operations are started inside one
// another: a composed operation whose steps completed inside their own starts would nest.
struct Nesting {
    TlsSocketStream& stream;
    int depth = 0;
    int deepest = 0;

    using executor_type = TlsSocketStream::executor_type;
    executor_type get_executor() { return stream.get_executor(); }

    struct Enter {
        Nesting& n;
        explicit Enter(Nesting& nesting) : n(nesting) {
            n.deepest = std::max(n.deepest, ++n.depth);
        }
        ~Enter() { --n.depth; }
    };
    template <typename Buffers, typename Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        Enter enter(*this);
        stream.async_write_some(buffers, std::forward<Handler>(handler));
    }
    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        Enter enter(*this);
        stream.async_read_some(buffers, std::forward<Handler>(handler));
    }
};

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

// Each operation here can be done at once (the socket has room, the bytes are there, the alert
// leaves at once); its handler must still run only after the call that started it returned.
TEST(TlsSocketStream, OperationsDoneAtOnceCompleteAfterTheirStart) {
    struct Case {
        const char* name;
        std::function<void(Connected&)> prepare;
        std::function<void(Connected&, std::function<void(error_code)>)> start;
    };
    static std::string out(300, 'w');
    static char in[64];
    const std::vector<Case> cases = {
        {"write", [](Connected&) {},
         [](Connected& c, auto done) {
             c.server->async_write_some(asio::buffer(out),
                                        [done](error_code ec, std::size_t) { done(ec); });
         }},
        {"gathered write", [](Connected&) {},
         [](Connected& c, auto done) {
             const std::vector<asio::const_buffer> parts = {asio::buffer(out, 100),
                                                            asio::buffer(out, 200)};
             c.server->async_write_some(parts, [done](error_code ec, std::size_t) { done(ec); });
         }},
        {"read",
         [](Connected& c) {
             asio::write(*c.client, asio::buffer("ping", 4));
             c.wait_for_server_bytes(4);
         },
         [](Connected& c, auto done) {
             c.server->async_read_some(asio::buffer(in),
                                       [done](error_code ec, std::size_t) { done(ec); });
         }},
        {"shutdown", [](Connected&) {},
         [](Connected& c, auto done) { c.server->async_shutdown(done); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Connected c;
        test.prepare(c);
        bool starting = true;
        bool completed = false;
        test.start(c, [&](error_code ec) {
            EXPECT_FALSE(starting) << "completed inside the call that started it";
            EXPECT_FALSE(ec) << ec.message();
            completed = true;
        });
        starting = false;
        c.run_until([&] { return completed; });
    }
}

// A whole-buffer write and read of many records, to and from a peer that keeps up: every step
// starts from the event loop, none inside the one before, and the bytes arrive in order.
TEST(TlsSocketStream, ComposedTransfersOfManyRecordsDoNotNest) {
    const auto sent = pattern(8 << 20);
    {
        Connected c;
        Nesting nesting{*c.server};
        std::vector<std::uint8_t> got(sent.size());
        bool written = false;
        bool read = false;
        asio::async_write(nesting, asio::buffer(sent), [&](error_code ec, std::size_t n) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(n, sent.size());
            written = true;
        });
        asio::async_read(*c.client, asio::buffer(got), [&](error_code ec, std::size_t) {
            EXPECT_FALSE(ec) << ec.message();
            read = true;
        });
        c.run_until([&] { return written && read; });
        EXPECT_EQ(nesting.deepest, 1);
        EXPECT_TRUE(got == sent);
    }
    {
        Connected c;
        Nesting nesting{*c.server};
        std::vector<std::uint8_t> got(sent.size());
        bool written = false;
        bool read = false;
        asio::async_write(*c.client, asio::buffer(sent), [&](error_code ec, std::size_t) {
            EXPECT_FALSE(ec) << ec.message();
            written = true;
        });
        // Most of it waits in the socket before the server reads any.
        c.wait_for_server_bytes(256 << 10);
        asio::async_read(nesting, asio::buffer(got), [&](error_code ec, std::size_t n) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(n, sent.size());
            read = true;
        });
        c.run_until([&] { return written && read; });
        EXPECT_EQ(nesting.deepest, 1);
        EXPECT_TRUE(got == sent);
    }
}

// The records of a write are sent a few at a time; when the socket is full, what is sealed
// waits in the stream (the write waits with it) and goes out in order once the peer reads, while
// a read of the same stream goes on beside the write.
TEST(TlsSocketStream, SealedRecordsWaitForAFullSocketAndArriveInOrder) {
    Connected c;
    c.server->next_layer().socket().set_option(asio::socket_base::send_buffer_size(8192));
    c.client->next_layer().set_option(asio::socket_base::receive_buffer_size(8192));
    const auto sent = pattern(256 << 10);
    bool written = false;
    asio::async_write(*c.server, asio::buffer(sent), [&](error_code ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, sent.size());
        written = true;
    });
    char in[16];
    std::size_t pinged = 0;
    c.server->async_read_some(asio::buffer(in), [&](error_code ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        pinged = n;
    });
    c.io.restart();
    c.io.run_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(written) << "the peer has read nothing: the socket cannot hold it all";
    EXPECT_TRUE(c.server->has_sealed());
    asio::write(*c.client, asio::buffer("ping", 4));
    std::vector<std::uint8_t> got(sent.size());
    bool read = false;
    asio::async_read(*c.client, asio::buffer(got), [&](error_code ec, std::size_t) {
        EXPECT_FALSE(ec) << ec.message();
        read = true;
    });
    c.run_until([&] { return written && read && pinged == 4; });
    EXPECT_FALSE(c.server->has_sealed());
    EXPECT_TRUE(got == sent);
}

// Every size around the vector steps, at every offset of destination against source modulo
// 64: the bytes arrive whole, and nothing past the end of the destination is written.
TEST(TlsSocketStream, CopyBytesCopiesAtEveryOffset) {
    const auto source = pattern(20000);
    for (std::size_t size : {0u, 1u, 63u, 64u, 1023u, 1024u, 1025u, 1100u, 4096u, 16391u}) {
        for (std::size_t skew = 0; skew < 64; ++skew) {
            std::vector<std::uint8_t> into(size + 128, 0xee);
            tls_stream_detail::copy_bytes(into.data() + skew, source.data() + 3, size);
            ASSERT_TRUE(
                std::equal(source.begin() + 3, source.begin() + 3 + size, into.begin() + skew))
                << "size " << size << " skew " << skew;
            for (std::size_t i = 0; i < into.size(); ++i) {
                if (i < skew || i >= skew + size)
                    ASSERT_EQ(into[i], 0xee) << "size " << size << " skew " << skew << " at " << i;
            }
        }
    }
}

// Writes gathered from buffers at every address modulo 64, once the stream has learnt where its
// records' plaintext goes, arrive in order and whole: a short head and a body that fill one
// record between them, and bodies of several records.
TEST(TlsSocketStream, GatheredWritesAtEveryPhaseArriveWhole) {
    Connected c;
    const auto body = pattern(3 * 16384 + 500);
    std::vector<std::uint8_t> expected;
    bool written = false;
    // The first write teaches the stream its phase.
    asio::async_write(*c.server, asio::buffer(body.data(), 100), [&](error_code ec, std::size_t) {
        EXPECT_FALSE(ec) << ec.message();
        written = true;
    });
    c.run_until([&] { return written; });
    expected.insert(expected.end(), body.begin(), body.begin() + 100);
    EXPECT_LT(c.server->write_phase(), 64u);
    for (std::size_t shift = 0; shift < 64; shift += 7) {
        for (std::size_t length : {std::size_t{900}, std::size_t{16384 - 20}, body.size() - 64}) {
            const std::array<asio::const_buffer, 3> parts = {
                asio::buffer(body.data() + 1, 20), asio::buffer(body.data() + shift, length),
                asio::buffer(body.data() + 7, 5)};
            written = false;
            asio::async_write(*c.server, parts, [&](error_code ec, std::size_t n) {
                EXPECT_FALSE(ec) << ec.message();
                EXPECT_EQ(n, 25 + length);
                written = true;
            });
            c.run_until([&] { return written; });
            expected.insert(expected.end(), body.begin() + 1, body.begin() + 21);
            expected.insert(expected.end(), body.begin() + shift, body.begin() + shift + length);
            expected.insert(expected.end(), body.begin() + 7, body.begin() + 12);
        }
    }
    std::vector<std::uint8_t> got(expected.size());
    bool read = false;
    asio::async_read(*c.client, asio::buffer(got), [&](error_code ec, std::size_t) {
        EXPECT_FALSE(ec) << ec.message();
        read = true;
    });
    c.run_until([&] { return read; });
    EXPECT_TRUE(got == expected);
}

// A read that takes several records at once and comes upon the peer's close_notify after some
// of them returns the bytes; the end waits (the stream says something is staged) and the next
// read reports it.
TEST(TlsSocketStream, BytesBeforeThePeersEndComeFirst) {
    Connected c;
    asio::write(*c.client, asio::buffer("one", 3));
    asio::write(*c.client, asio::buffer("two", 3));
    c.client->async_shutdown([](error_code) {});
    c.run_until([&] { return c.server->next_layer().socket().available() > 0; });
    // Both records and the alert are in the socket before the first read.
    c.io.restart();
    c.io.run_for(std::chrono::milliseconds(50));
    char in[64];
    std::string got;
    error_code end;
    bool done = false;
    std::function<void()> next = [&] {
        c.server->async_read_some(asio::buffer(in), [&](error_code ec, std::size_t n) {
            got.append(in, n);
            if (ec) {
                end = ec;
                done = true;
                return;
            }
            EXPECT_GT(n, 0u);
            if (got.size() == 6) {
                EXPECT_TRUE(c.server->has_staged());
            }
            next();
        });
    };
    next();
    c.run_until([&] { return done; });
    EXPECT_EQ(got, "onetwo");
    EXPECT_EQ(end, asio::error::eof);
}

// A read that does not wait takes every whole record that is there, up to the buffer's size, and
// leaves the rest for the next; a key update from the peer that asks for one in return is
// answered on the way, and what follows it is read as well.
TEST(TlsSocketStream, ReadsWithoutWaitingTakeWhatIsThere) {
    struct Case {
        const char* name;
        std::vector<std::string> records;
        bool key_update;
        bool close;
        std::size_t room;
        std::string first;    // what the first read returns
        bool buffered_after;  // whether input waits in user space after it
        std::string second;   // what the next read returns
        bool second_ends;     // whether the read after that finds the end
    };
    const std::vector<Case> cases = {
        {"nothing", {}, false, false, 64, "", false, "", false},
        {"two records", {"one", "two"}, false, false, 64, "onetwo", false, "", false},
        {"more than the room", {"abcdef", "ghij"}, false, false, 4, "abcd", true, "efghij", false},
        {"records then the end", {"one", "two"}, false, true, 64, "onetwo", true, "", true},
        {"a key update first", {"after"}, true, false, 64, "after", false, "", false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Connected c;
        if (t.key_update)
            ASSERT_EQ(SSL_key_update(c.client->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
        for (const std::string& record : t.records)
            asio::write(*c.client, asio::buffer(record));
        if (t.close)
            c.client->async_shutdown([](error_code) {});
        c.io.restart();
        c.io.run_for(std::chrono::milliseconds(50));
        std::vector<char> room(t.room);
        std::size_t n = 99;
        error_code ec;
        ASSERT_TRUE(c.server->read_now(asio::buffer(room), n, ec));
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(std::string(room.data(), n), t.first);
        EXPECT_EQ(c.server->has_buffered_input(), t.buffered_after);
        std::string second;
        for (int i = 0; i < 4 && second.size() < t.second.size(); ++i) {
            ASSERT_TRUE(c.server->read_now(asio::buffer(room), n, ec));
            EXPECT_FALSE(ec) << ec.message();
            second.append(room.data(), n);
        }
        EXPECT_EQ(second, t.second);
        if (t.second_ends) {
            ASSERT_TRUE(c.server->read_now(asio::buffer(room), n, ec));
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(ec, asio::error::eof);
        } else {
            ASSERT_TRUE(c.server->read_now(asio::buffer(room), n, ec));
            EXPECT_EQ(n, 0u);
            EXPECT_FALSE(ec) << ec.message();
        }
        if (t.key_update) {
            // The session still works both ways after the update: the answer reaches the peer.
            std::string answer = "answer";
            std::size_t sent = 0;
            c.server->async_write_some(asio::buffer(answer), [&](error_code e, std::size_t k) {
                EXPECT_FALSE(e) << e.message();
                sent = k;
            });
            c.run_until([&] { return sent == answer.size(); });
            char got[16];
            std::size_t read = asio::read(*c.client, asio::buffer(got, answer.size()));
            EXPECT_EQ(std::string(got, read), answer);
        }
    }
}

}  // namespace
}  // namespace tarvex::http_server
