#pragma once
// The per-host settings that shape a connection before any request exists: which HTTP
// versions it may speak, the protocol limits of the HTTP/1.x, HTTP/2 and HTTP/3 drivers, the
// request time-out and the PROXY header switch; and the per-host trace options that a request
// starts with. Both are read from the global and the host's `http` blocks when a port is built
// and never change afterwards.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/server_configuration.hpp"
#include "types/observability/trace_sampler.hpp"

namespace tarvex::http_server {

struct HttpProtocolSet {
    bool h1 = true;    // HTTP/1.0 and HTTP/1.1
    bool h2 = true;    // HTTP/2 negotiated by ALPN
    bool h2c = false;  // HTTP/2 over cleartext, by prior knowledge
    bool h3 = true;    // HTTP/3 over QUIC

    bool operator==(const HttpProtocolSet&) const = default;
};

// The `http` options that shape a connection rather than a request: they are chosen once per
// connection, by the local address and the TLS server name, and nothing nested below a host
// block can change them.
inline constexpr std::string_view connection_option_names[] = {
    "protocols",
    "timeout",
    "h1_enable_early_hints",
    "h2_initial_window_size",
    "h2_max_frame_size",
    "h2_max_concurrent_streams",
    "h2_max_header_list_size",
    "h2_enable_connect_protocol",
    "h3_qpack_max_table_capacity",
    "h3_qpack_blocked_streams",
    "h3_max_field_section_size",
    "h3_enable_connect_protocol",
    "protocol_proxy",
};

// A host block without a `timeout` directive gets this request time-out.
inline constexpr std::chrono::nanoseconds default_request_timeout = std::chrono::seconds(300);

struct HttpHostOptions {
    // Deadline of one request's pipeline; none means no deadline.
    std::optional<std::chrono::nanoseconds> timeout = default_request_timeout;
    HttpProtocolSet protocols;
    bool h1_enable_early_hints = false;
    std::optional<std::uint32_t> h2_initial_window_size;
    std::optional<std::uint32_t> h2_max_frame_size;
    std::optional<std::uint32_t> h2_max_concurrent_streams;
    std::optional<std::uint32_t> h2_max_header_list_size;
    bool h2_enable_connect_protocol = false;
    std::optional<std::uint64_t> h3_qpack_max_table_capacity;
    std::optional<std::uint64_t> h3_qpack_blocked_streams;
    std::optional<std::uint64_t> h3_max_field_section_size;
    bool h3_enable_connect_protocol = false;
    bool protocol_proxy = false;

    bool operator==(const HttpHostOptions&) const = default;
};

// The options of a connection that no host block applies to. They carry the same request
// time-out as a host block without `timeout`: a port that no block matches must not run
// requests without any deadline.
inline HttpHostOptions builtin_host_options() {
    return HttpHostOptions{};
}

struct HttpTraceOptions {
    std::optional<observability::TraceSampler> sampler;
    bool generate = true;
    bool trust_request = false;

    bool operator==(const HttpTraceOptions&) const = default;
};
using HostTraceOptions = HttpTraceOptions;
using SharedTraceOptions = std::shared_ptr<const HttpTraceOptions>;

// The host's options: its `http` block laid over the global one, name by name. The error text
// names the first option that cannot be read.
Result<HttpHostOptions> parse_http_options(const core::ServerConfigurationBlock& global,
                                           const core::ServerConfigurationBlock& host);

// The trace options of a host, or of the port as a whole without a host block. Never fails.
HttpTraceOptions parse_trace_options(const core::ServerConfigurationBlock& global,
                                     const core::ServerConfigurationBlock* host);

// "in file '{file}' at line {line}, column {column}" ("in file ..." only when the span names
// a file); empty without a span.
std::string format_config_position(const std::optional<core::ServerConfigurationSpan>& span);

// "Can't determine HTTP connection options ({position of the host block}): {error}".
Error connection_options_error(const core::ServerConfigurationBlock& host, const Error& error);

// The `protocols` reading alone (the validator applies it to an `http` block as written).
Result<HttpProtocolSet> read_protocols(const core::ServerConfigurationBlock& http_block);

}  // namespace tarvex::http_server
