// Builds StatsD lines from arbitrary names, attributes, baggage and values in DogStatsD mode and
// checks what the sender relies on: a line that fits is one line (no line break), its tag values
// carry none of "#", "," or ":" nor control characters, and a value that cannot be written
// gives no line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "modules/observability-statsd/statsd_line.hpp"

using namespace tarvex;
namespace obs = tarvex::observability;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 10)
        return 0;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    statsd::StatsdExporterConfig config;
    config.datadog = true;
    obs::BaggagePromotionRule rule;
    rule.key = "k";
    rule.max_distinct = 3;
    config.baggage_rules = {rule};
    obs::MetricEvent m;
    m.name = "m";
    m.instrument.type = static_cast<obs::InstrumentKind::Type>(in[0] % 4);
    double d;
    std::memcpy(&d, in.data() + 1, sizeof d);
    m.value = d;
    std::string value(in.substr(9));
    m.attributes.push_back({"a", value});
    m.exemplar_context.emplace();
    m.exemplar_context->baggage = std::string(in.substr(9));
    obs::BaggageValueTracker tally;
    std::string line;
    bool built = statsd::build_statsd_line(line, m, config, nullptr, tally);
    if (!std::isfinite(d) && built)
        std::abort();
    if (!built)
        return 0;
    auto tags = line.find("|#");
    if (tags == std::string::npos)
        std::abort();
    std::string_view rest = std::string_view(line).substr(tags + 2);
    // Every tag is "name:value" with a value free of separators: exactly one ":" per tag.
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find(',', start);
        std::string_view tag =
            rest.substr(start, end == std::string_view::npos ? end : end - start);
        auto colon = tag.find(':');
        if (colon == std::string_view::npos || tag.find(':', colon + 1) != std::string_view::npos)
            std::abort();
        for (char c : tag.substr(colon + 1))
            if (static_cast<unsigned char>(c) < 0x20 || c == '#' || c == '\x7f')
                std::abort();
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return 0;
}
