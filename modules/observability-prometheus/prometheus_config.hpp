#pragma once

// The settings of one `observability` block whose provider is "prometheus".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/server_configuration.hpp"
#include "types/observability/baggage.hpp"

namespace tarvex::prometheus {

using boost::asio::ip::tcp;

struct PrometheusExporterConfig {
    tcp::endpoint listen_address{boost::asio::ip::make_address_v4("127.0.0.1"), 8889};
    std::string format = "text";
    std::optional<std::string> auth_token;
    bool native_histograms = false;
    std::vector<observability::BaggagePromotionRule> baggage_rules;
};

// "a.b.c.d:port" or "[v6]:port"; nothing for anything else, host names included.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text);

// "127.0.0.1:8889", "[::1]:8889".
std::string socket_address_text(const tcp::endpoint& endpoint);

// Never fails: what it cannot use keeps its default. An interpolated token has its `env.`
// variables resolved here, once.
PrometheusExporterConfig read_prometheus_config(const core::ServerConfigurationBlock& block);

// "127.0.0.1:8889|text".
std::string store_key(const PrometheusExporterConfig& config);

}  // namespace tarvex::prometheus
