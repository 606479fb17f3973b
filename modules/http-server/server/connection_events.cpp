/*
 * Chooses the emitter for a port or connection and turns connection failures and TLS figures into
 * the events sent through it. Table entries become sinks, sinks become an emitter, and the
 * reporting functions take that emitter as an argument. An emitter without sinks switches
 * reporting off: the functions that emit return before they build an event.
 */
#include "modules/http-server/server/connection_events.hpp"

#include <fmt/format.h>

namespace tarvex::http_server {

namespace obs = observability;

std::string canonical_ip_text(const boost::asio::ip::address& address) {
    // Folds as HostFilterMap does for its keys, so a reported address reads the same as the one
    // the tables are searched by.
    return fold_address(address).to_string();
}

std::vector<std::shared_ptr<obs::ObservabilitySink>> build_connection_sinks(
    const ObservabilityBackendList& entries) {
    std::vector<std::shared_ptr<obs::ObservabilitySink>> sinks;
    sinks.reserve(entries.size());
    for (const ObservabilityBackendEntry& entry : entries) {
        if (!entry.provider) {
            continue;
        }
        obs::SinkBuildContext context;
        context.block = entry.block;
        // Without a control plane the context keeps its default for this field, and the provider
        // is still asked for a sink.
        if (entry.control_plane) {
            context.control_plane = entry.control_plane->metadata;
        }
        auto built = entry.provider->build_sink(context);
        // A sink counts only when the provider reports success and has also left one in the
        // context, so the returned list never holds null.
        if (built && context.sink) {
            sinks.push_back(std::move(context.sink));
        }
    }
    return sinks;
}

namespace {

// Without a fallback the result may have no sinks. With one, an empty sink list yields a copy of
// the fallback, which brings its own sampler and leaves `sampler` unused.
obs::ObservabilityEmitter emitter_from(const ObservabilityBackendList& entries,
                                       const std::optional<obs::TraceSampler>& sampler,
                                       const obs::ObservabilityEmitter* fallback) {
    auto sinks = build_connection_sinks(entries);
    if (sinks.empty() && fallback != nullptr) {
        return *fallback;
    }
    return obs::ObservabilityEmitter(std::move(sinks), sampler);
}

}  // namespace

obs::ObservabilityEmitter build_port_emitter(const HostFilterMap<ObservabilityBackendList>& table,
                                             const std::optional<obs::TraceSampler>& sampler) {
    if (!table.default_value) {
        // The sampler is kept even without sinks, because select_connection_emitter takes the
        // sampler for a connection's emitter from its fallback.
        return obs::ObservabilityEmitter({}, sampler);
    }
    return emitter_from(*table.default_value, sampler, nullptr);
}

// Finds the entry list by the table's precedence with whatever is known of the connection, then
// builds an emitter from it. The list found belongs to the table and is only read during the call.
// Names are compared as given, so the caller normalises them first.
obs::ObservabilityEmitter select_connection_emitter(
    const HostFilterMap<ObservabilityBackendList>& table,
    const std::optional<boost::asio::ip::address>& local,
    std::optional<std::string_view> server_name, const obs::ObservabilityEmitter& fallback) {
    const ObservabilityBackendList* entries = nullptr;
    if (local && server_name) {
        entries = table.lookup(local, server_name);
    } else if (local) {
        // With no name to match, the address entry comes first and the port-wide default second,
        // the same order lookup() follows.
        entries = table.lookup_by_address(*local);
        if (entries == nullptr && table.default_value)
            entries = &*table.default_value;
    } else if (server_name) {
        entries = table.by_host.get(*server_name);
        if (entries == nullptr && table.default_value)
            entries = &*table.default_value;
    } else if (table.default_value) {
        entries = &*table.default_value;
    }
    // The most specific entry decides even when its list is empty: an empty list filed for the
    // local address leads to the fallback, and the table's default is not tried after it.
    if (entries == nullptr || entries->empty()) {
        return fallback;
    }
    // Connections keep the fallback's sampler, so a host's entry changes where events go but not
    // how traces are sampled.
    return emitter_from(*entries, fallback.sampler(), &fallback);
}

std::vector<obs::Attribute> address_attributes(std::string_view error_type,
                                               const tcp::endpoint& client,
                                               const tcp::endpoint& server) {
    return {
        {"error.type", std::string(error_type)},
        {"client.address", canonical_ip_text(client.address())},
        {"client.port", static_cast<std::int64_t>(client.port())},
        {"server.address", canonical_ip_text(server.address())},
        {"server.port", static_cast<std::int64_t>(server.port())},
    };
}

// Copies both texts into the attributes, so the views need to stay valid only during the call.
std::vector<obs::Attribute> connection_error_attributes(std::string_view error_type,
                                                        std::string_view message,
                                                        const tcp::endpoint& client,
                                                        const tcp::endpoint& server) {
    return {
        {"error.type", std::string(error_type)},
        {"error.message", std::string(message)},
        {"client.address", canonical_ip_text(client.address())},
        {"client.port", static_cast<std::int64_t>(client.port())},
        {"server.address", canonical_ip_text(server.address())},
        {"server.port", static_cast<std::int64_t>(server.port())},
    };
}

void log_server_error(const obs::ObservabilityEmitter& emitter, std::string message,
                      std::vector<obs::Attribute> attributes) {
    // The caller has already built the message and attributes by now, so a caller with costly text
    // gains by checking the sinks itself first.
    if (emitter.sinks().empty()) {
        return;
    }
    obs::LogEvent event;
    event.level = obs::log_level::Error;
    event.message = std::move(message);
    // The summary is the same for every error; what differs between them is in the message and
    // attributes.
    event.summary = obs::FixedText("Server error");
    event.attributes = std::move(attributes);
    event.target = server_error_target;
    obs::emit_event(emitter, obs::ObservabilityEvent(std::move(event)));
}

void count_connection_error(const obs::ObservabilityEmitter& emitter, obs::FixedText transport,
                            obs::FixedText stage) {
    if (emitter.sinks().empty()) {
        return;
    }
    obs::MetricEvent metric;
    metric.name = "tarvex.http.server.connection_errors";
    metric.description = "Number of connection lifecycle errors by transport and stage.";
    metric.unit = "{error}";
    metric.instrument = obs::InstrumentKind::counter();
    // Each call adds one, so the counter's total is the number of failures, split by transport and
    // stage.
    metric.value = std::uint64_t{1};
    metric.attributes = {{"network.transport", transport}, {"tarvex.connection.stage", stage}};
    obs::emit_event(emitter, obs::ObservabilityEvent(std::move(metric)));
}

void record_tls_handshake(const obs::ObservabilityEmitter& emitter, std::string_view host_label,
                          obs::FixedText result) {
    if (emitter.sinks().empty()) {
        return;
    }
    obs::MetricEvent metric;
    metric.name = "tarvex.tls.handshake.total";
    metric.description = "Total TLS handshake attempts";
    metric.unit = "{handshake}";
    metric.instrument = obs::InstrumentKind::counter();
    metric.value = std::uint64_t{1};
    // One counter covers all outcomes: the result attribute tells them apart, and the sum over its
    // values gives the attempts.
    metric.attributes = {{"tarvex.host", std::string(host_label)},
                         {"tarvex.tls.handshake.result", result}};
    obs::emit_event(emitter, obs::ObservabilityEvent(std::move(metric)));
}

void record_tls_handshake_duration(const obs::ObservabilityEmitter& emitter,
                                   std::string_view host_label, double seconds,
                                   std::string_view protocol_version, std::string_view cipher_suite,
                                   obs::FixedText result) {
    if (emitter.sinks().empty()) {
        return;
    }
    obs::MetricEvent metric;
    metric.name = "tarvex.tls.handshake.duration";
    metric.description = "TLS handshake latency";
    metric.unit = "s";
    metric.instrument = obs::InstrumentKind::histogram();
    // The histogram takes seconds, as its unit says: a handshake of 250 ms is passed as 0.25.
    metric.value = seconds;
    metric.attributes = {{"tarvex.host", std::string(host_label)},
                         {"tls.protocol.version", std::string(protocol_version)},
                         {"tls.cipher_suite", std::string(cipher_suite)},
                         {"tarvex.tls.handshake.result", result}};
    obs::emit_event(emitter, obs::ObservabilityEvent(std::move(metric)));
}

// The metric is a running sum of deltas: two opens and one close give 1 + 1 - 1 = 1 open
// connection. Each +1 therefore needs a later -1 with the same host label, or that host's figure
// stays wrong.
void update_tls_connections_active(const obs::ObservabilityEmitter& emitter,
                                   std::string_view host_label, std::int64_t delta) {
    if (emitter.sinks().empty()) {
        return;
    }
    obs::MetricEvent metric;
    metric.name = "tarvex.tls.connections.active";
    metric.description = "Currently open TLS connections";
    metric.unit = "{connection}";
    metric.instrument = obs::InstrumentKind::up_down_counter();
    metric.value = delta;
    metric.attributes = {{"tarvex.host", std::string(host_label)}};
    obs::emit_event(emitter, obs::ObservabilityEvent(std::move(metric)));
}

void Http2StreamErrorReporter::operator()(std::string_view error) const {
    // Checked here as well as in log_server_error, to save formatting the message and building the
    // attributes when nobody receives them.
    if (emitter_.sinks().empty()) {
        return;
    }
    log_server_error(emitter_,
                     fmt::format("HTTP/2 stream error (client: {}:{}): {}",
                                 canonical_ip_text(client_.address()), client_.port(), error),
                     connection_error_attributes("tcp_stream_error", error, client_, server_));
}

HttpHostOptions lookup_host_options(const HostFilterMap<HttpHostOptions>& table,
                                    const std::optional<boost::asio::ip::address>& local,
                                    std::optional<std::string_view> server_name) {
    // Owns the text that `name` views below, so it has to live until the lookup is done.
    std::optional<std::string> normalized;
    if (server_name) {
        normalized = normalize_host_name(*server_name);
    }
    // Stays empty when normalising leaves nothing, as for a name made only of dots; the lookup
    // then goes by address and default alone.
    std::optional<std::string_view> name;
    if (normalized)
        name = *normalized;
    if (const HttpHostOptions* found = table.lookup(local, name)) {
        // Returned by value, so the connection's options do not point into the table.
        return *found;
    }
    return builtin_host_options();
}

}  // namespace tarvex::http_server
