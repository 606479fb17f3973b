// The protobuf-message builders the exporter used before it wrote the wire form itself, kept
// as the reference its bytes are compared with. Same inputs, same clock, same random ids.
#include "modules/observability-otlp/tests/reference_mapping.hpp"

#include <map>

#include "modules/observability-otlp/otlp_wire.hpp"
#include "types/observability/baggage.hpp"

namespace tarvex::otlp::reference {

namespace obs = observability;
namespace pb_common = opentelemetry::proto::common::v1;

// Stores span as the newest entry and hands back whatever it displaced, so the caller can still
// export it. That is the older span under the same key, or else, when the cache is full, the least
// recently used one. With capacity 2 and a, b inserted in turn, touch(a) then insert(c) returns b.
std::optional<Span> ReferenceSpanCache::insert(std::string key, Span span) {
    std::optional<Span> out;
    // The duplicate key is handled first because replacing it doesn't grow the cache, so no
    // unrelated span has to go even at full capacity. The list node is erased before the index
    // entry, since the index entry holds the iterator to it.
    if (auto it = index_.find(key); it != index_.end()) {
        out = std::move(it->second->span);
        order_.erase(it->second);
        index_.erase(it);
    } else if (index_.size() >= capacity_ && !order_.empty()) {
        auto& oldest = order_.back();
        out = std::move(oldest.span);
        // oldest refers into the list node, so its key must be used before pop_back destroys that
        // node.
        index_.erase(oldest.key);
        order_.pop_back();
    }
    // The list entry carries the key so that an eviction from the tail can find its index entry.
    // The key is moved from only on the next line, after this use.
    order_.push_front(ReferencePendingSpan{key, std::move(span)});
    index_.emplace(std::move(key), order_.begin());
    return out;
}

// Looks up a span and marks it as most recently used. The pointer refers to the cached span
// itself, so it is good only until that entry is replaced, evicted, removed or cleared.
const Span* ReferenceSpanCache::touch(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end())
        return nullptr;
    // Splicing relinks the node without moving the span, so the iterator stored in index_ stays
    // valid.
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->span;
}

// Takes the span out of the cache and gives it to the caller, or returns nullopt for an unknown
// key. The span is moved out before its node is erased.
std::optional<Span> ReferenceSpanCache::remove(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end())
        return std::nullopt;
    Span span = std::move(it->second->span);
    order_.erase(it->second);
    index_.erase(it);
    return span;
}

void ReferenceSpanCache::clear() {
    index_.clear();
    order_.clear();
}

namespace {

// Yields the raw bytes, not hex text: a 16-byte id becomes a 16-character string, zero bytes
// included.
template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& id) {
    return std::string(id.begin(), id.end());
}

// Only the value goes through wire::utf8_text; the key is stored as given.
void add_string(google::protobuf::RepeatedPtrField<pb_common::KeyValue>& out, std::string key,
                std::string value) {
    auto* kv = out.Add();
    kv->set_key(std::move(key));
    kv->mutable_value()->set_string_value(wire::utf8_text(value));
}

// Appends the baggage entries that parse_baggage_header returns for these rules and this signal.
// With no rules the header isn't parsed at all.
void add_baggage(google::protobuf::RepeatedPtrField<pb_common::KeyValue>& out,
                 const std::optional<obs::TraceContext>& context,
                 const std::vector<obs::BaggagePromotionRule>& rules, obs::BaggageSignal signal) {
    if (!context || !context->baggage || rules.empty())
        return;
    for (auto& [name, value] : obs::parse_baggage_header(*context->baggage, rules, signal))
        add_string(out, std::move(name), std::move(value));
}

void add_control_plane(google::protobuf::RepeatedPtrField<pb_common::KeyValue>& out,
                       const obs::SharedControlPlaneMetadata& own,
                       const obs::SharedControlPlaneMetadata& fallback) {
    // The event's own metadata replaces the fallback as a whole; the two are never merged. A key
    // "region" is written as "tarvex.control_plane.region".
    const auto& metadata = own ? own : fallback;
    if (!metadata)
        return;
    for (const auto& [key, value] : *metadata)
        add_string(out, "tarvex.control_plane." + key, value);
}

std::uint64_t to_unix_nano(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Times before the epoch become 0. Casting a negative count to unsigned would instead give a
    // date far in the future.
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Sets both ids and the flags, or nothing: if either id fails to parse, the record stays without
// trace fields.
void set_trace_fields(LogRecord& record, const obs::TraceContext* context) {
    if (!context)
        return;
    auto trace_id = parse_trace_id(context->trace_id_view());
    auto span_id = parse_span_id(context->span_id_view());
    if (!trace_id || !span_id)
        return;
    record.set_trace_id(bytes_of(*trace_id));
    record.set_span_id(bytes_of(*span_id));
    record.set_flags(context->sampled() ? 1 : 0);
}

}  // namespace

ReferenceMapper::ReferenceMapper(UnixNanoClock clock, std::uint64_t seed)
    : clock_(clock), random_(seed) {}

// An all-zero trace id is invalid, so the pair is drawn again until at least one half is nonzero.
// Each attempt takes two values from random_, and a span id attempt takes one, so the order of
// calls decides which ids a given seed produces.
std::string ReferenceMapper::random_trace_id() {
    std::array<std::uint8_t, 16> id{};
    for (;;) {
        std::uint64_t a = random_();
        std::uint64_t b = random_();
        std::memcpy(id.data(), &a, 8);
        std::memcpy(id.data() + 8, &b, 8);
        if (a != 0 || b != 0)
            return bytes_of(id);
    }
}

std::string ReferenceMapper::random_span_id() {
    std::array<std::uint8_t, 8> id{};
    for (;;) {
        std::uint64_t a = random_();
        if (a == 0)
            continue;
        std::memcpy(id.data(), &a, 8);
        return bytes_of(id);
    }
}

// Reads the clock twice for each entry, here and again for the observed time, even when the entry
// brings its own timestamp. With a clock that advances on each read, the number and order of reads
// show up in the output.
void ReferenceMapper::map_access_log(const obs::AccessLogEvent& event, const OtlpSettings& settings,
                                     const obs::ObservabilityBlockConfig& block,
                                     ReferenceLogs& logs) {
    if (!event.entry)
        return;
    const obs::HttpAccessLogEntry& entry = *event.entry;
    LogRecord record;
    const std::uint64_t now = clock_();
    if (settings.log_style == LogStyle::Legacy) {
        std::optional<std::string> line;
        (void)block;
        record.mutable_body()->set_string_value(line ? wire::utf8_text(*line)
                                                     : "<unknown access log>");
        record.set_time_unix_nano(now);
    } else {
        OtlpAccessLogVisitor visitor;
        entry.visit(visitor);
        auto& attributes = visitor.attributes();
        record.mutable_attributes()->Reserve(static_cast<int>(attributes.size()) + 4);
        for (const auto& a : attributes)
            fill_key_value(*record.add_attributes(), a);
        record.mutable_body()->set_string_value("Access log (" + std::string(entry.kind()) + ")");
        auto ts = entry.timestamp();
        // The entry's own timestamp wins, and the first clock reading stands in when there is
        // none.
        record.set_time_unix_nano(ts ? to_unix_nano(*ts) : now);
    }
    const obs::TraceContext* context = entry.trace_context();
    set_trace_fields(record, context);
    // Baggage depends only on a context being present, so it is added even when set_trace_fields
    // rejected the ids.
    if (context)
        add_baggage(*record.mutable_attributes(), *context, logs.baggage_rules,
                    obs::BaggageSignal::Logs);
    add_control_plane(*record.mutable_attributes(), entry.control_plane_metadata(),
                      logs.control_plane);
    record.set_observed_time_unix_nano(clock_());
    record.set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_UNSPECIFIED);
    // The scope name stored here is what reference_logs_request groups by.
    logs.records.push_back({"tarvex.access", std::move(record)});
}

// Attributes are appended in a fixed order: log.target, then the event's own in modern style only,
// then promoted baggage. Legacy style takes the body from message instead of summary. One clock
// reading serves as both the event time and the observed time.
void ReferenceMapper::map_application_log(const obs::LogEvent& event, const OtlpSettings& settings,
                                          ReferenceLogs& logs) {
    LogRecord record;
    add_string(*record.mutable_attributes(), "log.target", std::string(event.target));
    if (settings.log_style == LogStyle::Modern) {
        for (const auto& a : event.attributes)
            fill_key_value(*record.add_attributes(), a.name, a.value);
        record.mutable_body()->set_string_value(std::string(event.summary.view()));
    } else {
        record.mutable_body()->set_string_value(wire::utf8_text(event.message));
    }
    add_baggage(*record.mutable_attributes(), event.trace_context, logs.baggage_rules,
                obs::BaggageSignal::Logs);
    using namespace opentelemetry::proto::logs::v1;
    switch (event.level) {
        case obs::log_level::Error:
            record.set_severity_number(SEVERITY_NUMBER_ERROR);
            record.set_severity_text("ERROR");
            break;
        case obs::log_level::Warn:
            record.set_severity_number(SEVERITY_NUMBER_WARN);
            record.set_severity_text("WARN");
            break;
        case obs::log_level::Info:
            record.set_severity_number(SEVERITY_NUMBER_INFO);
            record.set_severity_text("INFO");
            break;
        // Any level other than the three above is reported as DEBUG.
        default:
            record.set_severity_number(SEVERITY_NUMBER_DEBUG);
            record.set_severity_text("DEBUG");
            break;
    }
    set_trace_fields(record, event.trace_context ? &*event.trace_context : nullptr);
    const std::uint64_t now = clock_();
    record.set_time_unix_nano(now);
    record.set_observed_time_unix_nano(now);
    logs.records.push_back({"tarvex", std::move(record)});
}

// Closes a span that insert displaced, marking it as an error. The end time never falls before the
// start: a start of 100 with the clock at 90 gives an end of 100.
void ReferenceMapper::finish_evicted(Span&& span, ReferenceTraces& traces) {
    span.set_end_time_unix_nano(std::max(clock_(), span.start_time_unix_nano()));
    span.mutable_status()->set_code(opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
    span.mutable_status()->set_message("Span evicted to prevent unbound memory growth");
    traces.spans.push_back(std::move(span));
}

// Resolves the ids, builds the open span and caches it until map_span_end takes it out. Random
// values are drawn only for ids that are still missing, trace id before span id, and the clock is
// read once for the start, then again if a displaced span must be closed.
void ReferenceMapper::map_span_start(const obs::SpanStartEvent& event, ReferenceTraces& traces) {
    std::optional<std::array<std::uint8_t, 16>> context_trace;
    std::optional<std::array<std::uint8_t, 8>> context_span;
    if (event.trace_context) {
        context_trace = parse_trace_id(event.trace_context->trace_id_view());
        context_span = parse_span_id(event.trace_context->span_id_view());
    }
    std::optional<std::string> parent_trace;
    std::optional<std::string> parent_span;
    if (const auto* local = std::get_if<obs::LocalParent>(&event.parent)) {
        // touch also makes the parent the most recently used entry, so the insert below prefers to
        // evict some other span. A parent no longer cached leaves both parent ids unset.
        if (const Span* parent = traces.cache.touch(std::string(local->key))) {
            parent_trace = parent->trace_id();
            parent_span = parent->span_id();
        }
    } else if (const auto* remote = std::get_if<obs::RemoteParent>(&event.parent)) {
        auto t = parse_trace_id(remote->trace_id);
        auto s = parse_span_id(remote->span_id);
        if (t && s) {
            parent_trace = bytes_of(*t);
            parent_span = bytes_of(*s);
        }
    }
    Span span;
    // The context's trace id comes first, then the parent's, and a random one only when neither
    // exists.
    if (context_trace)
        span.set_trace_id(bytes_of(*context_trace));
    else if (parent_trace)
        span.set_trace_id(*parent_trace);
    else
        span.set_trace_id(random_trace_id());
    // The span id in the context is this span's own id, not its parent's; the parent id comes only
    // from event.parent.
    span.set_span_id(context_span ? bytes_of(*context_span) : random_span_id());
    if (parent_span)
        span.set_parent_span_id(*parent_span);

    auto& attributes = *span.mutable_attributes();
    // Attributes go in as dynamic, control plane, event, then baggage, with no removal of
    // duplicates. Changing the order changes the serialized bytes.
    for (const auto& a : event.dynamic_attributes)
        fill_key_value(*attributes.Add(), a.name, a.value);
    add_control_plane(attributes, event.control_plane, traces.control_plane);
    for (const auto& a : event.attributes)
        fill_key_value(*attributes.Add(), a.name, a.value);
    add_baggage(attributes, event.trace_context, traces.baggage_rules, obs::BaggageSignal::Traces);

    for (const auto& link : event.links) {
        auto t = parse_trace_id(link.trace_id);
        auto s = parse_span_id(link.span_id);
        // A link needs both ids; one that fails to parse is dropped and the rest are kept.
        if (!t || !s)
            continue;
        auto* l = span.add_links();
        l->set_trace_id(bytes_of(*t));
        l->set_span_id(bytes_of(*s));
        l->set_flags(1);
        for (const auto& [k, v] : link.attributes)
            add_string(*l->mutable_attributes(), k, v);
    }
    const std::string_view name = event.name.view();
    span.set_name(std::string(name));
    span.set_kind(name == "tarvex.request" ? Span::SPAN_KIND_SERVER : Span::SPAN_KIND_INTERNAL);
    if (event.trace_context && event.trace_context->tracestate)
        span.set_trace_state(wire::utf8_text(*event.trace_context->tracestate));
    // The flag is 0 only when a context exists and is not sampled, so a span without a context
    // counts as sampled.
    span.set_flags(event.trace_context && !event.trace_context->sampled() ? 0 : 1);
    span.set_start_time_unix_nano(clock_());

    // The returned span may be an earlier one under the same key as well as the least recently
    // used, and both are finished the same way.
    if (auto evicted = traces.cache.insert(std::string(event.key), std::move(span)))
        finish_evicted(std::move(*evicted), traces);
}

// An end event whose key isn't cached, for instance because the span was already evicted, is
// ignored without reading the clock.
void ReferenceMapper::map_span_end(const obs::SpanEndEvent& event, ReferenceTraces& traces) {
    auto span = traces.cache.remove(std::string(event.key));
    if (!span)
        return;
    for (const auto& a : event.attributes)
        fill_key_value(*span->add_attributes(), a.name, a.value);
    // A status present on the event means failure; otherwise the status field is left unset.
    if (event.status) {
        span->mutable_status()->set_code(
            opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
        span->mutable_status()->set_message(wire::utf8_text(*event.status));
    }
    span->set_end_time_unix_nano(std::max(clock_(), span->start_time_unix_nano()));
    traces.spans.push_back(std::move(*span));
}

// Builds one resource entry with one scope block per distinct scope name, keeping batch order
// within each scope. The records are moved out, so batch keeps its entries but their records are
// spent. An empty batch gives a resource with no scopes.
LogsRequest reference_logs_request(const Resource& resource, std::vector<ReferenceLog>& batch) {
    LogsRequest request;
    auto* rl = request.add_resource_logs();
    *rl->mutable_resource() = resource;
    // std::map orders by bytes, a prefix before its extensions: "tarvex" before "tarvex.access".
    std::map<std::string_view, std::vector<ReferenceLog*>> by_scope;
    // The map holds pointers into batch, so batch must not be resized before the loop below has
    // moved the records out.
    for (auto& entry : batch)
        by_scope[entry.scope].push_back(&entry);
    for (auto& [scope, entries] : by_scope) {
        auto* sl = rl->add_scope_logs();
        sl->mutable_scope()->set_name(std::string(scope));
        sl->mutable_log_records()->Reserve(static_cast<int>(entries.size()));
        for (auto* entry : entries)
            *sl->add_log_records() = std::move(entry->record);
    }
    return request;
}

// All spans share the single "tarvex" scope and keep their batch order. They are moved from, and
// an empty batch still produces the scope block, with no spans in it.
TracesRequest reference_traces_request(const Resource& resource, std::vector<Span>& batch) {
    TracesRequest request;
    auto* rs = request.add_resource_spans();
    *rs->mutable_resource() = resource;
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name("tarvex");
    ss->mutable_spans()->Reserve(static_cast<int>(batch.size()));
    for (auto& span : batch)
        *ss->add_spans() = std::move(span);
    return request;
}

}  // namespace tarvex::otlp::reference
