/*
 * Writes one metric as a line of text: optional prefix, name, value, type and, in DogStatsD mode,
 * tags. The value rules depend on the instrument, so the type is chosen before the value is
 * written. Tags come from the metric's attributes, then promoted baggage, then control-plane
 * metadata, and each tag value is sanitized before it is appended.
 */
#include "modules/observability-statsd/statsd_line.hpp"

#include <cmath>

#include <fmt/format.h>

#include "types/observability/metric_text.hpp"

namespace tarvex::statsd {

namespace obs = observability;

std::string sanitize_tag_value(std::string_view value) {
    // "|" too: a tag value comes from a request's baggage, and a "|" in it would end the tag
    // section and start a field of the line's own (a sample rate "|@0.001" multiplies counts).
    return obs::clean_metric_text(value, "#,:|");
}

namespace {

// Converts the value to text first and sanitizes afterwards, so every alternative goes through the
// same cleaning. The overloads all return std::string because std::visit needs one result type.
void append_attribute_value(std::string& out, const obs::AttributeValue& value) {
    struct Visitor {
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(obs::FixedText s) const { return std::string(s); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t n) const { return std::to_string(n); }
        std::string operator()(double d) const { return obs::shortest_decimal(d); }
    };
    out += sanitize_tag_value(std::visit(Visitor{}, value));
}

}  // namespace

// On false, `out` may already hold the name and colon, so the caller must not send it. `tally`
// carries over from call to call, which lets the baggage caps count across lines.
bool build_statsd_line(std::string& out, const obs::MetricEvent& metric,
                       const StatsdExporterConfig& config,
                       const obs::SharedControlPlaneMetadata& control_plane,
                       obs::BaggageValueTracker& tally) {
    using Type = obs::InstrumentKind::Type;
    out.clear();
    if (config.prefix) {
        out += *config.prefix;
        out += '.';
    }
    out += metric.name;
    out += ':';
    std::string_view type;
    switch (metric.instrument.type) {
        case Type::Counter:
            type = "c";
            break;
        case Type::Gauge:
        case Type::UpDownCounter:
            type = "g";
            break;
        case Type::Histogram:
            // Plain StatsD has no "h" type, so histograms go out as timers there; this choice also
            // decides the scaling below.
            type = config.datadog ? "h" : "ms";
            break;
    }
    const bool delta = metric.instrument.type == Type::UpDownCounter;
    // A gauge value without a sign sets the gauge: a change of zero written as "0" would reset
    // it, and a change of nothing needs no line.
    if (const double* f = std::get_if<double>(&metric.value)) {
        double v = *f;
        // Timers are in milliseconds: 0.25 with unit "s" is written as 250. With `datadog` on, the
        // type is "h" and the value stays 0.25.
        if (type == "ms" && metric.unit == "s")
            v *= 1000;
        // Checked after the scaling, so a finite value that overflows when multiplied by 1000 is
        // dropped too.
        if (!std::isfinite(v) || (delta && v == 0))
            return false;
        // Only a rise needs the sign added, since a negative number brings its own: 3 becomes "+3"
        // and -3 stays "-3".
        if (delta && v > 0)
            out += '+';
        obs::append_shortest_decimal(out, v);
    } else if (const auto* s = std::get_if<std::int64_t>(&metric.value)) {
        if (delta && *s == 0)
            return false;
        if (delta && *s > 0)
            out += '+';
        fmt::format_to(std::back_inserter(out), "{}", *s);
    } else {
        fmt::format_to(std::back_inserter(out), "{}", std::get<std::uint64_t>(metric.value));
    }
    out += '|';
    out += type;
    if (!config.datadog)
        return true;

    // The first tag opens the section and later ones are joined by commas, as in "|#a:1,b:2"; with
    // no tags, no "|#" is written.
    bool first = true;
    auto tag = [&](std::string_view name) {
        out += first ? "|#" : ",";
        first = false;
        out += name;
        out += ':';
    };
    for (const auto& attribute : metric.attributes) {
        tag(attribute.name);
        append_attribute_value(out, attribute.value);
    }
    if (!config.baggage_rules.empty() && metric.exemplar_context &&
        metric.exemplar_context->baggage) {
        auto pairs = obs::parse_baggage_header(*metric.exemplar_context->baggage,
                                               config.baggage_rules, obs::BaggageSignal::Metrics);
        for (auto& [name, value] : pairs) {
            // The first rule with this attribute name supplies the cap; it stays empty when none
            // matches.
            std::optional<std::uint64_t> cap;
            for (const auto& rule : config.baggage_rules)
                if (rule.attribute_name() == name) {
                    cap = rule.max_distinct;
                    break;
                }
            // The tracker decides which value is kept, and without one the tag is left out while
            // the line still goes.
            if (auto kept = obs::track_baggage_value(tally, name, value, cap)) {
                tag(name);
                out += sanitize_tag_value(*kept);
            }
        }
    }
    if (control_plane)
        for (const auto& [key, value] : *control_plane) {
            tag("tarvex_control_plane_" + key);
            out += sanitize_tag_value(value);
        }
    return true;
}

}  // namespace tarvex::statsd
