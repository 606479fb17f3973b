#pragma once

// What both cache-journal targets ask of any bytes: they replay into a zone without a crash,
// and every entry the replay restores encodes to a frame that replays to one record.
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "modules/http-cache/store/persist/record.hpp"

namespace tarvex::http_cache::fuzz {

inline void check_replay(std::string_view bytes) {
    constexpr std::int64_t kNowUnixMs = 1'700'000'000'000;
    const auto now = std::chrono::steady_clock::now();
    ZoneStore zone("fuzz");
    replay_buffer(zone, bytes, kNowUnixMs, now);
    for (const auto& [key, entry] : zone.snapshot()) {
        auto frame = encode_store_record(key, *entry, kNowUnixMs, now);
        if (!frame) {
            continue;
        }
        ZoneStore again("fuzz");
        auto outcome = replay_buffer(again, *frame, kNowUnixMs, now);
        if (outcome.stop != ReplayOutcome::Stop::Clean || outcome.records != 1) {
            std::abort();
        }
    }
}

}  // namespace tarvex::http_cache::fuzz
