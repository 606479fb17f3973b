// Full TLS handshakes per second against one server, each asking for the certificate's OCSP
// status (status_request) and never resuming a session; counts the handshakes whose server
// stapled a response. Built by bench/ocsp_handshake_bench.sh and bench/tls_handshake_bench.sh.
//
//   tls_handshake_client HOST PORT SERVER_NAME SECONDS CLIENTS [tls1_2|tls1_3] [GROUPS]
//   prints: handshakes=N stapled=M failed=F rate=R
//
// Each client is a process of its own with its own TLS context: threads sharing one context
// would contend on the TLS library's shared state, and the client would measure itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long handshakes = 0, stapled = 0, failed = 0;

void run(const sockaddr_in& address, const std::string& name, SSL_CTX* ctx,
         std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            ++failed;
            continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
        if (SSL_connect(ssl) == 1) {
            ++handshakes;
            const unsigned char* response = nullptr;
            if (SSL_get_tlsext_status_ocsp_resp(ssl, &response) > 0 && response != nullptr)
                ++stapled;
        } else {
            ++failed;
            ERR_clear_error();
        }
        SSL_free(ssl);
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s HOST PORT SERVER_NAME SECONDS CLIENTS [tls1_2|tls1_3] [GROUPS]\n",
                     argv[0]);
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    const std::string name = argv[3];
    const double seconds = std::atof(argv[4]);
    const int clients = std::atoi(argv[5]);
    const bool tls12 = argc > 6 && std::strcmp(argv[6], "tls1_2") == 0;
    const char* groups = argc > 7 ? argv[7] : nullptr;

    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(seconds));
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < clients; ++i) {
        int fds[2];
        if (::pipe(fds) != 0) {
            std::perror("pipe");
            return 1;
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        if (pid == 0) {
            ::close(fds[0]);
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            // Every handshake is a full one: no tickets, no session cache.
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_min_proto_version(ctx, tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
            SSL_CTX_set_max_proto_version(ctx, tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
            if (groups != nullptr && SSL_CTX_set1_groups_list(ctx, groups) != 1) {
                std::fprintf(stderr, "unknown groups: %s\n", groups);
                ::_exit(2);
            }
            run(address, name, ctx, until);
            const long counts[3] = {handshakes, stapled, failed};
            (void)!::write(fds[1], counts, sizeof counts);
            ::_exit(0);
        }
        ::close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    for (auto [pid, fd] : children) {
        long counts[3] = {0, 0, 0};
        if (::read(fd, counts, sizeof counts) == static_cast<ssize_t>(sizeof counts)) {
            handshakes += counts[0];
            stapled += counts[1];
            failed += counts[2];
        }
        ::close(fd);
        ::waitpid(pid, nullptr, 0);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("handshakes=%ld stapled=%ld failed=%ld rate=%.0f\n", handshakes, stapled, failed,
                handshakes / elapsed);
    return 0;
}
