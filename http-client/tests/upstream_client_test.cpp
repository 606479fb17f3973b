// The outbound client against a real nginx on loopback: plain HTTP/1.1, TLS with the CA of the
// test's own certificate, HTTP/2 over TLS (ALPN) and cleartext HTTP/2, connection reuse, and the
// failures a caller must be able to tell apart.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "http-client/client.hpp"
#include "http-client/http1_client.hpp"
#include "http-client/pem.hpp"
#include "http-client/pool.hpp"
#include "http-client/proxy_header.hpp"
#include "http-client/upstream_stream.hpp"

namespace tarvex::http_client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

bool port_open(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class NginxPeer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("tarvex-upstream-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string d = dir.string();
        std::string cmd =
            "cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
            " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
            " -keyout key.pem -out cert.pem >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        http_port = free_port();
        https_port = free_port();
        h2c_port = free_port();
        std::ofstream(dir / "big.bin") << std::string(3 * 1024 * 1024, 'b');
        std::ofstream(dir / "slow.bin") << std::string(2500, 's');
        std::ofstream conf(dir / "nginx.conf");
        conf << "worker_processes 1; daemon off; pid " << d << "/nginx.pid; error_log " << d
             << "/error.log;\nevents { worker_connections 256; }\nhttp {\n access_log off;\n"
             << " client_body_temp_path " << d << "/body;\n"
             << " server { listen 127.0.0.1:" << http_port << "; root " << d << ";\n"
             << "   location = /hello { return 200 \"hello $request_method $http_x_test\"; }\n"
             << "   location = /echo { proxy_pass http://127.0.0.1:" << http_port << "/sink; }\n"
             << "   location = /sink { return 201 \"got $content_length\"; }\n"
             << "   location = /close { add_header Connection close; return 200 bye; }\n"
             << "   location = /slow.bin { limit_rate 1024; }\n }\n"
             << " server { listen 127.0.0.1:" << https_port << " ssl http2; root " << d << ";\n"
             << "   ssl_certificate " << d << "/cert.pem; ssl_certificate_key " << d
             << "/key.pem;\n"
             << "   location = /hello { return 200 \"tls $server_protocol\"; } }\n"
             << " server { listen 127.0.0.1:" << h2c_port << " http2; root " << d << ";\n"
             << "   location = /hello { return 200 \"h2c $server_protocol\"; } }\n}\n";
        conf.close();
        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::execlp("nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100 && !(port_open(http_port) && port_open(https_port)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(port_open(http_port)) << slurp(dir / "error.log");
        ca = std::make_shared<CertificateList>(*read_pem_certificates(slurp(dir / "cert.pem")));
    }
    static void TearDownTestSuite() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        // Pooled HTTP/2 connections keep reading until their peer closes them: the context stops
        // once the task is done, and its pools close what they hold.
        asio::io_context io;
        std::optional<T> out;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            if (e)
                std::rethrow_exception(e);
            out.emplace(std::move(value));
            io.stop();
        });
        io.run();
        return std::move(*out);
    }

    static inline fs::path dir;
    static inline pid_t pid = -1;
    static inline std::uint16_t http_port = 0, https_port = 0, h2c_port = 0;
    static inline SharedCertificateList ca;
};

TEST_F(NginxPeer, PlainHttp1RequestsReuseOneConnection) {
    auto result = run([&]() -> asio::awaitable<std::vector<UpstreamResult<FetchResponse>>> {
        std::vector<UpstreamResult<FetchResponse>> out;
        for (int i = 0; i < 3; ++i) {
            FetchRequest r;
            r.url = "http://127.0.0.1:" + std::to_string(http_port) + "/hello";
            r.headers.append("x-test", std::to_string(i));
            out.push_back(co_await fetch(std::move(r)));
        }
        FetchRequest post;
        post.method = "POST";
        post.url = "http://127.0.0.1:" + std::to_string(http_port) + "/echo";
        post.body = std::string(100000, 'x');
        out.push_back(co_await fetch(std::move(post)));
        FetchRequest big;
        big.url = "http://127.0.0.1:" + std::to_string(http_port) + "/big.bin";
        out.push_back(co_await fetch(std::move(big)));
        co_return out;
    }());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(result[i]) << result[i].error().display();
        EXPECT_EQ(result[i]->status, 200);
        EXPECT_EQ(result[i]->body, "hello GET " + std::to_string(i));
    }
    ASSERT_TRUE(result[3]) << result[3].error().display();
    EXPECT_EQ(result[3]->status, 201);
    EXPECT_EQ(result[3]->body, "got 100000");
    ASSERT_TRUE(result[4]);
    EXPECT_EQ(result[4]->body.size(), 3u * 1024 * 1024);
}

TEST_F(NginxPeer, TlsVerifiesAgainstTheGivenCaAndNegotiatesHttp2) {
    auto result = run([&]() -> asio::awaitable<std::vector<UpstreamResult<FetchResponse>>> {
        std::vector<UpstreamResult<FetchResponse>> out;
        const std::string base = "https://localhost:" + std::to_string(https_port) + "/hello";
        FetchRequest h1;
        h1.url = base;
        h1.tls.ca = ca;
        out.push_back(co_await fetch(std::move(h1)));
        FetchRequest h2;
        h2.url = base;
        h2.tls.ca = ca;
        h2.tls.http2 = true;
        out.push_back(co_await fetch(std::move(h2)));
        FetchRequest untrusted;  // the system roots do not know the test's certificate
        untrusted.url = base;
        untrusted.reuse = false;
        out.push_back(co_await fetch(std::move(untrusted)));
        FetchRequest unchecked;
        unchecked.url = "https://127.0.0.1:" + std::to_string(https_port) + "/hello";
        unchecked.tls.no_verification = true;
        out.push_back(co_await fetch(std::move(unchecked)));
        FetchRequest by_ip;  // verified against the certificate's IP address
        by_ip.url = "https://127.0.0.1:" + std::to_string(https_port) + "/hello";
        by_ip.tls.ca = ca;
        out.push_back(co_await fetch(std::move(by_ip)));
        FetchRequest h2c;
        h2c.url = "http://127.0.0.1:" + std::to_string(h2c_port) + "/hello";
        h2c.tls.http2 = true;
        out.push_back(co_await fetch(std::move(h2c)));
        co_return out;
    }());
    ASSERT_TRUE(result[0]) << result[0].error().display();
    EXPECT_EQ(result[0]->body, "tls HTTP/1.1");
    ASSERT_TRUE(result[1]) << result[1].error().display();
    EXPECT_EQ(result[1]->body, "tls HTTP/2.0");
    ASSERT_FALSE(result[2]);
    EXPECT_EQ(result[2].error().kind(), UpstreamError::Kind::TlsHandshakeFailed);
    EXPECT_EQ(result[2].error().status(), 502);
    ASSERT_TRUE(result[3]) << result[3].error().display();
    ASSERT_TRUE(result[4]) << result[4].error().display();
    EXPECT_EQ(result[4]->body, "tls HTTP/1.1");
    ASSERT_TRUE(result[5]) << result[5].error().display();
    EXPECT_EQ(result[5]->body, "h2c HTTP/2.0");
}

TEST_F(NginxPeer, FailuresMapToTheirKinds) {
    const std::uint16_t closed = free_port();
    auto result = run([&]() -> asio::awaitable<std::vector<UpstreamResult<FetchResponse>>> {
        std::vector<UpstreamResult<FetchResponse>> out;
        FetchRequest refused;
        refused.url = "http://127.0.0.1:" + std::to_string(closed) + "/";
        out.push_back(co_await fetch(std::move(refused)));
        FetchRequest bad;
        bad.url = "ftp://example/";
        out.push_back(co_await fetch(std::move(bad)));
        FetchRequest missing_socket;
        missing_socket.url = "http://localhost/";
        missing_socket.unix_path = (dir / "no.sock").string();
        out.push_back(co_await fetch(std::move(missing_socket)));
        co_return out;
    }());
    ASSERT_FALSE(result[0]);
    EXPECT_EQ(result[0].error().kind(), UpstreamError::Kind::ConnectFailed);
    EXPECT_EQ(result[0].error().display().rfind("Connect failed: TCP connect failed: ", 0), 0u);
    ASSERT_FALSE(result[1]);
    EXPECT_EQ(result[1].error().kind(), UpstreamError::Kind::InvalidUpstreamUrl);
    ASSERT_FALSE(result[2]);
    EXPECT_EQ(result[2].error().status(), 503);
}

TEST_F(NginxPeer, ResponseHeadTimeOutAndBodyLimit) {
    // A listener that accepts and never answers.
    asio::io_context silent_io;
    asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t silent_port = silent.local_endpoint().port();
    auto result = run([&]() -> asio::awaitable<std::vector<UpstreamResult<FetchResponse>>> {
        std::vector<UpstreamResult<FetchResponse>> out;
        const std::string base = "http://127.0.0.1:" + std::to_string(http_port);
        for (std::size_t limit : {std::size_t{3} * 1024 * 1024, std::size_t{3} * 1024 * 1024 - 1}) {
            FetchRequest big;
            big.url = base + "/big.bin";
            big.max_response_body = limit;
            out.push_back(co_await fetch(std::move(big)));
        }
        FetchRequest hung;
        hung.url = "http://127.0.0.1:" + std::to_string(silent_port) + "/";
        hung.head_timeout = std::chrono::milliseconds(200);
        out.push_back(co_await fetch(std::move(hung)));
        // The head arrives at once; the body then takes longer than the head's limit.
        FetchRequest slow;
        slow.url = base + "/slow.bin";
        slow.head_timeout = std::chrono::milliseconds(300);
        slow.timeout = std::nullopt;
        out.push_back(co_await fetch(std::move(slow)));
        co_return out;
    }());
    ASSERT_TRUE(result[0]) << result[0].error().display();
    EXPECT_EQ(result[0]->body.size(), 3u * 1024 * 1024);
    ASSERT_FALSE(result[1]);
    EXPECT_TRUE(is_response_body_too_large(result[1].error()));
    ASSERT_FALSE(result[2]);
    EXPECT_EQ(result[2].error().kind(), UpstreamError::Kind::Timeout);
    EXPECT_FALSE(is_response_body_too_large(result[2].error()));
    ASSERT_TRUE(result[3]) << result[3].error().display();
    EXPECT_EQ(result[3]->body, std::string(2500, 's'));
}

TEST(ProxyHeader, VersionsAndFamilies) {
    auto v4 = [](const char* a) { return boost::asio::ip::make_address(a); };
    ProxyHeaderAddresses a{v4("192.0.2.10"), 51000, v4("198.51.100.5"), 443};
    EXPECT_EQ(*build_proxy_header(ProxyHeaderVersion::V1, a),
              "PROXY TCP4 192.0.2.10 198.51.100.5 51000 443\r\n");
    auto b2 = build_proxy_header(ProxyHeaderVersion::V2, a);
    ASSERT_TRUE(b2);
    EXPECT_EQ(b2->size(), 28u);
    EXPECT_EQ(static_cast<unsigned char>((*b2)[13]), 0x11);
    EXPECT_EQ(static_cast<unsigned char>((*b2)[15]), 12);
    ProxyHeaderAddresses mixed{v4("192.0.2.10"), 1, v4("2001:db8::1"), 2};
    EXPECT_EQ(build_proxy_header(ProxyHeaderVersion::V1, mixed)->substr(0, 11), "PROXY TCP6 ");
    EXPECT_EQ(build_proxy_header(ProxyHeaderVersion::V2, mixed).error(), "Client IP is not IPv6");
    ProxyHeaderAddresses mixed2{v4("2001:db8::1"), 1, v4("192.0.2.1"), 2};
    EXPECT_EQ(build_proxy_header(ProxyHeaderVersion::V2, mixed2).error(), "Local IP is not IPv6");
    ProxyHeaderAddresses six{v4("2001:db8::1"), 1, v4("2001:db8::2"), 2};
    EXPECT_EQ(build_proxy_header(ProxyHeaderVersion::V2, six)->size(), 52u);
}

TEST(Pem, SectionsKeysAndErrors) {
    const std::string cert = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
    const std::string key = "-----BEGIN EC PRIVATE KEY-----\nAwQF\n-----END EC PRIVATE KEY-----\n";
    auto certs = read_pem_certificates(cert + key + cert);
    ASSERT_TRUE(certs);
    EXPECT_EQ(certs->size(), 2u);
    EXPECT_EQ((*certs)[0], (std::vector<std::uint8_t>{0, 1, 2}));
    auto k = read_pem_private_key(cert + key);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->kind, PrivateKeyKind::Sec1);
    EXPECT_EQ(read_pem_private_key(cert).error(), "no items found");
    EXPECT_EQ(read_pem_certificates("-----BEGIN CERTIFICATE-----\nAAEC\n").error(),
              "missing section end marker: -----END CERTIFICATE-----");
    EXPECT_EQ(
        read_pem_certificates("-----BEGIN CERTIFICATE-----\nA!EC\n-----END CERTIFICATE-----\n")
            .error()
            .rfind("base64 decode error: ", 0),
        0u);
    EXPECT_TRUE(read_pem_certificates("")->empty());
}

TEST(TlsServerName, LiteralsAndNames) {
    EXPECT_EQ(tls_server_name("[2001:db8::1]")->name, "2001:db8::1");
    EXPECT_TRUE(tls_server_name("10.0.0.5")->is_ip);
    EXPECT_EQ(tls_server_name("Example.COM")->name, "example.com");
    EXPECT_FALSE(tls_server_name("bad host"));
    EXPECT_FALSE(tls_server_name(""));
}

// A backend's address in its pool key: the C library's text for every family (a zone kept), and
// the IPv4 form of an IPv4-mapped IPv6 address.
TEST(IpText, MatchesTheLibraryText) {
    const char* v4[] = {"0.0.0.0",         "127.0.0.1", "10.0.0.9",  "192.168.100.200",
                        "255.255.255.255", "1.20.3.99", "100.10.1.0"};
    for (const char* text : v4) {
        const auto a = boost::asio::ip::make_address(text);
        EXPECT_EQ(ip_text(a), a.to_string()) << text;
        EXPECT_EQ(ip_text(boost::asio::ip::make_address(std::string("::ffff:") + text)), text);
    }
    for (const char* text : {"::1", "2001:db8::2", "fe80::1:2", "::"})
        EXPECT_EQ(ip_text(boost::asio::ip::make_address(text)), text);
    auto scoped = boost::asio::ip::make_address_v6("fe80::1");
    scoped.scope_id(4000);
    EXPECT_TRUE(ip_text(boost::asio::ip::address(scoped)).starts_with("fe80::1%"));
}

TEST(UpstreamUrl, Parts) {
    auto u = parse_upstream_url("https://[::1]:8443/api/?x=1");
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->https);
    EXPECT_EQ(u->host, "[::1]");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/api/");
    EXPECT_EQ(parse_upstream_url("http://h")->port, 80);
    EXPECT_EQ(parse_upstream_url("https://h")->port, 443);
    EXPECT_FALSE(parse_upstream_url("http://h:99999/"));
    EXPECT_FALSE(parse_upstream_url("h:80"));
    // A blank or control byte would reach the request line or the Host of what is sent.
    for (std::string_view bad : {"http://h/p x HTTP/1.1", "http://h/p\tx", "http://h x/",
                                 "http://h/p\r\nX: 1", "http://h/\x7f"})
        EXPECT_FALSE(parse_upstream_url(bad)) << bad;
}

// A backend that gives its canned answers in turn, each in one write after a request head, and
// counts the connections it took.
class CannedPeer {
  public:
    explicit CannedPeer(std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "canned peer: cannot listen";
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int accepts() const { return accepts_.load(); }
    // The request heads it read, each with its blank line.
    std::vector<std::string> heads() {
        std::lock_guard lock(heads_mutex_);
        return heads_;
    }

  private:
    void serve() {
        std::size_t next = 0;
        while (next < answers_.size()) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            ++accepts_;
            std::string in;
            char buffer[4096];
            while (next < answers_.size()) {
                std::size_t end;
                while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                    const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                    if (n <= 0)
                        break;
                    in.append(buffer, static_cast<std::size_t>(n));
                }
                if (end == std::string::npos)
                    break;
                {
                    std::lock_guard lock(heads_mutex_);
                    heads_.push_back(in.substr(0, end + 4));
                }
                in.erase(0, end + 4);
                const std::string& answer = answers_[next++];
                ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    std::vector<std::string> answers_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepts_{0};
    std::mutex heads_mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

// Answers whose body came in the same read as their head: the body and trailers arrive whole,
// the connection is reused only when nothing followed the answer, and a fault in those bytes
// still fails the fetch.
TEST(Http1Client, AnAnswerThatCameWithItsHeadIsReadWhole) {
    struct Case {
        std::string answer;
        bool ok;
        std::string body;
        std::optional<std::string> trailer;  // the value of x-sum
    };
    const std::vector<Case> cases{
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello", std::nullopt},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
         "x-sum: 7\r\n\r\n",
         true, "hello", "7"},
        // Bytes after the answer: it is read, and the connection is not used again.
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", true, "ok",
         std::nullopt},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", false, "",
         std::nullopt},
    };
    std::vector<std::string> answers;
    for (const Case& c : cases)
        answers.push_back(c.answer);
    CannedPeer peer(answers);
    asio::io_context io;
    auto task = [&]() -> asio::awaitable<std::vector<UpstreamResult<FetchResponse>>> {
        std::vector<UpstreamResult<FetchResponse>> out;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            FetchRequest r;
            r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
            out.push_back(co_await fetch(std::move(r)));
        }
        co_return out;
    };
    auto future = asio::co_spawn(io, task(), asio::use_future);
    io.run();
    auto results = future.get();
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].answer);
        ASSERT_EQ(static_cast<bool>(results[i]), cases[i].ok)
            << (results[i] ? "" : results[i].error().display());
        if (!results[i])
            continue;
        EXPECT_EQ(results[i]->body, cases[i].body);
        if (cases[i].trailer) {
            ASSERT_TRUE(results[i]->trailers);
            EXPECT_EQ(results[i]->trailers->find("x-sum"), cases[i].trailer);
        }
    }
    // The first three on one connection; the last needed a new one.
    EXPECT_EQ(peer.accepts(), 2);
}

// A read limit whose timer stays armed between exchanges: its wait ending while the connection
// sits idle leaves the connection open, and it still bounds a later exchange whose answer never
// comes.
TEST(Http1Client, AReadLimitKeptBetweenExchangesBoundsOnlyExchanges) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // The third request gets no answer; the peer then waits for a fourth.
    CannedPeer peer({ok, ok, "", ok});
    asio::io_context io;
    std::vector<bool> answered;
    bool ready_after_idle = false;
    auto task = [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), peer.port()},
                                      asio::use_awaitable);
        auto connection = std::make_shared<Http1Connection>(make_plain_stream(std::move(socket)));
        connection->set_read_idle_timeout(std::chrono::milliseconds(200));
        connection->set_loop_outlives_exchanges(true);
        for (int i = 0; i < 3; ++i) {
            if (i == 1) {
                // Idle for longer than the limit.
                asio::steady_timer pause(io, std::chrono::milliseconds(500));
                co_await pause.async_wait(asio::use_awaitable);
                ready_after_idle = connection->is_ready();
            }
            UpstreamRequest request;
            request.headers.append("host", "peer");
            auto response = co_await connection->send(request);
            answered.push_back(response && response->status == 200);
        }
    };
    asio::co_spawn(io, task(), asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(ready_after_idle);
    EXPECT_EQ(answered, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(peer.accepts(), 1);
}

// The fields a caller made for the request go out after the map's own lines, in their order,
// and the framing the body calls for after them; the map's lines keep being cleaned as they
// are copied.
TEST(Http1Client, AddedFieldsFollowTheMapsLinesBeforeTheFraming) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    CannedPeer peer({ok, ok});
    asio::io_context io;
    const std::vector<AddedField> added{{"x-forwarded-for", "192.0.2.7"},
                                        {"forwarded", "for=192.0.2.7;proto=http;by=127.0.0.1"},
                                        {"traceparent",
                                         "00-0af7651916cd43dd8448eb211c80319c-"
                                         "b7ad6b7169203331-01"}};
    struct Case {
        std::string_view method;
        std::string body;
        std::size_t added;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"GET", "", 3,
         "GET /p HTTP/1.1\r\nhost: peer\r\nx-a: 1\r\nx-forwarded-for: 192.0.2.7\r\n"
         "forwarded: for=192.0.2.7;proto=http;by=127.0.0.1\r\n"
         "traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01\r\n\r\n"},
        {"POST", "hello", 1,
         "POST /p HTTP/1.1\r\nhost: peer\r\nx-a: 1\r\nx-forwarded-for: 192.0.2.7\r\n"
         "content-length: 5\r\n\r\n"},
    };
    std::vector<bool> answered;
    auto task = [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), peer.port()},
                                      asio::use_awaitable);
        auto connection = std::make_shared<Http1Connection>(make_plain_stream(std::move(socket)));
        for (const Case& c : cases) {
            UpstreamRequest request;
            request.method = std::string(c.method);
            request.target = "/p";
            request.headers.append("host", "peer");
            // A line the map holds that may not be written is left out; a framing line of the
            // map's gives way to the one the body calls for.
            request.headers.append("x-bad", "a\nb");
            request.headers.append("content-length", "99");
            request.headers.append("x-a", "1");
            if (!c.body.empty())
                request.body = http::HttpBody::from_buffer(c.body);
            request.added = std::span<const AddedField>(added.data(), c.added);
            auto response = co_await connection->send(request);
            answered.push_back(response && response->status == 200);
        }
    };
    asio::co_spawn(io, task(), asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(answered, (std::vector<bool>{true, true}));
    const std::vector<std::string> heads = peer.heads();
    ASSERT_EQ(heads.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(heads[i], cases[i].expected);
}

}  // namespace
}  // namespace tarvex::http_client
