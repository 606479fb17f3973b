#pragma once

// The administration API's network side: one listener per configuration generation, its accept
// loop, and the HTTP/1 connection served on every accepted socket. Everything runs on the
// secondary runtime and ends when the generation's token is cancelled.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/cancellation.hpp"
#include "modules/admin-api/admin_endpoints.hpp"

namespace tarvex::admin_api {

struct ListenerOptions {
    // The time a connection has to deliver a complete request head, from when it opens and
    // again after every response.
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration reload_timeout = std::chrono::seconds(60);
};

struct ListenerHandles {
    SharedAdminApiConfig settings;
    std::shared_ptr<const core::ServerConfiguration> configuration;
    observability::SharedObservabilityEmitter emitter;
    std::shared_ptr<core::CancellationToken> token;
    std::shared_ptr<core::CancellationToken> shutdown;
    ListenerOptions options;
    // The event loops that serve the connections, each run by one thread: a connection lives
    // on one of them, taken in turn, from its accept to its close, so its reads, writes and
    // time-out need no strand and wake no other thread. Empty: the listener's own loop, which
    // one thread must run then.
    std::vector<boost::asio::io_context::executor_type> loops;
    // Told the bound address (the port the system chose for port 0), or nothing when the bind
    // failed; for tests.
    std::function<void(std::optional<boost::asio::ip::tcp::endpoint>)> on_bound;
};

// Waits until the previous generation's listener has closed its socket, binds, accepts until
// the token is cancelled, then closes the socket and lets the next listener in.
boost::asio::awaitable<void> run_admin_listener(ListenerHandles handles);

// Spawns run_admin_listener, detached, on a strand of `executor`.
void spawn_admin_listener(boost::asio::io_context::executor_type executor, ListenerHandles handles);

// "Failed to bind admin API listener on ADDRESS: TEXT (os error N)".
std::string bind_failure_message(const boost::asio::ip::tcp::endpoint& listen,
                                 const boost::system::error_code& error);

// The path of a request target without its query: "/" for an empty path, the path part of an
// absolute-form target, the empty text for an authority-form one.
std::string request_path(std::string_view target);

// The response head the connection sends before `answer.body`: the status line (HTTP/1.0 or
// HTTP/1.1, as the request), the answer's header, the connection header where the version's
// default does not hold, and the body's length.
void write_response_head(const AdminResponse& answer, unsigned version, bool keep_alive,
                         std::string& head);

// The method itself for the seven common methods, "_other" for any other.
std::string_view method_label(std::string_view method);

// The request path for the paths the API serves, "_other" for any other.
std::string_view path_label(std::string_view path);

}  // namespace tarvex::admin_api
