// Builds metric events from arbitrary bytes (names, attribute keys and values, kinds, values,
// bucket bounds) and checks that the text exposition stays well formed: valid metric and label
// names, no repeated label in a sample, label values without raw quotes or line breaks,
// cumulative buckets that never decrease, and no negative or NaN counter-like sample.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "modules/observability-prometheus/metric_store.hpp"

using namespace tarvex;
using namespace tarvex::prometheus;
namespace obs = tarvex::observability;

namespace {

// Takes values off the front of the input without ever failing: once the bytes run out, reads give
// 0 or an empty string, so an event cut short is still completed.
struct Reader {
    std::string_view in;
    std::uint8_t byte() {
        if (in.empty())
            return 0;
        auto b = static_cast<std::uint8_t>(in.front());
        in.remove_prefix(1);
        return b;
    }
    // One byte modulo 12 gives the length, cut to what is left: a byte of 14 asks for two bytes,
    // and gets one if only one remains.
    std::string text() {
        std::size_t n = byte() % 12;
        n = std::min(n, in.size());
        std::string s(in.substr(0, n));
        in.remove_prefix(n);
        return s;
    }
    // The eight bytes are copied as they are, so NaN, infinities and negative numbers all come up.
    // With fewer than eight left the result is 0 and the bytes stay for later reads.
    double number() {
        double d = 0;
        if (in.size() >= sizeof d) {
            std::memcpy(&d, in.data(), sizeof d);
            in.remove_prefix(sizeof d);
        }
        return d;
    }
};

bool name_ok(std::string_view n) {
    if (n.empty() || (n[0] >= '0' && n[0] <= '9'))
        return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

// Walks one sample line from its name through the optional braces to the space before the value,
// aborting at the first departure.
void check_sample(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ')
        ++at;
    if (!name_ok(line.substr(0, at)))
        std::abort();
    std::set<std::string> names;
    if (at < line.size() && line[at] == '{') {
        ++at;
        while (line[at] != '}') {
            std::size_t eq = line.find('=', at);
            if (eq == std::string_view::npos)
                std::abort();
            std::string name(line.substr(at, eq - at));
            // The insert fails on a label name already seen in this sample, which is how a
            // repeated label is caught.
            if (!name_ok(name) || !names.insert(name).second || line[eq + 1] != '"')
                std::abort();
            std::size_t i = eq + 2;
            // A backslash takes the next character with it, so in a\"b the quote does not end the
            // value.
            for (; i < line.size() && line[i] != '"'; ++i)
                if (line[i] == '\\')
                    ++i;
            if (i >= line.size())
                std::abort();
            at = i + 1;
            if (line[at] == ',')
                ++at;
        }
        ++at;
    }
    if (line[at] != ' ')
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader r{{reinterpret_cast<const char*>(data), size}};
    auto registry = std::make_shared<MetricRegistry>();
    ScrapeMetrics::register_in(*registry);
    std::vector<std::string> keep;
    // At most eight events with one name and two keys each make 24 strings, so the vector never
    // reallocates and references into it stay valid.
    keep.reserve(64);
    PrometheusMetricStore store(registry, {}, nullptr, r.byte() & 1);
    for (int i = 0; i < 8 && !r.in.empty(); ++i) {
        obs::MetricEvent m;
        keep.push_back(r.text());
        m.name = keep.back();
        std::uint8_t kind = r.byte();
        // The low two bits pick the instrument and the top bit asks for bounds, independently:
        // 0x82 is type 2 with bounds.
        m.instrument.type = static_cast<obs::InstrumentKind::Type>(kind % 4);
        std::uint8_t type = r.byte() % 3;
        double d = r.number();
        if (type == 0)
            m.value = d;
        else if (type == 1)
            m.value = static_cast<std::uint64_t>(r.byte());
        else
            m.value = static_cast<std::int64_t>(static_cast<std::int8_t>(r.byte()));
        if (kind & 0x80) {
            // Up to three bounds, in whatever order they come, with duplicates and NaN possible.
            auto bounds = std::make_shared<std::vector<double>>();
            for (int b = r.byte() % 4; b > 0; --b)
                bounds->push_back(r.number());
            m.instrument.bucket_boundaries = bounds;
        }
        for (int a = r.byte() % 3; a > 0; --a) {
            keep.push_back(r.text());
            m.attributes.push_back({keep.back(), r.text()});
        }
        store.record(m);
    }
    std::string text;
    {
        // Both encoders run under the registry's shared lock. The protobuf output only has to be
        // produced; the checks below read the text alone.
        std::shared_lock lock(registry->mutex());
        registry->encode_text(text);
        std::string proto;
        registry->encode_protobuf(proto);
    }
    std::string_view rest = text;
    std::uint64_t previous_bucket = 0;
    std::string bucket_series;
    // A gauge may be named like a counter's or a histogram's series ("x_sum") and go below
    // zero: only the family's type line says what its samples count.
    std::string_view family_type;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        if (end == std::string_view::npos)
            std::abort();
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        // Must come before the general comment test, which would also match this line and lose the
        // type.
        if (line.starts_with("# TYPE ")) {
            family_type = line.substr(line.rfind(' ') + 1);
            continue;
        }
        if (line.starts_with("# "))
            continue;
        check_sample(line);
        // The last brace is searched for because a label value may hold one: a{b="}"} 1 gives 1.
        // Without labels the value follows the first space.
        std::string_view value = line.substr(
            line.rfind('}') == std::string_view::npos ? line.find(' ') + 1 : line.rfind('}') + 2);
        value = value.substr(0, value.find(' '));
        auto name_end = line.find_first_of("{ ");
        std::string_view name = line.substr(0, name_end);
        bool counter_like =
            family_type != "gauge" && (name.ends_with("_total") || name.ends_with("_bucket") ||
                                       name.ends_with("_count") || name.ends_with("_sum"));
        // The sign alone decides, so "-0" and "-Inf" abort too.
        if (counter_like && (value == "NaN" || value.starts_with("-")))
            std::abort();
        if (name.ends_with("_bucket")) {
            // The text before the le label identifies the series, so only neighbouring bucket
            // lines that share it are compared: counts 3 then 2 abort, while a new prefix starts
            // afresh.
            std::string series(line.substr(0, line.find("le=\"")));
            std::uint64_t count = std::strtoull(std::string(value).c_str(), nullptr, 10);
            if (series == bucket_series && count < previous_bucket)
                std::abort();
            bucket_series = series;
            previous_bucket = count;
        }
    }
    return 0;
}
