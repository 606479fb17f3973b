#pragma once
// The immutable state of one HTTP port for one configuration generation, and
// the holder through which listeners read the current one. Everything that can
// be decided per host is decided once when the port is built, so accepting a
// connection needs only table lookups.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancellation.hpp"
#include "core/server_configuration.hpp"
#include "core/stage.hpp"
#include "modules/http-server/config/http_host_options.hpp"
#include "modules/http-server/server/host_filter_map.hpp"
#include "types/observability/control_plane.hpp"
#include "types/observability/observability_blocks.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/trace_sampler.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::http_server {

// The port's configuration lookup over its tree of configuration layers, built
// by the configuration resolution; the connection layer only hands it on to
// request handling.
class ConfigurationResolver;

// One observability block bound to its exporter.
struct ObservabilityBackendEntry {
    std::shared_ptr<observability::ObservabilityProvider> provider;
    observability::SharedObservabilityBlock block;
    std::optional<observability::ControlPlaneConfig> control_plane;
};
using ObservabilityBackendList = std::vector<ObservabilityBackendEntry>;

using HttpStageList = std::vector<core::StagePtr<http::HttpContext>>;
using FileStageList = std::vector<core::StagePtr<http::HttpFileContext>>;
using ErrorStageList = std::vector<core::StagePtr<http::HttpErrorContext>>;

// The acceptor of a TLS host, with the label its handshake metrics carry: the
// name of the host block it belongs to (empty for a block without one), never
// the name a client asked for.
struct TlsHostEntry {
    tls::SharedTlsAcceptor acceptor;
    std::string host_label;
};

// HTTP/3 server configurations of the port; built with the QUIC endpoint.
struct QuicConfigs;

struct HttpPortConfiguration {
    std::optional<observability::TraceSampler> trace_sampler;
    std::shared_ptr<const HttpStageList> http_stages = std::make_shared<const HttpStageList>();
    std::shared_ptr<const FileStageList> file_stages = std::make_shared<const FileStageList>();
    std::shared_ptr<const ErrorStageList> error_stages = std::make_shared<const ErrorStageList>();
    std::shared_ptr<const core::ServerConfigurationBlock> global_block =
        std::make_shared<const core::ServerConfigurationBlock>();
    std::shared_ptr<const ConfigurationResolver> resolver_tree;
    std::shared_ptr<const HostFilterMap<HttpHostOptions>> host_options =
        std::make_shared<const HostFilterMap<HttpHostOptions>>();
    std::shared_ptr<const HostFilterMap<ObservabilityBackendList>> observability =
        std::make_shared<const HostFilterMap<ObservabilityBackendList>>();
    std::shared_ptr<const HostFilterMap<SharedTraceOptions>> trace_options =
        std::make_shared<const HostFilterMap<SharedTraceOptions>>();
    // Cancelled when a reload replaces this state: connections accepted under it
    // close gracefully.
    std::shared_ptr<core::CancellationToken> port_token = core::CancellationToken::create();
    // Present exactly when the port serves TLS.
    std::shared_ptr<const HostFilterMap<TlsHostEntry>> tls_acceptors;
    std::shared_ptr<const QuicConfigs> quic_configs;
    std::optional<std::uint16_t> tls_port;
    // On a port made from the default ports whose HTTPS port is another one: the hosts that
    // port serves over TLS (a certificate source is built for them there). A request for a
    // host not covered is not redirected to a port that cannot serve it. None: every host is
    // (the port was named in the configuration, or serves TLS itself).
    std::shared_ptr<const HostFilterMap<bool>> https_hosts;
    bool protocol_proxy = false;
};
using SharedPortConfiguration = std::shared_ptr<const HttpPortConfiguration>;

// The current configuration of a running port. Readers load it without locking;
// the loader replaces it on reload.
class PortState {
  public:
    explicit PortState(SharedPortConfiguration initial) : current_(std::move(initial)) {}

    SharedPortConfiguration load() const { return current_.load(std::memory_order_acquire); }

    // Publishes `next`, then cancels the replaced state's token so that the
    // connections accepted under it wind down.
    void replace(SharedPortConfiguration next) {
        SharedPortConfiguration previous =
            current_.exchange(std::move(next), std::memory_order_acq_rel);
        if (previous && previous->port_token) {
            previous->port_token->cancel();
        }
    }

    // Publishes `next` and hands back the replaced state, whose token the caller cancels.
    SharedPortConfiguration exchange(SharedPortConfiguration next) {
        return current_.exchange(std::move(next), std::memory_order_acq_rel);
    }

  private:
    std::atomic<SharedPortConfiguration> current_;
};
using SharedPortState = std::shared_ptr<PortState>;

// The options of a connection: those of the host block that applies, else the
// built-in ones.
HttpHostOptions lookup_host_options(const HostFilterMap<HttpHostOptions>& table,
                                    const std::optional<boost::asio::ip::address>& local,
                                    std::optional<std::string_view> server_name);

}  // namespace tarvex::http_server
