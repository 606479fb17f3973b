#pragma once

// The background work of the `http` provider: one polling task per polling host and
// generation, one on-demand handler per process, one refresh task per name fetched on demand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/cancellation.hpp"
#include "modules/tls-http/tls_http_provider.hpp"

namespace tarvex::tls_http {

// Ends when `stop` is cancelled (the next generation started) or the host's slot is gone.
boost::asio::awaitable<void> tls_http_poll(PollRequest request,
                                           std::shared_ptr<core::CancellationToken> stop,
                                           observability::SharedObservabilityEmitter emitter);

boost::asio::awaitable<void> run_on_demand_handler(std::shared_ptr<TlsHttpOnDemandState> state);

boost::asio::awaitable<void> refresh_on_demand_host(std::string name, TlsHttpConfig config,
                                                    std::shared_ptr<TlsHttpOnDemandState> state);

}  // namespace tarvex::tls_http
