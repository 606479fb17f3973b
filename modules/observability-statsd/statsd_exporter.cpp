#include "modules/observability-statsd/statsd_exporter.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "core/server_counters.hpp"
#include "modules/observability-statsd/statsd_config.hpp"
#include "modules/observability-statsd/statsd_line.hpp"
#include "types/observability/exporter.hpp"
#include "types/observability/observability_blocks.hpp"

namespace tarvex::statsd {

namespace asio = boost::asio;
namespace obs = observability;
using asio::ip::udp;

namespace {

std::atomic<bool> send_failure_logged{false};

void warn(const std::string& text) {
    if (core::log_enabled(core::LogLevel::Warn))
        core::log_message(core::LogLevel::Warn, text);
}

std::string address_text(const udp::endpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

struct StatsdConnection {
    udp::socket socket;
    std::string host;
    std::uint16_t port;
    udp::endpoint address;
    // Whether equal-length lines may leave as one segmented send.
    bool segmented = false;
};

asio::awaitable<std::optional<StatsdConnection>> connect(const StatsdExporterConfig& config) {
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    udp::endpoint target;
    auto literal = asio::ip::make_address(config.host, ec);
    if (!ec) {
        target = udp::endpoint(literal, config.port);
    } else {
        // The system resolver runs on a thread of its own: the event loop does not wait.
        udp::resolver resolver(executor);
        auto results =
            co_await resolver.async_resolve(config.host, std::to_string(config.port),
                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec || results.empty()) {
            warn(fmt::format(
                "Failed to resolve StatsD server address `{}:{}`, dropping metric event",
                config.host, config.port));
            co_return std::nullopt;
        }
        target = results.begin()->endpoint();
    }
    // A socket of the server's own family, so that IPv6 servers work too.
    udp::socket socket(executor);
    socket.open(target.protocol(), ec);
    if (!ec)
        socket.bind(udp::endpoint(target.protocol(), 0), ec);
    if (!ec)
        socket.non_blocking(true, ec);
    if (ec) {
        warn(fmt::format("Failed to create UDP socket for StatsD: {}", ec.message()));
        co_return std::nullopt;
    }
    socket.connect(target, ec);
    if (ec) {
        warn(fmt::format("Failed to connect to StatsD server at `{}`: {}", address_text(target),
                         ec.message()));
        co_return std::nullopt;
    }
    // Kernels that know the socket option also know it as a per-send control message.
    int segment = 0;
    socklen_t length = sizeof segment;
    const bool segmented =
        ::getsockopt(socket.native_handle(), SOL_UDP, UDP_SEGMENT, &segment, &length) == 0;
    co_return StatsdConnection{std::move(socket), config.host, config.port, target, segmented};
}

void report_send_failure(StatsdConnection& connection, const boost::system::error_code& ec) {
    if (ec && !send_failure_logged.exchange(true)) {
        boost::system::error_code peer_error;
        auto peer = connection.socket.remote_endpoint(peer_error);
        warn(fmt::format("Failed to send StatsD datagram to {} (further errors suppressed): {}",
                         peer_error ? std::string("<unknown address>") : address_text(peer),
                         ec.message()));
    }
}

// Lines waiting to go out on one connection. Every line stays a datagram of its own, but a run
// of them leaves in one system call, and a run of lines of one length (the last of it may be
// shorter) goes through the network stack as one segmented send that the stack cuts into one
// datagram per line: the trip through the stack is most of what a datagram costs on a local
// link. To make longer runs, a line may go out before lines built earlier, but only before
// lines that another thread emitted and that name another metric: the lines of one thread,
// and the lines of one metric, keep their order, so what arrives is what some interleaving of
// the emitting threads would have given.
class Batch {
  public:
    static constexpr std::size_t kSize = 64;

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == kSize; }

    // `name` is the length of the line's metric name; `origin` the thread that emitted it.
    void add(std::string_view line, std::size_t name, std::uint16_t origin) {
        std::memcpy(bytes_.data() + used_, line.data(), line.size());
        lines_[count_++] = {static_cast<std::uint32_t>(used_),
                            static_cast<std::uint16_t>(line.size()),
                            bit(std::hash<std::string_view>{}(line.substr(0, name))), bit(origin)};
        used_ += line.size();
    }

    asio::awaitable<void> flush(StatsdConnection& connection) {
        std::size_t groups = connection.segmented ? group() : singly(0, 0);
        std::size_t done = 0;
        int attempts = 0;
        while (done < groups) {
            for (std::size_t g = done; g < groups; ++g)
                describe(g, connection.segmented);
            int sent = ::sendmmsg(connection.socket.native_handle(), headers_.data() + done,
                                  static_cast<unsigned>(groups - done), MSG_DONTWAIT);
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
                continue;
            }
            const int error = errno;
            boost::system::error_code ec(error, boost::system::system_category());
            if ((error == EAGAIN || error == EWOULDBLOCK) && attempts++ < 3) {
                co_await connection.socket.async_wait(
                    udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            if (error == EINTR)
                continue;
            if ((error == EIO || error == EINVAL) && connection.segmented &&
                groups_[done].count > 1) {
                // The route cannot segment (no checksum offload, a tunnel, a path too narrow
                // for the segment): what is left goes out one datagram per send.
                connection.segmented = false;
                groups = singly(done, groups_[done].first);
                continue;
            }
            report_send_failure(connection, ec);
            // That datagram is lost; the rest still go.
            auto& failed = groups_[done];
            ++failed.first;
            if (--failed.count == 0)
                ++done;
        }
        count_ = 0;
        used_ = 0;
    }

  private:
    struct Line {
        std::uint32_t offset;
        std::uint16_t size;
        // One bit of the metric name's hash and one of the origin's: lines that share a bit
        // are kept in order (sharing it by chance only keeps more in order).
        std::uint64_t name;
        std::uint64_t origin;
    };
    // vectors_[first, first + count) go out in one send, cut every `size` bytes.
    struct Group {
        std::uint16_t first;
        std::uint16_t count;
        std::uint16_t size;
    };
    // A segmented send stays below the 64 KiB of one UDP payload.
    static constexpr std::size_t kMaxGroupBytes = 60000;

    static std::uint64_t bit(std::size_t value) { return std::uint64_t{1} << (value % 64); }

    void take(std::size_t line, std::size_t at) {
        vectors_[at] = {bytes_.data() + lines_[line].offset, lines_[line].size};
    }

    // Lays the lines out in sending order in vectors_ and cuts that into groups; returns how
    // many groups.
    std::size_t group() {
        std::array<bool, kSize> taken{};
        std::size_t groups = 0;
        std::size_t laid = 0;
        std::size_t first = 0;  // the earliest line not yet taken
        while (laid < count_) {
            while (taken[first])
                ++first;
            Group& group = groups_[groups++];
            group = {static_cast<std::uint16_t>(laid), 1, lines_[first].size};
            taken[first] = true;
            take(first, laid++);
            // Names and origins of the lines passed over: a later line that shares one must
            // not overtake them.
            std::uint64_t names = 0, origins = 0;
            for (std::size_t i = first + 1; i < count_; ++i) {
                if (taken[i])
                    continue;
                const Line& line = lines_[i];
                const bool free = (line.name & names) == 0 && (line.origin & origins) == 0;
                if (free && line.size <= group.size &&
                    (group.count + 1u) * group.size <= kMaxGroupBytes) {
                    taken[i] = true;
                    take(i, laid++);
                    ++group.count;
                    if (line.size < group.size)
                        break;  // only the last segment may be shorter
                    continue;
                }
                names |= line.name;
                origins |= line.origin;
            }
        }
        return groups;
    }

    // One group per datagram for vectors_[line, ...) from group `from` on, keeping the order
    // they are laid out in; returns the number of groups. Lays the lines out first when
    // nothing is yet (from == 0 before any grouping).
    std::size_t singly(std::size_t from, std::size_t line) {
        if (from == 0 && line == 0)
            for (std::size_t i = 0; i < count_; ++i)
                take(i, i);
        std::size_t g = from;
        for (; line < count_; ++line)
            groups_[g++] = {static_cast<std::uint16_t>(line), 1,
                            static_cast<std::uint16_t>(vectors_[line].iov_len)};
        return g;
    }

    // The message of group g, with the segment size when it holds several lines.
    void describe(std::size_t g, bool segmented) {
        const Group& group = groups_[g];
        msghdr& header = headers_[g].msg_hdr;
        header = {};
        header.msg_iov = &vectors_[group.first];
        header.msg_iovlen = group.count;
        if (segmented && group.count > 1) {
            header.msg_control = controls_[g].data();
            header.msg_controllen = controls_[g].size();
            cmsghdr* control = CMSG_FIRSTHDR(&header);
            control->cmsg_level = SOL_UDP;
            control->cmsg_type = UDP_SEGMENT;
            control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const std::uint16_t size = group.size;
            std::memcpy(CMSG_DATA(control), &size, sizeof size);
        }
    }

    std::array<char, kSize * kMaxDatagram> bytes_;
    std::size_t used_ = 0;
    std::array<Line, kSize> lines_;
    std::size_t count_ = 0;
    std::array<iovec, kSize> vectors_;  // in sending order
    std::array<Group, kSize> groups_;
    std::array<mmsghdr, kSize> headers_;
    std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kSize> controls_;
};

}  // namespace

asio::awaitable<void> run_statsd_exporter(std::shared_ptr<obs::ObservabilityQueue> queue,
                                          std::shared_ptr<core::CancellationToken> generation) {
    obs::GenerationConsumerGate gate(queue, generation);
    std::optional<StatsdConnection> connection;
    obs::BaggageValueTracker tally;
    std::string line;
    line.reserve(kMaxDatagram + 64);
    Batch batch;
    // Settings per block, read once; the block is kept so that its address is not reused.
    std::unordered_map<const obs::ObservabilityBlockConfig*,
                       std::pair<obs::SharedObservabilityBlock, StatsdExporterConfig>>
        settings;

    while (auto message = co_await gate.next()) {
        if (!message->block)
            continue;
        auto known = settings.find(message->block.get());
        if (known == settings.end())
            known = settings
                        .emplace(message->block.get(),
                                 std::make_pair(message->block,
                                                read_statsd_config(message->block->block)))
                        .first;
        const StatsdExporterConfig& config = known->second.second;

        if (!connection || connection->host != config.host || connection->port != config.port) {
            if (connection && !batch.empty())
                co_await batch.flush(*connection);
            auto made = co_await connect(config);
            if (!made)
                continue;
            connection = std::move(made);
        }
        const auto* metric = message->event ? message->event->get<obs::MetricEvent>() : nullptr;
        if (metric == nullptr)
            continue;
        if (!build_statsd_line(line, *metric, config, message->control_plane, tally))
            continue;
        if (line.size() > kMaxDatagram) {
            warn(fmt::format("StatsD datagram for metric `{}` exceeds {} bytes and was dropped",
                             metric->name, kMaxDatagram));
            continue;
        }
        batch.add(line, (config.prefix ? config.prefix->size() + 1 : 0) + metric->name.size(),
                  message->origin);
        if (batch.full() || !gate.ready())
            co_await batch.flush(*connection);
    }
    if (connection && !batch.empty())
        co_await batch.flush(*connection);
}

Result<void> StatsdModule::start(const core::ModuleStartContext& context) {
    if (!context.secondary_runtime)
        return make_error("The StatsD exporter needs the secondary runtime");
    asio::co_spawn(asio::make_strand(context.secondary_runtime->executor()),
                   run_statsd_exporter(queue_, generation_), asio::detached);
    return {};
}

}  // namespace tarvex::statsd
