/*
 * Links the module's loader to its servers: a port plan is built into a configuration, which
 * travels as an untyped State and is cast back to HttpPortConfiguration where it is used. That
 * cast is unchecked, so the states handed in must be ones build_port_server made. A server's
 * sockets can be bound ahead of its start, while a later state swap replaces the configuration and
 * leaves the sockets alone.
 */
#include "modules/http-server/server/http_port_backend.hpp"

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/server_counters.hpp"
#include "modules/http-server/server/http_server.hpp"
#include "modules/http-server/server/port_build.hpp"
#include "types/tls/tls_provider.hpp"

namespace tarvex::http_server {

namespace {

class HttpServerBackend final : public HttpPortBackend {
  public:
    bool tls_provider_registered(const core::TypedRegistries& registries,
                                 std::string_view name) const override {
        auto registry = core::registry_get<tls::TlsProviderRegistry>(registries);
        // A missing registry gives the same answer as an unknown name.
        return registry && registry->find_provider(name) != nullptr;
    }

    Result<State> build_port_server(
        core::TypedRegistriesHandle registries, const PortPlan& plan,
        std::shared_ptr<const core::ServerConfigurationBlock> global) override {
        auto built = http_server::build_port_server(*registries, plan.entry, std::move(global),
                                                    plan.https_port, plan.port_is_explicit);
        if (!built)
            return tl::unexpected(built.error());
        return State(*built);
    }

    Result<void> check_global_settings(
        const core::ServerConfigurationBlock& global) const override {
        return check_tcp_settings(global);
    }

    std::shared_ptr<core::Module> create_server(std::uint16_t port, State state) override {
        return std::make_shared<HttpServer>(
            port, std::static_pointer_cast<const HttpPortConfiguration>(state),
            request_handling_handler());
    }

    State exchange_state(core::Module& server, State state) override {
        auto& http = dynamic_cast<HttpServer&>(server);
        auto next = std::static_pointer_cast<const HttpPortConfiguration>(std::move(state));
        // A running server keeps the sockets it opened: a changed `tcp` block would otherwise
        // be accepted and do nothing.
        if (auto started = http.started_settings(); started && next && next->global_block) {
            auto wanted = read_tcp_settings(*next->global_block, http.port());
            // Settings that cannot be read count as changed. Either way this only warns, and the
            // swap below still happens.
            if (!wanted || *wanted != *started) {
                core::log_message(
                    core::LogLevel::Warn,
                    fmt::format("The global `tcp` settings changed: port {} keeps the listening "
                                "sockets it opened with the earlier ones until the server "
                                "restarts",
                                http.port()));
            }
        }
        return http.port_state()->exchange(std::move(next));
    }

    Result<void> bind_server(core::Module& server) override {
        // Before the first generation's runtimes exist the number of primary threads is not
        // known: the server binds when it starts, and a failure there ends the server.
        std::size_t threads = core::server_counters().primary_threads.get();
        if (threads == 0)
            return {};
        // The server holds these sockets until it starts, and serves them only if the thread count
        // still matches: bound for 4 and started with 8, it binds again.
        return dynamic_cast<HttpServer&>(server).bind_listeners(threads);
    }

    void cancel_state(const State& state) override {
        auto port = std::static_pointer_cast<const HttpPortConfiguration>(state);
        if (port && port->port_token)
            port->port_token->cancel();
    }
};

}  // namespace

std::shared_ptr<HttpPortBackend> make_http_port_backend() {
    return std::make_shared<HttpServerBackend>();
}

}  // namespace tarvex::http_server
