// An API endpoint that never stops sending: the answer is cut off at 1 MiB and the operation
// fails, within the request's time limit, instead of filling memory.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/dns-providers/api_providers.hpp"

namespace tarvex::dns_providers {
namespace {

// A thread plays the server on loopback: it promises a body of 1,000,000,000 bytes, then streams
// blanks until the client hangs up or 64 MiB have gone out. The operation must end in an error
// well before that.
TEST(AnswerCap, AnEndlessAnswerFailsTheOperation) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The port was left at zero, so bind chose a free one; getsockname reads it back for the URL
    // below.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(listener, 4);
    // Written by the server thread and read by the test, hence atomic.
    std::atomic<std::size_t> sent{0};
    std::thread server([&] {
        int client = ::accept(listener, nullptr, nullptr);
        char request[4096];
        (void)::read(client, request, sizeof request);
        // The opening bracket followed by blanks is a valid start of a JSON array, so nothing in
        // the body itself is malformed.
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
            "1000000000\r\n\r\n[";
        (void)::write(client, head.data(), head.size());
        const std::string chunk(64 * 1024, ' ');
        // Bounds the loop, so a client that reads everything fails the last check instead of
        // hanging the test.
        while (sent < 64u * 1024 * 1024) {
            // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would
            // kill the test process.
            const ssize_t n = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(client);
    });

    const std::string base =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/client/v4";
    ::setenv("CLOUDFLARE_API_ENDPOINT", base.c_str(), 1);
    core::TypedRegistries registries;
    register_api_providers(registries);
    core::ServerConfigurationBlock block;
    core::ServerConfigurationDirectiveEntry entry;
    entry.args.push_back(core::ServerConfigurationValue::string("secret-token"));
    block.directives_mut()["api_key"].push_back(entry);
    // The override is in the environment only during the build, so the client has to keep the
    // endpoint for the later request.
    auto built = dns::build_dns_client(registries, "cloudflare", block);
    ::unsetenv("CLOUDFLARE_API_ENDPOINT");
    ASSERT_TRUE(built && built->has_value());

    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(
        io, (**built)->remove("example.invalid", dns::DnsRecordType::TXT), boost::asio::use_future);
    io.run();
    auto result = future.get();
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    // If the client never connected, shutting down the listener is what wakes accept on Linux and
    // lets join return.
    server.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("Client error: ")) << result.error().message();
    // The configured key must not surface in the error text.
    EXPECT_EQ(result.error().message().find("secret-token"), std::string::npos);
    // The client stopped reading long before the server would have stopped sending.
    EXPECT_LT(sent.load(), 64u * 1024 * 1024);
}

}  // namespace
}  // namespace tarvex::dns_providers
