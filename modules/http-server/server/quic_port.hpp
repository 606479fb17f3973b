#pragma once
// The HTTP server's side of HTTP/3: the QUIC configurations of a port, made from the same TLS
// acceptors as TCP, and the view of the current port state that QUIC connections read.

#include <memory>

#include "modules/http-server/server/port_configuration.hpp"
#include "modules/http-server/server/quic/quic_config.hpp"
#include "modules/http-server/server/request_entry.hpp"

namespace tarvex::http_server {

// One QUIC configuration per local address that some TLS host names, and one for every
// address; each chooses its certificate inside the handshake with the same precedence as TCP
// (address and name, address, name, default). Null when no TLS host serves HTTP/3.
Result<std::shared_ptr<const QuicConfigs>> build_quic_configs(
    const std::shared_ptr<const HostFilterMap<TlsHostEntry>>& acceptors,
    const std::shared_ptr<const HostFilterMap<HttpHostOptions>>& host_options);

// What every new QUIC connection reads: the port's state at that moment.
QuicPortViewSource quic_port_view_source(SharedPortState state, SharedRequestHandler handler);

}  // namespace tarvex::http_server
