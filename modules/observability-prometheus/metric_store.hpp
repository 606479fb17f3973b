#pragma once

// The metric store of one scrape endpoint: families built from metric events, and their
// encoding in the OpenMetrics text format and as delimited protobuf MetricFamily messages.
//
// One lock guards a registry: the consumer takes it exclusively to apply a sample, a scrape
// takes it shared, so a scrape always sees a consistent set of values. A scrape holds it only
// to bring the text of the series changed since the previous scrape up to date; the body is
// put together from those texts after the lock is released, so a big store neither keeps the
// consumer waiting nor is encoded again in full for every scrape.

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/server_configuration.hpp"
#include "types/observability/baggage.hpp"
#include "types/observability/control_plane.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::prometheus {

using LabelSet = std::vector<std::pair<std::string, std::string>>;

inline constexpr double kDefaultHistogramBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10};

enum class FamilyKind : std::uint8_t { Counter, Gauge, Histogram, ExemplarHistogram };

struct Exemplar {
    std::string trace_id;
    std::string span_id;
    double value = 0;
};

// The sparse buckets of a native histogram (exponential schema, zero bucket).
struct NativeHistogramState {
    std::int32_t schema = 3;
    double zero_threshold = 2.938735877055719e-39;  // 2^-128
    std::uint64_t zero_count = 0;
    std::map<std::int32_t, std::uint64_t> positive;
    std::map<std::int32_t, std::uint64_t> negative;

    void observe(double value);
};

struct Series {
    LabelSet labels;
    std::string label_text;            // `a="1",b="2"`, escaped, made once
    double value = 0;                  // counters and gauges
    std::optional<Exemplar> exemplar;  // counters
    // Histograms: per-bucket (not cumulative) counts, the last one +Inf.
    std::vector<std::uint64_t> buckets;
    std::vector<std::optional<Exemplar>> bucket_exemplars;
    double sum = 0;
    std::uint64_t count = 0;
    std::unique_ptr<NativeHistogramState> native;
    // Bumped by every change (under the exclusive lock); the text below follows it.
    std::uint64_t version = 1;
    // The series' lines in the text format, as of `text_version`: kept up to date by scrapes
    // under the registry's encoding mutex.
    mutable std::string text;
    mutable std::uint64_t text_version = 0;
};

struct Family {
    std::string name;  // the family name; a counter's sample adds "_total"
    std::string help;  // with its final full stop
    FamilyKind kind = FamilyKind::Counter;
    bool labelled = false;
    bool native = false;         // histograms: keep native state
    std::vector<double> bounds;  // finite upper bounds, ascending, without duplicates
    std::string text_header;     // the "# TYPE" and "# HELP" lines
    std::vector<std::string> le_texts;  // histograms: the bounds as `le` values, then "+Inf"
    std::vector<std::unique_ptr<Series>> series;  // in order of creation
    std::unordered_map<std::string, Series*> by_labels;
    // By the attributes as the events carry them, before any cleaning: the labels of an event
    // seen before need not be built again. Only events whose labels depend on nothing else.
    std::unordered_map<std::string, Series*, core::StringHash, core::StringEq> by_raw;

    // The series of `labels` (the only one for a single-series family), made on first use.
    Series& series_for(const LabelSet& labels);
};

class MetricRegistry {
  public:
    std::shared_mutex& mutex() const { return mutex_; }

    // Under the exclusive lock. Null when the family's names clash with a family's already
    // registered (the exposition must stay valid).
    Family* add_family(std::string name, std::string help, FamilyKind kind, bool labelled,
                       std::vector<double> bounds, bool native = false);

    // Under the shared lock.
    void encode_text(std::string& out) const;
    void encode_protobuf(std::string& out) const;
    // The text format, taking the locks itself: the shared lock only while the texts of changed
    // series are brought up to date, not while the body is put together.
    void scrape_text(std::string& out) const;
    std::size_t family_count() const { return families_.size(); }

  private:
    // Under the shared lock and `encoding_`: brings every series' text up to date and lists
    // the pieces of the body, which stay valid while `encoding_` is held.
    void collect_text(std::vector<const std::string*>& pieces) const;

    mutable std::shared_mutex mutex_;
    // Serialises scrapes among themselves, as they update the series' cached texts. Taken after
    // `mutex_`, never before it.
    mutable std::mutex encoding_;
    mutable std::vector<const std::string*> pieces_;  // reused, under `encoding_`
    std::vector<std::unique_ptr<Family>> families_;
    std::unordered_set<std::string> taken_;
};

using SharedMetricRegistry = std::shared_ptr<MetricRegistry>;

// The self-metrics of one endpoint, registered before every other family.
struct ScrapeMetrics {
    Family* duration = nullptr;
    Family* scrapes = nullptr;
    Family* errors = nullptr;

    static ScrapeMetrics register_in(MetricRegistry& registry);
    // Each takes the registry's exclusive lock.
    void count_scrape(MetricRegistry& registry) const;
    void count_error(MetricRegistry& registry) const;
    void observe_duration(MetricRegistry& registry, double seconds) const;
};

// Family names and label names: "." and every other character outside [a-zA-Z0-9_] become
// "_", and a leading digit gets a "_" in front.
std::string sanitize_metric_name(std::string_view name);
// Trimmed; characters below U+0020 and from U+007F to U+009F become "?".
std::string sanitize_label_value(std::string_view value);
// The description without trailing full stops (or "No description provided"), then
// " (unit: U)" when there is a unit; the registry adds the final full stop.
std::string build_help_text(const observability::MetricEvent& metric);
// Bounds without infinities and NaN, sorted, without duplicates.
std::vector<double> clean_bounds(std::vector<double> bounds);

class PrometheusMetricStore {
  public:
    PrometheusMetricStore(SharedMetricRegistry registry,
                          std::vector<observability::BaggagePromotionRule> rules,
                          observability::SharedControlPlaneMetadata control_plane,
                          bool native_histograms);

    // Applies one metric event. A sample that cannot be applied is dropped silently.
    void record(const observability::MetricEvent& metric);

    const SharedMetricRegistry& registry() const { return registry_; }

  private:
    LabelSet build_labels(const observability::MetricEvent& metric);

    SharedMetricRegistry registry_;
    std::vector<observability::BaggagePromotionRule> rules_;
    observability::BaggageValueTracker tally_;
    observability::SharedControlPlaneMetadata control_plane_;
    bool native_histograms_ = false;
    // By the name the events carry. A null entry: a name whose family could not be made.
    std::unordered_map<std::string, Family*, core::StringHash, core::StringEq> families_;
    std::string raw_key_;  // reused
};

}  // namespace tarvex::prometheus
