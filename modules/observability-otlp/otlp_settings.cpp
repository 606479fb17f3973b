/*
 * Turns one parsed `otlp` configuration block into plain settings structs, and those structs into
 * a string key that can be compared to tell pipelines apart. The small lookup helpers take the
 * first entry of a directive and its first argument, and a missing or wrongly typed value becomes
 * "none" or a default instead of an error. Reading runs from the whole block down to each signal
 * and the baggage keys; key building then runs over the finished settings, one length-prefixed
 * field after another. No function here keeps state between calls beyond a shared empty block. The
 * resource builder stands apart and needs only the service name.
 */
#include "modules/observability-otlp/otlp_settings.hpp"

#include <unistd.h>

#include <boost/url/parse.hpp>

#include "core/duration.hpp"
#include "opentelemetry/proto/resource/v1/resource.pb.h"

namespace tarvex::otlp {

namespace {

// When a directive is repeated, the first entry wins and later ones are ignored by everything that
// reads through here. The pointer refers to the looked-up entries themselves, so it must not
// outlive them.
const core::ServerConfigurationDirectiveEntry* first_entry(
    const core::ServerConfigurationBlock& block, std::string_view name) {
    const auto* entries = block.find(name);
    return entries && !entries->empty() ? &entries->front() : nullptr;
}

// Null covers three cases alike: no such directive, no entries, or a first entry without
// arguments.
const core::ServerConfigurationValue* first_arg(const core::ServerConfigurationBlock& block,
                                                std::string_view name) {
    const auto* entry = first_entry(block, name);
    return entry && !entry->args.empty() ? &entry->args.front() : nullptr;
}

// A first argument of another type reads the same as an absent directive.
std::optional<std::string> first_string(const core::ServerConfigurationBlock& block,
                                        std::string_view name) {
    const auto* value = first_arg(block, name);
    if (value && value->is_string())
        return *value->as_string();
    return std::nullopt;
}

// Present without argument: true; a boolean argument: its value; anything else: none.
std::optional<bool> read_flag(const core::ServerConfigurationBlock& block, std::string_view name) {
    const auto* entry = first_entry(block, name);
    if (!entry)
        return std::nullopt;
    if (entry->args.empty())
        return true;
    if (const bool* b = entry->args.front().as_boolean())
        return *b;
    return std::nullopt;
}

// A value that value_as_duration cannot turn into a duration reads as none, just like a missing
// directive.
std::optional<std::chrono::nanoseconds> read_duration(const core::ServerConfigurationBlock& block,
                                                      std::string_view name) {
    const auto* value = first_arg(block, name);
    return value ? core::value_as_duration(*value) : std::nullopt;
}

// Only `a` is lowered, so `b` must already be lower case: "LEGACY" matches "legacy", but "legacy"
// would not match "LEGACY".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

// The text "ab" becomes "2:ab;" and an empty text "0:;".
void append_field(std::string& key, std::string_view text) {
    // Length-prefixed, so that no text can imitate a field boundary.
    key += std::to_string(text.size());
    key += ':';
    key += text;
    key += ';';
}

// An absent value is written as "-;", which no present value can produce because those start with
// the digits of their length. An unset flag ("-;") thus differs from one set to false ("1:0;").
template <typename T>
void append_optional(std::string& key, const std::optional<T>& value) {
    if (!value) {
        key += "-;";
        return;
    }
    if constexpr (std::is_same_v<T, std::string>)
        append_field(key, *value);
    else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
        append_field(key, std::to_string(value->count()));
    else if constexpr (std::is_same_v<T, bool>)
        append_field(key, *value ? "1" : "0");
    else
        append_field(key, std::to_string(*value));
}

}  // namespace

std::string default_protocol(std::string_view endpoint) {
    auto uri = boost::urls::parse_uri(endpoint);
    if (uri && uri->has_port() && uri->port_number() == 4317 && uri->port() == "4317")
        return "grpc";
    return "http/protobuf";
}

std::optional<OtlpSignalSettings> read_signal_settings(const core::ServerConfigurationBlock& block,
                                                       std::string_view signal) {
    const auto* entry = first_entry(block, signal);
    // Only the first entry is considered; a later entry with a valid endpoint does not make up for
    // a first one without.
    if (!entry || entry->args.empty() || !entry->args.front().is_string())
        return std::nullopt;
    OtlpSignalSettings settings;
    settings.endpoint = *entry->args.front().as_string();
    // Stands in for a missing child block, so that the reads below need no null checks and simply
    // find nothing.
    static const core::ServerConfigurationBlock empty;
    const core::ServerConfigurationBlock& children = entry->children ? *entry->children : empty;
    if (const auto* size = first_arg(children, "export_batch_size"); size && size->is_number())
        settings.export_batch_size = static_cast<std::uint64_t>(*size->as_number());
    // An explicit protocol wins over the port-based guess and is taken as written.
    settings.protocol =
        first_string(children, "protocol").value_or(default_protocol(settings.endpoint));
    // Left unset when absent, so that the block's top-level credential can still be told to apply.
    settings.authorization = first_string(children, "authorization");
    settings.export_interval = read_duration(children, "export_interval");
    settings.read_interval = read_duration(children, "read_interval");
    // Absent and false are the same for gzip, but stay distinct for the two options below, which
    // also keeps their pipeline keys distinct.
    settings.gzip = read_flag(children, "gzip").value_or(false);
    settings.exemplars = read_flag(children, "exemplars");
    settings.native_histograms = read_flag(children, "native_histograms");
    return settings;
}

std::vector<observability::BaggagePromotionRule> read_baggage_rules(
    const core::ServerConfigurationBlock& block) {
    std::vector<observability::BaggagePromotionRule> rules;
    const auto* baggage = first_entry(block, "baggage");
    if (!baggage || !baggage->children)
        return rules;
    // Unlike the other directives, every `key` entry counts, and each valid one yields a rule in
    // the order written.
    const auto* keys = baggage->children->find("key");
    if (!keys)
        return rules;
    for (const auto& key : *keys) {
        if (key.args.empty() || !key.args.front().is_string())
            continue;
        observability::BaggagePromotionRule rule;
        rule.key = *key.args.front().as_string();
        if (key.children) {
            const auto& c = *key.children;
            // Negative limits are raised to 0 before the unsigned cast: -5 becomes 0, where a bare
            // cast would give a value near 2^64. A non-number such as `false` leaves the rule's
            // default limit in place.
            if (const auto* limit = first_arg(c, "max_distinct"); limit && limit->is_number())
                rule.max_distinct =
                    static_cast<std::uint64_t>(std::max<std::int64_t>(0, *limit->as_number()));
            rule.attribute = first_string(c, "attribute");
            if (const auto* signals = first_entry(c, "signals")) {
                std::set<observability::BaggageSignal> set;
                for (const auto& arg : signals->args)
                    if (const auto* text = arg.as_string())
                        if (auto s = observability::parse_baggage_signal(*text))
                            set.insert(*s);
                // No signal named: the rule applies to all three.
                if (!set.empty())
                    rule.signals = std::move(set);
            }
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

bool read_no_verification(const core::ServerConfigurationBlock& block) {
    const auto* entry = first_entry(block, "no_verification");
    if (!entry)
        return false;
    if (entry->args.empty())
        return true;
    if (const bool* b = entry->args.front().as_boolean())
        return *b;
    // Any other argument is a configuration error; read anyway, it keeps certificates checked.
    return false;
}

OtlpSettings read_otlp_settings(const core::ServerConfigurationBlock& block) {
    OtlpSettings settings;
    settings.logs = read_signal_settings(block, "logs");
    settings.metrics = read_signal_settings(block, "metrics");
    settings.traces = read_signal_settings(block, "traces");
    // Assigned only when a string is given, so that otherwise the default name from the struct
    // stays.
    if (const auto* value = first_arg(block, "service_name"); value && value->is_string())
        settings.service_name = *value->as_string();
    settings.baggage_rules = read_baggage_rules(block);
    settings.authorization = first_string(block, "authorization");
    settings.no_verification = read_no_verification(block);
    // "legacy" in any ASCII case selects the old style; any other text, or none, leaves Modern.
    if (auto style = first_string(block, "log_style");
        style && equals_ignoring_ascii_case(*style, "legacy"))
        settings.log_style = LogStyle::Legacy;
    return settings;
}

// An absent signal gives an empty key, which a present one never does since its endpoint field is
// always written. The branches differ in the intervals and options that count: a changed
// export_interval on metrics, for example, leaves the key as it was.
std::string signal_key(const std::optional<OtlpSignalSettings>& signal, bool metrics) {
    std::string key;
    if (!signal)
        return key;
    append_field(key, signal->endpoint);
    append_field(key, signal->protocol);
    append_field(key, signal->authorization.value_or(""));
    if (metrics) {
        append_optional(key, signal->read_interval);
        append_field(key, signal->gzip ? "1" : "0");
        append_optional(key, signal->exemplars);
        append_optional(key, signal->native_histograms);
    } else {
        append_optional(key, signal->export_interval);
        append_optional(key, signal->export_batch_size);
        append_field(key, signal->gzip ? "1" : "0");
    }
    return key;
}

// Each signal key is wrapped as a single field, so its inner fields cannot run into those of the
// next signal. A new setting that running pipelines depend on has to be added here or in
// signal_key, or changing it would leave the key equal.
std::string pipeline_key(const OtlpSettings& settings) {
    std::string key;
    append_field(key, settings.service_name);
    append_field(key, signal_key(settings.logs, false));
    append_field(key, signal_key(settings.metrics, true));
    append_field(key, signal_key(settings.traces, false));
    append_field(key, settings.log_style == LogStyle::Legacy ? "legacy" : "modern");
    append_field(key, settings.no_verification ? "1" : "0");
    append_optional(key, settings.authorization);
    return key;
}

opentelemetry::proto::resource::v1::Resource build_resource(std::string_view service_name) {
    opentelemetry::proto::resource::v1::Resource resource;
    // The returned pointers belong to `resource`, which frees the attributes itself.
    auto* name = resource.add_attributes();
    name->set_key("service.name");
    name->mutable_value()->set_string_value(std::string(service_name));
    auto* pid = resource.add_attributes();
    pid->set_key("process.pid");
    pid->mutable_value()->set_int_value(static_cast<std::int64_t>(::getpid()));
    auto* start = resource.add_attributes();
    start->set_key("process.start_time");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // A clock set before 1970 gives a negative count, which is reported as 0.
    start->mutable_value()->set_int_value(now > 0 ? now : 0);
    return resource;
}

}  // namespace tarvex::otlp
