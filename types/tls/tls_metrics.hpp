#pragma once

// The TLS side of the server as metrics: handshakes and their latency, open TLS connections,
// and when each served certificate expires.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "types/observability/observability_emitter.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls {

// Handshake results.
inline constexpr std::string_view handshake_success = "success";
inline constexpr std::string_view handshake_error = "error";
// The host of a connection whose client indicated no server name.
inline constexpr std::string_view global_host_label = "_global";

void record_tls_handshake(const observability::SharedObservabilityEmitter& emitter,
                          std::string_view host, std::string_view result);

void update_tls_connections_active(const observability::SharedObservabilityEmitter& emitter,
                                   std::string_view host, std::int64_t delta);

void record_tls_handshake_duration(const observability::SharedObservabilityEmitter& emitter,
                                   std::string_view host, std::chrono::nanoseconds duration,
                                   std::string_view protocol_version, std::string_view cipher_suite,
                                   std::string_view result);

// Emits nothing for bytes that are not a certificate or for a negative serial number.
void record_certificate_not_after(const observability::SharedObservabilityEmitter& emitter,
                                  std::string_view provider, std::string_view host,
                                  const DerBytes& certificate);

}  // namespace tarvex::tls
