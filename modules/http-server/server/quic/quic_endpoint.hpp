#pragma once
// One QUIC endpoint: a primary thread's side of one UDP listening socket. It reads the packets
// the datagram router hands it, answers unknown versions with version negotiation and unknown
// connection IDs with stateless resets, asks new clients to prove their address with a Retry
// while too many handshakes are unfinished, accepts new connections with the port's QUIC server
// configuration for the address the client sent to, and runs every connection (TLS through
// GnuTLS, HTTP/3 through nghttp3) on this thread until it ends.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/cancellation.hpp"
#include "core/result.hpp"
#include "modules/http-server/server/quic/quic_config.hpp"
#include "modules/http-server/util/quic_mt.hpp"

struct ngtcp2_pkt_hd;

namespace tarvex::http_server {

// QUIC version 1 and the pre-release versions the QUIC library still speaks (29 to 32).
std::span<const std::uint32_t> quic_supported_versions();

inline constexpr std::size_t quic_max_incoming = 65536;
// Connections whose handshake is not done yet, per endpoint (so per primary thread), and of
// those per client address (an IPv6 client's /64).
inline constexpr std::size_t quic_max_half_open = 256;
inline constexpr std::uint32_t quic_max_half_open_per_source = 32;
inline constexpr std::chrono::seconds quic_retry_token_lifetime{10};
inline constexpr std::chrono::milliseconds quic_stateless_reset_interval{20};

// Packet writes begun while a connection was still inside the QUIC library's reading of a
// packet, which that library does not allow; none should ever be. Counted over the process,
// for tests.
std::uint64_t quic_writes_inside_read() noexcept;

inline constexpr std::chrono::seconds http3_setup_limit{30};
inline constexpr std::chrono::seconds quic_start_wait{2};

class QuicConnection;

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
    struct Private {};

  public:
    struct Options {
        boost::asio::ip::udp::endpoint listen;
        QuicPortViewSource port;
        std::shared_ptr<core::CancellationToken> stop;
        // Used when the port has no configuration for a connection's address.
        SharedQuicServerConfig listener_default;
        // True once every endpoint of the socket is in place; until then (for at most
        // `quic_start_wait`) this one reads nothing. A datagram read before its owner thread
        // is in place would stay with the reader, and the client's later packets, routed to
        // the owner, would miss their connection.
        std::function<bool()> all_in_place;
    };

    // Wraps `fd` (this thread's duplicate of the socket, taken over) for thread `id`.
    static Result<std::shared_ptr<QuicEndpoint>> create(boost::asio::any_io_executor executor,
                                                        int fd,
                                                        std::shared_ptr<QuicMTChannels> channels,
                                                        std::size_t id, Options options);
    QuicEndpoint(Private, boost::asio::any_io_executor executor, Options options);
    ~QuicEndpoint();

    // Serves until the stop token is cancelled, then lets every connection end gracefully and
    // returns once none is left.
    boost::asio::awaitable<void> run();

    std::size_t connection_count() const noexcept { return connections_; }
    std::size_t half_open_count() const noexcept { return half_open_; }

    // Used by connections.
    boost::asio::any_io_executor executor() const { return executor_; }
    QuicMTUdpSocket& socket() { return *socket_; }
    const QuicMTConnectionIdGenerator& cid_generator() const { return *generator_; }
    void stateless_reset_token(const std::uint8_t* cid, std::size_t len, std::uint8_t* out) const;
    void bind_cid(const std::string& cid, std::shared_ptr<QuicConnection> conn);
    void unbind_cid(const std::string& cid);
    void connection_closed(QuicConnection* conn);
    void half_open_done(const boost::asio::ip::address& source, bool validated);
    std::vector<std::uint8_t>& send_buffer() noexcept { return send_buf_; }
    bool stopping() const noexcept { return stopping_; }
    const Options& options() const noexcept { return options_; }

  private:
    void on_datagram(std::span<const std::uint8_t> data, const QuicMTRecvMeta& meta);
    void accept(std::span<const std::uint8_t> data, const QuicMTRecvMeta& meta);
    void send_version_negotiation(std::span<const std::uint8_t> data, const QuicMTRecvMeta& meta,
                                  bool known = false);
    void send_stateless_reset(std::span<const std::uint8_t> data, const QuicMTRecvMeta& meta);
    static std::string half_open_source(const boost::asio::ip::address& ip);
    void send_retry(const ngtcp2_pkt_hd& hd, const QuicMTRecvMeta& meta);
    // Sends a packet made outside any connection back to where `meta`'s datagram came from.
    void send_reply(std::span<const std::uint8_t> packet, const QuicMTRecvMeta& meta);

    boost::asio::any_io_executor executor_;
    Options options_;
    std::shared_ptr<QuicMTUdpSocket> socket_;
    std::optional<QuicMTConnectionIdGenerator> generator_;
    std::array<std::uint8_t, 64> reset_key_{};
    std::unordered_map<std::string, std::shared_ptr<QuicConnection>> by_cid_;
    std::size_t connections_ = 0;
    std::size_t half_open_ = 0;
    std::unordered_map<std::string, std::uint32_t> half_open_by_source_;
    std::unordered_map<std::string, std::uint32_t> validated_by_source_;
    std::array<std::uint8_t, 32> retry_secret_{};
    std::vector<std::uint8_t> send_buf_;
    std::chrono::steady_clock::time_point last_reset_{};
    bool stopping_ = false;
    boost::asio::steady_timer idle_;
};

}  // namespace tarvex::http_server
