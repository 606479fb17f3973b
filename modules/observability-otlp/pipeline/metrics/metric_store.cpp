/*
 * Turns measurements into aggregated points in a sharded store, and the store's points into one
 * OTLP request. An instrument and its number are first classified or refused; the name and sorted
 * attributes then form an identity text that selects the shard and the point, which is built only
 * when the store has none. Single events take this path each time, while aggregates gathered by a
 * thread remember their identity and point handle in the pipeline entry and skip it on later
 * merges. The store locks per shard, but the entry's tracker and gathered map have no lock here,
 * so one entry must not be used by two threads at once.
 */
#include "modules/observability-otlp/pipeline/metrics/metric_store.hpp"

// Inlined rather than called through the shared library, as for span keys.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace tarvex::otlp::metrics {

namespace obs = observability;
namespace pb = opentelemetry::proto::metrics::v1;

std::size_t MetricStore::IdentityHash::operator()(const std::string& identity) const {
    return static_cast<std::size_t>(XXH3_64bits(identity.data(), identity.size()));
}

// Four top bits give 0 to 15, which fits the 16 shards exactly: a hash starting with hex A3 goes
// to shard 10. With more than 16 shards the shift would have to change too, or the added ones
// would stay empty.
MetricStore::Shard& MetricStore::shard_of(const std::string& identity) {
    // The shard comes from the hash's top bits, the map's bucket from its low ones.
    return shards_[(IdentityHash{}(identity) >> 60) % kShards];
}

void MetricStore::record(const std::string& identity, const std::function<PointState()>& make,
                         const obs::MetricValue& value, const obs::InstrumentKind& instrument,
                         const std::optional<obs::TraceContext>& trace_context,
                         std::uint64_t now_unix_nano) {
    // The result of record_point travels back through update: when it is false for a new identity,
    // the freshly made point is thrown away and no empty series appears.
    update(identity, make, [&](PointState& point) {
        return record_point(point, value, instrument, trace_context, now_unix_nano, exemplars_);
    });
}

// The visitor runs while the shard's shared lock is held, so it must not record into the same
// store, which would wait for that very lock. Shards are locked one after another: a measurement
// recorded meanwhile in a later shard is still seen, so the result is not a picture of one
// instant.
void MetricStore::visit(const std::function<void(const PointState&)>& visitor) const {
    for (const auto& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [key, point] : shard.points)
            visitor(point);
    }
}

// Adds up shard by shard, so with writers active the sum may match no single moment.
std::size_t MetricStore::size() const {
    std::size_t n = 0;
    for (const auto& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        n += shard.points.size();
    }
    return n;
}

namespace {

// What a new point is made from: the kind of aggregation and the kind of number it starts with.
struct Classified {
    PointKind kind;
    NumberKind number;
};

// No result means the measurement is refused and leaves no trace in the store. An unsigned 5 on a
// Counter gives a MonotonicSum of Unsigned, while a signed 5 is refused there; an UpDownCounter is
// the other way round. Floating numbers pass for every instrument handled here, without a look at
// their sign.
std::optional<Classified> classify(const obs::InstrumentKind& instrument,
                                   const obs::MetricValue& value, bool native_histograms) {
    using Type = obs::InstrumentKind::Type;
    const NumberKind number = Number::of(value).kind;
    switch (instrument.type) {
        case Type::Counter:
            if (number == NumberKind::Signed)
                return std::nullopt;
            return Classified{PointKind::MonotonicSum, number};
        case Type::UpDownCounter:
            if (number == NumberKind::Unsigned)
                return std::nullopt;
            return Classified{PointKind::Sum, number};
        case Type::Gauge:
            return Classified{PointKind::Gauge, number};
        case Type::Histogram:
            if (number == NumberKind::Signed)
                return std::nullopt;
            // Float whatever number came in, so integer and floating measurements of a histogram
            // start the same sort of point.
            return Classified{
                native_histograms ? PointKind::ExponentialHistogram : PointKind::ExplicitHistogram,
                NumberKind::Float};
    }
    return std::nullopt;
}

// The length as four raw bytes, then the text: as unambiguous as a decimal length and a
// separator, in one append less.
void append_identity_field(std::string& key, std::string_view text) {
    // The length is in the machine's own byte order, which is enough for a map key that stays in
    // this process. Without it, the fields "ab", "c" and "a", "bc" would run together into the
    // same key.
    const auto size = static_cast<std::uint32_t>(text.size());
    char length[4];
    std::memcpy(length, &size, sizeof length);
    key.append(length, sizeof length);
    key.append(text.data(), text.size());
}

// One attribute of a measurement as it is read, before any copy: the event's own value, or a
// promoted baggage value.
struct AttributeRef {
    // Nothing here is owned: the views and the pointer borrow from the event or the promoted
    // pairs, and hold only while those stay in place.
    std::string_view key;
    const obs::AttributeValue* value = nullptr;  // else `text`
    std::string_view text;
};

// The point's identity: the name and the sorted attributes, each length-prefixed and typed.
void identity_key(std::string& key, std::string_view name,
                  const std::vector<AttributeRef>& attributes) {
    // The attributes must come sorted, since the key follows their order: the same set in another
    // order would open a second series.
    key.clear();
    append_identity_field(key, name);
    // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check.
    char digits[24];
    for (const auto& a : attributes) {
        append_identity_field(key, a.key);
        if (!a.value) {
            // The same tag as for a string attribute, so a promoted value and an event's own
            // string with equal name and text lead to the same series.
            key += 's';
            append_identity_field(key, a.text);
            continue;
        }
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, obs::FixedText>) {
                    key += 's';
                    append_identity_field(key, v);
                } else if constexpr (std::is_same_v<T, bool>) {
                    // Needs no length, being one character after its tag. The tags keep true, the
                    // integer 1 and the text "1" in three separate series.
                    key += v ? "b1" : "b0";
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    key += 'i';
                    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
                    append_identity_field(key, std::string_view(digits, end - digits));
                } else {
                    key += 'd';
                    // The bit pattern is exact where decimal text might round: 1.0 is written as
                    // 4607182418800017408. It also keeps 0.0 and -0.0 apart. This branch takes
                    // whatever type is left, which must be at least eight bytes wide for the copy.
                    std::uint64_t bits;
                    std::memcpy(&bits, &v, sizeof bits);
                    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bits);
                    append_identity_field(key, std::string_view(digits, end - digits));
                }
            },
            *a.value);
    }
}

// A measurement has a handful of attributes: an insertion sort, stable, with no buffer.
void sort_attributes(std::vector<AttributeRef>& attributes) {
    for (std::size_t i = 1; i < attributes.size(); ++i) {
        AttributeRef moving = attributes[i];
        std::size_t j = i;
        // The strict comparison stops at an equal key, so equal names keep their order of arrival,
        // the event's own attribute before a promoted one. Both stay in the list; nothing is
        // merged.
        for (; j > 0 && moving.key < attributes[j - 1].key; --j)
            attributes[j] = attributes[j - 1];
        attributes[j] = moving;
    }
}

// The series' point before its first measurement.
PointState new_point(const obs::MetricEvent& event, const Classified& classified,
                     const std::vector<AttributeRef>& attributes) {
    const std::vector<double>* bounds =
        event.instrument.bucket_boundaries ? event.instrument.bucket_boundaries.get() : nullptr;
    PointState p = PointState::make(classified.kind, classified.number, bounds);
    // The point outlives the event, so its texts are copied. Description and unit come from the
    // event that opens the series.
    p.name = std::string(event.name);
    p.description = std::string(event.description);
    p.unit = std::string(event.unit);
    p.attributes.reserve(attributes.size());
    for (const auto& a : attributes) {
        if (a.value)
            p.attributes.push_back({std::string(a.key), to_otlp_value(*a.value)});
        else
            p.attributes.push_back({std::string(a.key), std::string(a.text)});
    }
    return p;
}

// as_double and as_int belong to one oneof, so a data point carries exactly one of them.
void set_number(pb::NumberDataPoint& out, const Number& n) {
    switch (n.kind) {
        case NumberKind::Float:
            out.set_as_double(n.f);
            break;
        case NumberKind::Signed:
            out.set_as_int(n.i);
            break;
        case NumberKind::Unsigned:
            // The 64 bits are kept: as_int carries them unchanged.
            out.set_as_int(static_cast<std::int64_t>(n.u));
            break;
    }
}

void fill_exemplar(pb::Exemplar& out, const Exemplar& e) {
    out.set_time_unix_nano(e.time_unix_nano);
    switch (e.value.kind) {
        case NumberKind::Float:
            out.set_as_double(e.value.f);
            break;
        case NumberKind::Signed:
            out.set_as_int(e.value.i);
            break;
        case NumberKind::Unsigned:
            out.set_as_int(static_cast<std::int64_t>(e.value.u));
            break;
    }
    // Built from the whole range rather than from a C string, so zero bytes inside an id are kept.
    out.set_span_id(std::string(e.span_id.begin(), e.span_id.end()));
    out.set_trace_id(std::string(e.trace_id.begin(), e.trace_id.end()));
}

// A template because the number and histogram data points are unrelated protobuf classes that
// share these setters. The start time is the point's own, while `now` is the same for the whole
// request.
template <typename DataPoint>
void fill_common(DataPoint& out, const PointState& p, std::uint64_t now) {
    for (const auto& a : p.attributes)
        fill_key_value(*out.add_attributes(), a);
    out.set_start_time_unix_nano(p.start_time_unix_nano);
    out.set_time_unix_nano(now);
    out.set_flags(0);
}

// The offset is the index of the first count: offset -2 with counts 3 and 1 puts 3 in bucket -2
// and 1 in bucket -1.
void fill_buckets(pb::ExponentialHistogramDataPoint::Buckets& out, const BucketSet& set) {
    out.set_offset(set.offset);
    for (auto c : set.counts)
        out.add_bucket_counts(c);
}

}  // namespace

void record_metric(const obs::MetricEvent& event, MetricsPipelineEntry& entry,
                   std::uint64_t now_unix_nano) {
    if (!entry.store)
        return;
    // Comes before the baggage work, so a refused measurement does not use up any of the tracker's
    // distinct values.
    auto classified = classify(event.instrument, event.value, entry.store->native_histograms());
    if (!classified)
        return;
    // Reused from one measurement to the next: a point that already exists costs no allocation.
    thread_local std::vector<AttributeRef> attributes;
    thread_local std::vector<std::pair<std::string, std::string>> promoted;
    thread_local std::string identity;
    // Whatever is left from the last call may refer to an event that is gone, so both lists are
    // emptied before anything reads them.
    attributes.clear();
    promoted.clear();
    for (const auto& a : event.attributes)
        attributes.push_back({a.name, &a.value, {}});
    if (event.exemplar_context && event.exemplar_context->baggage && !entry.baggage_rules.empty()) {
        auto pairs = obs::parse_baggage_header(*event.exemplar_context->baggage,
                                               entry.baggage_rules, obs::BaggageSignal::Metrics);
        for (auto& [name, value] : pairs) {
            // The first rule bearing the attribute's name decides the limit; it stays empty when
            // none does.
            std::optional<std::uint64_t> limit;
            for (const auto& rule : entry.baggage_rules)
                if (rule.attribute_name() == name) {
                    limit = rule.max_distinct;
                    break;
                }
            // The attribute gets the value the tracker hands back, and is left out when it hands
            // back none. The name is moved only after the tracker has seen it.
            if (auto kept = obs::track_baggage_value(entry.tracker, name, value, limit))
                promoted.emplace_back(std::move(name), std::move(*kept));
        }
        // Views into `promoted` are taken once it no longer grows.
        for (const auto& [name, value] : promoted)
            attributes.push_back({name, nullptr, value});
    }
    sort_attributes(attributes);
    identity_key(identity, event.name, attributes);
    // Captures by reference, which holds because record() runs it, if at all, before returning.
    auto make = [&] { return new_point(event, *classified, attributes); };
    entry.store->record(identity, make, event.value, event.instrument, event.exemplar_context,
                        now_unix_nano);
}

// A counter's total is applied as a single measurement, a histogram's observations one by one
// under a single lock of the shard. Other instrument types record nothing here.
void record_aggregate(const obs::MetricAggregate& aggregate, MetricsPipelineEntry& entry,
                      std::uint64_t now_unix_nano) {
    if (!entry.store || !aggregate.metric || aggregate.points == 0)
        return;
    const obs::MetricEvent& event = *aggregate.metric;
    using Type = obs::InstrumentKind::Type;
    const Type type = event.instrument.type;
    // Gathered points carry no baggage, so the event's own attributes are the point's.
    thread_local std::vector<AttributeRef> attributes;
    // Called on the first sight of a series and again inside `make`: for a remembered series the
    // thread's list may still hold the attributes of another one.
    auto sorted_attributes = [&] {
        attributes.clear();
        for (const auto& a : event.attributes)
            attributes.push_back({a.name, &a.value, {}});
        sort_attributes(attributes);
    };
    // Series of threads that ended, or of an earlier configuration, are not told apart from
    // live ones: past a bound the identities are made again.
    constexpr std::size_t kMaxRememberedSeries = 16384;
    auto known = entry.gathered.find(&event);
    if (known == entry.gathered.end()) {
        // Emptying must come before the insertion, or it would take the new entry with it. With
        // 16384 series remembered, the next unknown one becomes the sole entry; the points
        // themselves stay in the store and are found again by identity.
        if (entry.gathered.size() >= kMaxRememberedSeries)
            entry.gathered.clear();
        known = entry.gathered.emplace(&event, MetricsPipelineEntry::GatheredSeries{}).first;
        known->second.first = aggregate.metric;
        sorted_attributes();
        identity_key(known->second.identity, event.name, attributes);
    }
    const std::string& identity = known->second.identity;
    // Empty at first and filled by update() once a point is kept. A handle that names another
    // store fails update()'s check, and the identity is looked up again.
    MetricStore::PointHandle* handle = &known->second.point;
    const bool exemplars = entry.store->exemplars();
    if (type == Type::Counter || type == Type::UpDownCounter) {
        auto classified =
            classify(event.instrument, aggregate.total, entry.store->native_histograms());
        if (!classified)
            return;
        auto make = [&] {
            sorted_attributes();
            return new_point(event, *classified, attributes);
        };
        entry.store->update(*handle, identity, make, [&](PointState& point) {
            // Recorded without trace context and with exemplars off, because the gathered exemplar
            // has its own number and is set just below, once the total has been taken.
            if (!record_point(point, aggregate.total, event.instrument, std::nullopt, now_unix_nano,
                              false))
                return false;
            if (exemplars && aggregate.exemplar) {
                Number value;
                if (type == Type::Counter) {
                    value.kind = NumberKind::Unsigned;
                    value.u = aggregate.exemplar_value;
                } else {
                    // One field serves both counter types; read as signed, an unsigned 2^64 - 3
                    // comes out as -3.
                    value.kind = NumberKind::Signed;
                    value.i = static_cast<std::int64_t>(aggregate.exemplar_value);
                }
                set_exemplar(point, value, aggregate.exemplar->trace_id_view(),
                             aggregate.exemplar->span_id_view(), now_unix_nano);
            }
            return true;
        });
        return;
    }
    // front() below relies on there being at least one observation.
    if (type != Type::Histogram || aggregate.observations.empty())
        return;
    // Observations come as doubles; a series of integer points keeps integer exemplars.
    const bool unsigned_points = std::holds_alternative<std::uint64_t>(event.value);
    // All observations are doubles, so the classification of the first holds for the rest.
    auto classified = classify(event.instrument, aggregate.observations.front(),
                               entry.store->native_histograms());
    if (!classified)
        return;
    auto make = [&] {
        sorted_attributes();
        return new_point(event, *classified, attributes);
    };
    entry.store->update(*handle, identity, make, [&](PointState& point) {
        // One accepted observation is enough to keep a new point: if the second of three is
        // refused, the other two still count. If all are refused, the point is dropped.
        bool took = false;
        for (std::size_t i = 0; i < aggregate.observations.size(); ++i) {
            const double v = aggregate.observations[i];
            const obs::MetricValue value = unsigned_points
                                               ? obs::MetricValue(static_cast<std::uint64_t>(v))
                                               : obs::MetricValue(v);
            if (!record_point(point, value, event.instrument, std::nullopt, now_unix_nano, false))
                continue;
            took = true;
            // Exemplars match observations by index; the list may be shorter or have gaps, so both
            // are checked.
            if (exemplars && i < aggregate.exemplars.size() && aggregate.exemplars[i])
                set_exemplar(point, Number::of(value), aggregate.exemplars[i]->trace_id_view(),
                             aggregate.exemplars[i]->span_id_view(), now_unix_nano);
        }
        return took;
    });
}

std::optional<opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest>
build_metrics_request(const MetricStore& store,
                      const opentelemetry::proto::resource::v1::Resource& resource,
                      std::uint64_t now) {
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
    auto* rm = request.add_resource_metrics();
    *rm->mutable_resource() = resource;
    auto* sm = rm->add_scope_metrics();
    sm->mutable_scope()->set_name("tarvex");
    // Points with the same name and kind share one Metric: a counter with two attribute sets gives
    // one Metric with two data points, and a gauge of the same name gets a Metric of its own. The
    // pointers stay good as metrics are added, since a repeated message field keeps its elements
    // in place when it grows.
    std::map<std::pair<std::string, int>, pb::Metric*> groups;
    // The request already has its resource and scope by now, so only this flag tells an empty
    // store from a filled one.
    bool any = false;
    store.visit([&](const PointState& p) {
        any = true;
        // A missing key is inserted as null, which marks the group's first point. That point's
        // description and unit then speak for the whole group.
        auto& metric = groups[{p.name, static_cast<int>(p.kind)}];
        if (!metric) {
            metric = sm->add_metrics();
            metric->set_name(p.name);
            metric->set_description(p.description);
            metric->set_unit(p.unit);
            switch (p.kind) {
                case PointKind::MonotonicSum:
                case PointKind::Sum:
                    metric->mutable_sum()->set_aggregation_temporality(
                        pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
                    // Both sums use the same message; the flag alone tells a receiver whether a
                    // falling value is normal or means a restart.
                    metric->mutable_sum()->set_is_monotonic(p.kind == PointKind::MonotonicSum);
                    break;
                case PointKind::Gauge:
                    // Called just to select the gauge in the metric's oneof; a gauge has no
                    // temporality to set.
                    metric->mutable_gauge();
                    break;
                case PointKind::ExplicitHistogram:
                    metric->mutable_histogram()->set_aggregation_temporality(
                        pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
                    break;
                case PointKind::ExponentialHistogram:
                    metric->mutable_exponential_histogram()->set_aggregation_temporality(
                        pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
                    break;
            }
        }
        switch (p.kind) {
            case PointKind::MonotonicSum:
            case PointKind::Sum: {
                auto* dp = metric->mutable_sum()->add_data_points();
                fill_common(*dp, p, now);
                set_number(*dp, p.value);
                if (p.exemplar)
                    fill_exemplar(*dp->add_exemplars(), *p.exemplar);
                break;
            }
            case PointKind::Gauge: {
                auto* dp = metric->mutable_gauge()->add_data_points();
                fill_common(*dp, p, now);
                set_number(*dp, p.value);
                break;
            }
            case PointKind::ExplicitHistogram: {
                auto* dp = metric->mutable_histogram()->add_data_points();
                fill_common(*dp, p, now);
                dp->set_count(p.count);
                dp->set_sum(p.sum);
                dp->set_min(p.min);
                dp->set_max(p.max);
                // OTLP expects one count more than there are bounds: bounds 1 and 5 go with three
                // counts, for up to 1, above 1 up to 5, and above 5.
                for (auto c : p.bucket_counts)
                    dp->add_bucket_counts(c);
                for (auto b : p.bounds)
                    dp->add_explicit_bounds(b);
                if (p.exemplar)
                    fill_exemplar(*dp->add_exemplars(), *p.exemplar);
                break;
            }
            case PointKind::ExponentialHistogram: {
                auto* dp = metric->mutable_exponential_histogram()->add_data_points();
                fill_common(*dp, p, now);
                dp->set_count(p.count);
                dp->set_sum(p.sum);
                dp->set_min(p.min);
                dp->set_max(p.max);
                // The scale gives the offsets below their meaning: at scale 0 bucket i spans from
                // 2^i to 2^(i+1), at scale 1 each of those is split in two.
                dp->set_scale(p.scale);
                dp->set_zero_count(p.zero_count);
                fill_buckets(*dp->mutable_positive(), p.positive);
                fill_buckets(*dp->mutable_negative(), p.negative);
                // Tells the receiver that the zero bucket stands for the value zero alone, not for
                // a range around it.
                dp->set_zero_threshold(0);
                if (p.exemplar)
                    fill_exemplar(*dp->add_exemplars(), *p.exemplar);
                break;
            }
        }
    });
    if (!any)
        return std::nullopt;
    return request;
}

}  // namespace tarvex::otlp::metrics
