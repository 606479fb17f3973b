#include "types/observability/observability_event.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/cycle_counter.hpp"
#include "types/observability/control_characters.hpp"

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

// One clock read between two reads of another.
template <typename Outer, typename Inner>
struct BracketedRead {
    Outer before{};
    Inner inner{};
    Outer after{};
};

// `read_inner()` between two calls of `read_outer()`: the closest of up to `tries` tries, as one
// whose thread was preempted between its reads tells the clocks' distance only roughly. A try
// whose outer reads lie no more than `close_enough` apart ends the tries.
template <typename ReadOuter, typename ReadInner>
auto closest_bracket(ReadOuter read_outer, ReadInner read_inner, int tries,
                     decltype(read_outer()) close_enough) noexcept {
    BracketedRead<decltype(read_outer()), decltype(read_inner())> best;
    for (int attempt = 0; attempt < tries; ++attempt) {
        const auto before = read_outer();
        const auto inner = read_inner();
        const auto after = read_outer();
        if (attempt == 0 || after - before < best.after - best.before)
            best = {before, inner, after};
        if (after - before <= close_enough)
            break;
    }
    return best;
}

std::int64_t steady_nanos_now() noexcept {
    return nanos_of(std::chrono::steady_clock::now());
}

[[gnu::noinline]] void measure_wall_clock_offset() noexcept {
    const auto read = closest_bracket(
        steady_nanos_now,
        [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        },
        4, WallClockOffset::kNoiseNanos);
    wall_clock_offset.measured(read.before, read.inner, read.after);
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

// The steady clock read between two reads of the counter, kept as the thread's reading: the
// time now, in steady nanoseconds. A few hundred cycles apart, the thread was not preempted
// between the reads.
[[gnu::noinline]] std::int64_t measure_cycle_clock() noexcept {
    const auto read =
        closest_bracket(platform::read_cycle_counter, steady_nanos_now, 3, std::uint64_t{1'999});
    cycle_clock_scale.measured(read.before + (read.after - read.before) / 2, read.inner);
    return read.inner;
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

namespace {

// Whether none of the eight bytes at `p` is a control character or 0xC2 (the first byte of
// the C1 controls).
bool clean_word(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // Bytes with the high bit set never count as below 0x20 here: that part looks only at
    // the bytes without it.
    const std::uint64_t low = x & ~highs;
    const std::uint64_t below_space = (low - ones * 0x20) & ~x & highs;
    return (below_space | has_zero(x ^ (ones * 0x7F)) | has_zero(x ^ (ones * 0xC2))) == 0;
}

}  // namespace

void remove_control_characters(std::string& line, std::size_t from) {
    // Most lines have nothing to remove: find the first byte that may need it, and leave the
    // line as it is when there is none.
    std::size_t first = std::min(from, line.size());
    while (first + 8 <= line.size() && clean_word(line.data() + first))
        first += 8;
    while (first < line.size()) {
        const auto c = static_cast<unsigned char>(line[first]);
        if (c < 0x20 || c == 0x7F || c == 0xC2)
            break;
        ++first;
    }
    if (first == line.size())
        return;
    std::size_t out = first;
    for (std::size_t i = first; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F)
            continue;
        if (c == 0xC2 && i + 1 < line.size()) {
            auto d = static_cast<unsigned char>(line[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {
                ++i;
                continue;
            }
        }
        line[out++] = line[i];
    }
    line.resize(out);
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
    // Values come from requests (a decoded path, a header): a line break among them would
    // start a forged line in the log.
    remove_control_characters(out);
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
