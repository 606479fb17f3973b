// The bytes after a journal frame's checksum: the frame is given its length and the checksum
// of these bytes, so that mutations reach the record decoder rather than stop at a checksum
// that no longer matches (the cache_record target covers the framing and the checksum).
// Whatever a replay restores must encode to a frame that replays to one record.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/http-cache/store/persist/record.hpp"

using namespace tarvex::http_cache;

namespace {

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>(v >> shift));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, data, static_cast<uInt>(size));
    std::string file;
    put32(file, static_cast<std::uint32_t>(size + 4));
    put32(file, static_cast<std::uint32_t>(crc));
    file.append(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::steady_clock::now();
    ZoneStore zone("fuzz");
    replay_buffer(zone, file, 1'700'000'000'000, now);
    for (const auto& [key, entry] : zone.snapshot()) {
        auto frame = encode_store_record(key, *entry, 1'700'000'000'000, now);
        if (!frame) {
            continue;
        }
        ZoneStore again("fuzz");
        auto outcome = replay_buffer(again, *frame, 1'700'000'000'000, now);
        if (outcome.stop != ReplayOutcome::Stop::Clean || outcome.records != 1) {
            std::abort();
        }
    }
    return 0;
}
