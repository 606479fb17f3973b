/*
 * Turns metric events into Prometheus series and writes them as text or as length-prefixed
 * protobuf, encoding again only what changed since the last scrape. A recorded point goes through
 * sample_of, which picks the family kind and a double, then series_of, which finds or creates the
 * series, and then apply or observe, which changes it. Recording holds the registry lock
 * exclusively, while a scrape holds it shared and adds a second mutex for the cached bytes. Those
 * bytes are kept per run, a group of consecutive series, and an Exposition shares ownership of
 * them, so they can be sent after the locks are gone.
 */
#include "modules/observability-prometheus/metric_store.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "types/observability/metric_text.hpp"

namespace tarvex::prometheus {

namespace obs = observability;

namespace {

// ---------------------------------------------------------------------------------------------
// Text pieces

void append_unsigned(std::string& out, std::uint64_t value) {
    // The largest 64-bit number has 20 digits, so to_chars cannot run out of room and its error
    // code needs no check.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void append_value(std::string& out, double value) {
    // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        // Whole numbers go through an integer because the shortest form of a double may use an
        // exponent: 100000.0 would come out as 1e+05. The 1e15 limit in the condition keeps the
        // cast well inside the 64-bit range.
        char digits[24];
        auto end =
            std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(value)).ptr;
        out.append(digits, end);
    } else {
        char digits[32];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    }
}

void append_escaped(std::string& out, std::string_view text) {
    // A first pass looks for the three characters that need escaping, so that text without them is
    // appended in one piece.
    bool plain = true;
    for (char c : text)
        if (c == '\\' || c == '"' || c == '\n') {
            plain = false;
            break;
        }
    if (plain) {
        out += text;
        return;
    }
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
}

// `{a="1",b="2"}` from a series' label text, with `le` last when given; nothing for no labels.
void append_labels(std::string& out, const std::string& label_text, std::string_view le = {}) {
    if (label_text.empty() && le.empty())
        return;
    out += '{';
    out += label_text;
    if (!le.empty()) {
        // The comma depends on other labels being there: {le="+Inf"} without any,
        // {a="1",le="+Inf"} with one. label_text goes in as it is because series_for already
        // escaped it.
        if (!label_text.empty())
            out += ',';
        out += "le=\"";
        out += le;
        out += '"';
    }
    out += '}';
}

// Follows the sample value on the same line, as in ` # {trace_id="ab",span_id="cd"} 2`, so the
// caller must add the newline afterwards.
void append_exemplar(std::string& out, const std::optional<Exemplar>& exemplar) {
    if (!exemplar)
        return;
    out += " # {trace_id=\"";
    append_escaped(out, exemplar->trace_id);
    out += "\",span_id=\"";
    append_escaped(out, exemplar->span_id);
    out += "\"} ";
    append_value(out, exemplar->value);
}

std::string bound_text(double bound) {
    return obs::shortest_decimal(bound);
}

// ---------------------------------------------------------------------------------------------
// Protobuf pieces (proto2 wire format)

void put_varint(std::string& out, std::uint64_t v) {
    // Seven bits go into each byte, lowest first, and the top bit says that more follow: 300
    // becomes AC 02. Zero skips the loop and still writes one byte.
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

void put_tag(std::string& out, unsigned field, unsigned wire) {
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | wire);
}

// Wire type 1 is eight bytes, lowest first. They are copied in the host's order, which is the same
// on a little-endian machine.
void put_double(std::string& out, unsigned field, double value) {
    put_tag(out, field, 1);
    char bytes[8];
    std::memcpy(bytes, &value, 8);
    out.append(bytes, 8);
}

void put_uint(std::string& out, unsigned field, std::uint64_t value) {
    put_tag(out, field, 0);
    put_varint(out, value);
}

// Zigzag coding keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. The right
// shift turns a negative value into all ones, which flips the doubled bits.
void put_sint(std::string& out, unsigned field, std::int64_t value) {
    put_tag(out, field, 0);
    put_varint(out,
               (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
}

// Serves text and nested messages alike. The length stands in front, so a nested message must be
// complete in its own string before it is passed here.
void put_bytes(std::string& out, unsigned field, std::string_view bytes) {
    put_tag(out, field, 2);
    put_varint(out, bytes.size());
    out += bytes;
}

std::string label_pair(std::string_view name, std::string_view value) {
    std::string m;
    put_bytes(m, 1, name);
    put_bytes(m, 2, value);
    return m;
}

std::string exemplar_message(const Exemplar& e) {
    std::string m;
    put_bytes(m, 1, label_pair("trace_id", e.trace_id));
    put_bytes(m, 1, label_pair("span_id", e.span_id));
    put_double(m, 2, e.value);
    return m;
}

// Packs a sparse, sorted bucket map into spans of neighbouring indexes plus count differences.
// Indexes 3, 4, 7 with counts 5, 2, 4 give the spans (offset 3, length 2) and (offset 2, length 1)
// and the deltas 5, -3, 2. The ascending order of std::map is what makes the runs of neighbours
// visible.
void put_spans(std::string& out, unsigned span_field, unsigned delta_field,
               const std::map<std::int32_t, std::uint64_t>& buckets) {
    std::int32_t previous_index = 0;
    std::int64_t previous_count = 0;
    bool first = true;
    std::string span;
    std::int32_t span_offset = 0;
    std::uint32_t span_length = 0;
    std::string deltas;
    auto flush = [&] {
        // The length is still zero when the map was empty, and then no span is written.
        if (span_length == 0)
            return;
        std::string m;
        put_sint(m, 1, span_offset);
        put_uint(m, 2, span_length);
        put_bytes(out, span_field, m);
    };
    for (const auto& [index, count] : buckets) {
        if (first) {
            // The first span's offset is the bucket index itself; later offsets count the empty
            // buckets skipped since the previous span.
            span_offset = index;
            span_length = 1;
            first = false;
        } else if (index == previous_index + 1) {
            ++span_length;
        } else {
            flush();
            span_offset = index - previous_index - 1;
            span_length = 1;
        }
        auto c = static_cast<std::int64_t>(count);
        put_sint(deltas, delta_field, c - previous_count);
        previous_count = c;
        previous_index = index;
    }
    flush();
    // The deltas are collected apart because the spans are written straight to the output and must
    // all come before them.
    out += deltas;
}

// Built once, on the first call. The eight bounds run from 0.5 up to about 0.917, inside the range
// 0.5 to 1 that frexp returns for its fraction.
const std::vector<double>& native_bounds() {
    // frexp fractions at which the buckets of schema 3 start: 2^((i - 8) / 8) for i < 8.
    static const std::vector<double> bounds = [] {
        std::vector<double> b;
        for (int i = 0; i < 8; ++i)
            b.push_back(std::exp2((i - 8) / 8.0));
        return b;
    }();
    return bounds;
}

// ---------------------------------------------------------------------------------------------
// Conversions

std::string attribute_value_text(const obs::AttributeValue& value) {
    struct Visitor {
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(obs::FixedText s) const { return std::string(s); }
        // True and the integer 1 give the same label text. Their raw attribute keys differ by
        // type, but both lead to the same series through by_labels.
        std::string operator()(bool b) const { return b ? "1" : "0"; }
        std::string operator()(std::int64_t n) const { return std::to_string(n); }
        std::string operator()(double d) const { return obs::shortest_decimal(d); }
    };
    return std::visit(Visitor{}, value);
}

std::string replace_dots(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '.', '_');
    return out;
}

bool has_exemplar(const obs::MetricEvent& metric) {
    return metric.exemplar_context && metric.exemplar_context->sampled();
}

// The point's exemplar written over the one in `slot`, whose texts keep their storage: a series
// takes a new exemplar with nearly every point. The point must have one.
template <typename Ids>
void assign_exemplar(std::optional<Exemplar>& slot, const Ids& ids, double value) {
    if (!slot)
        slot.emplace();
    slot->trace_id.assign(ids.trace_id_view());
    slot->span_id.assign(ids.span_id_view());
    slot->value = value;
}

// The context is dereferenced unchecked, so callers test has_exemplar first.
void assign_exemplar(std::optional<Exemplar>& slot, const obs::MetricEvent& metric,
                     double value) {
    assign_exemplar(slot, *metric.exemplar_context, value);
}

// The zero byte after each piece keeps ("a", "bc") and ("ab", "c") apart. Order counts too: the
// same labels in another order form another key.
std::string series_key(const LabelSet& labels) {
    std::string key;
    for (const auto& [name, value] : labels) {
        key += name;
        key += '\0';
        key += value;
        key += '\0';
    }
    return key;
}

// `exemplar_source`, when given, holds the ids of the exemplar the observation's bucket takes.
template <typename Source = obs::MetricEvent>
void observe(Family& family, Series& series, double value, const Source* exemplar_source) {
    family.touch(series);
    // A NaN observation counts in +Inf and in the count, but leaves the sum usable.
    if (!std::isnan(value))
        series.sum += value;
    ++series.count;
    // Starts at the +Inf bucket, the extra slot behind the last bound. NaN stays there because it
    // cannot be compared with the bounds.
    std::size_t index = family.bounds.size();
    if (!std::isnan(value)) {
        // Finds the first bound not below the value, so a value equal to a bound counts in that
        // bucket, as "le" demands. With bounds 1, 2, 5 the value 2 lands in slot 1, 2.5 in slot 2
        // and 9 in slot 3, which is +Inf.
        auto it = std::lower_bound(family.bounds.begin(), family.bounds.end(), value);
        index = static_cast<std::size_t>(it - family.bounds.begin());
    }
    ++series.buckets[index];
    // The kind must be tested because series_for sizes bucket_exemplars for this kind only; for
    // the other histogram kind the vector is empty.
    if (exemplar_source && family.kind == FamilyKind::ExemplarHistogram)
        assign_exemplar(series.bucket_exemplars[index], *exemplar_source, value);
    if (series.native && !std::isnan(value))
        series.native->observe(value);
}

void put_piece(std::string& out, std::string_view piece) {
    // The length is written in the host's byte order, which is enough for a key that is only
    // compared in memory.
    auto n = static_cast<std::uint32_t>(piece.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out += piece;
}

// The attributes as written, each piece with its length, so that no two lists give one key.
void raw_attribute_key(std::string& out, const std::vector<obs::Attribute>& attributes) {
    out.clear();
    for (const auto& attribute : attributes) {
        put_piece(out, attribute.name);
        // The type goes into the key because values of different types can share their bytes: the
        // integer 0 and the float 0.0 are both eight zero bytes. It also fixes the width of the
        // plain values, which therefore carry no length.
        out += static_cast<char>('0' + attribute.value.index());
        std::visit(
            [&out](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, obs::FixedText>)
                    put_piece(out, v);
                else
                    out.append(reinterpret_cast<const char*>(&v), sizeof v);
            },
            attribute.value);
    }
}

void apply(Family& family, Series& series, const obs::MetricEvent& metric, double value) {
    using Type = obs::InstrumentKind::Type;
    family.touch(series);
    switch (metric.instrument.type) {
        case Type::Counter:
            series.value += value;
            // A point without a sampled context clears the exemplar, so an exemplar on a counter
            // belongs to its latest point and not to an older one.
            if (has_exemplar(metric))
                assign_exemplar(series.exemplar, metric, value);
            else
                series.exemplar.reset();
            break;
        case Type::Gauge:
            series.value = value;
            break;
        // An up-down counter shares the gauge family kind but adds its points, whereas a gauge
        // keeps just the last one.
        case Type::UpDownCounter:
            series.value += value;
            break;
        case Type::Histogram:
            observe(family, series, value, has_exemplar(metric) ? &metric : nullptr);
            break;
    }
}

}  // namespace

// -------------------------------------------------------------------------------------------------

void NativeHistogramState::observe(double value) {
    // The value must not be NaN; the free observe function filters that out. Bucket k covers
    // magnitudes above 2^((k-1)/8) up to and including 2^(k/8). For 3, frexp gives 0.75 and
    // exponent 2, the search gives 5, and the key is 5 + 8 = 13, whose upper bound is about 3.08.
    double magnitude = std::fabs(value);
    if (magnitude <= zero_threshold) {
        ++zero_count;
        return;
    }
    std::int32_t key;
    if (std::isinf(magnitude)) {
        // The exponent frexp gives for an infinity is unspecified, so infinities get the largest
        // key as a bucket of their own.
        key = std::numeric_limits<std::int32_t>::max();
    } else {
        int exponent = 0;
        double fraction = std::frexp(magnitude, &exponent);
        const auto& bounds = native_bounds();
        // A fraction above the last bound gives 8, which carries into the next power of two: 0.95
        // has exponent 0, so its key is 8 - 8 = 0, the bucket that ends at 1.
        auto at = std::lower_bound(bounds.begin(), bounds.end(), fraction) - bounds.begin();
        key = static_cast<std::int32_t>(at) +
              (exponent - 1) * static_cast<std::int32_t>(bounds.size());
    }
    ++(value > 0 ? positive : negative)[key];
}

// Finds the series for the labels or creates it; the callers hold the registry lock exclusively.
// The reference stays good when more series are added, because the vector holds pointers and
// growth moves only those. by_labels and by_raw rely on this too.
Series& Family::series_for(const LabelSet& labels) {
    auto make = [&](LabelSet set) -> Series& {
        auto s = std::make_unique<Series>();
        s->labels = std::move(set);
        // The label text is built and escaped once here, so the text encoder can paste it into
        // each line unchanged.
        for (const auto& [name, value] : s->labels) {
            if (!s->label_text.empty())
                s->label_text += ',';
            s->label_text += name;
            s->label_text += "=\"";
            append_escaped(s->label_text, value);
            s->label_text += '"';
        }
        if (kind == FamilyKind::Histogram || kind == FamilyKind::ExemplarHistogram) {
            // One slot more than there are bounds, for +Inf. This matches le_texts, which the text
            // encoder walks with the same index.
            s->buckets.assign(bounds.size() + 1, 0);
            if (kind == FamilyKind::ExemplarHistogram)
                s->bucket_exemplars.resize(bounds.size() + 1);
            if (native)
                s->native = std::make_unique<NativeHistogramState>();
        }
        // Joins the last run, or opens one when that is full. The estimate needs only be
        // near: it keeps runs of a size that is cheap to encode again and to send.
        if (runs.empty() || runs.back().estimate >= kRunTargetBytes) {
            EncodedRun run;
            run.first = series.size();
            runs.push_back(std::move(run));
        }
        // Estimates the text size. A histogram has one line per le text plus sum and count, so
        // three bounds give 4 + 2 = 6 lines; other kinds have one. The 32 leaves room for the
        // value and the punctuation.
        const std::size_t lines = le_texts.empty() ? 1 : le_texts.size() + 2;
        auto& run = runs.back();
        run.estimate += lines * (name.size() + s->label_text.size() + 32);
        ++run.count;
        // The run's cached bytes do not contain the new series yet. Earlier runs are untouched, so
        // adding a series costs the encoding of one run at most.
        run.dirty = true;
        s->run = static_cast<std::uint32_t>(runs.size() - 1);
        series.push_back(std::move(s));
        return *series.back();
    };
    // A family without labels has a single series, and the labels passed in are not looked at.
    if (!labelled)
        return series.empty() ? make({}) : *series.front();
    std::string key = series_key(labels);
    auto it = by_labels.find(key);
    if (it != by_labels.end())
        return *it->second;
    Series& created = make(labels);
    by_labels.emplace(std::move(key), &created);
    return created;
}

// Claims the sample names a family of this kind may use and returns null when one of them is
// taken. A counter x claims x, x_total and x_created, so a later gauge named x_total is refused.
// The returned pointer stays valid as more families are added, since each is held by its own
// unique_ptr.
Family* MetricRegistry::add_family(std::string name, std::string help, FamilyKind kind,
                                   bool labelled, std::vector<double> bounds, bool native) {
    std::vector<std::string> names{name};
    if (kind == FamilyKind::Counter) {
        names.push_back(name + "_total");
        names.push_back(name + "_created");
    } else if (kind != FamilyKind::Gauge) {
        for (const char* suffix : {"_bucket", "_count", "_sum", "_created"})
            names.push_back(name + suffix);
    }
    // All names are checked before the first is claimed, so a refused family leaves no names
    // behind.
    for (const auto& n : names)
        if (taken_.contains(n))
            return nullptr;
    for (auto& n : names)
        taken_.insert(std::move(n));
    auto family = std::make_unique<Family>();
    family->name = std::move(name);
    family->help = std::move(help);
    // The closing full stop is added here, which is why build_help_text strips those at the end of
    // a description.
    family->help += '.';
    family->kind = kind;
    family->labelled = labelled;
    family->bounds = std::move(bounds);
    family->native = native;
    auto& header = family->text_header;
    header += "# TYPE ";
    header += family->name;
    header += kind == FamilyKind::Counter ? " counter\n"
              : kind == FamilyKind::Gauge ? " gauge\n"
                                          : " histogram\n";
    header += "# HELP ";
    header += family->name;
    header += ' ';
    append_escaped(header, family->help);
    header += '\n';
    // le_texts stays empty for other kinds, and series_for reads that as one line per series.
    if (kind == FamilyKind::Histogram || kind == FamilyKind::ExemplarHistogram) {
        for (double b : family->bounds)
            family->le_texts.push_back(bound_text(b));
        family->le_texts.emplace_back("+Inf");
    }
    auto& proto = family->proto_header;
    // In protobuf the counter's "_total" belongs to the family name, while in text the header has
    // the bare name and the sample line gets the suffix.
    put_bytes(proto, 1, kind == FamilyKind::Counter ? family->name + "_total" : family->name);
    put_bytes(proto, 2, family->help);
    put_uint(proto, 3, kind == FamilyKind::Counter ? 0 : kind == FamilyKind::Gauge ? 1 : 4);
    // With this run in place a family has its header encoded even while it has no series, since
    // encode_run writes the header in front of run 0.
    family->runs.emplace_back();  // the header's, before any series
    families_.push_back(std::move(family));
    return families_.back().get();
}

namespace {

// The lines of one series, exactly as they stand in the exposition.
void encode_series_text(const Family& family, const Series& series, std::string& out) {
    const bool histogram =
        family.kind == FamilyKind::Histogram || family.kind == FamilyKind::ExemplarHistogram;
    if (!histogram) {
        out += family.name;
        if (family.kind == FamilyKind::Counter)
            out += "_total";
        append_labels(out, series.label_text);
        out += ' ';
        append_value(out, series.value);
        if (family.kind == FamilyKind::Counter)
            append_exemplar(out, series.exemplar);
        out += '\n';
        return;
    }
    const auto& les = family.le_texts;
    // The series stores separate counts for each bucket, and the format wants running totals:
    // stored 2, 3, 1 are written as 2, 5, 6.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < les.size(); ++i) {
        cumulative += series.buckets[i];
        out += family.name;
        out += "_bucket";
        append_labels(out, series.label_text, les[i]);
        out += ' ';
        append_unsigned(out, cumulative);
        // The vector is empty for the native kind, so it must be checked before it is indexed.
        if (!series.bucket_exemplars.empty())
            append_exemplar(out, series.bucket_exemplars[i]);
        out += '\n';
    }
    // A sum that is negative, or next to negative buckets, is not allowed: the count goes with
    // it.
    const bool negative_bounds = !family.bounds.empty() && family.bounds.front() < 0;
    // Looking at the first bound is enough because clean_bounds sorted them. A sum that became
    // NaN, as +Inf and -Inf added together do, also fails the comparison and drops both lines.
    if (!negative_bounds && series.sum >= 0) {
        out += family.name;
        out += "_sum";
        append_labels(out, series.label_text);
        out += ' ';
        append_value(out, series.sum);
        out += '\n';
        out += family.name;
        out += "_count";
        append_labels(out, series.label_text);
        out += ' ';
        append_unsigned(out, series.count);
        out += '\n';
    }
}

// One series as a MetricFamily's `metric` field, exactly as it stands in the family message.
void encode_series_protobuf(const Family& family, const Series& series, std::string& out) {
    // The metric is assembled in its own string because its length has to be written before its
    // content.
    std::string metric;
    std::string inner;
    for (const auto& [name, value] : series.labels)
        put_bytes(metric, 1, label_pair(name, value));
    if (family.kind == FamilyKind::Counter) {
        put_double(inner, 1, series.value);
        if (series.exemplar)
            put_bytes(inner, 2, exemplar_message(*series.exemplar));
        put_bytes(metric, 3, inner);
    } else if (family.kind == FamilyKind::Gauge) {
        put_double(inner, 1, series.value);
        put_bytes(metric, 2, inner);
    } else {
        put_uint(inner, 1, series.count);
        // The sum goes out here whatever its sign, unlike in the text form.
        put_double(inner, 2, series.sum);
        std::uint64_t cumulative = 0;
        std::string bucket;
        for (std::size_t i = 0; i < series.buckets.size(); ++i) {
            cumulative += series.buckets[i];
            bucket.clear();
            put_uint(bucket, 1, cumulative);
            // The last bucket has no entry in bounds, so its upper bound is written as infinity.
            put_double(bucket, 2,
                       i < family.bounds.size() ? family.bounds[i]
                                                : std::numeric_limits<double>::infinity());
            if (!series.bucket_exemplars.empty() && series.bucket_exemplars[i])
                put_bytes(bucket, 3, exemplar_message(*series.bucket_exemplars[i]));
            put_bytes(inner, 3, bucket);
        }
        // Only families made with native buckets have this state. The classic buckets above are
        // written as well, so both forms go out together.
        if (const auto* native = series.native.get()) {
            put_sint(inner, 5, native->schema);
            put_double(inner, 6, native->zero_threshold);
            put_uint(inner, 7, native->zero_count);
            put_spans(inner, 9, 10, native->negative);
            put_spans(inner, 12, 13, native->positive);
        }
        put_bytes(metric, 7, inner);
    }
    put_bytes(out, 4, metric);
}

// Encodes run `index` of `family` again into `scratch`: the series changed since it was last
// encoded (all of them when `all`), the others copied from the run's previous bytes.
void encode_run(const Family& family, std::size_t index, ExpositionFormat format, bool all,
                std::string& scratch, std::vector<std::uint32_t>& offsets) {
    EncodedRun& run = family.runs[index];
    const std::string* previous = run.bytes ? run.bytes.get() : nullptr;
    // There is one offset more than there are series, the last marking the end. The run may have
    // gained series since then, and those have no earlier bytes to copy.
    const std::size_t previous_count = run.offsets.empty() ? 0 : run.offsets.size() - 1;
    scratch.clear();
    // An eighth on top of the old size leaves room for growing numbers and new series without
    // another allocation.
    scratch.reserve(previous ? previous->size() + previous->size() / 8 + 256 : run.estimate);
    offsets.clear();
    // The header stands in front of the first run only. It is written before the first offset is
    // taken, so it is not part of any series' bytes and is written anew each time.
    if (index == 0)
        scratch += format == ExpositionFormat::Text ? family.text_header : family.proto_header;
    for (std::size_t i = 0; i < run.count; ++i) {
        const Series& series = *family.series[run.first + i];
        offsets.push_back(static_cast<std::uint32_t>(scratch.size()));
        // A format change must override the version test: an unchanged series still has its bytes
        // in the other format.
        if (!all && previous && i < previous_count && series.encoded_version == series.version) {
            // With offsets 40, 95, 150 the first series is the 55 bytes from position 40.
            scratch.append(*previous, run.offsets[i], run.offsets[i + 1] - run.offsets[i]);
            continue;
        }
        if (format == ExpositionFormat::Text)
            encode_series_text(family, series, scratch);
        else
            encode_series_protobuf(family, series, scratch);
    }
    offsets.push_back(static_cast<std::uint32_t>(scratch.size()));
    // Bytes nobody else holds are reused; bytes a scrape still sends are left to it.
    if (run.bytes && run.bytes.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);  // that scrape's reads came first
        run.bytes->swap(scratch);
    } else {
        run.bytes = std::make_shared<std::string>(std::move(scratch));
        scratch = std::string();
    }
    // Offsets and bytes are replaced together, since the next call uses one to cut up the other.
    run.offsets.swap(offsets);
    run.dirty = false;
    // Only now: a failure above leaves the run to be encoded again from its previous bytes.
    for (std::size_t i = 0; i < run.count; ++i) {
        const Series& series = *family.series[run.first + i];
        series.encoded_version = series.version;
    }
}

}  // namespace

// The pieces are views into the prefixes and the held run bytes, so this works only while the
// exposition still has both.
void Exposition::append_to(std::string& out) const {
    out.reserve(out.size() + size);
    for (auto piece : pieces)
        out += piece;
}

// The caller must hold the registry lock, shared or exclusive, so that no series changes
// meanwhile. The encoding mutex keeps scrapes apart from each other, because even this const
// method rewrites the cached bytes and the scratch buffers.
void MetricRegistry::collect(ExpositionFormat format, Exposition& out) const {
    std::lock_guard encoding(encoding_);
    // The cache holds one format at a time. Scrapes that alternate between text and protobuf
    // therefore encode everything each time.
    const bool all = encoded_format_ != format;
    encoded_format_ = format;
    out.clear();
    // Ten bytes is the longest varint a 64-bit size can need.
    if (format == ExpositionFormat::Protobuf)
        out.prefixes.reserve(families_.size() * 10);  // no reallocation under the pieces
    for (const auto& family : families_) {
        std::size_t family_size = 0;
        for (std::size_t i = 0; i < family->runs.size(); ++i) {
            if (all || family->runs[i].dirty)
                encode_run(*family, i, format, all, scratch_, scratch_offsets_);
            // The size goes in front of the family in protobuf, so all of its runs must be encoded
            // before any piece is added. That is why the runs are walked twice.
            family_size += family->runs[i].bytes->size();
        }
        if (format == ExpositionFormat::Protobuf) {
            const std::size_t at = out.prefixes.size();
            put_varint(out.prefixes, family_size);
            // The view starts at the bytes just written, since the prefixes of earlier families
            // stand before them in the same string.
            out.add(std::string_view(out.prefixes).substr(at));
        }
        for (const auto& run : family->runs) {
            if (run.bytes->empty())
                continue;
            // This share keeps the bytes alive and unchanged: while it exists, encode_run puts new
            // bytes into a new string instead of reusing this one.
            out.held.push_back(run.bytes);
            out.add(*run.bytes);
        }
    }
}

// Takes no registry lock, unlike scrape_text. It is for callers that already hold it, since a
// shared_mutex must not be locked twice by one thread.
void MetricRegistry::encode_text(std::string& out) const {
    Exposition exposition;
    collect(ExpositionFormat::Text, exposition);
    exposition.append_to(out);
}

void MetricRegistry::encode_protobuf(std::string& out) const {
    Exposition exposition;
    collect(ExpositionFormat::Protobuf, exposition);
    exposition.append_to(out);
}

// The shared lock ends with this call, yet the result stays readable because it holds the run
// bytes itself.
void MetricRegistry::scrape(ExpositionFormat format, Exposition& out) const {
    std::shared_lock lock(mutex_);
    collect(format, out);
}

// The copy into the output happens after the registry lock is released, so recording does not wait
// for it.
void MetricRegistry::scrape_text(std::string& out) const {
    Exposition exposition;
    scrape(ExpositionFormat::Text, exposition);
    exposition.append_to(out);
}

// -------------------------------------------------------------------------------------------------

ScrapeMetrics ScrapeMetrics::register_in(MetricRegistry& registry) {
    std::unique_lock lock(registry.mutex());
    std::vector<double> bounds;
    // Fourteen bounds, each double the one before, from 0.001 s to 0.001 * 2^13 = 8.192 s.
    for (int k = 0; k <= 13; ++k)
        bounds.push_back(0.001 * std::exp2(k));
    ScrapeMetrics metrics;
    metrics.duration = registry.add_family("tarvex_prometheus_scrape_duration_seconds",
                                           "Duration of Prometheus scrape requests in seconds",
                                           FamilyKind::Histogram, false, std::move(bounds));
    // The name has no "_total" because the encoders add it to counters themselves.
    metrics.scrapes = registry.add_family("tarvex_prometheus_scrape",
                                          "Total number of Prometheus scrape requests",
                                          FamilyKind::Counter, false, {});
    metrics.errors = registry.add_family("tarvex_prometheus_scrape_errors",
                                         "Total number of failed Prometheus scrape requests",
                                         FamilyKind::Counter, false, {});
    // Every family shows from the first scrape on, at zero.
    metrics.duration->series_for({});
    metrics.scrapes->series_for({});
    metrics.errors->series_for({});
    return metrics;
}

void ScrapeMetrics::count_scrape(MetricRegistry& registry) const {
    std::unique_lock lock(registry.mutex());
    auto& series = scrapes->series_for({});
    series.value += 1;
    // encode_run copies the old bytes of a series whose version has not moved, so the touch has to
    // go with the change, under the same lock.
    scrapes->touch(series);
}

void ScrapeMetrics::count_error(MetricRegistry& registry) const {
    std::unique_lock lock(registry.mutex());
    auto& series = errors->series_for({});
    series.value += 1;
    errors->touch(series);
}

void ScrapeMetrics::observe_duration(MetricRegistry& registry, double seconds) const {
    std::unique_lock lock(registry.mutex());
    // The typed null means no exemplar; the template could not deduce its source type from a bare
    // nullptr. observe touches the series itself, so no further call is needed.
    observe(*duration, duration->series_for({}), seconds,
            static_cast<const obs::MetricEvent*>(nullptr));
}

// -------------------------------------------------------------------------------------------------

std::string sanitize_metric_name(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 1);
    // A name may not start with a digit, so it gets an underscore in front: "5xx.count" becomes
    // "_5xx_count".
    if (!name.empty() && name.front() >= '0' && name.front() <= '9')
        out += '_';
    for (char c : name) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        // Works byte by byte, so a two-byte letter becomes two underscores. Different names can
        // end up equal, such as "a.b" and "a_b"; add_family refuses such a second family, and
        // build_labels keeps the first label.
        out += ok ? c : '_';
    }
    if (out.empty())
        out = "_";
    return out;
}

std::string sanitize_label_value(std::string_view value) {
    return obs::clean_metric_text(value);
}

std::string build_help_text(const obs::MetricEvent& metric) {
    std::string help;
    if (!metric.description.empty()) {
        std::string_view d = metric.description;
        // add_family appends one full stop, so those already there are removed. "Requests." with
        // the unit "s" becomes "Requests (unit: s)" here.
        while (!d.empty() && d.back() == '.')
            d.remove_suffix(1);
        help = d;
    } else {
        help = "No description provided";
    }
    if (!metric.unit.empty()) {
        help += " (unit: ";
        help += metric.unit;
        help += ')';
    }
    return help;
}

std::vector<double> clean_bounds(std::vector<double> bounds) {
    // An infinite bound would repeat the +Inf bucket that each histogram gets anyway, and a NaN
    // would break the ordering that sort relies on.
    std::erase_if(bounds, [](double b) { return !std::isfinite(b); });
    std::sort(bounds.begin(), bounds.end());
    // std::unique removes only equal neighbours, so the sort must come first. The bounds 5, 1, 5
    // and infinity end as 1, 5; a repeated bound would give two lines with the same le.
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    return bounds;
}

PrometheusMetricStore::PrometheusMetricStore(SharedMetricRegistry registry,
                                             std::vector<obs::BaggagePromotionRule> rules,
                                             obs::SharedControlPlaneMetadata control_plane,
                                             bool native_histograms)
    : registry_(std::move(registry)),
      rules_(std::move(rules)),
      control_plane_(std::move(control_plane)),
      native_histograms_(native_histograms) {}

// The order of the three sources is their precedence: attributes first, then baggage, then control
// plane entries, because a name already present is not replaced. Baggage values are also counted
// in tally_, so building labels is not free of side effects.
LabelSet PrometheusMetricStore::build_labels(const obs::MetricEvent& metric) {
    LabelSet labels;
    auto add = [&labels](std::string name, std::string value) {
        // A repeated name keeps its first value: a series may hold a label name once.
        for (const auto& existing : labels)
            if (existing.first == name)
                return;
        labels.emplace_back(std::move(name), std::move(value));
    };
    for (const auto& attribute : metric.attributes)
        add(sanitize_metric_name(replace_dots(attribute.name)),
            sanitize_label_value(attribute_value_text(attribute.value)));
    if (!rules_.empty() && metric.exemplar_context && metric.exemplar_context->baggage) {
        auto pairs = obs::parse_baggage_header(*metric.exemplar_context->baggage, rules_,
                                               obs::BaggageSignal::Metrics);
        for (auto& [name, value] : pairs) {
            std::optional<std::uint64_t> cap;
            // The rule is matched by the name as written, before dots and other characters are
            // replaced. The first match supplies the limit, and without a match the limit stays
            // empty.
            for (const auto& rule : rules_)
                if (rule.attribute_name() == name) {
                    cap = rule.max_distinct;
                    break;
                }
            // When no value comes back, the label is left out and the point is still recorded.
            if (auto kept = obs::track_baggage_value(tally_, name, value, cap))
                add(sanitize_metric_name(replace_dots(name)), std::move(*kept));
        }
    }
    if (control_plane_)
        for (const auto& [key, value] : *control_plane_)
            add(sanitize_metric_name("tarvex_control_plane_" + key), value);
    return labels;
}

// Chooses the family kind and converts the value to double; false means that the point is dropped.
// It reads no series and needs no lock, so callers run it before locking.
bool PrometheusMetricStore::sample_of(const obs::MetricEvent& metric, const obs::MetricValue& raw,
                                      FamilyKind& kind, double& value) const {
    using Type = obs::InstrumentKind::Type;
    const auto* as_float = std::get_if<double>(&raw);
    const auto* as_unsigned = std::get_if<std::uint64_t>(&raw);
    const auto* as_signed = std::get_if<std::int64_t>(&raw);
    switch (metric.instrument.type) {
        case Type::Counter:
            kind = FamilyKind::Counter;
            if (as_float) {
                if (!(*as_float >= 0))
                    return false;  // negative or NaN
                value = *as_float;
            } else if (as_unsigned) {
                // A double holds whole numbers exactly up to 2^53; larger counts are rounded.
                value = static_cast<double>(*as_unsigned);
            } else {
                return false;
            }
            break;
        case Type::Gauge:
        case Type::UpDownCounter:
            kind = FamilyKind::Gauge;
            if (as_float) {
                // Up-down counters add their points, and one NaN would make the total NaN for
                // good. A gauge may take it, since its next point overwrites it.
                if (std::isnan(*as_float) && metric.instrument.type == Type::UpDownCounter)
                    return false;
                value = *as_float;
            } else if (as_signed) {
                value = static_cast<double>(*as_signed);
            } else if (metric.instrument.type == Type::Gauge) {
                // Reached only when the value is neither a float nor signed, so the unsigned
                // pointer is the one that is set.
                value = static_cast<double>(*as_unsigned);
            } else {
                return false;
            }
            break;
        case Type::Histogram:
            // This choice also settles the buckets: series_of honours an instrument's own
            // boundaries for the native kind only, while the other kind uses the defaults and
            // keeps an exemplar per bucket.
            kind = native_histograms_ ? FamilyKind::Histogram : FamilyKind::ExemplarHistogram;
            if (as_float)
                value = *as_float;
            else if (as_unsigned)
                value = static_cast<double>(*as_unsigned);
            else
                return false;
            break;
        default:
            return false;
    }
    return true;
}

void PrometheusMetricStore::record(const obs::MetricEvent& metric) {
    FamilyKind kind;
    double value = 0;
    if (!sample_of(metric, metric.value, kind, value))
        return;
    // The lock is created open because series_of takes it and may release it in between. It is
    // held when series_of returns, so the change below is made under it.
    std::unique_lock lock(registry_->mutex(), std::defer_lock);
    Family* family = nullptr;
    Series* series = series_of(metric, kind, lock, family);
    if (series != nullptr)
        apply(*family, *series, metric, value);
}

void PrometheusMetricStore::record(const obs::MetricAggregate& gathered) {
    if (!gathered.metric)
        return;
    const obs::MetricEvent& metric = *gathered.metric;
    FamilyKind kind;
    double value = 0;
    // For a histogram the 0.0 passed below only lets sample_of choose the kind. The real values
    // come from the observations, and value is not used.
    const bool histogram = metric.instrument.type == obs::InstrumentKind::Type::Histogram;
    // A histogram's points are its observations, all floats by now.
    if (!sample_of(metric, histogram ? obs::MetricValue(0.0) : gathered.total, kind, value))
        return;
    std::unique_lock lock(registry_->mutex(), std::defer_lock);
    Family* family = nullptr;
    Series* series = series_of(metric, kind, lock, family);
    if (series == nullptr)
        return;
    if (!histogram) {
        // The first point carries no trace context: this leaves the series without exemplar,
        // and the last point's exemplar, if any, is put back.
        apply(*family, *series, metric, value);
        if (kind == FamilyKind::Counter && gathered.exemplar)
            assign_exemplar(series->exemplar, *gathered.exemplar,
                            static_cast<double>(gathered.exemplar_value));
        return;
    }
    // The exemplar list may be shorter than the observations or have gaps; an observation without
    // an entry is counted without an exemplar.
    for (std::size_t i = 0; i < gathered.observations.size(); ++i) {
        const obs::PointExemplar* exemplar = nullptr;
        if (i < gathered.exemplars.size() && gathered.exemplars[i])
            exemplar = &*gathered.exemplars[i];
        observe(*family, *series, gathered.observations[i], exemplar);
    }
}

// Returns the series for the event, or null when the point must be dropped. The lock is held on
// every return, null included. raw_key_ is filled before the lock is taken, so calls on the same
// store must not overlap.
Series* PrometheusMetricStore::series_of(const obs::MetricEvent& metric, FamilyKind kind,
                                         std::unique_lock<std::shared_mutex>& lock,
                                         Family*& family) {
    // Labels that depend on the attributes alone are found again by the attributes as written.
    const bool cacheable =
        rules_.empty() || !metric.exemplar_context || !metric.exemplar_context->baggage;
    if (cacheable)
        raw_attribute_key(raw_key_, metric.attributes);

    lock.lock();
    auto found = families_.find(metric.name);
    Series* series = nullptr;
    if (found != families_.end()) {
        family = found->second;
        // A null entry marks a name that add_family refused. A name first seen with one kind keeps
        // it, so a gauge point for an existing counter is dropped.
        if (family == nullptr || family->kind != kind)
            return nullptr;
        // A hit here avoids building, cleaning and comparing labels, which makes it the short path
        // for repeated attributes.
        if (cacheable)
            if (auto hit = family->by_raw.find(std::string_view(raw_key_));
                hit != family->by_raw.end())
                series = hit->second;
    }
    if (series == nullptr) {
        // Labels are built without the lock so that scrapes and other writers need not wait. The
        // family pointer read before stays valid because the registry holds each family by
        // pointer.
        lock.unlock();
        LabelSet labels = build_labels(metric);
        // "le" is the bucket bound's own label; an attribute of that name would put it twice on
        // each bucket line.
        if (kind == FamilyKind::Histogram || kind == FamilyKind::ExemplarHistogram)
            std::erase_if(labels, [](const auto& label) { return label.first == "le"; });
        lock.lock();
        if (family == nullptr) {
            std::vector<double> bounds;
            if (kind == FamilyKind::Histogram && metric.instrument.bucket_boundaries &&
                !metric.instrument.bucket_boundaries->empty())
                bounds = *metric.instrument.bucket_boundaries;
            else if (kind == FamilyKind::Histogram || kind == FamilyKind::ExemplarHistogram)
                bounds.assign(std::begin(kDefaultHistogramBuckets),
                              std::end(kDefaultHistogramBuckets));
            // Counter example: "http.requests.total" becomes "http_requests_total" and then
            // "http_requests". The size test keeps a name that is just "_total" from becoming
            // empty.
            std::string name = sanitize_metric_name(replace_dots(metric.name));
            // The counter's sample carries "_total"; a family name ending in it would repeat
            // it.
            if (kind == FamilyKind::Counter && name.size() > 6 && name.ends_with("_total"))
                name.resize(name.size() - 6);
            // Whether the family has labels is settled by its first point. If that point has none,
            // series_for puts all later points into one series.
            family = registry_->add_family(std::move(name), build_help_text(metric), kind,
                                           !labels.empty(), clean_bounds(std::move(bounds)),
                                           kind == FamilyKind::Histogram);
            // A refusal is stored as well, so later points of that name are dropped at the lookup
            // instead of building labels and trying again.
            families_.emplace(std::string(metric.name), family);
            if (family == nullptr)
                return nullptr;
        }
        // Different raw attributes can give the same cleaned labels, so a series may already exist
        // here, and several raw keys can point to it.
        series = &family->series_for(labels);
        if (cacheable)
            family->by_raw.emplace(raw_key_, series);
    }
    return series;
}

}  // namespace tarvex::prometheus
