#pragma once
// How many of its requests a client may cancel on one connection: a burst, refilled at a steady
// rate. Each cancelled request costs the server the work it had begun, so a client that cancels
// faster than that (a rapid-reset flood) is cut off; a browser cancelling as it navigates never
// comes near.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tarvex::http_server {

class ResetBudget {
  public:
    static constexpr std::uint32_t burst = 200;
    static constexpr std::uint32_t per_second = 30;
    static constexpr auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) /
        per_second;

    // Takes one cancellation from the budget; false once it is spent.
    bool take(std::chrono::steady_clock::time_point now) noexcept {
        if (tokens_ < burst) {
            // Whole tokens only; the time of a part token is kept for the next call, so calls
            // spaced a little closer than the refill period still see it at its rate.
            const auto refill = now > refilled_ ? (now - refilled_) / period : 0;
            if (refill >= burst - tokens_) {
                tokens_ = burst;
            } else if (refill > 0) {
                tokens_ += static_cast<std::uint32_t>(refill);
                refilled_ += refill * period;
            }
        }
        // A full budget refills from its first spend on.
        if (tokens_ == burst)
            refilled_ = now;
        if (tokens_ == 0)
            return false;
        --tokens_;
        return true;
    }

  private:
    std::uint32_t tokens_ = burst;
    std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
};

}  // namespace tarvex::http_server
