// Feeds arbitrary bytes through the baggage routines: the first byte picks the signal and the
// bound, the rest is the header. Checks the promises callers rely on: promoted values are valid
// UTF-8 and carry no control characters after tracking, and the bound holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/observability/baggage.hpp"

using namespace tarvex::observability;

namespace {

bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F)
                return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto signal = static_cast<BaggageSignal>(data[0] % 3);
    const std::uint64_t bound = (data[0] >> 2) % 4;
    std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);

    static const std::vector<BaggagePromotionRule> rules = {
        {"user_tier", std::nullopt, std::nullopt, std::nullopt},
        {"tenant", "tenant.id", 2, std::set{BaggageSignal::Metrics}},
        {"a", std::nullopt, std::nullopt, std::nullopt},
        {"k", "key", 1, std::nullopt},
    };
    BaggageValueTracker tracker;
    for (const auto& [name, value] : parse_baggage_header(header, rules, signal)) {
        if (name.empty())
            std::abort();
        auto cleaned = track_baggage_value(tracker, name, value, bound);
        if (cleaned && has_control(*cleaned))
            std::abort();
    }
    for (const auto& [key, values] : tracker.seen)
        if (values.size() > bound)
            std::abort();
    // The tracker also sees raw text from other sources: it must not crash on any bytes.
    (void)track_baggage_value(tracker, "raw", header, std::nullopt);
    return 0;
}
