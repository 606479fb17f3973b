#pragma once

// basicauth: asks every request of a scope with basic_auth for a user name and password,
// checks them against the configured hash strings and locks out addresses that fail too
// often. Answers 401 (407 for CONNECT) with a challenge, or 429 while locked out.

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/stage.hpp"
#include "modules/http-basicauth/util/brute_force_tracker.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_basicauth {

inline constexpr std::string_view kDefaultRealm = "Restricted Access";

// The challenge header value for a realm: Basic realm="...", charset="UTF-8".
std::string challenge_value(std::string_view realm);

class BasicAuthStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "basicauth";

    // `now` feeds the lock-out trackers; tests pass a clock of their own.
    explicit BasicAuthStage(BruteForceTracker::Now now = BruteForceTracker::Clock::now);

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    bool skips(const http::HttpContext& context) const override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;

    // The tracker of these settings, made on first use; shared by every request of the port.
    std::shared_ptr<BruteForceTracker> tracker_for(const BruteForceSettings& settings);

  private:
    struct Prepared;
    // Everything up to the password check: the outcome, carried out, when one is decided
    // without a check; none, with the context left as it was, when a check must run.
    std::optional<core::StageResult> prepare(http::HttpContext& context, Prepared& prepared);
    core::StageResult finish(http::HttpContext& context, Prepared& prepared, bool verified);
    // The lock-out answer, carried out, when the client's address is locked out now; `checked`
    // when the password has been checked already.
    std::optional<core::StageResult> refuse_if_locked(http::HttpContext& context,
                                                      Prepared& prepared, bool checked = false);

    // The keyed digest of a user name, password and hash string; empty when none can be made.
    std::string credentials_digest(std::string_view user, std::string_view password,
                                   std::string_view hash) const;
    bool verified_before(const std::string& digest);
    void remember_verified(std::string digest);

    BruteForceTracker::Now now_;
    // Credentials that passed the check, kept as digests under a key of this stage's own (never
    // the password itself), so that a client sending them again skips the deliberately slow
    // hash. A changed hash string gives other digests, and a reload makes a new stage.
    static constexpr std::size_t max_verified = 4096;
    std::array<unsigned char, 32> verified_key_{};
    bool verified_key_set_ = false;
    std::shared_mutex verified_lock_;
    std::unordered_set<std::string> verified_;
    std::shared_mutex trackers_lock_;
    std::unordered_map<BruteForceSettings, std::shared_ptr<BruteForceTracker>,
                       BruteForceSettingsHash>
        trackers_;
};

}  // namespace tarvex::http_basicauth
