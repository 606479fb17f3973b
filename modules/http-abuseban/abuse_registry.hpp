#pragma once

// The process-wide ban registry: abuse events are counted per client address and kind in
// sliding windows, and an address whose window reaches its threshold is banned for a while.
// Thresholds, ban length and allowlist come with every event, from the configuration of the
// request during which it happened; the registry keeps only windows and bans, so both survive
// configuration reloads.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/server_configuration.hpp"
#include "types/http/abuse_event.hpp"
#include "types/http/ip_address.hpp"

namespace tarvex::http_abuseban {

struct AbuseThreshold {
    std::uint64_t events = 1;
    std::uint64_t window = 0;  // whole seconds
    http::AbuseEventKind kind = http::AbuseEventKind::RateLimitExceeded;
    bool operator==(const AbuseThreshold&) const = default;
};

struct ErrorRateThreshold {
    std::vector<std::uint16_t> status_codes;
    std::uint64_t events = 50;
    std::uint64_t window = 60;
    bool operator==(const ErrorRateThreshold&) const = default;
};

// The abuse-protection settings of one request, attached to its context by the stage.
struct AbuseProtectionConfig {
    std::vector<AbuseThreshold> thresholds;
    std::vector<ErrorRateThreshold> error_rate_thresholds;
    std::vector<http::IpNetwork> allowlist;
    std::uint64_t ban_duration = 900;
    bool enabled = true;
    bool operator==(const AbuseProtectionConfig&) const = default;
};

// What the stage attaches to a request's extensions: the configuration is derived once per
// configuration and shared by its requests.
struct AttachedAbuseConfig {
    std::shared_ptr<const AbuseProtectionConfig> config;
};

// rate_limit_exceeded 5 in 300 s, then brute_force_failure 3 in 120 s.
std::vector<AbuseThreshold> default_thresholds();

// An IPv4-mapped IPv6 address as its IPv4 address.
boost::asio::ip::address normalise_address(const boost::asio::ip::address& address) noexcept;
bool allowlisted(const AbuseProtectionConfig& config, const boost::asio::ip::address& normalised);

struct Banned {
    std::string reason;
    std::chrono::steady_clock::duration remaining;
};
struct Expired {
    std::string reason;
};
struct NotBanned {};
using BanLookup = std::variant<NotBanned, Banned, Expired>;

class AbuseRegistry final : public http::AbuseEventSink {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit AbuseRegistry(Now now = {});

    bool record_event(const http::AbuseEvent& event, http::HttpContext& context) override;
    bool check_ban(const boost::asio::ip::address& address, http::HttpContext& context) override;

    // The event counted under a configuration given directly; the context only carries the
    // emitter for the records (it may have none).
    bool record_event_with(const http::AbuseEvent& event, const AbuseProtectionConfig& config,
                           http::HttpContext* context);
    BanLookup lookup_ban(const boost::asio::ip::address& address,
                         const AbuseProtectionConfig& config);

    std::uint64_t active_bans() const noexcept { return active_bans_.load(); }
    // Windows held now, over every shard (for tests and benchmarks).
    std::size_t window_count() const;
    // Ban entries held now, expired ones not yet removed included (for tests).
    std::size_t ban_count() const;

    // How long an expired ban stays after its end before the pruning removes it: an address
    // that comes back within it still has its expiry noticed and reported by the lookup.
    static constexpr std::chrono::seconds kExpiredBanGrace{60};

    // The "Ban expired" record, the expired counter and the active-bans gauge.
    void report_expired(http::HttpContext& context, const boost::asio::ip::address& normalised,
                        const std::string& reason) const;

    // Per shard, so 262,144 of each at most: tens of MB however many addresses report.
    static constexpr std::size_t kMaxWindowsPerShard = 4096;
    static constexpr std::size_t kMaxBansPerShard = 4096;

  private:
    static constexpr std::size_t kShards = 64;
    struct BanEntry {
        std::string reason;
        Clock::time_point expires_at;
    };
    struct BanShard {
        mutable std::shared_mutex lock;
        std::unordered_map<boost::asio::ip::address, BanEntry> bans;
        Clock::time_point last_pruned{};
    };
    struct WindowShard {
        mutable std::shared_mutex lock;
        std::unordered_map<std::string, std::vector<Clock::time_point>> windows;
        Clock::time_point last_pruned{};
    };

    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    static Clock::time_point cutoff(Clock::time_point now, std::uint64_t window_secs);
    BanShard& ban_shard(const boost::asio::ip::address& address);
    WindowShard& window_shard(std::string_view key);
    void store_ban(const boost::asio::ip::address& address, BanEntry entry);
    // Removes the windows of one shard (the next in turn) that hold no instant at or after
    // the cutoff. Every event takes the next shard in turn and walks it when it was last
    // walked a second ago or more: recording stays cheap however many addresses report, and
    // idle windows still leave within a second or so of kShards events.
    void prune_some(Clock::time_point now, Clock::time_point cutoff);
    // Removes the bans of shard `index` that ended more than kExpiredBanGrace ago, at most once
    // a second per shard. Lookups alone would leave the ban of every address that never comes
    // back, so the map would grow with the number of addresses ever banned.
    void prune_bans(std::size_t index, Clock::time_point now);
    // Counts the event in the window under `key`; true when the count reached `events`, and
    // then the ban is stored and the window removed.
    bool count_and_maybe_ban(const std::string& key, Clock::time_point now, std::uint64_t window,
                             std::uint64_t events, const boost::asio::ip::address& normalised,
                             const http::AbuseEvent& event, const AbuseProtectionConfig& config);

    Now now_;
    std::array<BanShard, kShards> ban_shards_;
    std::array<WindowShard, kShards> window_shards_;
    std::atomic<std::uint64_t> active_bans_{0};
    std::atomic<std::size_t> prune_cursor_{0};
};

}  // namespace tarvex::http_abuseban
