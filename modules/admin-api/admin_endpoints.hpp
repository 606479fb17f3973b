#pragma once

// The administration API's request handling: the token and origin checks, the routes and the
// bodies of /health, /status, /config, /reload and /runtime.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/cancellation.hpp"
#include "core/server_configuration.hpp"
#include "modules/admin-api/admin_api_config.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::admin_api {

struct AdminApiState {
    SharedAdminApiConfig settings;
    std::shared_ptr<const core::ServerConfiguration> configuration;
    observability::SharedObservabilityEmitter emitter;
    // The shutdown token in force when the listener started: raising the signal swaps in a
    // fresh token, so only an earlier one shows that shutdown began.
    std::shared_ptr<core::CancellationToken> shutdown;
    // How long POST /reload waits for the outcome before it answers 504.
    std::chrono::steady_clock::duration reload_timeout = std::chrono::seconds(60);
};

// What the handler reads of a request: its method, its path (without the query) and the first
// value of four headers.
struct AdminRequest {
    std::string method;
    std::string path;
    std::optional<std::string> authorization;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> sec_fetch_site;
};

struct AdminResponse {
    unsigned status = 200;
    // content-type or www-authenticate; empty name for none.
    std::string_view header_name;
    std::string_view header_value;
    std::string body;
};

boost::asio::awaitable<AdminResponse> handle_admin_request(AdminRequest request,
                                                           AdminApiState state);

// The answer of handle_admin_request for every request but the one that has to wait, an
// accepted POST /reload, for which it gives nothing; without a coroutine of its own, so the
// connection answers the common requests on the spot.
std::optional<AdminResponse> answer_at_once(const AdminRequest& request,
                                            const AdminApiState& state);

// The bodies, apart from the routing, for tests.
std::string status_body();
std::string runtime_body();
std::string reload_state_body();
std::string config_body(const core::ServerConfiguration& configuration);

}  // namespace tarvex::admin_api
