#include "types/observability/observability_event.hpp"

#include <algorithm>
#include <chrono>

#include "platform/cycle_counter.hpp"

namespace tarvex::observability {

void WallClockOffset::measured(std::int64_t steady_before, std::int64_t wall_nanos,
                               std::int64_t steady_after) noexcept {
    const std::int64_t apart = std::max<std::int64_t>(steady_after - steady_before, 0);
    const std::int64_t offset = wall_nanos - (steady_before + apart / 2);
    const std::int64_t moved = offset - offset_;
    const std::int64_t noise = std::max(kNoiseNanos, apart);
    if (next_ == 0 || moved > noise || moved < -noise)
        offset_ = offset;
    next_ = steady_after + kRemeasureNanos;
}

void CycleClockScale::measured(std::uint64_t cycles, std::int64_t steady_nanos) noexcept {
    if (base_steady_ == 0 || steady_nanos <= base_steady_ || cycles <= base_cycles_) {
        base_cycles_ = cycles;
        base_steady_ = steady_nanos;
        window_ = 0;
        return;
    }
    const std::int64_t apart = steady_nanos - base_steady_;
    if (apart < kMinApartNanos) {
        window_ = 0;
        return;
    }
    const std::uint64_t cycles_apart = cycles - base_cycles_;
    const unsigned __int128 rate =
        (static_cast<unsigned __int128>(static_cast<std::uint64_t>(apart)) << 32) / cycles_apart;
    base_cycles_ = cycles;
    base_steady_ = steady_nanos;
    // A rate that does not fit (a counter slower than a tick per 4 s) is no rate to scale by.
    if (rate == 0 || rate > UINT64_MAX) {
        window_ = 0;
        return;
    }
    nanos_per_cycle_ = static_cast<std::uint64_t>(rate);
    window_ = static_cast<std::uint64_t>((static_cast<unsigned __int128>(kWindowNanos) << 32) /
                                         nanos_per_cycle_);
}

namespace {

// Trivial, so that a thread reaches it without a call.
thread_local WallClockOffset wall_clock_offset;
thread_local CycleClockScale cycle_clock_scale;
thread_local InOrderTimes times_given;

std::uint64_t in_order(std::int64_t wall) noexcept {
    return times_given.next(wall > 0 ? static_cast<std::uint64_t>(wall) : 0);
}

std::int64_t nanos_of(std::chrono::steady_clock::time_point t) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

[[gnu::noinline]] void measure_wall_clock_offset() noexcept {
    // The closest of a few tries: one whose thread was preempted between its reads tells the
    // distance only roughly.
    std::int64_t best[3] = {0, 0, 0};
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::int64_t before = nanos_of(std::chrono::steady_clock::now());
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        const std::int64_t after = nanos_of(std::chrono::steady_clock::now());
        if (attempt == 0 || after - before < best[2] - best[0]) {
            best[0] = before;
            best[1] = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
            best[2] = after;
        }
        if (after - before <= WallClockOffset::kNoiseNanos)
            break;
    }
    wall_clock_offset.measured(best[0], best[1], best[2]);
}

}  // namespace

SpanInstant span_clock_instant() noexcept {
    SpanInstant instant;
    instant.steady = std::chrono::steady_clock::now();
    const std::int64_t steady = nanos_of(instant.steady);
    if (wall_clock_offset.due(steady)) [[unlikely]]
        measure_wall_clock_offset();
    instant.unix_nano = in_order(wall_clock_offset.wall_nanos(steady));
    return instant;
}

namespace {

// The steady clock read between two reads of the counter, the closest of a few tries, and kept
// as the thread's reading: the time now, in steady nanoseconds.
[[gnu::noinline]] std::int64_t measure_cycle_clock() noexcept {
    std::uint64_t best_cycles = 0;
    std::uint64_t best_apart = UINT64_MAX;
    std::int64_t best_steady = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint64_t before = platform::read_cycle_counter();
        const std::int64_t steady = nanos_of(std::chrono::steady_clock::now());
        const std::uint64_t after = platform::read_cycle_counter();
        const std::uint64_t apart = after - before;
        if (apart < best_apart) {
            best_apart = apart;
            best_cycles = before + apart / 2;
            best_steady = steady;
        }
        // A few hundred cycles: the thread was not preempted between the reads.
        if (apart < 2'000)
            break;
    }
    cycle_clock_scale.measured(best_cycles, best_steady);
    return best_steady;
}

}  // namespace

std::uint64_t span_clock_unix_nano() noexcept {
    static const bool counted = platform::cycle_counter_is_steady();
    if (!counted) [[unlikely]]
        return span_clock_instant().unix_nano;
    const std::uint64_t cycles = platform::read_cycle_counter();
    const std::int64_t steady = cycle_clock_scale.covers(cycles)
                                    ? cycle_clock_scale.steady_nanos(cycles)
                                    : measure_cycle_clock();
    if (wall_clock_offset.due(steady)) [[unlikely]]
        measure_wall_clock_offset();
    return in_order(wall_clock_offset.wall_nanos(steady));
}

std::optional<std::string_view> attribute_text(const AttributeValue& value) {
    if (const auto* s = std::get_if<std::string>(&value))
        return std::string_view(*s);
    if (const auto* s = std::get_if<FixedText>(&value))
        return *s;
    return std::nullopt;
}

std::string format_log_fields(const LogFieldMap* fields) {
    if (fields == nullptr || fields->empty())
        return {};
    std::string out = "[";
    bool first = true;
    for (const auto& [name, value] : *fields) {
        if (!first)
            out += ' ';
        first = false;
        out += name;
        out += '=';
        out += value;
    }
    out += "] ";
    return out;
}

bool HttpAccessLogEntry::append_log_fields(std::string& out) const {
    std::shared_ptr<const LogFieldMap> fields = log_fields();
    if (!fields)
        return false;
    out += format_log_fields(fields.get());
    return true;
}

}  // namespace tarvex::observability
