/*
 * Builds the callables through which the pipelines export, one per signal, from the exporter's
 * settings. The returned factory is called later, when the exporter task first meets a set of
 * settings, once for each signal enabled there; each call builds a client set of its own, of which
 * the task keeps one exporter.
 */
#include "modules/observability-otlp/otlp_exporter_task.hpp"

namespace tarvex::otlp {

namespace {

// An absent signal stays absent. Unused when the transports are compiled out, hence the attribute.
[[maybe_unused]] std::optional<transport::SignalTransportSettings> transport_settings(
    const std::optional<OtlpSignalSettings>& signal) {
    if (!signal)
        return std::nullopt;
    return transport::SignalTransportSettings{signal->endpoint, signal->protocol,
                                              signal->authorization, signal->gzip};
}

template <typename Request>
[[maybe_unused]] SignalExporter<Request> exporter_of(
    const transport::SharedOtlpClientSet& clients) {
    // Captured by value: the exporter outlives this call and the factory's local client set.
    return [clients](const Request& request, ExportDeadline deadline) {
        return clients->export_request(request, deadline);
    };
}

[[maybe_unused]] SignalExporter<EncodedRequest> encoded_exporter_of(
    const transport::SharedOtlpClientSet& clients, transport::Signal signal) {
    return [clients, signal](const EncodedRequest& request, ExportDeadline deadline) {
        return clients->export_encoded(signal, request, deadline);
    };
}

}  // namespace

ClientSetFactory default_client_set_factory(transport::RetryPolicy retry,
                                            transport::TransportTuning tuning) {
#ifdef TARVEX_OTLP_HAVE_TRANSPORT
    return [retry = std::move(retry), tuning](const OtlpSettings& s) -> Result<PipelineExporters> {
        auto clients = transport::build_client_set(
            transport_settings(s.logs), transport_settings(s.metrics), transport_settings(s.traces),
            s.authorization, s.no_verification, retry, tuning);
        // The task reports this error and caches the entry without a buffer, so the same settings
        // are not tried again.
        if (!clients)
            return tl::unexpected(clients.error());
        return PipelineExporters{encoded_exporter_of(*clients, transport::Signal::Logs),
                                 exporter_of<MetricsRequest>(*clients),
                                 encoded_exporter_of(*clients, transport::Signal::Traces)};
    };
#else
    (void)retry;
    (void)tuning;
    // Creating the factory still succeeds; the error appears once a signal is enabled.
    return [](const OtlpSettings&) -> Result<PipelineExporters> {
        return make_error("the OTLP transports are not part of this build");
    };
#endif
}

}  // namespace tarvex::otlp
