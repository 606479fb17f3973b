#pragma once
// The HTTP server's module loader: which blocks are HTTP scopes and who validates them, the
// directive documentation, and in every configuration generation one running server per port.
// A port that survives a reload keeps its server (and so its listening sockets); only the
// server's per-port state is replaced. A reload is all or nothing: `load` builds every port's
// state and binds every new port first, and the running ports switch only when the whole
// generation starts (the first of its modules that the loader appends does the switch).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/module.hpp"
#include "core/registries.hpp"
#include "core/result.hpp"
#include "core/server_configuration.hpp"

namespace tarvex::http_server {

struct DefaultPortSetting {
    bool enabled = true;
    std::uint16_t port = 0;

    bool operator==(const DefaultPortSetting&) const = default;
};

// `default_http_port` or `default_https_port` of the global block; never fails.
DefaultPortSetting read_default_port(const core::ServerConfigurationBlock& global,
                                     std::string_view name, std::uint16_t fallback);

// "local" for localhost and the loopback addresses when that provider exists, else "acme"
// for a host with a name or an address when that provider exists.
std::optional<std::string_view> choose_default_tls_provider(
    std::optional<std::string_view> host, std::optional<std::string_view> address,
    const std::function<bool(std::string_view)>& provider_registered);

// One port of a generation, its hosts combined, as the port build receives it.
struct PortPlan {
    core::ServerConfigurationPort entry;  // `port` always present
    std::optional<std::uint16_t> https_port;
    bool port_is_explicit = false;
};

struct PortPlanning {
    std::vector<PortPlan> ports;
    // Port entries left out because both default ports are disabled.
    std::size_t skipped_portless_entries = 0;
};

// Portless entries go to the default ports (HTTPS only for hosts with `tls` or an automatic
// certificate provider); entries of one port are merged, a later host replacing its
// counterpart's directives name by name.
PortPlanning plan_ports(const core::ServerConfiguration& configuration,
                        const std::function<bool(std::string_view)>& provider_registered);

// The (label, block) pairs of every HTTP scope: host blocks, then their nested blocks breadth
// first.
std::vector<std::pair<std::string, core::ServerConfigurationBlock>> http_validation_scopes(
    const core::ServerConfiguration& configuration);

// What the loader needs of the listener side: building a port's state, creating the running
// server of a new port and replacing the state of a running one. States are opaque here.
class HttpPortBackend {
  public:
    using State = std::shared_ptr<const void>;
    virtual ~HttpPortBackend() = default;

    virtual bool tls_provider_registered(const core::TypedRegistries& registries,
                                         std::string_view name) const = 0;
    virtual Result<State> build_port_server(
        core::TypedRegistriesHandle registries, const PortPlan& plan,
        std::shared_ptr<const core::ServerConfigurationBlock> global) = 0;
    virtual std::shared_ptr<core::Module> create_server(std::uint16_t port, State state) = 0;
    // Publishes `state` in the running server by one atomic exchange; returns the old one.
    virtual State exchange_state(core::Module& server, State state) = 0;
    // Tells the connections still on `state` that it has been replaced.
    virtual void cancel_state(const State& state) = 0;
    // Binds the listening sockets of a server that `create_server` made, ahead of its start,
    // when the primary threads exist already (on reloads); before they exist the server
    // binds when it starts.
    virtual Result<void> bind_server(core::Module& server) {
        (void)server;
        return {};
    }
    // What the servers' start would refuse of the global block whatever their port (the `tcp`
    // settings), for the validation pass; the texts are the start's.
    virtual Result<void> check_global_settings(const core::ServerConfigurationBlock& global) const {
        (void)global;
        return {};
    }
};

class HttpModuleLoader final : public core::ModuleLoader {
  public:
    // Without a backend the loader validates and documents but serves no port.
    explicit HttpModuleLoader(std::shared_ptr<HttpPortBackend> backend = nullptr);

    void collect_validation_scopes(const core::ServerConfiguration& configuration,
                                   core::ValidationScopes& scopes) override;
    void register_validators(core::ConfigurationValidators& validators) override;
    void register_protocol_validators(core::ProtocolValidators& validators) override;
    core::TypedRegistriesHandle register_stages(core::TypedRegistriesHandle registries) override;
    Result<void> load(core::TypedRegistriesHandle registries, core::ModuleList& modules,
                      std::shared_ptr<const core::ServerConfiguration> configuration) override;
    void directive_docs(core::DirectiveDocs& docs) override;

    // The running servers of the last generation that took effect, by port.
    const std::map<std::uint16_t, std::shared_ptr<core::Module>>& servers() const {
        return servers_;
    }

  private:
    class PortSwitch;

    std::shared_ptr<HttpPortBackend> backend_;
    std::map<std::uint16_t, std::shared_ptr<core::Module>> servers_;
};

}  // namespace tarvex::http_server
