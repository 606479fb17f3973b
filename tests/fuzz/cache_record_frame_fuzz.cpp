// The bytes after a journal frame's checksum: the frame is given its length and the checksum
// of these bytes, so that mutations reach the record decoder rather than stop at a checksum
// that no longer matches (the cache_record target covers the framing and the checksum).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/cache_replay_check.hpp"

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
    tarvex::http_cache::fuzz::check_replay(file);
    return 0;
}
