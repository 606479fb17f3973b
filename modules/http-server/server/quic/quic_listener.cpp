#include "modules/http-server/server/quic/quic_listener.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "core/logger.hpp"
#include "modules/http-server/server/quic/quic_endpoint.hpp"

namespace tarvex::http_server {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

std::string system_error_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::string address_text(const udp::endpoint& ep) {
    if (ep.address().is_v6())
        return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Start results of one address: any number of senders (the listener tasks), one receiver
// (start), which goes away once it has seen its first item.
class StartResults {
  public:
    // False when nobody waits any more.
    bool send(std::optional<std::string> error) {
        std::lock_guard guard(lock_);
        if (!receiving_)
            return false;
        items_.push_back(std::move(error));
        cv_.notify_all();
        return true;
    }
    std::optional<std::string> first() {
        std::unique_lock guard(lock_);
        cv_.wait(guard, [&] { return !items_.empty(); });
        auto item = std::move(items_.front());
        receiving_ = false;
        items_.clear();
        return item;
    }

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::optional<std::string>> items_;
    bool receiving_ = true;
};

// Counts the threads whose endpoint is created (or will never be).
class StartGate {
  public:
    explicit StartGate(std::size_t threads) : arrived_(threads, false) {}
    void arrive(std::size_t id) {
        std::lock_guard guard(lock_);
        if (id < arrived_.size() && !arrived_[id]) {
            arrived_[id] = true;
            ++count_;
        }
    }
    bool open() const {
        std::lock_guard guard(lock_);
        return count_ == arrived_.size();
    }

  private:
    mutable std::mutex lock_;
    std::vector<bool> arrived_;
    std::size_t count_ = 0;
};

struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    ~OwnedFd() {
        if (fd >= 0)
            ::close(fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
};

void report_failure(StartResults& results, const std::string& message) {
    // Once start has returned the failure would reach nobody: the process log keeps it.
    if (!results.send(message))
        core::log_message(core::LogLevel::Error, "HTTP/3 endpoint failed: " + message);
}

asio::awaitable<void> run_quic_listener(int fd, udp::endpoint listen,
                                        std::shared_ptr<StartResults> results,
                                        std::shared_ptr<QuicMTChannels> channels, std::size_t id,
                                        QuicPortViewSource port_view,
                                        std::shared_ptr<core::CancellationToken> stop,
                                        std::shared_ptr<StartGate> gate) {
    auto listener_default =
        make_quic_server_config(nullptr, std::nullopt, QuicTransportProfile::ListenerDefault);
    if (!listener_default) {
        if (fd >= 0)
            ::close(fd);
        gate->arrive(id);
        report_failure(*results, listener_default.error().message());
        co_return;
    }
    if (fd < 0) {
        gate->arrive(id);
        report_failure(*results, "Cannot listen to HTTP/3 port: cannot duplicate the socket");
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    QuicEndpoint::Options options;
    options.listen = listen;
    options.port = std::move(port_view);
    options.stop = stop;
    options.listener_default = *listener_default;
    options.all_in_place = [gate] { return gate->open(); };
    auto endpoint = QuicEndpoint::create(executor, fd, channels, id, std::move(options));
    gate->arrive(id);
    if (!endpoint) {
        report_failure(*results, "Cannot listen to HTTP/3 port: " + endpoint.error().message());
        co_return;
    }
    results.reset();
    co_await (*endpoint)->run();
}

}  // namespace

Result<int> bind_quic_socket(const udp::endpoint& address, std::uint16_t port) {
    const bool v6 = address.address().is_v6();
    int fd =
        ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0)
        return tl::unexpected(Error(fmt::format("Failed to start HTTP/3 server on port {}: {}",
                                                port, system_error_text(errno))));
    OwnedFd socket(fd);
    int zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &zero, sizeof zero);
    if (v6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0)
        return tl::unexpected(Error(fmt::format("Failed to start HTTP/3 server on port {}: {}",
                                                port, system_error_text(errno))));
    return std::exchange(socket.fd, -1);
}

Result<void> start_quic_listener(const udp::endpoint& address, std::uint16_t port,
                                 const std::vector<core::PrimaryTaskSender>& threads,
                                 QuicPortViewSource port_view,
                                 std::shared_ptr<core::CancellationToken> stop) {
    auto bound = bind_quic_socket(address, port);
    if (!bound)
        return tl::unexpected(bound.error());
    return start_quic_listener_on(*bound, address, port, threads, std::move(port_view),
                                  std::move(stop));
}

Result<void> start_quic_listener_on(int bound_fd, const udp::endpoint& address,
                                    std::uint16_t port,
                                    const std::vector<core::PrimaryTaskSender>& threads,
                                    QuicPortViewSource port_view,
                                    std::shared_ptr<core::CancellationToken> stop) {
    OwnedFd socket(bound_fd);
    const int fd = bound_fd;
    core::log_message(core::LogLevel::Info, "HTTP/3 server listening on " + address_text(address));

    auto channels =
        std::make_shared<QuicMTChannels>(threads.empty() ? 1 : threads.size(), quic_cid_len);
    auto results = std::make_shared<StartResults>();
    auto gate = std::make_shared<StartGate>(threads.size());
    for (std::size_t i = 0; i < threads.size(); ++i) {
        int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
            gate->arrive(i);
            results->send(fmt::format("Failed to clone UDP socket for HTTP/3 endpoint {}: {}", i,
                                      system_error_text(errno)));
            continue;
        }
        auto owned = std::make_shared<OwnedFd>(dup);
        threads[i].send(core::make_primary_task_factory([owned, address, results, channels, i,
                                                         port_view, stop, gate]() {
            // Each task gets a duplicate of its own, so a factory may be called again.
            int task_fd = ::fcntl(owned->fd, F_DUPFD_CLOEXEC, 0);
            return run_quic_listener(task_fd, address, results, channels, i, port_view, stop, gate);
        }));
    }
    results->send(std::nullopt);
    if (auto error = results->first())
        return tl::unexpected(
            Error(fmt::format("Failed to start HTTP/3 server on port {}: {}", port, *error)));
    return {};
}

}  // namespace tarvex::http_server
