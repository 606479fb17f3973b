#pragma once

// Lock files that keep server processes sharing one ACME cache folder from provisioning the
// same certificate at once. Exclusive creation decides; a live holder refreshes its heartbeat
// every 30 seconds; a file whose heartbeat is over 300 seconds old (or that stays unreadable
// for over 30 seconds) is broken. Breaking, refreshing and releasing each check the file they
// act on is the one they read, so no process ever deletes or rewrites another holder's file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex::tls_acme {

struct LockHeader {
    std::string owner;
    std::uint64_t started_at_unix = 0;
    std::uint64_t heartbeat_at_unix = 0;
    std::string label;
    std::string directory;
};
std::string write_lock_header(const LockHeader& header);
Result<LockHeader> read_lock_header(std::string_view bytes);

// `HOSTNAME` (else "tarvex") with every character outside [A-Za-z0-9._-] as "_", at most 64
// characters, then "-", the process id, "-" and the wall clock in nanoseconds.
std::string lock_owner_text();
std::string sanitised_lock_host(std::string_view host);

class DistLockGuard {
  public:
    struct State;
    explicit DistLockGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    DistLockGuard(DistLockGuard&&) noexcept = default;
    DistLockGuard& operator=(DistLockGuard&&) noexcept = default;
    // Discarded without `release_dist_lock`: stops the heartbeat and removes the file when it
    // is still ours.
    ~DistLockGuard();
    std::shared_ptr<State> take() { return std::move(state_); }

  private:
    std::shared_ptr<State> state_;
};

struct DistLockAcquired {
    std::shared_ptr<DistLockGuard> guard;
    bool broke_stale = false;
};
struct DistLockPeerHolds {
    bool broke_stale = false;
};
using DistLockOutcome = std::variant<DistLockAcquired, DistLockPeerHolds, Error>;

// The heartbeat age beyond which a lock is stale, and how often a holder refreshes it.
inline constexpr std::uint64_t kLockStaleSeconds = 300;
inline constexpr std::chrono::seconds kLockHeartbeatInterval{30};

boost::asio::awaitable<DistLockOutcome> acme_dist_lock(std::chrono::milliseconds budget,
                                                       std::filesystem::path folder,
                                                       std::string key, std::string label,
                                                       std::string directory);
boost::asio::awaitable<void> release_dist_lock(std::shared_ptr<DistLockGuard> guard);

// One blocking attempt, exposed for tests: Acquired carries the owner and start written.
struct LockAttempt {
    enum class Kind { Acquired, Held, Failed } kind = Kind::Failed;
    std::string owner;  // Acquired: ours; Held: the holder's, or a "stale-broken:" text
    std::uint64_t started_at_unix = 0;
    std::uint64_t age = 0;
    std::string error;
};
LockAttempt lock_attempt(const std::filesystem::path& folder, const std::string& key,
                         const std::string& label, const std::string& directory);
// Removes the lock file when it still holds this owner and start time.
void release_lock_file(const std::filesystem::path& folder, const std::string& key,
                       const std::string& owner, std::uint64_t started_at_unix);
// Refreshes the heartbeat in place when the file still holds this owner and start time;
// false when it does not (the heartbeat then stops).
bool refresh_lock_heartbeat(const std::filesystem::path& folder, const std::string& key,
                            const std::string& owner, std::uint64_t started_at_unix);

}  // namespace tarvex::tls_acme
