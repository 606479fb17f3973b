#include "types/observability/observability_event.hpp"

#include <algorithm>
#include <chrono>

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

namespace {

// Trivial, so that a thread reaches it without a call.
thread_local WallClockOffset wall_clock_offset;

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
    const std::int64_t wall = wall_clock_offset.wall_nanos(steady);
    instant.unix_nano = wall > 0 ? static_cast<std::uint64_t>(wall) : 0;
    return instant;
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
