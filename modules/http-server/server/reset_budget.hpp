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

    // Takes one cancellation from the budget; false once it is spent.
    bool take(std::chrono::steady_clock::time_point now) noexcept {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - refilled_).count();
        if (elapsed > 0) {
            const auto refill = static_cast<std::uint64_t>(elapsed) * per_second / 1000;
            if (refill > 0) {
                tokens_ =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(burst, tokens_ + refill));
                refilled_ = now;
            }
        }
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
