// CONNECT set-ups per second against one forward proxy: each thread keeps CONCURRENCY
// connections going on one epoll loop, each sending a CONNECT, reading the answer's head and
// closing, then starting again. A set-up counts when the head is a 200. Built by
// bench/fproxy_bench.sh.
//
//   connect_client PROXY_IPV4 PORT TARGET SECONDS THREADS CONCURRENCY
//   prints: setups=N refused=R failed=F rate=S

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Totals for the whole process. Each Loop counts in plain locals and adds them here once at the
// end of run(), so the threads don't contend for these while they measure; main reads them after
// every thread has been joined.
std::atomic<long> setups{0}, refused{0}, failed{0};

// The state of one connection, reset for each new one. An fd of -1 means no open socket; sent is
// how much of the request the kernel has taken, and head grows until the blank line arrives.
struct Slot {
    int fd = -1;
    bool connected = false;
    std::size_t sent = 0;
    std::string head;
};

// One thread's connections. The epoll events carry a slot's index rather than a pointer, and
// slots_ keeps the size set in the constructor, so an index stays valid for the Loop's whole life.
class Loop {
  public:
    Loop(const sockaddr_in& proxy, const std::string& request, int concurrency)
        : proxy_(proxy), request_(request), slots_(static_cast<std::size_t>(concurrency)) {
        epoll_ = ::epoll_create1(0);
    }
    // Connections still under way when the time ran out are closed here and appear in none of the
    // totals.
    ~Loop() {
        for (Slot& s : slots_)
            if (s.fd >= 0)
                ::close(s.fd);
        ::close(epoll_);
    }

    // Fills every slot, then restarts each one as soon as it ends, which keeps the load steady.
    // The clock is read between batches of events, so a run can end a little after the deadline.
    void run(std::chrono::steady_clock::time_point until) {
        long ok = 0, no = 0, bad = 0;
        for (std::size_t i = 0; i < slots_.size(); ++i)
            start(i, bad);
        // A slot has at most one registered socket, so one entry per slot is enough to take every
        // ready one in a single wait.
        std::vector<epoll_event> events(slots_.size());
        while (std::chrono::steady_clock::now() < until) {
            // The 100 ms limit brings the loop back to the clock when nothing is ready; a return
            // of -1 handles no events and does the same.
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
            for (int e = 0; e < n; ++e) {
                const std::size_t i = events[static_cast<std::size_t>(e)].data.u64;
                switch (step(slots_[i], events[static_cast<std::size_t>(e)].events)) {
                    case Outcome::Pending:
                        // This continues the for loop, so the slot stays open; a break only leaves
                        // the switch and goes on to finish() and start().
                        continue;
                    case Outcome::Ok:
                        ++ok;
                        break;
                    case Outcome::Refused:
                        ++no;
                        break;
                    case Outcome::Failed:
                        ++bad;
                        break;
                }
                finish(slots_[i]);
                start(i, bad);
            }
        }
        setups += ok;
        refused += no;
        failed += bad;
    }

  private:
    enum class Outcome { Pending, Ok, Refused, Failed };

    // Every connect that fails at once adds one to bad and is tried again, up to 100 times, so a
    // dead proxy can't hold the loop here forever.
    void start(std::size_t i, long& bad) {
        Slot& s = slots_[i];
        for (int attempt = 0; attempt < 100; ++attempt) {
            s = Slot{};
            s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int rc = ::connect(s.fd, reinterpret_cast<const sockaddr*>(&proxy_), sizeof proxy_);
            // EINPROGRESS is the normal answer of a non-blocking connect; step() learns the real
            // result from SO_ERROR when the first event comes.
            if (rc == 0 || errno == EINPROGRESS) {
                epoll_event ev{};
                ev.events = EPOLLOUT | EPOLLIN;
                ev.data.u64 = i;
                ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
                return;
            }
            ++bad;
            ::close(s.fd);
            s.fd = -1;
        }
    }

    // Closing the socket's only descriptor also takes it out of the epoll set, so no EPOLL_CTL_DEL
    // is needed.
    void finish(Slot& s) {
        ::close(s.fd);
        s.fd = -1;
    }

    Outcome step(Slot& s, std::uint32_t events) {
        if (!s.connected) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0)
                return Outcome::Failed;
            s.connected = true;
        }
        if (s.sent < request_.size()) {
            // A short send moves sent forward and the next event goes on from there. MSG_NOSIGNAL
            // turns a connection closed by the proxy into an error here instead of a SIGPIPE that
            // ends the process.
            ssize_t n =
                ::send(s.fd, request_.data() + s.sent, request_.size() - s.sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                return Outcome::Failed;
            if (n > 0)
                s.sent += static_cast<std::size_t>(n);
            // With the request out, EPOLLOUT must go: a socket with send space is always writable,
            // and the level-triggered wait would return at once until the answer came. The change
            // replaces the event's data too, so the index is set again.
            if (s.sent == request_.size()) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = static_cast<std::uint64_t>(&s - slots_.data());
                ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &ev);
            }
            if (!(events & EPOLLIN))
                return Outcome::Pending;
        }
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
            if (n < 0)
                return errno == EAGAIN ? Outcome::Pending : Outcome::Failed;
            if (n == 0)
                return Outcome::Failed;
            s.head.append(buffer, static_cast<std::size_t>(n));
            // The whole head is searched after each read, because the blank line can be split: one
            // read may end in "\r\n\r" and the next begin with "\n".
            if (s.head.find("\r\n\r\n") != std::string::npos)
                return s.head.starts_with("HTTP/1.1 200") || s.head.starts_with("HTTP/1.0 200")
                           ? Outcome::Ok
                           : Outcome::Refused;
            if (s.head.size() > 65536)
                return Outcome::Failed;
        }
    }

    sockaddr_in proxy_;
    // Held by reference, so the string must outlive the Loop; main's does, as it joins the threads
    // first.
    const std::string& request_;
    std::vector<Slot> slots_;
    int epoll_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s PROXY_IPV4 PORT TARGET SECONDS THREADS CONCURRENCY\n",
                     argv[0]);
        return 2;
    }
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &proxy.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    const std::string target = argv[3];
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    const double seconds = std::atof(argv[4]);
    const int threads = std::atoi(argv[5]);
    const int concurrency = std::atoi(argv[6]);

    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(seconds));
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            Loop loop(proxy, request, concurrency);
            loop.run(until);
        });
    for (auto& t : pool)
        t.join();
    // Taken after the joins, so the rate is over the time really used: 20100 set-ups in 10.05 s
    // print as 2000, even if 10 s were asked for.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("setups=%ld refused=%ld failed=%ld rate=%.0f\n", setups.load(), refused.load(),
                failed.load(), setups.load() / elapsed);
    return 0;
}
