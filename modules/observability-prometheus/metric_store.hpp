#pragma once

// The metric store of one scrape endpoint: families built from metric events, and their
// encoding in the OpenMetrics text format and as delimited protobuf MetricFamily messages.
//
// One lock guards a registry: the consumer takes it exclusively to apply a sample, a scrape
// takes it shared, so a scrape always sees a consistent set of values. The exposition is kept
// encoded in runs of consecutive series of one family (about 64 KiB each): a sample marks its
// run, and a scrape encodes again only the series changed since the previous scrape, inside
// the runs they changed. A scrape holds the lock only for that, and takes shared references to
// the runs' bytes, which it sends as they are, after the lock is released: a big store is
// neither encoded again in full nor copied into one body for every scrape.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
    // Bumped by every change (under the exclusive lock, with Family::touch); the series'
    // bytes in its run are those of `encoded_version`.
    std::uint64_t version = 1;
    mutable std::uint64_t encoded_version = 0;
    std::uint32_t run = 0;  // index of its run in the family
};

// A run of consecutive series of one family as they stand in the exposition, the family's
// header in front of its first run (in protobuf, all but the family's length prefix). Runs
// never move: a new series joins the family's last run until that holds about
// `kRunTargetBytes`, then opens a new one.
struct EncodedRun {
    std::size_t first = 0;     // index of its first series in the family
    std::size_t count = 0;     // series in the run
    std::size_t estimate = 0;  // bytes expected, to close the run
    bool dirty = true;         // a series changed, or joined, since the run was encoded
    // Shared with scrapes still sending them: bytes a scrape holds are never written again.
    std::shared_ptr<std::string> bytes;
    std::vector<std::uint32_t> offsets;  // where each series starts in `bytes`, and the end
};

inline constexpr std::size_t kRunTargetBytes = 64 * 1024;

struct Family {
    std::string name;  // the family name; a counter's sample adds "_total"
    std::string help;  // with its final full stop
    FamilyKind kind = FamilyKind::Counter;
    bool labelled = false;
    bool native = false;                // histograms: keep native state
    std::vector<double> bounds;         // finite upper bounds, ascending, without duplicates
    std::string text_header;            // the "# TYPE" and "# HELP" lines
    std::string proto_header;           // the MetricFamily's name, help and type fields
    std::vector<std::string> le_texts;  // histograms: the bounds as `le` values, then "+Inf"
    std::vector<std::unique_ptr<Series>> series;  // in order of creation
    std::unordered_map<std::string, Series*> by_labels;
    // By the attributes as the events carry them, before any cleaning: the labels of an event
    // seen before need not be built again. Only events whose labels depend on nothing else.
    std::unordered_map<std::string, Series*, core::StringHash, core::StringEq> by_raw;
    // Written by scrapes under the shared lock and the registry's encoding mutex, and by
    // samples under the exclusive lock.
    mutable std::vector<EncodedRun> runs;

    // The series of `labels` (the only one for a single-series family), made on first use.
    Series& series_for(const LabelSet& labels);
    // Marks a change of `series` (under the exclusive lock).
    void touch(Series& series) {
        ++series.version;
        runs[series.run].dirty = true;
    }
};

enum class ExpositionFormat : std::uint8_t { Text, Protobuf };

// What one scrape sends: the pieces in order, and references that keep their bytes alive until
// the scrape is sent. Reusable: clear() keeps the storage.
struct Exposition {
    std::vector<std::string_view> pieces;
    std::vector<std::shared_ptr<const std::string>> held;
    std::string prefixes;  // protobuf: the families' length prefixes
    std::size_t size = 0;

    void clear() {
        pieces.clear();
        held.clear();
        prefixes.clear();
        size = 0;
    }
    void add(std::string_view piece) {
        if (piece.empty())
            return;
        pieces.push_back(piece);
        size += piece.size();
    }
    void append_to(std::string& out) const;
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
    void collect(ExpositionFormat format, Exposition& out) const;
    // Take the shared lock themselves, only while the changed runs are encoded again.
    void scrape(ExpositionFormat format, Exposition& out) const;
    void scrape_text(std::string& out) const;
    std::size_t family_count() const { return families_.size(); }

  private:
    mutable std::shared_mutex mutex_;
    // Serialises scrapes among themselves while they bring the runs up to date. Taken after
    // `mutex_`, never before it.
    mutable std::mutex encoding_;
    // Under `encoding_`: the format the runs hold, and the storage of the next run encoded.
    mutable std::optional<ExpositionFormat> encoded_format_;
    mutable std::string scratch_;
    mutable std::vector<std::uint32_t> scratch_offsets_;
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
    // Applies the points one thread gathered for one series: the same result as recording
    // each of them.
    void record(const observability::MetricAggregate& gathered);

    const SharedMetricRegistry& registry() const { return registry_; }

  private:
    LabelSet build_labels(const observability::MetricEvent& metric);
    // The family kind and the value applied for a point of this metric with value `raw`; false
    // when the point is to be dropped.
    bool sample_of(const observability::MetricEvent& metric,
                   const observability::MetricValue& raw, FamilyKind& kind, double& value) const;
    // The series the point goes to, made on first use; locks `lock` (unlocked on entry) and
    // returns with it held. Null when the point is to be dropped.
    Series* series_of(const observability::MetricEvent& metric, FamilyKind kind,
                      std::unique_lock<std::shared_mutex>& lock, Family*& family);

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
