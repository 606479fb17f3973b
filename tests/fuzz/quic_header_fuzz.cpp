// Routing of arbitrary datagrams: the header reader must stay inside the packet whatever its
// length and first byte, and the segments of a coalesced receive must cover it exactly.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "modules/http-server/util/quic_mt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::size_t cid_len = 1 + data[0] % tarvex::http_server::quic_max_cid_len;
    const std::size_t threads = 1 + data[1] % 16;
    std::span<const std::uint8_t> rest(data + 2, size - 2);
    const boost::asio::ip::udp::endpoint source(boost::asio::ip::make_address("::1"),
                                                static_cast<std::uint16_t>(size));
    // The fuzzer's bytes double as a coalesced receive cut by a stride from the input.
    const std::size_t stride = rest.empty() ? 0 : 1 + rest[0] % 64;
    std::size_t total = 0;
    tarvex::http_server::for_each_gro_segment(rest, stride, [&](std::span<const std::uint8_t> p) {
        total += p.size();
        volatile std::uint64_t h =
            tarvex::http_server::quic_packet_route_hash(p, source, cid_len) % threads;
        (void)h;
    });
    if (total != rest.size())
        std::abort();
    return 0;
}
