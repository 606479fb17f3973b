#pragma once
// Datagram routing for a UDP socket that every primary thread serves at once. Each thread has
// its own duplicate of the socket and its own QUIC endpoint; the kernel hands a datagram to
// whichever duplicate it likes, but a connection lives in exactly one endpoint. Every received
// packet is therefore mapped to a thread by a routing hash (short-header packets by their
// destination connection ID, everything else by the sender's address) and handed to that
// thread's queue when it belongs elsewhere. The connection IDs a thread issues are drawn until
// their hash selects that thread, so later packets find their way back without any table.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/result.hpp"

namespace tarvex::http_server {

inline constexpr std::size_t quic_max_cid_len = 20;
// Datagrams up to this size travel inside their queue entry.
inline constexpr std::size_t quic_mt_inline_datagram = 1536;
// Per thread and socket: beyond this many waiting datagrams the newest is dropped, so that a
// flood aimed at one thread cannot grow memory without limit.
inline constexpr std::size_t quic_mt_queue_limit = 1024;

// What the kernel reported with a datagram.
struct QuicMTRecvMeta {
    boost::asio::ip::udp::endpoint source;
    std::size_t length = 0;
    // Segment size of a coalesced receive (GRO); equal to `length` for a single datagram.
    std::size_t stride = 0;
    std::uint8_t ecn = 0;  // the two ECN bits
    std::optional<boost::asio::ip::address> destination;
};

// ---------------------------------------------------------------------------
// The routing hash

class QuicRouteHasher {
  public:
    void add(std::uint64_t w) noexcept { state_ = (state_ + w) * k; }
    std::uint64_t finish() const noexcept { return (state_ << 26) | (state_ >> 38); }

  private:
    static constexpr std::uint64_t k = 0xf1357aea2e62a9c5ULL;
    std::uint64_t state_ = 0;
};

std::uint64_t quic_route_hash_bytes(std::span<const std::uint8_t> bytes) noexcept;
std::uint64_t quic_route_hash_address(const boost::asio::ip::udp::endpoint& address) noexcept;

// The hash that picks the owning thread of one packet (one GRO segment, not a whole receive).
std::uint64_t quic_packet_route_hash(std::span<const std::uint8_t> packet,
                                     const boost::asio::ip::udp::endpoint& source,
                                     std::size_t cid_len) noexcept;

// Calls `f(segment)` for every packet of a receive: a coalesced receive is cut every `stride`
// bytes (the last piece may be shorter); stride 0, or not smaller than the data, means one.
template <typename F>
void for_each_gro_segment(std::span<const std::uint8_t> data, std::size_t stride, F&& f) {
    if (stride == 0 || stride >= data.size()) {
        f(data);
        return;
    }
    for (std::size_t off = 0; off < data.size(); off += stride)
        f(data.subspan(off, std::min(stride, data.size() - off)));
}

// ---------------------------------------------------------------------------
// Per-thread queues and the shared slot list

class QuicMTDatagram {
  public:
    QuicMTDatagram(std::span<const std::uint8_t> data, const QuicMTRecvMeta& meta);
    std::span<const std::uint8_t> data() const noexcept {
        return heap_.empty() ? std::span<const std::uint8_t>(inline_.data(), size_)
                             : std::span<const std::uint8_t>(heap_);
    }
    const QuicMTRecvMeta& meta() const noexcept { return meta_; }

  private:
    std::array<std::uint8_t, quic_mt_inline_datagram> inline_;
    std::vector<std::uint8_t> heap_;
    std::size_t size_ = 0;
    QuicMTRecvMeta meta_;
};

// The datagrams other threads received for one thread. Forwarders push from any thread; the
// owner drains on its own event loop, woken by a handler posted to its executor.
class QuicMTDatagramQueue {
  public:
    // `on_ready` runs on `owner` whenever datagrams are waiting.
    QuicMTDatagramQueue(boost::asio::any_io_executor owner, std::function<void()> on_ready,
                        std::size_t limit = quic_mt_queue_limit);

    // False when the datagram was dropped: the queue is full or closed.
    bool push(std::span<const std::uint8_t> data, const QuicMTRecvMeta& meta);
    // Takes the oldest waiting datagram (owner only).
    std::optional<QuicMTDatagram> pop();
    std::size_t size() const;
    // Empties the queue and refuses every later datagram; after it returns nothing is posted to
    // the owner any more, so the owner's loop may end.
    void close();
    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  private:
    mutable std::mutex lock_;
    std::deque<QuicMTDatagram> items_;
    bool closed_ = false;
    bool wake_pending_ = false;
    std::size_t limit_;
    boost::asio::any_io_executor owner_;
    std::function<void()> on_ready_;
    std::atomic<std::uint64_t> dropped_{0};
};

class QuicMTChannels {
  public:
    // One slot per primary thread (at least one); `cid_len` is at most 20.
    QuicMTChannels(std::size_t slots, std::size_t cid_len);

    std::size_t slot_count() const noexcept { return slots_.size(); }
    std::size_t cid_len() const noexcept { return cid_len_; }

    void register_queue(std::size_t id, std::shared_ptr<QuicMTDatagramQueue> queue);
    // Empties slot `id` when it still holds `queue` (a later registration is left alone).
    void release_queue(std::size_t id, const QuicMTDatagramQueue* queue);
    // The queue a packet with routing hash `hash`, received by thread `self`, must go to; null
    // when it stays with `self` (its own slot, or the owner's slot is empty).
    std::shared_ptr<QuicMTDatagramQueue> route(std::size_t self, std::uint64_t hash) const;

  private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<QuicMTDatagramQueue>> slots_;
    std::size_t cid_len_;
};

// Fills `out` from the kernel's cryptographically secure generator, through a per-thread
// buffer so that a connection ID costs no system call.
void fill_secure_random(std::span<std::uint8_t> out);

// Issues connection IDs of `cid_len` bytes that route to thread `id`.
class QuicMTConnectionIdGenerator {
  public:
    QuicMTConnectionIdGenerator(std::shared_ptr<const QuicMTChannels> channels, std::size_t id);
    std::size_t length() const noexcept { return channels_->cid_len(); }
    // Writes `length()` bytes to `out`.
    void generate(std::uint8_t* out) const;

  private:
    std::shared_ptr<const QuicMTChannels> channels_;
    std::size_t id_;
};

// ---------------------------------------------------------------------------
// One thread's side of the shared socket

// A UDP datagram to send; `segment` > 0 asks the kernel to cut `data` into packets of that
// size (GSO), the last one possibly shorter.
struct QuicMTSend {
    std::span<const std::uint8_t> data;
    boost::asio::ip::udp::endpoint destination;
    std::optional<boost::asio::ip::address> source;  // the local address to send from
    std::uint8_t ecn = 0;
    std::size_t segment = 0;
};

class QuicMTUdpSocket : public std::enable_shared_from_this<QuicMTUdpSocket> {
    struct Private {};

  public:
    using Deliver = std::function<void(std::span<const std::uint8_t>, const QuicMTRecvMeta&)>;

    // Takes over `fd` (this thread's duplicate of the listening socket) on `executor`, enables
    // packet information, ECN reception and GRO, and registers this thread's queue in slot `id`.
    static Result<std::shared_ptr<QuicMTUdpSocket>> wrap(boost::asio::any_io_executor executor,
                                                         int fd,
                                                         std::shared_ptr<QuicMTChannels> channels,
                                                         std::size_t id);

    QuicMTUdpSocket(Private, boost::asio::any_io_executor executor,
                    std::shared_ptr<QuicMTChannels> channels, std::size_t id);
    ~QuicMTUdpSocket();

    // Receives until `stop` is called: every packet owned by this thread (read from the socket
    // or forwarded by another thread) is handed to `deliver` on this thread's event loop.
    boost::asio::awaitable<void> run(Deliver deliver);
    // Ends `run`, releases this thread's slot and empties its queue.
    void stop();

    // Sends without blocking; a full send buffer drops the datagram (QUIC recovers from loss).
    Result<void> send(const QuicMTSend& datagram);
    bool gso_supported() const noexcept { return gso_; }

    boost::asio::ip::udp::endpoint local_endpoint() const;
    std::size_t id() const noexcept { return id_; }
    const std::shared_ptr<QuicMTChannels>& channels() const noexcept { return channels_; }
    std::uint64_t queue_dropped() const noexcept { return queue_->dropped(); }

  private:
    void drain_queue();
    void handle_packet(std::span<const std::uint8_t> packet, const QuicMTRecvMeta& meta);

    boost::asio::ip::udp::socket socket_;
    std::shared_ptr<QuicMTChannels> channels_;
    std::shared_ptr<QuicMTDatagramQueue> queue_;
    std::size_t id_;
    Deliver deliver_;
    bool stopped_ = false;
    bool gso_ = false;
};

}  // namespace tarvex::http_server
