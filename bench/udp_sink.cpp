// A UDP receiver for the benches: counts the datagrams that reach a loopback port and, after
// a given silence after the last one, writes "count seconds" (from the first datagram to the
// last) to a file.
//
//   bench_udp_sink PORT SILENCE_SECONDS OUTPUT [poll|block]
//
// It reads in batches of 256 with recvmmsg. "poll" (the default) looks again after 50 us when
// the socket is empty instead of waiting on it, so that the sender never pays for waking it;
// "block" waits on the socket like a plain receiver does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT SILENCE_SECONDS OUTPUT [poll|block]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const auto silence = std::chrono::duration<double>(std::atof(argv[2]));
    const bool poll = argc < 5 || std::string_view(argv[4]) != "block";
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 256 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bind");
        return 1;
    }
    if (!poll) {
        timeval timeout{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    constexpr unsigned kBatch = 256;
    static std::array<std::array<char, 2048>, kBatch> buffers;
    std::array<iovec, kBatch> vectors;
    std::array<mmsghdr, kBatch> headers;
    using clock = std::chrono::steady_clock;
    unsigned long long count = 0;
    clock::time_point first{}, last{}, started = clock::now();
    for (;;) {
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = {buffers[i].data(), buffers[i].size()};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        int got =
            recvmmsg(fd, headers.data(), kBatch, poll ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
        const auto now = clock::now();
        if (got > 0) {
            if (count == 0)
                first = now;
            count += static_cast<unsigned>(got);
            last = now;
            continue;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            std::perror("recvmmsg");
            return 1;
        }
        // Before the first datagram, the sender is given a minute to start.
        if (count ? now - last > silence : now - started > std::chrono::seconds(60))
            break;
        if (poll)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::FILE* out = std::fopen(argv[3], "w");
    if (!out)
        return 1;
    std::fprintf(out, "%llu %.6f\n", count,
                 std::max(std::chrono::duration<double>(last - first).count(), 1e-9));
    std::fclose(out);
    return 0;
}
