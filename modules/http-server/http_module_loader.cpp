/*
 * Turns the parsed configuration into one server per HTTP port and brings a new generation of
 * servers in without disturbing the running one. Planning spreads portless entries over the
 * default ports and merges entries that share a port; `load` then hands each plan to the backend.
 * The table `servers_` links the generations: `load` reads it to choose between reusing and
 * creating a server, and `PortSwitch` replaces it when the generation starts. Validation takes a
 * path of its own, on which host blocks and their nested blocks are flattened into labelled scopes
 * for the registered validators.
 */
#include "modules/http-server/http_module_loader.hpp"

#include <deque>

#include "core/global_validation.hpp"
#include "core/logger.hpp"
#include "modules/http-server/http_directive_docs.hpp"
#include "modules/http-server/http_server_validator.hpp"
#include "modules/http-server/stages/builtin_stages.hpp"

namespace tarvex::http_server {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationHostFilters;
using core::ServerConfigurationPort;

constexpr std::uint16_t kDefaultHttpPort = 80;
constexpr std::uint16_t kDefaultHttpsPort = 443;

// The pointer reaches into `c`, so it is good only while `c.ports` stays unchanged. Null means
// that no "http" key exists, which callers treat as nothing to do.
const std::vector<ServerConfigurationPort>* http_entries(const core::ServerConfiguration& c) {
    auto it = c.ports.find("http");
    return it == c.ports.end() ? nullptr : &it->second;
}

std::optional<std::string> address_text(const ServerConfigurationHostFilters& filters) {
    if (!filters.ip) {
        return std::nullopt;
    }
    return filters.ip->to_string();
}

// The earlier host's directives with the later host's laid over them, name by name.
ServerConfigurationBlock overlay(const ServerConfigurationBlock& earlier,
                                 const ServerConfigurationBlock& later) {
    // The later block supplies everything except the directives, which are combined below.
    ServerConfigurationBlock merged = later;
    // A fresh map is filled because `directives` is held through a pointer that other copies of
    // the block may share; writing through the earlier pointer would change those copies too.
    auto map = std::make_shared<core::DirectiveMap>(*earlier.directives);
    for (const auto& [name, entries] : *later.directives) {
        // A name is replaced with all its entries. If the earlier host has two `location` entries
        // and the later host has one, the merged host has just that one.
        map->insert_or_assign(name, entries);
    }
    merged.directives = std::move(map);
    return merged;
}

// The hosts of `later` come first, in their own order, and earlier hosts without a counterpart
// follow. Earlier hosts A, B and later hosts B, C give B (merged), C, A.
void merge_into(ServerConfigurationPort& taken, ServerConfigurationPort later) {
    auto earlier = std::move(taken.hosts);
    taken.hosts.clear();
    std::vector<bool> paired(earlier.size(), false);
    for (auto& [filters, block] : later.hosts) {
        bool found = false;
        for (std::size_t i = 0; i < earlier.size(); ++i) {
            // An earlier host is used up by its first match. A second later host with equal
            // filters therefore pairs with the next equal earlier host, or is added as it is when
            // none is left.
            if (!paired[i] && earlier[i].first == filters) {
                paired[i] = true;
                taken.hosts.emplace_back(filters, overlay(earlier[i].second, block));
                found = true;
                break;
            }
        }
        if (!found) {
            taken.hosts.emplace_back(std::move(filters), std::move(block));
        }
    }
    for (std::size_t i = 0; i < earlier.size(); ++i) {
        if (!paired[i]) {
            taken.hosts.push_back(std::move(earlier[i]));
        }
    }
}

std::string scope_label(std::uint16_t port, const ServerConfigurationHostFilters& filters) {
    std::string label = fmt::format("port {}", port);
    if (filters.host) {
        label += " host " + *filters.host;
    }
    if (filters.ip) {
        label += " ip " + filters.ip->to_string();
    }
    return label;
}

}  // namespace

// Only the first argument of the first entry counts. Callers must look at `enabled` before they
// use `port`, which can hold a meaningless number when the port is disabled.
DefaultPortSetting read_default_port(const ServerConfigurationBlock& global, std::string_view name,
                                     std::uint16_t fallback) {
    const auto* entries = global.find(name);
    // A missing directive and a bare one mean the same: enabled, on the fallback port.
    if (entries == nullptr || entries->empty() || (*entries)[0].args.empty()) {
        return {true, fallback};
    }
    const core::ServerConfigurationValue& value = (*entries)[0].args[0];
    if (const std::int64_t* n = value.as_number()) {
        // The unsigned cast lets one comparison refuse both ends. -1 becomes 18446744073709551615
        // and 70000 stays as it is; neither is below 65536, so both come back disabled, with the
        // truncated ports 65535 and 4464.
        const auto unsigned_value = static_cast<std::uint64_t>(*n);
        return {unsigned_value < 65536, static_cast<std::uint16_t>(unsigned_value)};
    }
    if (const bool* b = value.as_boolean()) {
        // `true` keeps the fallback port, and `false` disables it.
        return {*b, fallback};
    }
    // An argument of another kind, such as a string, disables the port instead of selecting the
    // fallback.
    return {false, fallback};
}

std::optional<std::string_view> choose_default_tls_provider(
    std::optional<std::string_view> host, std::optional<std::string_view> address,
    const std::function<bool(std::string_view)>& provider_registered) {
    // An absent optional compares unequal to one that holds a text, so host and address need no
    // presence check first.
    const bool local = host == std::optional<std::string_view>("localhost") ||
                       address == std::optional<std::string_view>("127.0.0.1") ||
                       address == std::optional<std::string_view>("::1");
    if (local) {
        if (provider_registered("local")) {
            return "local";
        }
        // Stopping here keeps a local host from falling through to "acme" when no "local" provider
        // is registered.
        return std::nullopt;
    }
    if ((host || address) && provider_registered("acme")) {
        return "acme";
    }
    return std::nullopt;
}

// Works in three passes: portless entries are expanded into entries with a port, entries of equal
// port are combined, and each resulting port gets its `https_port`. Once there are HTTP entries,
// `global_config` is dereferenced and so must not be null.
PortPlanning plan_ports(const core::ServerConfiguration& configuration,
                        const std::function<bool(std::string_view)>& provider_registered) {
    PortPlanning planning;
    const auto* entries = http_entries(configuration);
    if (entries == nullptr) {
        return planning;
    }
    const ServerConfigurationBlock& global = *configuration.global_config;
    const DefaultPortSetting http =
        read_default_port(global, "default_http_port", kDefaultHttpPort);
    const DefaultPortSetting https =
        read_default_port(global, "default_https_port", kDefaultHttpsPort);

    std::vector<ServerConfigurationPort> expanded;
    for (const ServerConfigurationPort& entry : *entries) {
        if (entry.port) {
            expanded.push_back(entry);
            continue;
        }
        // An entry is skipped here only if both defaults are off. With one of them on, its hosts
        // are still sorted into the two lists, and the list of the disabled port is dropped
        // further down.
        if (!http.enabled && !https.enabled) {
            ++planning.skipped_portless_entries;
            core::log_message(core::LogLevel::Warn,
                              "Host block without explicit port will be skipped because both "
                              "default_http_port and default_https_port are disabled");
            continue;
        }
        ServerConfigurationPort http_list{http.port, {}};
        ServerConfigurationPort https_list{https.port, {}};
        for (const auto& host : entry.hosts) {
            http_list.hosts.push_back(host);
            std::optional<std::string_view> host_text;
            if (host.first.host) {
                host_text = *host.first.host;
            }
            // `address` owns the text that `address_view` points into, so it has to live until the
            // provider has been chosen.
            const std::optional<std::string> address = address_text(host.first);
            std::optional<std::string_view> address_view;
            if (address) {
                address_view = *address;
            }
            if (host.second.has("tls") ||
                choose_default_tls_provider(host_text, address_view, provider_registered)) {
                https_list.hosts.push_back(host);
            }
        }
        // An empty list is not added, so a default port is planned only when at least one host
        // belongs on it.
        if (http.enabled && !http_list.hosts.empty()) {
            expanded.push_back(std::move(http_list));
        }
        if (https.enabled && !https_list.hosts.empty()) {
            expanded.push_back(std::move(https_list));
        }
    }

    // Ports keep the order of their first appearance, and the order of `expanded` decides which
    // entry counts as the later one. With an entry for port 80 followed by a portless one, the
    // portless hosts are laid over those of 80, and 443 comes second if a host qualifies for it.
    std::vector<ServerConfigurationPort> combined;
    for (ServerConfigurationPort& entry : expanded) {
        auto same =
            std::find_if(combined.begin(), combined.end(),
                         [&](const ServerConfigurationPort& c) { return c.port == entry.port; });
        if (same == combined.end()) {
            combined.push_back(std::move(entry));
        } else {
            merge_into(*same, std::move(entry));
        }
    }

    for (ServerConfigurationPort& entry : combined) {
        PortPlan plan;
        // A portless entry has no `port` and so cannot match. A default port still counts as
        // explicit when some entry names it: an entry for 80 beside a portless one makes 80
        // explicit and leaves 443 implicit.
        plan.port_is_explicit =
            std::any_of(entries->begin(), entries->end(),
                        [&](const ServerConfigurationPort& e) { return e.port == entry.port; });
        if (plan.port_is_explicit) {
            // An explicit port is its own HTTPS port. An implicit 80 gets the default HTTPS port,
            // 443 unless configured otherwise, or none when that default is disabled.
            plan.https_port = entry.port;
        } else if (https.enabled) {
            plan.https_port = https.port;
        }
        plan.entry = std::move(entry);
        planning.ports.push_back(std::move(plan));
    }
    return planning;
}

std::vector<std::pair<std::string, ServerConfigurationBlock>> http_validation_scopes(
    const core::ServerConfiguration& configuration) {
    std::vector<std::pair<std::string, ServerConfigurationBlock>> scopes;
    const auto* entries = http_entries(configuration);
    if (entries == nullptr) {
        return scopes;
    }
    const DefaultPortSetting http =
        read_default_port(*configuration.global_config, "default_http_port", kDefaultHttpPort);
    struct Queued {
        std::string label;
        // Points into the configuration and not into `scopes`, whose elements move when the vector
        // grows.
        const ServerConfigurationBlock* block;
    };
    std::deque<Queued> queue;
    auto enqueue_nested = [&](const std::string& label, const ServerConfigurationBlock& block) {
        // Each level appends the block's name to its parent's label, so "port 80 host a" yields
        // "port 80 host a location" and, below that, "port 80 host a location if". The validator's
        // `nested_scope` recognises nested blocks by these endings, so a name added here is needed
        // there too.
        for (std::string_view name : {"if", "if_not", "location", "handle_error"}) {
            if (const auto* list = block.find(name)) {
                for (const auto& entry : *list) {
                    if (entry.children) {
                        queue.push_back({label + " " + std::string(name), &*entry.children});
                    }
                }
            }
        }
    };
    for (const ServerConfigurationPort& entry : *entries) {
        std::uint16_t port = 0;
        if (entry.port) {
            port = *entry.port;
        } else if (http.enabled) {
            port = http.port;
        } else {
            continue;
        }
        for (const auto& [filters, block] : entry.hosts) {
            std::string label = scope_label(port, filters);
            scopes.emplace_back(label, block);
            enqueue_nested(label, block);
        }
    }
    while (!queue.empty()) {
        // Moved out before the pop, because the label is still needed once the queue's element is
        // gone.
        Queued next = std::move(queue.front());
        queue.pop_front();
        scopes.emplace_back(next.label, *next.block);
        enqueue_nested(next.label, *next.block);
    }
    return scopes;
}

HttpModuleLoader::HttpModuleLoader(std::shared_ptr<HttpPortBackend> backend)
    : backend_(std::move(backend)) {}

void HttpModuleLoader::collect_validation_scopes(const core::ServerConfiguration& configuration,
                                                 core::ValidationScopes& scopes) {
    // Replaces what an earlier collection left under "http", so collecting again does not add the
    // scopes twice.
    scopes.insert_or_assign("http", http_validation_scopes(configuration));
}

namespace {

// The global settings the servers read when they start, checked as they will be: a
// configuration that every start would refuse is not reported valid. The directives are the
// global validators' (they check their forms first and claim them).
class ServerStartSettingsValidator final : public core::ConfigurationValidator {
  public:
    // The backend must not be null, as `validate` calls it unchecked; `register_validators` adds
    // this validator only when there is one.
    explicit ServerStartSettingsValidator(std::shared_ptr<HttpPortBackend> backend)
        : backend_(std::move(backend)) {}
    core::ValidationResult validate(const ServerConfigurationBlock& block,
                                    core::ValidationContext&) const override {
        auto checked = backend_->check_global_settings(block);
        if (checked)
            return {};
        std::optional<core::ServerConfigurationSpan> span;
        // The refusal is placed at the first `tcp` entry; without such an entry the error has no
        // position.
        if (const auto* tcp = block.find("tcp"); tcp != nullptr && !tcp->empty())
            span = tcp->front().span;
        return core::validation_error(std::string(checked.error().message()), span);
    }

  private:
    std::shared_ptr<HttpPortBackend> backend_;
};

}  // namespace

void HttpModuleLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(std::make_shared<HttpServerValidator>());
    if (backend_)
        validators.push_back(std::make_shared<ServerStartSettingsValidator>(backend_));
}

void HttpModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    // Appends to the list under "http", creating it at need, so validators already in it stay.
    auto& list = validators["http"];
    list.push_back(std::make_shared<HttpServerValidator>());
    list.push_back(std::make_shared<core::GlobalDirectivesValidator>());
}

core::TypedRegistriesHandle HttpModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // A null handle is passed through. Otherwise the stages are added in place and the same handle
    // is returned.
    if (registries) {
        register_builtin_stages(*registries);
    }
    return registries;
}

// Switches the running ports to the states a reload built, and makes the generation's port
// table the loader's, once every loader of the generation has loaded: started as the first
// module of the generation, it runs only when nothing of the generation failed before it.
class HttpModuleLoader::PortSwitch final : public core::Module {
  public:
    struct Swap {
        std::shared_ptr<core::Module> server;
        HttpPortBackend::State state;
    };

    PortSwitch(HttpModuleLoader& loader, std::vector<Swap> swaps,
               std::map<std::uint16_t, std::shared_ptr<core::Module>> table)
        : loader_(loader), swaps_(std::move(swaps)), table_(std::move(table)) {}

    std::string_view name() const override { return "http-server-switch"; }
    std::any as_any() override { return static_cast<PortSwitch*>(this); }
    // Consumes `swaps_` and `table_`, so it can do its work only once per object.
    Result<void> start(const core::ModuleStartContext&) override {
        // The new state is published before the old one is cancelled: the connections are told of
        // a replacement that has already taken place.
        for (Swap& swap : swaps_) {
            HttpPortBackend::State previous =
                loader_.backend_->exchange_state(*swap.server, std::move(swap.state));
            loader_.backend_->cancel_state(previous);
        }
        // Releases this module's hold on the servers, which would otherwise last as long as the
        // module itself.
        swaps_.clear();
        // Ports missing from the new table lose the loader's reference to their server here.
        loader_.servers_ = std::move(table_);
        return {};
    }

  private:
    // A plain reference, so the loader has to outlive this module at least until `start` has run.
    HttpModuleLoader& loader_;
    std::vector<Swap> swaps_;
    std::map<std::uint16_t, std::shared_ptr<core::Module>> table_;
};

Result<void> HttpModuleLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    // Without a backend or registries no provider counts as registered, so just the hosts with
    // `tls` are planned for HTTPS.
    auto provider_registered = [&](std::string_view name) {
        return backend_ && registries && backend_->tls_provider_registered(*registries, name);
    };
    // Planning comes before the backend check, so the warning about skipped entries is logged even
    // by a loader that serves no port.
    PortPlanning planning = plan_ports(*configuration, provider_registered);
    if (!backend_) {
        servers_.clear();
        return {};
    }
    // Every port is built, and every new port bound, before anything running changes: a
    // failure leaves the last generation serving whole, and the servers made here are
    // dropped (closing what they bound) with the failed generation's module list.
    std::map<std::uint16_t, std::shared_ptr<core::Module>> table;
    std::vector<PortSwitch::Swap> swaps;
    std::vector<std::shared_ptr<core::Module>> created;
    for (const PortPlan& plan : planning.ports) {
        const std::uint16_t port = *plan.entry.port;
        auto built = backend_->build_port_server(registries, plan, configuration->global_config);
        if (!built) {
            return tl::unexpected(built.error());
        }
        // The port number alone decides. With 80 and 443 running and 80 and 8080 planned, 80 gets
        // a swap, 8080 gets a new server, and 443 is absent from `table`, so the loader lets go of
        // it at the switch.
        if (auto running = servers_.find(port); running != servers_.end()) {
            swaps.push_back({running->second, std::move(*built)});
            table.emplace(port, running->second);
        } else {
            created.push_back(backend_->create_server(port, std::move(*built)));
            table.emplace(port, created.back());
        }
    }
    // Binding waits until every port has been built, so a bad block on the last port is found
    // before a socket is opened for the first.
    for (const auto& server : created) {
        if (auto bound = backend_->bind_server(*server); !bound) {
            return bound;
        }
    }
    // A created server is now held twice: by the table, which the switch makes the loader's, and
    // by the module list, to which the loop below hands the pointers in `created`.
    modules.push_back(std::make_shared<PortSwitch>(*this, std::move(swaps), std::move(table)));
    for (auto& server : created) {
        modules.push_back(std::move(server));
    }
    return {};
}

void HttpModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    http_directive_docs(docs);
}

}  // namespace tarvex::http_server
