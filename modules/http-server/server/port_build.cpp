/*
 * Turns the blocks of one port and the global block into the single configuration object that the
 * port's server publishes. The work runs in one pass through `build_port_server`: per-host maps
 * for options, observability, trace options and TLS acceptors are filled first, and later steps
 * look hosts up in those maps again. Order matters, because automatic TLS looks at the acceptors
 * that explicit `tls` directives filed, and the warnings and HTTP/3 need to know whether the port
 * ended up with TLS. Errors in the configuration come back as a `Result`, while a missing HTTP
 * stage registry or a cycle among stages goes to `core::fatal_error`.
 */
#include "modules/http-server/server/port_build.hpp"

#include "modules/http-server/server/quic_port.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/crash.hpp"
#include "core/logger.hpp"
#include "core/stage.hpp"
#include "modules/http-server/config/http_host_options.hpp"
#include "modules/http-server/config/resolver_tree.hpp"
#include "modules/http-server/config/tree_configuration_resolver.hpp"
#include "types/observability/control_plane.hpp"
#include "types/observability/observability_backends.hpp"
#include "types/observability/observability_blocks.hpp"
#include "types/observability/trace_sampler.hpp"
#include "types/tls/tls_provider.hpp"

namespace tarvex::http_server {

namespace obs = observability;

namespace {

// Looks at the first entry of the directive alone: when a directive is repeated, the blocks of
// later entries are not seen. Null covers an absent directive, an empty list and an entry without
// a block. The pointer leads into `block` and must not outlive it.
const core::ServerConfigurationBlock* child_of_first(const core::ServerConfigurationBlock& block,
                                                     std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || !entries->front().children)
        return nullptr;
    return &*entries->front().children;
}

// Recognises the switched-off form, such as `tls false`. An entry without arguments, or whose
// first argument is not a boolean, counts as switched on, so `tls "a.crt" "a.key"` gives false
// here.
bool first_arg_is_false(const core::ServerConfigurationDirectiveEntry& entry) {
    if (entry.args.empty())
        return false;
    const bool* b = entry.args.front().as_boolean();
    return b != nullptr && !*b;
}

// The view points into `f.host`, so the filters must outlive it. The callers pass it straight to a
// map lookup or insert, with no host name given as nullopt rather than as an empty string.
std::optional<std::string_view> filter_name(const core::ServerConfigurationHostFilters& f) {
    if (f.host)
        return std::string_view(*f.host);
    return std::nullopt;
}

std::string host_label(const core::ServerConfigurationHostFilters& filters) {
    if (filters.host && filters.ip)
        return fmt::format("'{}' on {}", *filters.host, filters.ip->to_string());
    if (filters.host)
        return fmt::format("'{}'", *filters.host);
    return filters.ip ? filters.ip->to_string() : std::string("without filter");
}

// Options a host block sets that no connection of the port can ever pick up, each logged once
// per build: accepted, they would silently do nothing. A plain port knows no host name when a
// connection opens, so the connection options of hosts matched by name never apply there
// (`protocols h2c` of a `localhost:8080` block, say); and whether a connection begins with a
// PROXY header is known only from the port's global `http` block or its host without filters.
// A host that a plain port does reach may enable no protocol a plain connection can speak.
void warn_unreachable_host_options(const core::ServerConfigurationPort& port, bool tls,
                                   bool own_tls) {
    const std::uint16_t number = port.port.value_or(80);
    for (const auto& [filters, block] : port.hosts) {
        const auto* http = child_of_first(block, "http");
        if (http == nullptr)
            continue;
        for (std::string_view name : connection_option_names) {
            const auto* entries = http->find(name);
            if (entries == nullptr || entries->empty())
                continue;
            std::string_view verdict = "has no effect";
            std::string why;
            // This case is tested first and does not ask about TLS, so it warns on TLS ports too.
            // The two cases after it concern plain ports only. A block without filters matches
            // none of them for `protocol_proxy` and stays silent.
            if (name == "protocol_proxy" && (filters.host || filters.ip)) {
                why =
                    "whether a connection begins with a PROXY header is decided before its "
                    "host is known; set it in the global `http` block or in the port's block "
                    "without a host filter";
            } else if (name == "protocols" && !tls && !filters.host) {
                // The host's connections do get these: every one of them is refused.
                auto protocols = read_protocols(*http);
                // With `protocols h2` alone on a plain port both flags are off and the warning is
                // logged. With `protocols h1 h2` the host still has h1 to speak, so there is
                // nothing to say. A list that cannot be read is passed over.
                if (!protocols || protocols->h1 || protocols->h2c)
                    continue;
                verdict = "leaves its connections no protocol";
                why = fmt::format(
                    "it enables neither h1 nor h2c, and port {} serves no TLS, so every "
                    "connection the host gets is refused",
                    number);
            } else if (!tls && own_tls && filters.host) {
                why = fmt::format(
                    "port {} serves no TLS, so its connections are set up before any request "
                    "names a host; set it in a block of the port without a host name, or in the "
                    "global `http` block",
                    number);
            } else {
                continue;
            }
            core::log_message(
                core::LogLevel::Warn,
                fmt::format("`http.{}` of host {} ({}) {}: {}", name, host_label(filters),
                            format_config_position(entries->front().span), verdict, why));
        }
    }
}

// Builds the host's acceptor from one `tls` entry and files it by the host's filters.
Result<void> build_host_tls(const core::TypedRegistries& registries,
                            const core::ServerConfigurationDirectiveEntry& entry,
                            const core::ServerConfigurationHostFilters& filters,
                            const HttpHostOptions& options, std::uint16_t port,
                            HostFilterMap<TlsHostEntry>& acceptors, bool& tls_flag) {
    // Raised before anything below can return, so the first entry that gets here makes the caller
    // publish the acceptor map and treat the port as one with TLS.
    tls_flag = true;
    // The short form and the default provider are written into this entry as ordinary directives,
    // so that the provider reads one shape whichever way the user wrote it.
    core::ServerConfigurationDirectiveEntry tls_entry = entry;
    if (!tls_entry.children)
        tls_entry.children.emplace();
    core::ServerConfigurationBlock& block = *tls_entry.children;
    // The short form `tls "a.crt" "a.key"` becomes `provider "manual"`, `cert "a.crt"` and `key
    // "a.key"`, replacing directives of those names in the entry's block. Both arguments must be
    // strings; otherwise neither is used and the block stands as written.
    if (entry.args.size() >= 2) {
        const std::string* cert = entry.args[0].as_string();
        const std::string* key = entry.args[1].as_string();
        if (cert != nullptr && key != nullptr) {
            auto& directives = block.directives_mut();
            auto single = [](std::string value) {
                core::ServerConfigurationDirectiveEntry e;
                e.args.push_back(core::ServerConfigurationValue::string(std::move(value)));
                return std::vector<core::ServerConfigurationDirectiveEntry>{std::move(e)};
            };
            directives["provider"] = single("manual");
            directives["cert"] = single(*cert);
            directives["key"] = single(*key);
        }
    }
    std::string position = format_config_position(entry.span);
    // A block that names no provider uses the manual one, as validation assumes: a
    // configuration that `validate` passes must not be refused by `run`.
    if (provider_argument(block) == nullptr) {
        // A `provider` directive without an argument counts as naming none, so it is replaced here
        // as well. A provider given as something other than a string does not come this way and is
        // refused further down.
        core::ServerConfigurationDirectiveEntry manual;
        manual.args.push_back(core::ServerConfigurationValue::string("manual"));
        block.directives_mut()["provider"] = {std::move(manual)};
    }
    const core::ServerConfigurationValue* provider = provider_argument(block);
    if (provider == nullptr)
        return make_error(fmt::format("TLS provider not specified ({})", position));
    const std::string* name = provider->as_string();
    if (name == nullptr)
        return make_error(fmt::format("TLS provider must be a string ({})", position));
    // Without a provider registry the host is left without an acceptor and the build goes on. This
    // differs from a registry that lacks the named provider, which is an error.
    auto registry = core::registry_get<tls::TlsProviderRegistry>(registries);
    if (!registry)
        return {};
    std::shared_ptr<tls::TlsProvider> found = registry->find_provider(*name);
    if (!found) {
        return make_error(fmt::format("TLS provider '{}' not found ({})", *name, position));
    }
    tls::TlsProviderContext context;
    // The list is empty when neither h1 nor h2 is enabled, for instance for a host that speaks
    // only h3. The context's own `alpn` is then left untouched instead of being set to an empty
    // list.
    auto alpn = build_alpn_list(options.protocols);
    if (!alpn.empty())
        context.alpn = std::move(alpn);
    context.host_name = filters.host;
    context.host_address = filters.ip;
    context.tls_entry = std::move(tls_entry);
    context.port = port;
    if (auto built = found->build(context); !built)
        return built;
    // A provider may report success and still leave no acceptor, so success alone is not enough to
    // file the host: readers of the map compare and share these acceptors.
    if (!context.acceptor) {
        return make_error(fmt::format("TLS resolver '{}' not found ({})", *name, position));
    }
    acceptors.insert(filters.ip, filter_name(filters),
                     TlsHostEntry{context.acceptor, filters.host.value_or("")});
    return {};
}

// Every directive name used at the top of the global block or anywhere in the port's hosts.
core::ServerConfigurationBlock applicability_block(const core::ServerConfigurationBlock& global,
                                                   const core::ServerConfigurationPort& port) {
    // The two sources are searched to different depths: the global block only at its top level,
    // the hosts' blocks through every nested block. The set merges a name used by several hosts
    // into one.
    std::set<std::string> names;
    for (const auto& [name, entries] : *global.directives)
        names.insert(name);
    for (const auto& [filters, block] : port.hosts) {
        for_each_nested_block(block, [&](const core::ServerConfigurationBlock& nested) {
            for (const auto& [name, entries] : *nested.directives)
                names.insert(name);
        });
    }
    core::ServerConfigurationBlock out;
    auto& directives = out.directives_mut();
    // Indexing creates the name with an empty list of entries. The stage ordering receives which
    // directives are used, not their arguments.
    for (const auto& name : names)
        directives[name];
    return out;
}

// Orders the stages of one registry type for this port. A missing registry is fatal when
// `required` is set and otherwise yields an empty list, never a null one. Both returns hold a
// value, which is why the caller dereferences the results without testing them.
template <typename Registry>
Result<std::shared_ptr<const std::vector<core::StagePtr<typename Registry::ContextType>>>> ordered(
    const core::TypedRegistries& registries, const core::ServerConfigurationBlock& block,
    bool required) {
    using List = std::vector<core::StagePtr<typename Registry::ContextType>>;
    auto registry = core::registry_get<Registry>(registries);
    if (!registry) {
        if (required)
            core::fatal_error("HTTP stage registry not found");
        return std::make_shared<const List>();
    }
    auto stages = core::order_stages(*registry, &block);
    if (!stages) {
        core::fatal_error(
            "Cycle detected in pipeline stages. This may be caused by a constraints conflict "
            "between two or more stages. Try compiling Tarvex with some conflicting modules "
            "disabled.");
    }
    return std::make_shared<const List>(std::move(*stages));
}

// The entries of the blocks that name a registered provider.
Result<ObservabilityBackendList> backends(const core::TypedRegistries& registries,
                                          const core::ServerConfigurationBlock& block,
                                          const core::ServerConfigurationBlock& global,
                                          bool strict) {
    // Blocks that cannot be collected fail the build in either mode. `strict` governs the
    // individual blocks after that: a missing, non-string or unknown provider is an error for a
    // host and is skipped for the global block.
    auto blocks = obs::collect_observability_blocks(block);
    if (!blocks)
        return tl::unexpected(blocks.error());
    auto registry = core::registry_get<obs::ObservabilityProviderRegistry>(registries);
    // A host's own control plane settings win, and the global ones stand in when it has none. The
    // lenient call passes the global block as `block` already, so a second reading would add
    // nothing there.
    std::optional<obs::ControlPlaneConfig> control_plane = obs::read_control_plane(block);
    if (!control_plane && strict)
        control_plane = obs::read_control_plane(global);
    ObservabilityBackendList list;
    for (const auto& shared : *blocks) {
        std::string position = format_config_position(shared->block.span);
        const core::ServerConfigurationValue* argument = provider_argument(shared->block);
        if (argument == nullptr) {
            if (strict)
                return make_error(
                    fmt::format("Observability provider not specified ({})", position));
            continue;
        }
        const std::string* name = argument->as_string();
        if (name == nullptr) {
            if (strict)
                return make_error(
                    fmt::format("Observability provider must be a string ({})", position));
            continue;
        }
        // Tested only after the provider's name has been checked, so in strict mode a nameless
        // block is refused even when no provider registry exists.
        if (!registry)
            continue;
        auto provider = registry->find_provider(*name);
        if (!provider) {
            if (strict) {
                return make_error(
                    fmt::format("Observability provider '{}' not found ({})", *name, position));
            }
            continue;
        }
        // The sink is not kept and what the call returns does not decide anything here: the entry
        // is added to the list either way. Global blocks, read leniently, get no trial.
        if (strict) {
            // A trial build, as the exporters expect at configuration time.
            obs::SinkBuildContext trial;
            trial.block = shared;
            if (control_plane)
                trial.control_plane = control_plane->metadata;
            (void)provider->build_sink(trial);
        }
        list.push_back(ObservabilityBackendEntry{provider, shared, control_plane});
    }
    return list;
}

}  // namespace

// Gives the first argument of the first `provider` entry, or null when the directive is absent,
// empty or has no argument. The type is not checked, so callers must test for a string. The
// pointer leads into `block`; `build_host_tls` calls this again after writing a default instead of
// reusing the earlier result.
const core::ServerConfigurationValue* provider_argument(
    const core::ServerConfigurationBlock& block) {
    const auto* entries = block.find("provider");
    if (entries == nullptr || entries->empty() || entries->front().args.empty())
        return nullptr;
    return &entries->front().args.front();
}

// Lists the protocols in order of preference, h2 ahead of the HTTP/1 versions. With h1 and h2
// enabled the result is `h2`, `http/1.1`, `http/1.0`. Only these two flags count, so h2c and h3
// add no entry.
std::vector<std::string> build_alpn_list(const HttpProtocolSet& protocols) {
    std::vector<std::string> out;
    if (protocols.h2)
        out.emplace_back("h2");
    if (protocols.h1) {
        out.emplace_back("http/1.1");
        out.emplace_back("http/1.0");
    }
    return out;
}

std::optional<std::string> choose_default_tls_provider(const core::TypedRegistries& registries,
                                                       const std::optional<std::string>& host_name,
                                                       const std::optional<std::string>& address) {
    auto registry = core::registry_get<tls::TlsProviderRegistry>(registries);
    bool local = registry && registry->find_provider("local") != nullptr;
    bool acme = registry && registry->find_provider("acme") != nullptr;
    if ((host_name && *host_name == "localhost") ||
        (address && (*address == "127.0.0.1" || *address == "::1"))) {
        return local ? std::optional<std::string>("local") : std::nullopt;
    }
    if (host_name || address)
        return acme ? std::optional<std::string>("acme") : std::nullopt;
    return std::nullopt;
}

// Makes the entry a user would write as `tls true { provider "acme" }`, so automatic TLS goes
// through `build_host_tls` like a written directive. Its single argument keeps it clear of the
// certificate and key short form, which needs two.
core::ServerConfigurationDirectiveEntry default_tls_directive(std::string_view provider) {
    core::ServerConfigurationDirectiveEntry entry;
    entry.args.push_back(core::ServerConfigurationValue{true, std::nullopt});
    core::ServerConfigurationBlock block;
    core::ServerConfigurationDirectiveEntry name;
    name.args.push_back(core::ServerConfigurationValue::string(std::string(provider)));
    block.directives_mut()["provider"].push_back(std::move(name));
    entry.children = std::move(block);
    return entry;
}

// Stops at the first error and returns it, with nothing published, so a caller that is reloading
// can keep what it has. `tls_port` is the HTTPS port, if there is one: equal to the port's own
// number it makes this a TLS port, different from it a plain one. `port_is_explicit` turns off
// both automatic TLS and the redirect hosts.
Result<SharedPortConfiguration> build_port_server(
    const core::TypedRegistries& registries, const core::ServerConfigurationPort& port,
    std::shared_ptr<const core::ServerConfigurationBlock> global,
    std::optional<std::uint16_t> tls_port, bool port_is_explicit) {
    auto state = std::make_shared<HttpPortConfiguration>();
    auto host_options = std::make_shared<HostFilterMap<HttpHostOptions>>();
    auto observability = std::make_shared<HostFilterMap<ObservabilityBackendList>>();
    auto trace_options = std::make_shared<HostFilterMap<SharedTraceOptions>>();
    auto acceptors = std::make_shared<HostFilterMap<TlsHostEntry>>();
    bool tls_flag = false;

    // 1, 2: the port's own trace options and PROXY switch.
    trace_options->default_value =
        std::make_shared<const HttpTraceOptions>(parse_trace_options(*global, nullptr));
    // A bare `protocol_proxy`, or one whose argument is not a boolean, switches the header on;
    // only an explicit `false` switches it off.
    if (const auto* http = child_of_first(*global, "http")) {
        if (const auto* entries = http->find("protocol_proxy"); entries && !entries->empty()) {
            const auto& args = entries->front().args;
            const bool* b = args.empty() ? nullptr : args.front().as_boolean();
            state->protocol_proxy = b ? *b : true;
        }
    }
    // 3: the global observability blocks; faulty ones are passed over here.
    auto global_backends = backends(registries, *global, *global, false);
    if (!global_backends)
        return tl::unexpected(global_backends.error());
    // The default is set only when there is something to send to, and a host is likewise added
    // below only when it has backends of its own.
    if (!global_backends->empty())
        observability->default_value = std::move(*global_backends);

    // False also when either number is unset. The `tls` directives of a plain port's hosts are
    // then not built here.
    bool own_tls = tls_port && port.port && *tls_port == *port.port;
    // 4: per host.
    for (const auto& [filters, block] : port.hosts) {
        auto options = parse_http_options(*global, block);
        if (!options)
            return tl::unexpected(connection_options_error(block, options.error()));
        host_options->insert(filters, *options);
        // The port's block without filters has the last word over the value read from the global
        // `http` block. Blocks with a filter cannot change it, since the switch belongs to the
        // whole port.
        if (!filters.ip && !filters.host)
            state->protocol_proxy = options->protocol_proxy;
        trace_options->insert(filters, std::make_shared<const HttpTraceOptions>(
                                           parse_trace_options(*global, &block)));
        if (own_tls) {
            if (const auto* entries = block.find("tls")) {
                for (const auto& entry : *entries) {
                    if (first_arg_is_false(entry))
                        continue;
                    auto built = build_host_tls(registries, entry, filters, *options, *tls_port,
                                                *acceptors, tls_flag);
                    if (!built)
                        return tl::unexpected(built.error());
                }
            }
        }
        // Read strictly, unlike the global blocks: a host that names an unknown observability
        // provider fails the build.
        auto host_backends = backends(registries, block, *global, true);
        if (!host_backends)
            return tl::unexpected(host_backends.error());
        if (!host_backends->empty())
            observability->insert(filters, std::move(*host_backends));
    }
    // 5: automatic TLS for portless hosts on the default HTTPS port.
    if (tls_port && port.port && !port_is_explicit && *tls_port == *port.port) {
        // Runs after all explicit `tls` entries of the port are filed, since it asks which
        // acceptor each remaining host would already get. It files new ones as it goes, so later
        // hosts also see those of earlier ones.
        for (const auto& [filters, block] : port.hosts) {
            // Any `tls` directive opts the host out, `tls false` included, which is how a host
            // refuses automatic TLS.
            if (block.has("tls"))
                continue;
            const TlsHostEntry* r1 = acceptors->lookup(filters.ip, filter_name(filters));
            bool covered = false;
            // Decides whether the acceptor found is meant for this name or merely a broader
            // fallback, by asking what the parent name gets. For `a.example.com.` the trailing dot
            // is dropped and `example.com` is looked up. If both get the same acceptor the host is
            // not covered and is given its own; if the parent gets none or another, it is covered.
            // A name without a dot has no parent, so any acceptor found covers it. Wildcards and
            // hosts without a name are never covered.
            if (r1 != nullptr && filters.host && *filters.host != "*" &&
                filters.host->rfind("*.", 0) != 0) {
                std::string name = *filters.host;
                while (!name.empty() && name.back() == '.')
                    name.pop_back();
                std::size_t dot = name.find('.');
                const TlsHostEntry* r2 = nullptr;
                if (dot != std::string::npos) {
                    r2 = acceptors->lookup(filters.ip, std::string_view(name).substr(dot + 1));
                }
                covered = r2 == nullptr || r2->acceptor != r1->acceptor;
            }
            if (covered)
                continue;
            auto options = parse_http_options(*global, block);
            if (!options)
                return tl::unexpected(connection_options_error(block, options.error()));
            // A global `tls` directive takes the place of the automatic choice. The `continue`
            // after the loop holds even if every entry is `tls false`, so no default provider is
            // tried on this path.
            if (const auto* entries = global->find("tls")) {
                for (const auto& entry : *entries) {
                    if (first_arg_is_false(entry))
                        continue;
                    auto built = build_host_tls(registries, entry, filters, *options, *tls_port,
                                                *acceptors, tls_flag);
                    if (!built)
                        return tl::unexpected(built.error());
                }
                continue;
            }
            std::optional<std::string> address;
            if (filters.ip)
                address = filters.ip->to_string();
            // A host for which no provider fits is left without an acceptor of its own, which is
            // not an error.
            if (auto provider = choose_default_tls_provider(registries, filters.host, address)) {
                auto built = build_host_tls(registries, default_tls_directive(*provider), filters,
                                            *options, *tls_port, *acceptors, tls_flag);
                if (!built)
                    return tl::unexpected(built.error());
            }
        }
    }
    // The hosts a plain port made from the default ports redirects to its HTTPS port: those
    // that port builds a certificate source for (the loader lists a host there when it has a
    // `tls` directive or an automatic provider applies to it).
    if (tls_port && port.port && !port_is_explicit && *tls_port != *port.port) {
        auto https_hosts = std::make_shared<HostFilterMap<bool>>();
        const auto* global_tls = global->find("tls");
        const bool global_source =
            global_tls != nullptr &&
            std::any_of(global_tls->begin(), global_tls->end(),
                        [](const auto& entry) { return !first_arg_is_false(entry); });
        for (const auto& [filters, block] : port.hosts) {
            bool served = false;
            // A host's own `tls` directive decides alone: one entry that is not `tls false` is
            // enough to redirect, and if all are, the host stays on plain HTTP whatever the global
            // block says.
            if (const auto* entries = block.find("tls")) {
                served = std::any_of(entries->begin(), entries->end(),
                                     [](const auto& entry) { return !first_arg_is_false(entry); });
            } else if (global_source) {
                served = true;
            } else {
                std::optional<std::string> address;
                if (filters.ip)
                    address = filters.ip->to_string();
                served = choose_default_tls_provider(registries, filters.host, address).has_value();
            }
            if (served)
                https_hosts->insert(filters, true);
        }
        // Set even when no host qualified, so on such a port the map may be empty but is not null.
        state->https_hosts = std::move(https_hosts);
    }
    // 6, 7: the stage lists.
    core::ServerConfigurationBlock applicability = applicability_block(*global, port);
    // Only the HTTP stages are required; a build without file or error stages gets empty lists for
    // them.
    auto http_stages = ordered<core::HttpStageRegistry>(registries, applicability, true);
    auto file_stages = ordered<core::FileStageRegistry>(registries, applicability, false);
    auto error_stages = ordered<core::ErrorStageRegistry>(registries, applicability, false);
    state->http_stages = std::move(*http_stages);
    state->file_stages = std::move(*file_stages);
    state->error_stages = std::move(*error_stages);
    // 8: the configuration lookup.
    auto tree = assemble_resolver_tree(port.hosts, global);
    if (!tree)
        return tl::unexpected(tree.error());
    state->resolver_tree = std::make_shared<const TreeConfigurationResolver>(*tree);
    // 9 to 12.
    if (tls_flag)
        state->tls_acceptors = std::move(acceptors);
    // Has to wait until `tls_flag` is final. On a port that is not explicit the last argument is
    // false, so options of hosts matched by name are not reported as lacking TLS there.
    warn_unreachable_host_options(port, tls_flag, own_tls && port_is_explicit);
    if (const auto* http = child_of_first(*global, "http")) {
        if (const auto* entries = http->find("trace_sampling"); entries && !entries->empty()) {
            state->trace_sampler = obs::build_trace_sampler(entries->front());
        }
    }
    // This takes the last reference the function holds to the global block, so every step that
    // reads `global` has to stay above it. The maps moved next are reached through `state` from
    // here on.
    state->global_block = std::move(global);
    state->host_options = std::move(host_options);
    state->observability = std::move(observability);
    state->trace_options = std::move(trace_options);
    state->tls_port = tls_port;
    // 10: HTTP/3 for the TLS hosts, with certificates from the same acceptors; a port none of
    // whose TLS hosts enables HTTP/3 opens no UDP socket and advertises nothing.
    bool any_http3 = false;
    if (state->tls_acceptors) {
        for (const auto& [filters, block] : port.hosts) {
            const HttpHostOptions* options =
                state->host_options->lookup(filters.ip, filter_name(filters));
            // Both conditions must hold for the same host: one that enables h3 but has no acceptor
            // does not open HTTP/3 for the port. A single match is enough, so the search stops
            // there.
            if (options != nullptr && options->protocols.h3 &&
                state->tls_acceptors->lookup(filters.ip, filter_name(filters)) != nullptr) {
                any_http3 = true;
                break;
            }
        }
    }
    if (any_http3) {
        auto quic = build_quic_configs(state->tls_acceptors, state->host_options);
        if (!quic)
            return tl::unexpected(quic.error());
        state->quic_configs = std::move(*quic);
    }
    return SharedPortConfiguration(std::move(state));
}

}  // namespace tarvex::http_server
