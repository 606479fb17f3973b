#pragma once

// The on-disk form of a zone: a bare run of frames (length, CRC-32, kind, payload), all
// integers big-endian. Store frames carry a whole entry, remove frames a variant key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "modules/http-cache/store/zone_store.hpp"

namespace tarvex::http_cache {

inline constexpr std::uint8_t kStoreRecord = 1;
inline constexpr std::uint8_t kRemoveRecord = 2;
inline constexpr std::uint32_t kMinFrameLength = 7;
inline constexpr std::uint32_t kMaxFrameLength = 536870912;

std::uint32_t crc32_of(std::string_view bytes) noexcept;
std::string frame_record(std::uint8_t kind, std::string_view payload);
// Whether a key can be written as a record's text (UTF-8); a key that cannot was never
// written in a store record either.
bool is_record_text(std::string_view text) noexcept;
std::string encode_remove_record(std::string_view key);
// None when an item is wider than its field (such an entry is not persisted).
std::optional<std::string> encode_store_record(std::string_view key, const CacheEntry& entry,
                                               std::int64_t now_unix_ms,
                                               std::chrono::steady_clock::time_point now);
// The entry of a store payload after its variant key; none when the payload is corrupt.
std::optional<CacheEntry> decode_entry(std::string_view payload, std::int64_t now_unix_ms,
                                       std::chrono::steady_clock::time_point now);

struct ReplayOutcome {
    enum class Stop : std::uint8_t { Clean, TruncatedTail, Corrupted, IoError };
    std::uint64_t records = 0;
    std::uint64_t restored_entries = 0;
    std::uint64_t tombstones = 0;
    // Where the last frame that was read whole ends: what follows it is never replayed.
    std::uint64_t whole_length = 0;
    Stop stop = Stop::Clean;
};

// Reads frames from `read` (which fills up to n bytes and returns how many it gave, 0 at the
// end, -1 on error) and applies them to the zone. Frames are read one at a time.
template <typename Read>
ReplayOutcome replay_frames(ZoneStore& zone, Read&& read, std::int64_t now_unix_ms,
                            std::chrono::steady_clock::time_point now);

// One frame applied to the zone; false when it is corrupt.
bool apply_frame(ZoneStore& zone, std::string_view frame_body, ReplayOutcome& outcome,
                 std::int64_t now_unix_ms, std::chrono::steady_clock::time_point now);

// Replays a whole buffer (used by tests and the fuzz target).
ReplayOutcome replay_buffer(ZoneStore& zone, std::string_view bytes, std::int64_t now_unix_ms,
                            std::chrono::steady_clock::time_point now);

template <typename Read>
ReplayOutcome replay_frames(ZoneStore& zone, Read&& read, std::int64_t now_unix_ms,
                            std::chrono::steady_clock::time_point now) {
    ReplayOutcome outcome;
    std::string frame;
    auto fill = [&](char* out, std::size_t n) -> long {
        std::size_t got = 0;
        while (got < n) {
            const long r = read(out + got, n - got);
            if (r < 0) {
                return -1;
            }
            if (r == 0) {
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        return static_cast<long>(got);
    };
    while (true) {
        unsigned char head[4];
        const long got = fill(reinterpret_cast<char*>(head), 4);
        if (got < 0) {
            outcome.stop = ReplayOutcome::Stop::IoError;
            return outcome;
        }
        if (got == 0) {
            outcome.stop = ReplayOutcome::Stop::Clean;
            return outcome;
        }
        if (got < 4) {
            outcome.stop = ReplayOutcome::Stop::TruncatedTail;
            return outcome;
        }
        const std::uint32_t length = (std::uint32_t(head[0]) << 24) |
                                     (std::uint32_t(head[1]) << 16) |
                                     (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
        if (length < kMinFrameLength || length > kMaxFrameLength) {
            outcome.stop = ReplayOutcome::Stop::Corrupted;
            return outcome;
        }
        // The frame grows as its bytes arrive: a bogus length costs only what the file holds.
        frame.clear();
        bool cut = false;
        while (frame.size() < length) {
            const std::size_t have = frame.size();
            const std::size_t step = std::min<std::size_t>(length - have, 1 << 20);
            frame.resize(have + step);
            const long got_body = fill(frame.data() + have, step);
            if (got_body < 0) {
                outcome.stop = ReplayOutcome::Stop::IoError;
                return outcome;
            }
            if (static_cast<std::size_t>(got_body) < step) {
                cut = true;
                break;
            }
        }
        if (cut) {
            outcome.stop = ReplayOutcome::Stop::TruncatedTail;
            return outcome;
        }
        if (!apply_frame(zone, frame, outcome, now_unix_ms, now)) {
            outcome.stop = ReplayOutcome::Stop::Corrupted;
            return outcome;
        }
        outcome.whole_length += 4 + std::uint64_t{length};
    }
}

}  // namespace tarvex::http_cache
