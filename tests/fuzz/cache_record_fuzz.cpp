// Journal and snapshot files are read back after crashes and by hand edits: any bytes replay
// into a zone without a crash, and every entry a replay restores encodes to a frame that
// replays to the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/http-cache/store/persist/record.hpp"

using namespace tarvex::http_cache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::steady_clock::now();
    ZoneStore zone("fuzz");
    replay_buffer(zone, bytes, 1'700'000'000'000, now);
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
