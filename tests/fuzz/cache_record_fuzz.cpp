// Journal and snapshot files are read back after crashes and by hand edits: any bytes replay
// into a zone without a crash, and every entry a replay restores encodes to a frame that
// replays to the same entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/cache_replay_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvex::http_cache::fuzz::check_replay(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
