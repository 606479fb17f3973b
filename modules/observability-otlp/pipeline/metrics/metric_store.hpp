#pragma once

// The aggregated points of one metrics pipeline: written by the exporter task (record_metric),
// read by the metrics pipeline (collect), locked per shard.

#include <array>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/observability-otlp/pipeline/metrics/histogram.hpp"
#include "types/observability/baggage.hpp"

namespace opentelemetry::proto::collector::metrics::v1 {
class ExportMetricsServiceRequest;
}
namespace opentelemetry::proto::resource::v1 {
class Resource;
}

namespace tarvex::otlp::metrics {

class MetricStore {
  public:
    MetricStore(bool exemplars, bool native_histograms)
        : exemplars_(exemplars), native_histograms_(native_histograms) {}

    bool exemplars() const { return exemplars_; }
    bool native_histograms() const { return native_histograms_; }

    // Adds the measurement to the identity's point, creating the point when the measurement is
    // taken. `make` builds the new point.
    void record(const std::string& identity, const std::function<PointState()>& make,
                const observability::MetricValue& value,
                const observability::InstrumentKind& instrument,
                const std::optional<observability::TraceContext>& trace_context,
                std::uint64_t now_unix_nano);

    // Where an identity's point lives once it has one. Points stay in the store as long as it
    // lives, so a caller that keeps this for a series it records again and again skips the
    // hashing and look-up of the identity's long text.
    struct PointHandle {
        const MetricStore* store = nullptr;
        std::shared_mutex* mutex = nullptr;
        PointState* point = nullptr;
    };

    // Hands the identity's point to `apply` under its shard's lock, made by `make` when there
    // is none yet; a new point is kept only when `apply` says it took something.
    template <typename Make, typename Apply>
    void update(const std::string& identity, Make&& make, Apply&& apply) {
        locate(identity, make, apply);
    }
    // The same with a handle: a point it holds of this store is used as it is, and the point
    // found or kept is put into it.
    template <typename Make, typename Apply>
    void update(PointHandle& handle, const std::string& identity, Make&& make, Apply&& apply) {
        if (handle.store == this && handle.point != nullptr) {
            std::unique_lock lock(*handle.mutex);
            apply(*handle.point);
            return;
        }
        if (PointState* point = locate(identity, make, apply)) {
            Shard& shard = shard_of(identity);
            handle = PointHandle{this, &shard.mutex, point};
        }
    }

    // Every point, copied shard by shard under the shard's read lock.
    void visit(const std::function<void(const PointState&)>& visitor) const;
    std::size_t size() const;

  private:
    static constexpr std::size_t kShards = 16;
    // Identities are long texts; XXH3 hashes them in a fraction of the standard hash's time.
    struct IdentityHash {
        std::size_t operator()(const std::string& identity) const;
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, PointState, IdentityHash> points;
    };
    Shard& shard_of(const std::string& identity);
    // update() without a handle; gives the point found or kept, null when none was kept.
    template <typename Make, typename Apply>
    PointState* locate(const std::string& identity, Make& make, Apply& apply) {
        Shard& shard = shard_of(identity);
        std::unique_lock lock(shard.mutex);
        auto it = shard.points.find(identity);
        if (it != shard.points.end()) {
            apply(it->second);
            return &it->second;
        }
        PointState point = make();
        if (!apply(point))
            return nullptr;
        // Nodes of an unordered_map keep their address through rehashing.
        return &shard.points.emplace(identity, std::move(point)).first->second;
    }

    bool exemplars_;
    bool native_histograms_;
    std::array<Shard, kShards> shards_;
};

// What the exporter task keeps per metrics pipeline key.
struct MetricsPipelineEntry {
    std::vector<observability::BaggagePromotionRule> baggage_rules;
    observability::BaggageValueTracker tracker;
    std::shared_ptr<MetricStore> store;  // none: metrics not configured or no client set
    // The identity of each series the request threads gather, by the thread's first point of
    // it, which the thread keeps as long as it gathers the series (and which is held here, so
    // its address is not reused): made once, not at every merge.
    struct GatheredSeries {
        std::shared_ptr<const observability::MetricEvent> first;
        std::string identity;
        MetricStore::PointHandle point;
    };
    std::unordered_map<const observability::MetricEvent*, GatheredSeries> gathered;
};

// Records one metric event into the entry's store.
void record_metric(const observability::MetricEvent& event, MetricsPipelineEntry& entry,
                   std::uint64_t now_unix_nano);

// Merges the points one thread gathered for one series: the same point, sum and exemplars as
// recording them one by one, for one look-up of the series.
void record_aggregate(const observability::MetricAggregate& aggregate, MetricsPipelineEntry& entry,
                      std::uint64_t now_unix_nano);

// One request with every point of the store, or none when the store is empty.
std::optional<opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest>
build_metrics_request(const MetricStore& store,
                      const opentelemetry::proto::resource::v1::Resource& resource,
                      std::uint64_t now_unix_nano);

}  // namespace tarvex::otlp::metrics
