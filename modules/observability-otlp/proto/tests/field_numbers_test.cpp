// Every field of our OTLP and google.rpc messages, pinned to the public schema: the test
// receivers compile the same .proto files, so a wrong number would otherwise pass unseen.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Checks the compiled protobuf descriptors against expectations written out here, since a schema
// change rebuilds sender and receiver alike. One table of rows drives two tests: the first looks
// each row up in the descriptor pool and compares number, type, label and referenced type, the
// second collects the field names of a list of files and demands exactly the table's set. A field
// can thus neither lack a row nor disappear while its row stays. Two further tests cover the
// services with some enum values, and the google.rpc messages against Go sources. The tests get
// the pool from one loader, which has to run before any lookup by name.
struct PinnedField {
    // Full protobuf name with the package and no leading dot. A nested message is named through
    // its parent, as in opentelemetry.proto.trace.v1.Span.Event, because the pool is searched with
    // this exact text.
    const char* message;
    // The name as spelt in the .proto file, with underscores, and not the camelCase name that
    // protobuf's JSON mapping uses.
    const char* field;
    // Together with the wire type this makes the tag in front of the value: (number << 3) | wire
    // type. Field 11 as fixed64, whose wire type is 1, gives 89. A receiver with another number
    // for the field would take the value for an unknown or a different field.
    int number;
    // Kept apart from the number because types can share a C++ type and still differ in bytes:
    // fixed64 and uint64 are both 64-bit unsigned in C++, but one takes eight bytes and the other
    // is a varint. Likewise sint32 is zigzag coded and int32 is not, so swapping them would
    // compile and send wrong values.
    const char* type;       // protobuf's name of the wire type
    // Presence matters for values where zero has a meaning: a plain proto3 double of 0 is left out
    // of the message, while an "optional" one that was set to 0 is written. HistogramDataPoint's
    // sum is pinned as "optional" and SummaryDataPoint's sum as "", so the same field name can
    // need different labels.
    const char* label;      // "repeated", "optional" (proto3 explicit presence) or ""
    // Two message types encode with the same wire type, so without this a field pointing at the
    // wrong message would still agree in number, type and label.
    const char* type_name;  // message or enum type, "" for scalars
};

// clang-format off
const PinnedField kFields[] = {
  {"opentelemetry.proto.common.v1.AnyValue", "string_value", 1, "string", "", ""},
  {"opentelemetry.proto.common.v1.AnyValue", "bool_value", 2, "bool", "", ""},
  {"opentelemetry.proto.common.v1.AnyValue", "int_value", 3, "int64", "", ""},
  {"opentelemetry.proto.common.v1.AnyValue", "double_value", 4, "double", "", ""},
  {"opentelemetry.proto.common.v1.AnyValue", "array_value", 5, "message", "", "opentelemetry.proto.common.v1.ArrayValue"},
  {"opentelemetry.proto.common.v1.AnyValue", "kvlist_value", 6, "message", "", "opentelemetry.proto.common.v1.KeyValueList"},
  {"opentelemetry.proto.common.v1.AnyValue", "bytes_value", 7, "bytes", "", ""},
  {"opentelemetry.proto.common.v1.ArrayValue", "values", 1, "message", "repeated", "opentelemetry.proto.common.v1.AnyValue"},
  {"opentelemetry.proto.common.v1.KeyValueList", "values", 1, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.common.v1.KeyValue", "key", 1, "string", "", ""},
  {"opentelemetry.proto.common.v1.KeyValue", "value", 2, "message", "", "opentelemetry.proto.common.v1.AnyValue"},
  {"opentelemetry.proto.common.v1.InstrumentationScope", "name", 1, "string", "", ""},
  {"opentelemetry.proto.common.v1.InstrumentationScope", "version", 2, "string", "", ""},
  {"opentelemetry.proto.common.v1.InstrumentationScope", "attributes", 3, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.common.v1.InstrumentationScope", "dropped_attributes_count", 4, "uint32", "", ""},

  {"opentelemetry.proto.resource.v1.Resource", "attributes", 1, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.resource.v1.Resource", "dropped_attributes_count", 2, "uint32", "", ""},

  {"opentelemetry.proto.logs.v1.LogsData", "resource_logs", 1, "message", "repeated", "opentelemetry.proto.logs.v1.ResourceLogs"},
  {"opentelemetry.proto.logs.v1.ResourceLogs", "resource", 1, "message", "", "opentelemetry.proto.resource.v1.Resource"},
  {"opentelemetry.proto.logs.v1.ResourceLogs", "scope_logs", 2, "message", "repeated", "opentelemetry.proto.logs.v1.ScopeLogs"},
  {"opentelemetry.proto.logs.v1.ResourceLogs", "schema_url", 3, "string", "", ""},
  {"opentelemetry.proto.logs.v1.ScopeLogs", "scope", 1, "message", "", "opentelemetry.proto.common.v1.InstrumentationScope"},
  {"opentelemetry.proto.logs.v1.ScopeLogs", "log_records", 2, "message", "repeated", "opentelemetry.proto.logs.v1.LogRecord"},
  {"opentelemetry.proto.logs.v1.ScopeLogs", "schema_url", 3, "string", "", ""},
  {"opentelemetry.proto.logs.v1.LogRecord", "time_unix_nano", 1, "fixed64", "", ""},
  {"opentelemetry.proto.logs.v1.LogRecord", "observed_time_unix_nano", 11, "fixed64", "", ""},
  {"opentelemetry.proto.logs.v1.LogRecord", "severity_number", 2, "enum", "", "opentelemetry.proto.logs.v1.SeverityNumber"},
  {"opentelemetry.proto.logs.v1.LogRecord", "severity_text", 3, "string", "", ""},
  {"opentelemetry.proto.logs.v1.LogRecord", "body", 5, "message", "", "opentelemetry.proto.common.v1.AnyValue"},
  {"opentelemetry.proto.logs.v1.LogRecord", "attributes", 6, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.logs.v1.LogRecord", "dropped_attributes_count", 7, "uint32", "", ""},
  {"opentelemetry.proto.logs.v1.LogRecord", "flags", 8, "fixed32", "", ""},
  {"opentelemetry.proto.logs.v1.LogRecord", "trace_id", 9, "bytes", "", ""},
  {"opentelemetry.proto.logs.v1.LogRecord", "span_id", 10, "bytes", "", ""},
  {"opentelemetry.proto.logs.v1.LogRecord", "event_name", 12, "string", "", ""},

  {"opentelemetry.proto.trace.v1.TracesData", "resource_spans", 1, "message", "repeated", "opentelemetry.proto.trace.v1.ResourceSpans"},
  {"opentelemetry.proto.trace.v1.ResourceSpans", "resource", 1, "message", "", "opentelemetry.proto.resource.v1.Resource"},
  {"opentelemetry.proto.trace.v1.ResourceSpans", "scope_spans", 2, "message", "repeated", "opentelemetry.proto.trace.v1.ScopeSpans"},
  {"opentelemetry.proto.trace.v1.ResourceSpans", "schema_url", 3, "string", "", ""},
  {"opentelemetry.proto.trace.v1.ScopeSpans", "scope", 1, "message", "", "opentelemetry.proto.common.v1.InstrumentationScope"},
  {"opentelemetry.proto.trace.v1.ScopeSpans", "spans", 2, "message", "repeated", "opentelemetry.proto.trace.v1.Span"},
  {"opentelemetry.proto.trace.v1.ScopeSpans", "schema_url", 3, "string", "", ""},
  {"opentelemetry.proto.trace.v1.Span", "trace_id", 1, "bytes", "", ""},
  {"opentelemetry.proto.trace.v1.Span", "span_id", 2, "bytes", "", ""},
  {"opentelemetry.proto.trace.v1.Span", "trace_state", 3, "string", "", ""},
  {"opentelemetry.proto.trace.v1.Span", "parent_span_id", 4, "bytes", "", ""},
  {"opentelemetry.proto.trace.v1.Span", "flags", 16, "fixed32", "", ""},
  {"opentelemetry.proto.trace.v1.Span", "name", 5, "string", "", ""},
  {"opentelemetry.proto.trace.v1.Span", "kind", 6, "enum", "", "opentelemetry.proto.trace.v1.Span.SpanKind"},
  {"opentelemetry.proto.trace.v1.Span", "start_time_unix_nano", 7, "fixed64", "", ""},
  {"opentelemetry.proto.trace.v1.Span", "end_time_unix_nano", 8, "fixed64", "", ""},
  {"opentelemetry.proto.trace.v1.Span", "attributes", 9, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.trace.v1.Span", "dropped_attributes_count", 10, "uint32", "", ""},
  {"opentelemetry.proto.trace.v1.Span", "events", 11, "message", "repeated", "opentelemetry.proto.trace.v1.Span.Event"},
  {"opentelemetry.proto.trace.v1.Span", "dropped_events_count", 12, "uint32", "", ""},
  {"opentelemetry.proto.trace.v1.Span", "links", 13, "message", "repeated", "opentelemetry.proto.trace.v1.Span.Link"},
  {"opentelemetry.proto.trace.v1.Span", "dropped_links_count", 14, "uint32", "", ""},
  {"opentelemetry.proto.trace.v1.Span", "status", 15, "message", "", "opentelemetry.proto.trace.v1.Status"},
  {"opentelemetry.proto.trace.v1.Span.Event", "time_unix_nano", 1, "fixed64", "", ""},
  {"opentelemetry.proto.trace.v1.Span.Event", "name", 2, "string", "", ""},
  {"opentelemetry.proto.trace.v1.Span.Event", "attributes", 3, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.trace.v1.Span.Event", "dropped_attributes_count", 4, "uint32", "", ""},
  {"opentelemetry.proto.trace.v1.Span.Link", "trace_id", 1, "bytes", "", ""},
  {"opentelemetry.proto.trace.v1.Span.Link", "span_id", 2, "bytes", "", ""},
  {"opentelemetry.proto.trace.v1.Span.Link", "trace_state", 3, "string", "", ""},
  {"opentelemetry.proto.trace.v1.Span.Link", "attributes", 4, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.trace.v1.Span.Link", "dropped_attributes_count", 5, "uint32", "", ""},
  {"opentelemetry.proto.trace.v1.Span.Link", "flags", 6, "fixed32", "", ""},
  {"opentelemetry.proto.trace.v1.Status", "message", 2, "string", "", ""},
  {"opentelemetry.proto.trace.v1.Status", "code", 3, "enum", "", "opentelemetry.proto.trace.v1.Status.StatusCode"},

  {"opentelemetry.proto.metrics.v1.MetricsData", "resource_metrics", 1, "message", "repeated", "opentelemetry.proto.metrics.v1.ResourceMetrics"},
  {"opentelemetry.proto.metrics.v1.ResourceMetrics", "resource", 1, "message", "", "opentelemetry.proto.resource.v1.Resource"},
  {"opentelemetry.proto.metrics.v1.ResourceMetrics", "scope_metrics", 2, "message", "repeated", "opentelemetry.proto.metrics.v1.ScopeMetrics"},
  {"opentelemetry.proto.metrics.v1.ResourceMetrics", "schema_url", 3, "string", "", ""},
  {"opentelemetry.proto.metrics.v1.ScopeMetrics", "scope", 1, "message", "", "opentelemetry.proto.common.v1.InstrumentationScope"},
  {"opentelemetry.proto.metrics.v1.ScopeMetrics", "metrics", 2, "message", "repeated", "opentelemetry.proto.metrics.v1.Metric"},
  {"opentelemetry.proto.metrics.v1.ScopeMetrics", "schema_url", 3, "string", "", ""},
  {"opentelemetry.proto.metrics.v1.Metric", "name", 1, "string", "", ""},
  {"opentelemetry.proto.metrics.v1.Metric", "description", 2, "string", "", ""},
  {"opentelemetry.proto.metrics.v1.Metric", "unit", 3, "string", "", ""},
  {"opentelemetry.proto.metrics.v1.Metric", "gauge", 5, "message", "", "opentelemetry.proto.metrics.v1.Gauge"},
  {"opentelemetry.proto.metrics.v1.Metric", "sum", 7, "message", "", "opentelemetry.proto.metrics.v1.Sum"},
  {"opentelemetry.proto.metrics.v1.Metric", "histogram", 9, "message", "", "opentelemetry.proto.metrics.v1.Histogram"},
  {"opentelemetry.proto.metrics.v1.Metric", "exponential_histogram", 10, "message", "", "opentelemetry.proto.metrics.v1.ExponentialHistogram"},
  {"opentelemetry.proto.metrics.v1.Metric", "summary", 11, "message", "", "opentelemetry.proto.metrics.v1.Summary"},
  {"opentelemetry.proto.metrics.v1.Metric", "metadata", 12, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.metrics.v1.Gauge", "data_points", 1, "message", "repeated", "opentelemetry.proto.metrics.v1.NumberDataPoint"},
  {"opentelemetry.proto.metrics.v1.Sum", "data_points", 1, "message", "repeated", "opentelemetry.proto.metrics.v1.NumberDataPoint"},
  {"opentelemetry.proto.metrics.v1.Sum", "aggregation_temporality", 2, "enum", "", "opentelemetry.proto.metrics.v1.AggregationTemporality"},
  {"opentelemetry.proto.metrics.v1.Sum", "is_monotonic", 3, "bool", "", ""},
  {"opentelemetry.proto.metrics.v1.Histogram", "data_points", 1, "message", "repeated", "opentelemetry.proto.metrics.v1.HistogramDataPoint"},
  {"opentelemetry.proto.metrics.v1.Histogram", "aggregation_temporality", 2, "enum", "", "opentelemetry.proto.metrics.v1.AggregationTemporality"},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogram", "data_points", 1, "message", "repeated", "opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint"},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogram", "aggregation_temporality", 2, "enum", "", "opentelemetry.proto.metrics.v1.AggregationTemporality"},
  {"opentelemetry.proto.metrics.v1.Summary", "data_points", 1, "message", "repeated", "opentelemetry.proto.metrics.v1.SummaryDataPoint"},
  {"opentelemetry.proto.metrics.v1.NumberDataPoint", "attributes", 7, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.metrics.v1.NumberDataPoint", "start_time_unix_nano", 2, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.NumberDataPoint", "time_unix_nano", 3, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.NumberDataPoint", "as_double", 4, "double", "", ""},
  {"opentelemetry.proto.metrics.v1.NumberDataPoint", "as_int", 6, "sfixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.NumberDataPoint", "exemplars", 5, "message", "repeated", "opentelemetry.proto.metrics.v1.Exemplar"},
  {"opentelemetry.proto.metrics.v1.NumberDataPoint", "flags", 8, "uint32", "", ""},
  {"opentelemetry.proto.metrics.v1.HistogramDataPoint", "attributes", 9, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.metrics.v1.HistogramDataPoint", "start_time_unix_nano", 2, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.HistogramDataPoint", "time_unix_nano", 3, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.HistogramDataPoint", "count", 4, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.HistogramDataPoint", "sum", 5, "double", "optional", ""},
  {"opentelemetry.proto.metrics.v1.HistogramDataPoint", "bucket_counts", 6, "fixed64", "repeated", ""},
  {"opentelemetry.proto.metrics.v1.HistogramDataPoint", "explicit_bounds", 7, "double", "repeated", ""},
  {"opentelemetry.proto.metrics.v1.HistogramDataPoint", "exemplars", 8, "message", "repeated", "opentelemetry.proto.metrics.v1.Exemplar"},
  {"opentelemetry.proto.metrics.v1.HistogramDataPoint", "flags", 10, "uint32", "", ""},
  {"opentelemetry.proto.metrics.v1.HistogramDataPoint", "min", 11, "double", "optional", ""},
  {"opentelemetry.proto.metrics.v1.HistogramDataPoint", "max", 12, "double", "optional", ""},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "attributes", 1, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "start_time_unix_nano", 2, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "time_unix_nano", 3, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "count", 4, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "sum", 5, "double", "optional", ""},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "scale", 6, "sint32", "", ""},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "zero_count", 7, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "positive", 8, "message", "", "opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint.Buckets"},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "negative", 9, "message", "", "opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint.Buckets"},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "flags", 10, "uint32", "", ""},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "exemplars", 11, "message", "repeated", "opentelemetry.proto.metrics.v1.Exemplar"},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "min", 12, "double", "optional", ""},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "max", 13, "double", "optional", ""},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "zero_threshold", 14, "double", "", ""},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint.Buckets", "offset", 1, "sint32", "", ""},
  {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint.Buckets", "bucket_counts", 2, "uint64", "repeated", ""},
  {"opentelemetry.proto.metrics.v1.SummaryDataPoint", "attributes", 7, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.metrics.v1.SummaryDataPoint", "start_time_unix_nano", 2, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.SummaryDataPoint", "time_unix_nano", 3, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.SummaryDataPoint", "count", 4, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.SummaryDataPoint", "sum", 5, "double", "", ""},
  {"opentelemetry.proto.metrics.v1.SummaryDataPoint", "quantile_values", 6, "message", "repeated", "opentelemetry.proto.metrics.v1.SummaryDataPoint.ValueAtQuantile"},
  {"opentelemetry.proto.metrics.v1.SummaryDataPoint", "flags", 8, "uint32", "", ""},
  {"opentelemetry.proto.metrics.v1.SummaryDataPoint.ValueAtQuantile", "quantile", 1, "double", "", ""},
  {"opentelemetry.proto.metrics.v1.SummaryDataPoint.ValueAtQuantile", "value", 2, "double", "", ""},
  {"opentelemetry.proto.metrics.v1.Exemplar", "filtered_attributes", 7, "message", "repeated", "opentelemetry.proto.common.v1.KeyValue"},
  {"opentelemetry.proto.metrics.v1.Exemplar", "time_unix_nano", 2, "fixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.Exemplar", "as_double", 3, "double", "", ""},
  {"opentelemetry.proto.metrics.v1.Exemplar", "as_int", 6, "sfixed64", "", ""},
  {"opentelemetry.proto.metrics.v1.Exemplar", "span_id", 4, "bytes", "", ""},
  {"opentelemetry.proto.metrics.v1.Exemplar", "trace_id", 5, "bytes", "", ""},

  {"opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest", "resource_logs", 1, "message", "repeated", "opentelemetry.proto.logs.v1.ResourceLogs"},
  {"opentelemetry.proto.collector.logs.v1.ExportLogsServiceResponse", "partial_success", 1, "message", "", "opentelemetry.proto.collector.logs.v1.ExportLogsPartialSuccess"},
  {"opentelemetry.proto.collector.logs.v1.ExportLogsPartialSuccess", "rejected_log_records", 1, "int64", "", ""},
  {"opentelemetry.proto.collector.logs.v1.ExportLogsPartialSuccess", "error_message", 2, "string", "", ""},
  {"opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest", "resource_spans", 1, "message", "repeated", "opentelemetry.proto.trace.v1.ResourceSpans"},
  {"opentelemetry.proto.collector.trace.v1.ExportTraceServiceResponse", "partial_success", 1, "message", "", "opentelemetry.proto.collector.trace.v1.ExportTracePartialSuccess"},
  {"opentelemetry.proto.collector.trace.v1.ExportTracePartialSuccess", "rejected_spans", 1, "int64", "", ""},
  {"opentelemetry.proto.collector.trace.v1.ExportTracePartialSuccess", "error_message", 2, "string", "", ""},
  {"opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest", "resource_metrics", 1, "message", "repeated", "opentelemetry.proto.metrics.v1.ResourceMetrics"},
  {"opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceResponse", "partial_success", 1, "message", "", "opentelemetry.proto.collector.metrics.v1.ExportMetricsPartialSuccess"},
  {"opentelemetry.proto.collector.metrics.v1.ExportMetricsPartialSuccess", "rejected_data_points", 1, "int64", "", ""},
  {"opentelemetry.proto.collector.metrics.v1.ExportMetricsPartialSuccess", "error_message", 2, "string", "", ""},

  {"google.rpc.Status", "code", 1, "int32", "", ""},
  {"google.rpc.Status", "message", 2, "string", "", ""},
  {"google.rpc.Status", "details", 3, "message", "repeated", "google.protobuf.Any"},
  {"google.rpc.RetryInfo", "retry_delay", 1, "message", "", "google.protobuf.Duration"},
};
// clang-format on

const char* label_of(const FieldDescriptor* f) {
    // The returned texts are string literals, so the pointers stay valid for the caller without
    // anyone owning them.
    if (f->is_repeated())
        return "repeated";
    // True only where the .proto file spells out the word. Members of a oneof and singular message
    // fields also track presence, but they have no keyword and so come out as "", as AnyValue's
    // string_value and Span's status are pinned.
    if (f->has_optional_keyword())
        return "optional";
    return "";
}

// Gives the full name of the message or enum a field refers to, in the same form as the table:
// Span's kind yields opentelemetry.proto.trace.v1.Span.SpanKind, and its name, a string, yields
// "".
std::string type_name_of(const FieldDescriptor* f) {
    // Null unless the field is of a message type, so the pointer itself tells the cases apart. The
    // same holds for the enum below; a field has at most one of the two, and a scalar has neither.
    if (f->message_type())
        return f->message_type()->full_name();
    if (f->enum_type())
        return f->enum_type()->full_name();
    return "";
}

// Adds the full names of a message's fields, and of those of the messages nested in it, to `out`.
// The set is added to and never cleared, so that one set can gather several files. The entries
// have the form message, dot, field, which must stay the same as the form built from the table, or
// the two sets could not be equal.
void collect_fields(const Descriptor* d, std::set<std::string>& out) {
    // Members of a oneof are counted here like other fields, so they need rows too. Reserved
    // numbers and names are not fields and do not appear.
    for (int i = 0; i < d->field_count(); ++i)
        out.insert(d->full_name() + "." + d->field(i)->name());
    // Follows the messages declared inside this one, not the types its fields refer to. That is
    // why it ends even though AnyValue leads to ArrayValue and back to AnyValue, and how the
    // fields of Span.Event and Span.Link are reached from Span.
    for (int i = 0; i < d->nested_type_count(); ++i)
        collect_fields(d->nested_type(i), out);
}

// Builds every file's descriptors, so that the pool knows their messages, enums and services
// whichever test runs first (CTest runs each alone).
const DescriptorPool* loaded_pool() {
    (void)opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest::descriptor();
    (void)opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest::descriptor();
    (void)opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest::descriptor();
    (void)google::rpc::Status::descriptor();
    (void)google::rpc::RetryInfo::descriptor();
    // The process-wide pool of the message types compiled into the program. Protobuf owns it, so
    // callers must not delete it, and the descriptors found in it can be kept as plain pointers.
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    // Only the lookup is wanted, not its result, so a name that is not found goes unnoticed at
    // this point. The same five names are looked up again in NoFieldIsLeftUnpinned, where a null
    // result fails the test.
    for (const char* file :
         {"opentelemetry/proto/common/v1/common.proto",
          "opentelemetry/proto/resource/v1/resource.proto",
          "opentelemetry/proto/logs/v1/logs.proto", "opentelemetry/proto/trace/v1/trace.proto",
          "opentelemetry/proto/metrics/v1/metrics.proto"})
        (void)pool->FindFileByName(file);
    return pool;
}

// Goes from the table to the descriptors, so it finds wrong or missing fields but not fields
// without a row. The order of the rows does not matter, as each is looked up by name.
TEST(OtlpProtoFields, EveryPinnedFieldHasItsNumberTypeAndLabel) {
    const DescriptorPool* pool = loaded_pool();
    for (const auto& pin : kFields) {
        // Adds the field's name to every failure reported until the end of this iteration. The
        // checks below would otherwise show just two differing values, with no hint which of the
        // many rows they belong to.
        SCOPED_TRACE(std::string(pin.message) + "." + pin.field);
        const Descriptor* message = pool->FindMessageTypeByName(pin.message);
        // An ASSERT leaves the whole test, which is needed here since the next line uses the
        // pointer. Rows after a missing message or field are therefore not checked in that run,
        // whereas the EXPECTs further down report and go on.
        ASSERT_NE(message, nullptr);
        const FieldDescriptor* field = message->FindFieldByName(pin.field);
        ASSERT_NE(field, nullptr);
        // Numbers need not follow the order of declaration: LogRecord's observed_time_unix_nano is
        // 11 but stands next to time_unix_nano, which is 1, and Status has 2 and 3 with no 1. A
        // number that looks out of place in the table is no reason to renumber it.
        EXPECT_EQ(field->number(), pin.number);
        // Compares the characters. EXPECT_EQ on two C strings would compare their addresses, which
        // says nothing about equal text.
        EXPECT_STREQ(field->type_name(), pin.type);
        EXPECT_STREQ(label_of(field), pin.label);
        // The left side is a std::string, so EXPECT_EQ compares text here. For scalars both sides
        // are empty, which also catches a scalar row that was given a type name by mistake.
        EXPECT_EQ(type_name_of(field), pin.type_name);
    }
}

// Goes the other way from the test above: it starts from the descriptors, so a field added to a
// .proto file fails until it has a row. Only names are compared; numbers, types and labels are
// left to the other test.
TEST(OtlpProtoFields, NoFieldIsLeftUnpinned) {
    const DescriptorPool* pool = loaded_pool();
    // Sets make the comparison independent of the order in the table and in the files. A row
    // entered twice counts once here.
    std::set<std::string> pinned;
    for (const auto& pin : kFields)
        pinned.insert(std::string(pin.message) + "." + pin.field);
    // A .proto file that is not in this list is not searched for unpinned fields, so a new one has
    // to be added along with its rows. google.protobuf.Any and Duration are referred to by pinned
    // fields but live in files not listed, so their own fields need no rows.
    const char* files[] = {
        "opentelemetry/proto/common/v1/common.proto",
        "opentelemetry/proto/resource/v1/resource.proto",
        "opentelemetry/proto/logs/v1/logs.proto",
        "opentelemetry/proto/trace/v1/trace.proto",
        "opentelemetry/proto/metrics/v1/metrics.proto",
        "opentelemetry/proto/collector/logs/v1/logs_service.proto",
        "opentelemetry/proto/collector/trace/v1/trace_service.proto",
        "opentelemetry/proto/collector/metrics/v1/metrics_service.proto",
        "google/rpc/status.proto",
        "google/rpc/error_details.proto",
    };
    std::set<std::string> present;
    for (const char* name : files) {
        const auto* file = pool->FindFileByName(name);
        // Stops at a file the pool does not know, since its messages are read next. The name is
        // streamed into the failure because no trace is set in this loop.
        ASSERT_NE(file, nullptr) << name;
        // Counts top-level messages alone; collect_fields descends into the nested ones.
        for (int i = 0; i < file->message_type_count(); ++i)
            collect_fields(file->message_type(i), present);
    }
    // Fails in both directions: a field in the files without a row is an extra element on the
    // left, a row whose field was renamed or removed is one on the right. After a rename both
    // occur at once.
    EXPECT_EQ(present, pinned);
}

// Covers names and numbers that the field table does not hold: what a service is called, what it
// takes and returns, and the numbers behind enum names.
TEST(OtlpProtoFields, ServicesAndEnumsMatchTheWireNames) {
    const DescriptorPool* pool = loaded_pool();
    // gRPC builds the request path from the service's full name and the method, here
    // /opentelemetry.proto.collector.logs.v1.LogsService/Export for logs. A changed package or
    // service name would still compile but call a path that a standard collector does not serve.
    struct Service {
        const char* name;
        const char* input;
        const char* output;
    } services[] = {
        {"opentelemetry.proto.collector.logs.v1.LogsService",
         "opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest",
         "opentelemetry.proto.collector.logs.v1.ExportLogsServiceResponse"},
        {"opentelemetry.proto.collector.trace.v1.TraceService",
         "opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest",
         "opentelemetry.proto.collector.trace.v1.ExportTraceServiceResponse"},
        {"opentelemetry.proto.collector.metrics.v1.MetricsService",
         "opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest",
         "opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceResponse"},
    };
    for (const auto& s : services) {
        const auto* service = pool->FindServiceByName(s.name);
        ASSERT_NE(service, nullptr) << s.name;
        // Has to be an ASSERT, because method(0) below is valid only if there is a method. Asking
        // for exactly one also makes an added second method fail instead of passing unchecked.
        ASSERT_EQ(service->method_count(), 1);
        EXPECT_EQ(service->method(0)->name(), "Export");
        // The path does not tell which messages are exchanged, so both types are compared by full
        // name. Swapping in another signal's request would leave the method's name intact.
        EXPECT_EQ(service->method(0)->input_type()->full_name(), s.input);
        EXPECT_EQ(service->method(0)->output_type()->full_name(), s.output);
    }
    // Enum values are scoped beside their enum, not inside it, as in C++. The name is therefore
    // opentelemetry.proto.logs.v1.SEVERITY_NUMBER_DEBUG without SeverityNumber in it, and for an
    // enum nested in a message the message's name comes last, as in Span.SPAN_KIND_SERVER. The
    // list is a selection: a new enum value fails nothing here. The severities start at 5, 9, 13
    // and 17, four apart, and FATAL4 at 24 ends the scale.
    struct EnumValue {
        const char* value;
        int number;
    } values[] = {
        {"opentelemetry.proto.logs.v1.SEVERITY_NUMBER_DEBUG", 5},
        {"opentelemetry.proto.logs.v1.SEVERITY_NUMBER_INFO", 9},
        {"opentelemetry.proto.logs.v1.SEVERITY_NUMBER_WARN", 13},
        {"opentelemetry.proto.logs.v1.SEVERITY_NUMBER_ERROR", 17},
        {"opentelemetry.proto.logs.v1.SEVERITY_NUMBER_FATAL4", 24},
        {"opentelemetry.proto.trace.v1.Span.SPAN_KIND_INTERNAL", 1},
        {"opentelemetry.proto.trace.v1.Span.SPAN_KIND_SERVER", 2},
        {"opentelemetry.proto.trace.v1.Span.SPAN_KIND_CONSUMER", 5},
        {"opentelemetry.proto.trace.v1.Status.STATUS_CODE_ERROR", 2},
        {"opentelemetry.proto.metrics.v1.AGGREGATION_TEMPORALITY_DELTA", 1},
        {"opentelemetry.proto.metrics.v1.AGGREGATION_TEMPORALITY_CUMULATIVE", 2},
    };
    for (const auto& v : values) {
        const auto* value = pool->FindEnumValueByName(v.value);
        ASSERT_NE(value, nullptr) << v.value;
        // Only the number is sent for an enum, so a shifted one would be read as another value: a
        // 1 for STATUS_CODE_ERROR would arrive as a different status.
        EXPECT_EQ(value->number(), v.number) << v.value;
    }
}

// The google.rpc messages against the field tags of Debian's generated Go sources of the
// same schema (golang-google-genproto-dev).
TEST(OtlpProtoFields, GoogleRpcMatchesTheGenprotoSources) {
    // Where the Debian package puts its sources; the entries below are relative to it, so the
    // slash at the end is needed.
    const std::string root = "/usr/share/gocode/src/google.golang.org/genproto/googleapis/rpc/";
    // Ties a Go struct to the protobuf message it was generated from. The struct's name has no
    // package, so the message's full name is given separately for the pool.
    struct Source {
        const char* file;
        const char* go_struct;
        const char* message;
    } sources[] = {
        {"status/status.pb.go", "Status", "google.rpc.Status"},
        {"errdetails/error_details.pb.go", "RetryInfo", "google.rpc.RetryInfo"},
    };
    // Matches struct tags such as protobuf:"bytes,3,rep,name=details,proto3" and captures wire
    // kind, number, label and name, here bytes, 3, rep and details. The wire kind is not compared,
    // as Go writes varint where the descriptor says int32. The name must follow the label
    // directly, so a packed repeated scalar, which has a word between them, would not match and
    // would show up in the count at the end.
    const std::regex tag(R"(protobuf:"(\w+),(\d+),(opt|rep|req),name=(\w+))");
    for (const auto& src : sources) {
        std::ifstream in(root + src.file);
        // A missing source file fails the test instead of skipping it, so the machine that runs it
        // needs the package installed.
        ASSERT_TRUE(in) << "missing " << root << src.file << " (scripts/deps installs it)";
        std::stringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        // With "type " in front and " struct {" behind, the search hits the declaration itself and
        // not a longer name that merely contains the struct's name.
        const std::string start = std::string("type ") + src.go_struct + " struct {";
        const auto at = body.find(start);
        ASSERT_NE(at, std::string::npos) << src.go_struct;
        // Takes the first closing brace at the start of a line after the declaration, which ends
        // the struct in gofmt's layout. The cut keeps out the tags of other structs in the same
        // source, whose fields would be looked up in the wrong message.
        const auto end = body.find("\n}", at);
        const std::string fields = body.substr(at, end - at);
        const Descriptor* message = loaded_pool()->FindMessageTypeByName(src.message);
        ASSERT_NE(message, nullptr);
        // Counts the tags found, for the comparison after the loop.
        int seen = 0;
        // A default-constructed iterator marks the end. The iterator refers to `fields` and `tag`
        // without copying them, so both must be named variables that outlive the loop.
        for (std::sregex_iterator it(fields.begin(), fields.end(), tag), stop; it != stop; ++it) {
            const std::string name = (*it)[4];
            SCOPED_TRACE(std::string(src.message) + "." + name);
            const FieldDescriptor* field = message->FindFieldByName(name);
            // A field that Go has and our message lacks ends the test here.
            ASSERT_NE(field, nullptr);
            // The group holds digits only, so the conversion always has a number to read.
            EXPECT_EQ(field->number(), std::stoi((*it)[2]));
            // "opt" and "req" both count as not repeated. Go tags plain proto3 fields as opt, so
            // the label cannot tell whether the keyword was written.
            EXPECT_EQ(field->is_repeated(), (*it)[3] == "rep");
            ++seen;
        }
        // The loop only shows that each Go field exists in our message; equal counts show that
        // ours has no further ones. Status must give 3 and RetryInfo 1. It also fails when the
        // pattern matches nothing, in which case the loop would have checked nothing and passed.
        EXPECT_EQ(seen, message->field_count()) << src.message;
    }
}

}  // namespace
