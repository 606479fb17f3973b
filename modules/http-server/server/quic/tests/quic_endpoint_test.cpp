#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modules/http-server/server/quic/quic_config.hpp"
#include "modules/http-server/server/quic/quic_endpoint.hpp"
#include "modules/http-server/server/quic/tests/h3_test_client.hpp"
#include "modules/http-server/server/quic/tests/quic_test_support.hpp"

namespace tarvex::http_server {
namespace {

using namespace testing;
namespace asio = boost::asio;

// A response body handed out in pieces, as upstream relays and file reads produce them.
class PatternBody final : public http::HttpBodyStream {
  public:
    explicit PatternBody(std::size_t total) : left_(total) {}
    asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        if (left_ == 0)
            co_return std::optional<http::BodyChunk>();
        std::size_t n = std::min<std::size_t>(left_, 65536);
        std::string chunk(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            chunk[i] = static_cast<char>('a' + (offset_ + i) % 26);
        offset_ += n;
        left_ -= n;
        co_return std::optional<http::BodyChunk>(std::move(chunk));
    }

  private:
    std::size_t left_;
    std::size_t offset_ = 0;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

struct Seen {
    std::mutex lock;
    std::vector<std::string> requests;
    std::set<std::thread::id> threads;
    std::vector<std::shared_ptr<const QuicConnectionFacts>> facts;
};

class QuicEndpointTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        localhost_ = new TestKey(make_test_key("localhost"));
        other_ = new TestKey(make_test_key("other.test"));
    }

    // The port view tests start with: a certificate for "localhost" only, and a handler that
    // answers with what it saw.
    std::shared_ptr<QuicPortView> make_view(std::string tag = "v1",
                                            std::optional<QuicClientAuth> client_auth = {}) {
        auto view = std::make_shared<QuicPortView>();
        auto configs = std::make_shared<QuicConfigs>();
        auto key = std::make_shared<QuicCertificate>(localhost_->certificate);
        auto other = std::make_shared<QuicCertificate>(other_->certificate);
        auto config = make_quic_server_config(
            [key, other](std::optional<std::string_view> name) -> SharedQuicCertificate {
                if (name == "localhost")
                    return key;
                if (name == "other.test")
                    return other;
                return nullptr;
            },
            client_auth, QuicTransportProfile::Port);
        EXPECT_TRUE(config) << config.error().message();
        configs->general = *config;
        view->quic_configs = configs;
        view->port_token = core::CancellationToken::create();
        view->report = [this](const QuicConnectionEvent& e) { server_->record(e); };
        auto seen = seen_;
        view->handler =
            [seen, tag](http::HttpRequest request, std::shared_ptr<const QuicConnectionFacts> facts,
                        RequestDeadline*) -> asio::awaitable<Result<http::HttpResponseMessage>> {
            std::string path(request.uri.path_and_query());
            {
                std::lock_guard g(seen->lock);
                seen->requests.push_back(request.method + " " + path);
                seen->threads.insert(std::this_thread::get_id());
                seen->facts.push_back(facts);
            }
            http::HttpResponseMessage response;
            response.version = http::HttpVersion::Http3;
            response.headers.append("Content-Type", "text/plain");
            if (path == "/big") {
                response.body =
                    http::HttpBody::from_stream(std::make_unique<PatternBody>(3'000'000));
            } else if (path == "/echo") {
                auto body = co_await request.body.read_all(10'000'000);
                if (!body)
                    co_return tl::unexpected(body.error());
                response.body = http::HttpBody::from_buffer(
                    fmt::format("{} bytes, {}", body->size(),
                                *body == pattern(body->size()) ? "intact" : "bad"));
            } else if (path == "/slow") {
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(std::chrono::milliseconds(1500));
                co_await t.async_wait(asio::use_awaitable);
                response.body = http::HttpBody::from_buffer("slow " + tag);
            } else if (path == "/fields") {
                std::string fields;
                for (const auto& field : request.headers)
                    fields += fmt::format("{}: {}\n", field.name, field.value);
                response.body = http::HttpBody::from_buffer(std::move(fields));
            } else if (path == "/fail") {
                co_return tl::unexpected(Error("the handler failed"));
            } else {
                auto authority = request.uri.authority();
                response.body = http::HttpBody::from_buffer(
                    fmt::format("{} {} {} {}", tag, request.method, path,
                                authority ? std::string(*authority) : std::string("-")));
            }
            co_return response;
        };
        return view;
    }

    void start(unsigned threads, std::shared_ptr<QuicPortView> view = nullptr) {
        server_ = std::make_unique<QuicTestServer>(threads);
        if (!view)
            view = make_view();
        auto r = server_->start(view);
        ASSERT_TRUE(r) << r.error().message();
    }

    std::string url(const std::string& path, const std::string& host = "localhost") {
        return fmt::format("https://{}:{}{}", host, server_->port(), path);
    }

    void TearDown() override { server_.reset(); }

    static inline TestKey* localhost_ = nullptr;
    static inline TestKey* other_ = nullptr;
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::unique_ptr<QuicTestServer> server_;
};

TEST_F(QuicEndpointTest, ServesRequestsThroughTheHandler) {
    start(2);
    auto r = run_h3_client(server_->port(), {url("/hello.txt"), url("/second.txt")});
    EXPECT_EQ(r.downloaded("hello.txt"),
              fmt::format("v1 GET /hello.txt localhost:{}", server_->port()))
        << r.output;
    EXPECT_EQ(r.downloaded("second.txt"),
              fmt::format("v1 GET /second.txt localhost:{}", server_->port()));
    std::lock_guard g(seen_->lock);
    ASSERT_EQ(seen_->facts.size(), 2u);
    const auto& facts = *seen_->facts[0];
    EXPECT_EQ(facts.server_name, "localhost");
    EXPECT_EQ(facts.alpn, "h3");
    EXPECT_EQ(facts.tls_version, "TLSv1.3");
    EXPECT_EQ(facts.client.ip.to_string(), "127.0.0.1");
    ASSERT_TRUE(facts.server);
    EXPECT_EQ(facts.server->port, server_->port());
    EXPECT_FALSE(facts.client_certificates);
    EXPECT_EQ(seen_->facts[0], seen_->facts[1]) << "two requests, one connection";
}

TEST_F(QuicEndpointTest, StreamsLargeBodiesBothWays) {
    start(2);
    const std::string upload = pattern(700'000);
    auto data =
        std::filesystem::temp_directory_path() / ("tarvex-h3-upload-" + std::to_string(::getpid()));
    std::ofstream(data, std::ios::binary) << upload;
    auto big = run_h3_client(server_->port(), {url("/big")});
    EXPECT_EQ(big.downloaded("big"), pattern(3'000'000).substr(0, 3'000'000))
        << big.output.substr(0, 2000);
    auto echo =
        run_h3_client(server_->port(), {url("/echo")}, {"-m", "POST", "--data=" + data.string()});
    EXPECT_EQ(echo.downloaded("echo"), "700000 bytes, intact") << echo.output.substr(0, 2000);
    std::filesystem::remove(data);
}

TEST_F(QuicEndpointTest, ConcurrentConnectionsSpreadOverThreads) {
    start(4);
    std::vector<std::future<ClientResult>> clients;
    for (int i = 0; i < 12; ++i)
        clients.push_back(std::async(std::launch::async, [&, i] {
            return run_h3_client(server_->port(), {url(fmt::format("/c{}", i))});
        }));
    for (int i = 0; i < 12; ++i) {
        auto r = clients[i].get();
        EXPECT_EQ(r.downloaded(fmt::format("c{}", i)),
                  fmt::format("v1 GET /c{} localhost:{}", i, server_->port()))
            << r.output.substr(0, 2000);
    }
    std::lock_guard g(seen_->lock);
    EXPECT_EQ(seen_->requests.size(), 12u);
    EXPECT_GT(seen_->threads.size(), 1u) << "every connection landed on one thread";
}

TEST_F(QuicEndpointTest, HandshakeWithoutCertificateFailsOnceReported) {
    // The client names "localhost"; this port has a certificate for another name only.
    auto view = make_view();
    auto names = std::make_shared<std::vector<std::string>>();
    auto key = std::make_shared<QuicCertificate>(other_->certificate);
    auto config = make_quic_server_config(
        [names, key](std::optional<std::string_view> name) -> SharedQuicCertificate {
            names->push_back(std::string(name.value_or("-")));
            return name == "other.test" ? key : nullptr;
        },
        std::nullopt, QuicTransportProfile::Port);
    ASSERT_TRUE(config);
    auto configs = std::make_shared<QuicConfigs>();
    configs->general = *config;
    view->quic_configs = configs;
    start(1, view);
    auto none = run_h3_client(server_->port(), {url("/n")});
    EXPECT_THAT(none.downloaded("n"), ::testing::AnyOf("", "<missing>"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto events = server_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error_type, "quic_accept_error");
    EXPECT_TRUE(events[0].message.starts_with("Failed to accept HTTP/3 connection: "))
        << events[0].message;
    // Reported where the address the client reached has its events go.
    ASSERT_TRUE(events[0].server);
    EXPECT_EQ(events[0].server->port, server_->port());
    EXPECT_FALSE(events[0].server_name);
    EXPECT_FALSE(names->empty());
    EXPECT_THAT(*names, ::testing::Each(std::string("localhost")))
        << "asked with the client's name";
    std::lock_guard g(seen_->lock);
    EXPECT_TRUE(seen_->requests.empty());
}

TEST_F(QuicEndpointTest, UnknownVersionIsNegotiated) {
    start(1);
    auto r = run_h3_client(server_->port(), {url("/vn")},
                           {"-v", "0x1a2a3a4a", "--preferred-versions=v1"});
    EXPECT_EQ(r.downloaded("vn"), fmt::format("v1 GET /vn localhost:{}", server_->port()))
        << r.output.substr(0, 2000);
}

TEST_F(QuicEndpointTest, HandlerErrorResetsOnlyThatStream) {
    start(1);
    auto r = run_h3_client(server_->port(), {url("/fail"), url("/ok")});
    EXPECT_EQ(r.downloaded("ok"), fmt::format("v1 GET /ok localhost:{}", server_->port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto events = server_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error_type, "quic_stream_error");
    EXPECT_EQ(events[0].message,
              "HTTP/3 stream error (client: 127.0.0.1:" + std::to_string(events[0].client->port) +
                  "): the handler failed");
}

TEST_F(QuicEndpointTest, ClientCertificatesWhenTheHostAsksForThem) {
    TestKey ca = make_test_key("Test CA", nullptr, true);
    TestKey client = make_test_key("client.test", &ca);
    QuicClientAuth auth;
    auth.trust_anchors.push_back(ca.cert_der);
    start(1, make_view("v1", auth));

    auto dir =
        std::filesystem::temp_directory_path() / ("tarvex-h3-client-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "client.pem") << client.cert_pem;
    std::ofstream(dir / "client.key") << client.key_pem;
    auto with = run_h3_client(
        server_->port(), {url("/m")},
        {"--cert=" + (dir / "client.pem").string(), "--key=" + (dir / "client.key").string()});
    EXPECT_EQ(with.downloaded("m"), fmt::format("v1 GET /m localhost:{}", server_->port()))
        << with.output.substr(0, 3000);
    auto without = run_h3_client(server_->port(), {url("/x")});
    EXPECT_THAT(without.downloaded("x"), ::testing::AnyOf("", "<missing>"));
    std::filesystem::remove_all(dir);

    std::lock_guard g(seen_->lock);
    ASSERT_EQ(seen_->facts.size(), 1u);
    ASSERT_TRUE(seen_->facts[0]->client_certificates);
    EXPECT_EQ(seen_->facts[0]->client_certificates->chain.at(0), client.cert_der);
}

TEST_F(QuicEndpointTest, ReloadEndsOldConnectionsGracefullyOnTheSameSocket) {
    start(2);
    auto first = make_view("v1");
    server_->set_view(first);
    auto slow = std::async(std::launch::async,
                           [&] { return run_h3_client(server_->port(), {url("/slow")}); });
    // Wait until the slow request is in the handler, then reload.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard g(seen_->lock);
            if (!seen_->requests.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server_->set_view(make_view("v2"));
    first->port_token->cancel();
    auto fresh = run_h3_client(server_->port(), {url("/after")});
    EXPECT_EQ(fresh.downloaded("after"),
              fmt::format("v2 GET /after localhost:{}", server_->port()));
    auto old = slow.get();
    EXPECT_EQ(old.downloaded("slow"), "slow v1") << old.output.substr(0, 2000);
}

TEST_F(QuicEndpointTest, StopLetsRequestsInFlightFinish) {
    start(1);
    auto slow = std::async(std::launch::async,
                           [&] { return run_h3_client(server_->port(), {url("/slow")}); });
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard g(seen_->lock);
            if (!seen_->requests.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server_->stop();
    auto r = slow.get();
    EXPECT_EQ(r.downloaded("slow"), "slow v1") << r.output.substr(0, 2000);
    // A stopped endpoint takes no new connections.
    auto late = run_h3_client(server_->port(), {url("/late")}, {"--timeout=2s"});
    EXPECT_THAT(late.downloaded("late"), ::testing::AnyOf("", "<missing>"));
}

H3Fields request_head(std::uint16_t port, const std::string& path, H3Fields extra = {}) {
    H3Fields fields = {{":method", "GET"},
                       {":scheme", "https"},
                       {":authority", fmt::format("localhost:{}", port)},
                       {":path", path}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
}

TEST_F(QuicEndpointTest, FieldsReachTheHandlerInOrder) {
    // Cookies may come as several fields; they are joined later, in this order, and a value
    // that is not visible text is left out then, so it must arrive as sent. A field name
    // arrives in lower case; a field whose value holds a control byte does not arrive at all.
    start(1);
    auto r = h3_exchange(server_->port(), "localhost",
                         {request_head(server_->port(), "/fields",
                                       {{"cookie", "a=1"},
                                        {"X-One", "1"},
                                        {"cookie", "b=\xC3\xA9"},
                                        {"x-cr", "a\rb"},
                                        {"x-nul", std::string("a\0b", 3)},
                                        {"cookie", "c=3"}})});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].status, 200);
    EXPECT_EQ((*r)[0].body, "cookie: a=1\nx-one: 1\ncookie: b=\xC3\xA9\ncookie: c=3\n");
}

TEST_F(QuicEndpointTest, HeadOverTheFieldSectionLimitIsAnswered431) {
    // The limit we announce is 65536 bytes by default; the next request is served as usual.
    // The refusal is made while the packet that ended the head is still being read, where the
    // QUIC library allows no packet writes: the answer goes out once that read has returned,
    // at once all the same.
    start(1);
    const std::uint16_t port = server_->port();
    const std::uint64_t writes_inside_read = quic_writes_inside_read();
    const auto started = std::chrono::steady_clock::now();
    auto r = h3_exchange(port, "localhost",
                         {request_head(port, "/big-head", {{"x-big", std::string(70'000, 'x')}}),
                          request_head(port, "/next")});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(quic_writes_inside_read(), writes_inside_read);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].status, 431);
    EXPECT_EQ((*r)[1].body, fmt::format("v1 GET /next localhost:{}", port));
    std::lock_guard g(seen_->lock);
    EXPECT_EQ(seen_->requests, std::vector<std::string>{"GET /next"});
}

TEST_F(QuicEndpointTest, ClientGivingUpItsUploadFailsTheBodyAtOnce) {
    // The handler reads the whole body; the client sends part of it and resets its side. The
    // handler's read fails then, not when the connection ends, and the stream is reset.
    start(1);
    const std::uint16_t port = server_->port();
    H3Fields head = request_head(port, "/echo");
    head[0].second = "POST";
    auto r = h3_abandoned_upload(port, "localhost", head, std::string(10'000, 'a'),
                                 std::chrono::milliseconds(300), std::chrono::seconds(5));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->complete) << "the server never gave up the request";
    EXPECT_EQ(r->status, std::nullopt);
    EXPECT_EQ(r->reset_code, 0x102u);  // H3_INTERNAL_ERROR
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto events = server_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].message.ends_with("): the client reset the request stream"))
        << events[0].message;
}

// Heads the HTTP/3 layer refuses: the stream is reset with H3_MESSAGE_ERROR before any
// handler sees it, and the connection goes on serving.
TEST_F(QuicEndpointTest, MalformedHeadsAreRefusedPerStream) {
    start(1);
    const std::uint16_t port = server_->port();
    const std::string authority = fmt::format("localhost:{}", port);
    const std::vector<std::pair<std::string, H3Fields>> cases = {
        {"no :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", authority}}},
        {"no :method", {{":scheme", "https"}, {":authority", authority}, {":path", "/bad"}}},
        {"empty :path", request_head(port, "")},
        {"control byte in the path", request_head(port, "/bad\x01")},
        {"pseudo field after a regular one",
         {{":method", "GET"}, {":scheme", "https"}, {"x-a", "1"}, {":path", "/bad"}}},
        {"unknown pseudo field", request_head(port, "/bad", {{":custom", "1"}})},
        {"connection-specific field", request_head(port, "/bad", {{"connection", "close"}})},
    };
    std::vector<H3Fields> requests;
    for (const auto& c : cases)
        requests.push_back(c.second);
    requests.push_back(request_head(port, "/after"));
    auto r = h3_exchange(port, "localhost", requests);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& resp = (*r)[i];
        EXPECT_TRUE(resp.complete) << cases[i].first;
        EXPECT_EQ(resp.status, std::nullopt) << cases[i].first;
        EXPECT_EQ(resp.reset_code, 0x10eu) << cases[i].first;
    }
    EXPECT_EQ(r->back().body, fmt::format("v1 GET /after {}", authority));
    std::lock_guard g(seen_->lock);
    EXPECT_EQ(seen_->requests, std::vector<std::string>{"GET /after"});
}

// Datagrams no client would send: the endpoint drops them or answers as the protocol says,
// and keeps serving.
TEST_F(QuicEndpointTest, MalformedPacketsAndUnknownConnectionIds) {
    start(1);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server_->port());
    auto send = [&](const std::vector<std::uint8_t>& p) {
        ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    std::vector<std::vector<std::uint8_t>> junk = {
        {},
        {0xc0},
        {0xc0, 0, 0, 0, 1, 25},          // a connection ID longer than allowed
        {0xc0, 0, 0, 0, 1, 8, 1, 2, 3},  // truncated inside the ID
        std::vector<std::uint8_t>(1200, 0xff),
        std::vector<std::uint8_t>(3, 0x40),
    };
    for (const auto& p : junk)
        send(p);

    // A short-header packet for a connection nobody has: a stateless reset comes back, shorter
    // than the packet, looking like a short-header packet.
    std::vector<std::uint8_t> unknown(100, 0x5a);
    unknown[0] = 0x41;
    send(unknown);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 21) << "no stateless reset";
    EXPECT_LT(n, 100);
    EXPECT_EQ(buf[0] & 0xc0, 0x40);

    // A long-header packet of an unknown version gets the versions we speak.
    std::vector<std::uint8_t> initial(1200, 0);
    const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4,
                                 5,    6,    7,    8,    4,    9, 9, 9, 9};
    std::copy(std::begin(head), std::end(head), initial.begin());
    send(initial);
    n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 7) << "no version negotiation";
    EXPECT_EQ(buf[1] | buf[2] | buf[3] | buf[4], 0) << "version negotiation has version 0";
    bool offers_v1 = false;
    const std::size_t dcid_len = buf[5];
    const std::size_t scid_len = buf[6 + dcid_len];
    EXPECT_EQ(dcid_len, 4u) << "echoes the client's source ID";
    for (std::size_t off = 7 + dcid_len + scid_len; off + 4 <= static_cast<std::size_t>(n);
         off += 4)
        offers_v1 |= buf[off] == 0 && buf[off + 1] == 0 && buf[off + 2] == 0 && buf[off + 3] == 1;
    EXPECT_TRUE(offers_v1);
    ::close(fd);

    auto r = run_h3_client(server_->port(), {url("/still")});
    EXPECT_EQ(r.downloaded("still"), fmt::format("v1 GET /still localhost:{}", server_->port()));
}

TEST(QuicConfigs, LookupFoldsMappedAddressesAndFallsBack) {
    auto general = std::make_shared<QuicServerConfig>();
    auto v4 = std::make_shared<QuicServerConfig>();
    auto v6 = std::make_shared<QuicServerConfig>();
    QuicConfigs configs;
    configs.by_local_address[asio::ip::make_address("192.0.2.1")] = v4;
    configs.by_local_address[asio::ip::make_address("2001:db8::1")] = v6;
    struct Case {
        std::optional<std::string> local;
        SharedQuicServerConfig expected;
    };
    const Case with_general[] = {
        {"192.0.2.1", v4},      {"::ffff:192.0.2.1", v4}, {"2001:db8::1", v6},
        {"192.0.2.2", general}, {std::nullopt, general},
    };
    configs.general = general;
    for (const auto& c : with_general) {
        std::optional<asio::ip::address> local;
        if (c.local)
            local = asio::ip::make_address(*c.local);
        EXPECT_EQ(configs.lookup(local), c.expected) << c.local.value_or("none");
    }
    configs.general = nullptr;
    EXPECT_EQ(configs.lookup(asio::ip::make_address("192.0.2.2")), nullptr);
}

}  // namespace
}  // namespace tarvex::http_server
