/*
 * Serves one UDP socket from several threads so that a connection's packets reach the thread that
 * holds it. The receive loop reads batches, cuts coalesced datagrams apart, hashes every packet,
 * and either delivers it at once or copies it into the queue of the thread the hash selects. A
 * push wakes that thread, which drains its queue through its own deliver callback. Connection IDs
 * are drawn until the same hash picks the issuing slot. The slot list is shared under a mutex,
 * while stopped_ and deliver_ have no lock and belong to one event loop. Build the channels first,
 * then wrap, run and stop.
 */
#include "modules/http-server/util/quic_mt.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef UDP_SEGMENT
// System headers may lack this name, so the Linux option number stands in; whether the running
// kernel knows the option is found out at run time in wrap.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tarvex::http_server {

namespace {

// Builds the value byte by byte, so it needs no alignment and gives the same result on any host
// byte order: bytes 01 02 followed by six zeros give 0x0201.
std::uint64_t le64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::uint64_t le32(const std::uint8_t* p) noexcept {
    return std::uint64_t(p[0]) | (std::uint64_t(p[1]) << 8) | (std::uint64_t(p[2]) << 16) |
           (std::uint64_t(p[3]) << 24);
}

// Multiplies to the full 128 bits and XORs the two halves, so high input bits also reach the low
// result bits. With x = 2^63 and y = 4 the product is 2^65: low half 0, high half 2, result 2.
std::uint64_t mix(std::uint64_t x, std::uint64_t y) noexcept {
    unsigned __int128 product = static_cast<unsigned __int128>(x) * y;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Condenses a byte string of any length into 64 bits. The length picks the branch, and the reads
// may overlap so that no tail loop is needed and no read leaves the span.
std::uint64_t fold(std::span<const std::uint8_t> b) noexcept {
    std::uint64_t s0 = 0x243f6a8885a308d3ULL;
    std::uint64_t s1 = 0x13198a2e03707344ULL;
    const std::size_t len = b.size();
    const std::uint8_t* p = b.data();
    if (len > 16) {
        // Stops before the last 16 bytes, which are read after the loop. For 20 bytes one round
        // takes bytes 0 to 15 and the final reads take 4 to 19; for 32 bytes the final reads start
        // exactly at 16.
        for (std::size_t o = 0; o < len - 16; o += 16) {
            std::uint64_t t = mix(s0 ^ le64(p + o), 0xa4093822299f31d0ULL ^ le64(p + o + 8));
            s0 = s1;
            s1 = t;
        }
        s0 ^= le64(p + len - 16);
        s1 ^= le64(p + len - 8);
    } else if (len >= 8) {
        // For 8 to 16 bytes two reads cover everything: with 10 bytes they are 0 to 7 and 2 to 9.
        s0 ^= le64(p);
        s1 ^= le64(p + len - 8);
    } else if (len >= 4) {
        s0 ^= le32(p);
        s1 ^= le32(p + len - 4);
    } else if (len > 0) {
        // One to three bytes: first, last and middle cover them all. For length 3 these are p[0],
        // p[2] and p[1]; for length 1 all three are p[0].
        s0 ^= p[0];
        s1 ^= (std::uint64_t(p[len - 1]) << 8) + p[len / 2];
    }
    return mix(s0, s1) ^ len;
}

// Takes the code as an argument because errno may change before the message is built, for example
// in a close call.
Error system_error(std::string_view what, int code) {
    return Error(fmt::format("{}: {} (os error {})", what, std::strerror(code), code));
}

}  // namespace

// Used both for routing short-header packets and for choosing connection IDs, so both sides must
// keep using this one function. A change to it affects which thread an already issued ID leads to.
std::uint64_t quic_route_hash_bytes(std::span<const std::uint8_t> bytes) noexcept {
    QuicRouteHasher h;
    h.add(bytes.size());
    h.add(fold(bytes));
    return h.finish();
}

std::uint64_t quic_route_hash_address(const boost::asio::ip::udp::endpoint& address) noexcept {
    QuicRouteHasher h;
    const sockaddr* sa = address.data();
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        // The family tag keeps the two address forms apart: 0 leaves the fresh state at 0, while
        // the 1 of the IPv6 branch turns it into the multiplier.
        h.add(0);
        // The address bytes are read as they lie in memory, in network order, so the hash does not
        // depend on the host.
        h.add(le32(reinterpret_cast<const std::uint8_t*>(&in->sin_addr)));
        h.add(address.port());
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        h.add(1);
        h.add(le64(bytes));
        h.add(le64(bytes + 8));
        h.add(address.port());
        h.add(ntohl(in6->sin6_flowinfo));
        h.add(in6->sin6_scope_id);
    }
    return h.finish();
}

// With cid_len 8, a 9-byte packet starting with 0x40 is hashed over bytes 1 to 8. The same packet
// cut to 8 bytes, or one starting with 0xC0, falls through to the sender's address.
std::uint64_t quic_packet_route_hash(std::span<const std::uint8_t> packet,
                                     const boost::asio::ip::udp::endpoint& source,
                                     std::size_t cid_len) noexcept {
    // A short header carries the destination connection ID right after its first byte, with
    // no length: the length is ours, since we issued the ID. Long headers (handshakes) and
    // anything too short go by the sender, so every handshake packet of a client meets the
    // same endpoint.
    if (packet.size() >= cid_len + 1 && (packet[0] & 0x80) == 0)
        return quic_route_hash_bytes(packet.subspan(1, cid_len));
    return quic_route_hash_address(source);
}

// ---------------------------------------------------------------------------

QuicMTDatagram::QuicMTDatagram(std::span<const std::uint8_t> data, const QuicMTRecvMeta& meta)
    : size_(data.size()), meta_(meta) {
    // Exactly 1536 bytes still fit inline; 1537 go to the heap. data() tells the cases apart by
    // whether heap_ is empty, so heap_ must stay empty for inline datagrams.
    if (data.size() <= inline_.size())
        std::memcpy(inline_.data(), data.data(), data.size());
    else
        heap_.assign(data.begin(), data.end());
    // The length stored here follows the bytes actually copied, whatever the caller's meta said.
    meta_.length = data.size();
}

QuicMTDatagramQueue::QuicMTDatagramQueue(boost::asio::any_io_executor owner,
                                         std::function<void()> on_ready, std::size_t limit)
    : limit_(limit), owner_(std::move(owner)), on_ready_(std::move(on_ready)) {}

// Copies the bytes, since the caller's view points into receive buffers that the next batch
// overwrites. A full or closed queue counts the datagram as dropped and keeps what is already
// waiting.
bool QuicMTDatagramQueue::push(std::span<const std::uint8_t> data, const QuicMTRecvMeta& meta) {
    std::lock_guard guard(lock_);
    if (closed_ || items_.size() >= limit_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    items_.emplace_back(data, meta);
    // One posted handler serves a whole burst: pushes that arrive before it runs just add to the
    // queue.
    if (!wake_pending_) {
        wake_pending_ = true;
        // Posted under the lock: close() takes it too, so no post can start after close().
        boost::asio::post(owner_, [this] {
            {
                std::lock_guard inner(lock_);
                // Cleared before the drain starts, so a push that lands during or after the drain
                // posts a new wake-up and its datagram is not left waiting.
                wake_pending_ = false;
                if (closed_)
                    return;
            }
            // Runs after the lock is released, because the callback ends up in pop(), which takes
            // the same non-recursive mutex.
            if (on_ready_)
                on_ready_();
        });
    }
    return true;
}

std::optional<QuicMTDatagram> QuicMTDatagramQueue::pop() {
    std::lock_guard guard(lock_);
    if (items_.empty())
        return std::nullopt;
    std::optional<QuicMTDatagram> out(std::move(items_.front()));
    items_.pop_front();
    return out;
}

std::size_t QuicMTDatagramQueue::size() const {
    std::lock_guard guard(lock_);
    return items_.size();
}

// Final: closed_ is not reset anywhere, so later pushes are refused, and a wake-up already posted
// returns without calling on_ready_.
void QuicMTDatagramQueue::close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    items_.clear();
    items_.shrink_to_fit();
}

// Zero slots become one, which keeps the modulo in route and generate defined. A connection ID
// length outside 1 to 20 ends the process, as a misconfiguration rather than a runtime condition.
QuicMTChannels::QuicMTChannels(std::size_t slots, std::size_t cid_len)
    : slots_(slots == 0 ? 1 : slots), cid_len_(cid_len) {
    if (cid_len_ > quic_max_cid_len || cid_len_ == 0)
        std::abort();
}

// Replaces whatever the slot held and closes the old queue, so a forwarder still holding a pointer
// to it has its pushes refused. The close happens outside the slot lock, so the two mutexes are
// not held together.
void QuicMTChannels::register_queue(std::size_t id, std::shared_ptr<QuicMTDatagramQueue> queue) {
    if (id >= slots_.size())
        std::abort();
    std::shared_ptr<QuicMTDatagramQueue> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(slots_[id], std::move(queue));
    }
    if (previous)
        previous->close();
}

void QuicMTChannels::release_queue(std::size_t id, const QuicMTDatagramQueue* queue) {
    if (id >= slots_.size())
        return;
    std::shared_ptr<QuicMTDatagramQueue> previous;
    {
        std::lock_guard guard(lock_);
        // Compares identity, so a late release by an old socket cannot remove its successor's
        // queue. The reference moved out is dropped after the lock is released.
        if (slots_[id].get() == queue)
            previous = std::move(slots_[id]);
    }
}

std::shared_ptr<QuicMTDatagramQueue> QuicMTChannels::route(std::size_t self,
                                                           std::uint64_t hash) const {
    // With 4 slots, hash 10 selects slot 2. The size of slots_ is set in the constructor and stays
    // fixed, so it can be read without the lock.
    const std::size_t target = hash % slots_.size();
    if (target == self)
        return nullptr;
    std::lock_guard guard(lock_);
    // Returns a shared pointer, so the queue outlives a concurrent release while the caller
    // pushes. An empty slot yields null, and the receiving thread then handles the packet itself.
    return slots_[target];
}

// Serves requests from a 512-byte pool per thread, so no lock is needed and one refill covers 64
// IDs of 8 bytes. A request may straddle a refill: after 25 IDs of 20 bytes, the next takes the
// last 12 bytes and then 8 fresh ones.
void fill_secure_random(std::span<std::uint8_t> out) {
    struct Pool {
        std::array<std::uint8_t, 512> bytes;
        // Starting at the end marks the pool as empty, so the first call fills it before handing
        // out a byte.
        std::size_t pos = 512;
    };
    thread_local Pool pool;
    while (!out.empty()) {
        if (pool.pos == pool.bytes.size()) {
            std::size_t filled = 0;
            // getrandom may return fewer bytes than asked for, so the loop continues from where it
            // stopped.
            while (filled < pool.bytes.size()) {
                ssize_t n = ::getrandom(pool.bytes.data() + filled, pool.bytes.size() - filled, 0);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    std::abort();  // no secure randomness: nothing safe to fall back to
                }
                filled += static_cast<std::size_t>(n);
            }
            pool.pos = 0;
        }
        std::size_t take = std::min(out.size(), pool.bytes.size() - pool.pos);
        std::memcpy(out.data(), pool.bytes.data() + pool.pos, take);
        // Bytes handed out are wiped, so the pool never holds a value that was used.
        std::memset(pool.bytes.data() + pool.pos, 0, take);
        pool.pos += take;
        out = out.subspan(take);
    }
}

QuicMTConnectionIdGenerator::QuicMTConnectionIdGenerator(
    std::shared_ptr<const QuicMTChannels> channels, std::size_t id)
    : channels_(std::move(channels)), id_(id) {
    // An id outside the slots could never equal hash % n, so generate would loop forever.
    if (id_ >= channels_->slot_count())
        std::abort();
}

// Rejection sampling: with 4 slots about one random ID in four is kept, so about four draws are
// expected. The bytes stay random, and the thread is found again by hashing them.
void QuicMTConnectionIdGenerator::generate(std::uint8_t* out) const {
    const std::size_t n = channels_->slot_count();
    const std::size_t len = channels_->cid_len();
    for (;;) {
        fill_secure_random({out, len});
        if (quic_route_hash_bytes({out, len}) % n == id_)
            return;
    }
}

// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t recv_batch = 16;
constexpr std::size_t recv_buffer = 65535;  // the largest GRO receive
constexpr std::size_t control_size = 256;

// The result is ignored, so an option the kernel refuses does not make wrap fail. Without GRO, for
// example, each receive is one datagram and its stride stays equal to its length.
void set_int(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
}

boost::asio::ip::udp::endpoint endpoint_from(const sockaddr_storage& ss) {
    boost::asio::ip::udp::endpoint ep;
    std::size_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(ep.data(), &ss, len);
    return ep;
}

// Reads the control messages the kernel attached and overwrites just the fields it finds, so the
// caller sets the defaults first. Values are copied out with memcpy because the payload's
// alignment is not relied on.
void parse_control(msghdr& msg, QuicMTRecvMeta& meta) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            boost::asio::ip::address_v4::bytes_type b;
            // On receive, ipi_addr is the destination in the packet's header, which a reply should
            // use as its source.
            std::memcpy(b.data(), &info.ipi_addr, 4);
            meta.destination = boost::asio::ip::address_v4(b);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            boost::asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &info.ipi6_addr, 16);
            meta.destination = boost::asio::ip::address_v6(b);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
            // Linux delivers the IPv4 TOS as a single byte, but the IPv6 traffic class below as an
            // int; the low two bits are ECN in both.
            meta.ecn = *reinterpret_cast<const std::uint8_t*>(CMSG_DATA(c)) & 0x3;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
            int v = 0;
            std::memcpy(&v, CMSG_DATA(c), sizeof v);
            meta.ecn = static_cast<std::uint8_t>(v & 0x3);
        } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int v = 0;
            std::memcpy(&v, CMSG_DATA(c), sizeof v);
            // Present when the kernel joined several datagrams; without it the stride keeps the
            // full length set by the caller.
            if (v > 0)
                meta.stride = static_cast<std::size_t>(v);
        }
    }
}

}  // namespace

QuicMTUdpSocket::QuicMTUdpSocket(Private, boost::asio::any_io_executor executor,
                                 std::shared_ptr<QuicMTChannels> channels, std::size_t id)
    : socket_(executor), channels_(std::move(channels)), id_(id) {}

QuicMTUdpSocket::~QuicMTUdpSocket() {
    // The queue is missing if wrap failed before creating it. After stop both calls are harmless
    // repeats.
    if (queue_) {
        channels_->release_queue(id_, queue_.get());
        queue_->close();
    }
}

// Owns fd from the start: it closes it on the early failures, and once assign succeeds the socket
// object closes it on destruction.
Result<std::shared_ptr<QuicMTUdpSocket>> QuicMTUdpSocket::wrap(
    boost::asio::any_io_executor executor, int fd, std::shared_ptr<QuicMTChannels> channels,
    std::size_t id) {
    if (id >= channels->slot_count())
        std::abort();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        int code = errno;
        ::close(fd);
        return tl::unexpected(system_error("cannot read the UDP socket's address", code));
    }
    auto self = std::make_shared<QuicMTUdpSocket>(Private{}, executor, channels, id);
    const bool v6 = ss.ss_family == AF_INET6;
    boost::system::error_code ec;
    self->socket_.assign(v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return tl::unexpected(Error("cannot register the UDP socket: " + ec.message()));
    }
    self->socket_.non_blocking(true, ec);
    if (ec)
        return tl::unexpected(Error("cannot make the UDP socket non-blocking: " + ec.message()));
    // Packet information (the address a client sent to), ECN bits and path-MTU behaviour:
    // the IPv4 options also for dual-stack sockets, which receive IPv4 traffic.
    set_int(fd, IPPROTO_IP, IP_PKTINFO, 1);
    set_int(fd, IPPROTO_IP, IP_RECVTOS, 1);
    set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
    if (v6) {
        set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
        set_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
        set_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
    }
    set_int(fd, SOL_UDP, UDP_GRO, 1);
    int segment = 0;
    socklen_t seglen = sizeof segment;
    // Just a probe: if the kernel can read the option, it knows UDP segmentation. A device may
    // still refuse it later, which send handles.
    self->gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &seglen) == 0;

    // The socket owns the queue and the queue owns this callback, so a strong pointer here would
    // be a cycle that keeps both alive. If the socket is gone, the wake-up does nothing.
    std::weak_ptr<QuicMTUdpSocket> weak = self;
    self->queue_ = std::make_shared<QuicMTDatagramQueue>(executor, [weak] {
        if (auto s = weak.lock())
            s->drain_queue();
    });
    // Registered last, because other threads may push from this moment on. What arrives before run
    // stays queued, since drain_queue does nothing without a deliver callback.
    channels->register_queue(id, self->queue_);
    return self;
}

// Call it on the socket's own event loop, as stopped_ is a plain bool. The slot is emptied first
// so that new packets stay with their receivers, then the queue refuses pushes from threads that
// already hold it, and cancel wakes run from its wait.
void QuicMTUdpSocket::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    channels_->release_queue(id_, queue_.get());
    queue_->close();
    boost::system::error_code ec;
    socket_.cancel(ec);
}

boost::asio::ip::udp::endpoint QuicMTUdpSocket::local_endpoint() const {
    boost::system::error_code ec;
    return socket_.local_endpoint(ec);
}

void QuicMTUdpSocket::drain_queue() {
    // Checked again for every datagram, because the callback may itself call stop.
    while (!stopped_ && deliver_) {
        auto d = queue_->pop();
        if (!d)
            return;
        deliver_(d->data(), d->meta());
    }
}

void QuicMTUdpSocket::handle_packet(std::span<const std::uint8_t> packet,
                                    const QuicMTRecvMeta& meta) {
    const std::uint64_t hash = quic_packet_route_hash(packet, meta.source, channels_->cid_len());
    if (auto target = channels_->route(id_, hash)) {
        // The result is dropped: a packet refused by a full or closed queue is lost as if on the
        // network, and QUIC recovers.
        target->push(packet, meta);
        return;
    }
    deliver_(packet, meta);
}

boost::asio::awaitable<void> QuicMTUdpSocket::run(Deliver deliver) {
    // Keeps the socket alive while the coroutine is suspended, even if the caller lets go of its
    // pointer.
    auto self = shared_from_this();
    deliver_ = std::move(deliver);
    // Datagrams forwarded before the loop began.
    drain_queue();

    // 16 slots of 65535 bytes, about 1 MiB, allocated once per run and reused for each batch.
    std::vector<std::uint8_t> buffers(recv_batch * recv_buffer);
    std::array<iovec, recv_batch> iov{};
    std::array<mmsghdr, recv_batch> msgs{};
    std::array<sockaddr_storage, recv_batch> names{};
    std::array<std::array<char, control_size>, recv_batch> controls{};
    const int fd = socket_.native_handle();

    while (!stopped_) {
        boost::system::error_code ec;
        co_await socket_.async_wait(boost::asio::ip::udp::socket::wait_read,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (stopped_)
            break;
        if (ec) {
            if (ec == boost::asio::error::operation_aborted)
                break;
            continue;
        }
        for (;;) {
            for (std::size_t i = 0; i < recv_batch; ++i) {
                iov[i] = {buffers.data() + i * recv_buffer, recv_buffer};
                // recvmmsg writes the name length, control length and flags back into the headers,
                // so they must be reset before each call.
                msgs[i].msg_hdr = {};
                msgs[i].msg_hdr.msg_name = &names[i];
                msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_control = controls[i].data();
                msgs[i].msg_hdr.msg_controllen = control_size;
                msgs[i].msg_len = 0;
            }
            int n = ::recvmmsg(fd, msgs.data(), recv_batch, MSG_DONTWAIT, nullptr);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;  // EAGAIN, or an error queued on the socket (ICMP): wait again
            }
            for (int i = 0; i < n && !stopped_; ++i) {
                const std::size_t len = msgs[i].msg_len;
                // A datagram that did not fit its buffer is incomplete, so it is skipped.
                if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)
                    continue;
                QuicMTRecvMeta meta;
                meta.source = endpoint_from(names[i]);
                meta.length = len;
                // Treated as one packet unless parse_control finds a GRO size. A 3000-byte receive
                // with stride 1200 then yields packets of 1200, 1200 and 600 bytes.
                meta.stride = len;
                parse_control(msgs[i].msg_hdr, meta);
                std::span<const std::uint8_t> data(buffers.data() + i * recv_buffer, len);
                // Coalesced receives are split first, so each packet is routed by its own header.
                for_each_gro_segment(data, meta.stride, [&](std::span<const std::uint8_t> seg) {
                    // Delivering an earlier segment may have stopped the socket, and the rest must
                    // then not be delivered.
                    if (stopped_)
                        return;
                    QuicMTRecvMeta m = meta;
                    m.length = seg.size();
                    m.stride = seg.size();
                    handle_packet(seg, m);
                });
            }
            // A batch that is not full means the socket was drained, which saves a further call; a
            // full batch of 16 is followed by another read at once.
            if (static_cast<std::size_t>(n) < recv_batch)
                break;
        }
    }
    // Releases whatever the callback captured, and makes a later drain_queue return at once.
    deliver_ = nullptr;
}

Result<void> QuicMTUdpSocket::send(const QuicMTSend& d) {
    const int fd = socket_.native_handle();
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(d.data.data()), d.data.size()};
    msg.msg_name = const_cast<sockaddr*>(d.destination.data());
    msg.msg_namelen = static_cast<socklen_t>(d.destination.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for one entry of each kind, sized for the larger IPv6 packet info. Zeroed, because
    // CMSG_NXTHDR may look at the length of the entry that follows.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)) +
                                  CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    std::size_t used = 0;

    // A dual-stack socket sends to an IPv4-mapped address (::ffff:a.b.c.d) as IPv4, so such a
    // destination needs the IPv4 control messages.
    const bool dest_v4 =
        d.destination.address().is_v4() ||
        (d.destination.address().is_v6() && d.destination.address().to_v6().is_v4_mapped());
    if (d.source) {
        std::optional<boost::asio::ip::address_v4> src4;
        if (d.source->is_v4())
            src4 = d.source->to_v4();
        else if (d.source->to_v6().is_v4_mapped())
            src4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, d.source->to_v6());
        // If source and destination belong to different families, neither branch applies and the
        // kernel picks the source address.
        if (dest_v4 && src4) {
            in_pktinfo info{};
            auto b = src4->to_bytes();
            // On send the source address goes into ipi_spec_dst, not into the ipi_addr read on
            // receive.
            std::memcpy(&info.ipi_spec_dst, b.data(), 4);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            used += CMSG_SPACE(sizeof info);
            c = CMSG_NXTHDR(&msg, c);
        } else if (!dest_v4 && d.source->is_v6()) {
            in6_pktinfo info{};
            auto b = d.source->to_v6().to_bytes();
            std::memcpy(&info.ipi6_addr, b.data(), 16);
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            used += CMSG_SPACE(sizeof info);
            c = CMSG_NXTHDR(&msg, c);
        }
    }
    if (d.ecn != 0) {
        int tos = d.ecn & 0x3;
        c->cmsg_level = dest_v4 ? IPPROTO_IP : IPPROTO_IPV6;
        c->cmsg_type = dest_v4 ? IP_TOS : IPV6_TCLASS;
        c->cmsg_len = CMSG_LEN(sizeof tos);
        std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
        used += CMSG_SPACE(sizeof tos);
        c = CMSG_NXTHDR(&msg, c);
    }
    // Data no longer than one segment goes out as a plain datagram: 1200 bytes with segment 1200
    // need no cutting, 3000 bytes become three packets.
    if (d.segment > 0 && d.segment < d.data.size() && gso_) {
        std::uint16_t seg = static_cast<std::uint16_t>(d.segment);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof seg);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        used += CMSG_SPACE(sizeof seg);
    }
    // The length covered the whole buffer until now so that CMSG_NXTHDR could step through it; the
    // kernel must see just the entries written.
    msg.msg_controllen = used;
    if (used == 0)
        msg.msg_control = nullptr;
    for (;;) {
        if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0)
            return {};
        int code = errno;
        if (code == EINTR)
            continue;
        if (code == EIO && d.segment > 0 && gso_) {
            // The device cannot segment after all: send the packets one by one from now on.
            gso_ = false;
            // For 3000 bytes and segment 1200 the offsets are 0, 1200 and 2400, the last part 600
            // bytes. The parts keep destination, source and ECN, and their segment of 0 stops this
            // branch from recursing again. The first error ends the loop.
            for (std::size_t off = 0; off < d.data.size(); off += d.segment) {
                QuicMTSend part = d;
                part.data = d.data.subspan(off, std::min(d.segment, d.data.size() - off));
                part.segment = 0;
                if (auto r = send(part); !r)
                    return r;
            }
            return {};
        }
        // A full send buffer counts as success, so the caller is not told that the datagram was
        // dropped.
        if (code == EAGAIN || code == EWOULDBLOCK)
            return {};
        return tl::unexpected(system_error("cannot send a UDP datagram", code));
    }
}

}  // namespace tarvex::http_server
