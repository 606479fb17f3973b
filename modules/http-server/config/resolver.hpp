#pragma once
// Which configuration blocks apply to a request: the walk over a port's resolver tree with the
// local address, the host name and the path, and the repeat of it for an error status that
// adds the `handle_error` blocks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/container/small_vector.hpp>

#include "core/layered_configuration.hpp"
#include "core/server_configuration.hpp"
#include "modules/http-server/config/resolver_tree.hpp"

namespace tarvex::http {
struct HttpContext;
}

namespace tarvex::http_server {

struct ConfigurationMatch;

// The texts below are views into the tree, which the result keeps alive.
struct ResolvedConfiguration {
    // Labels of the most specific host match, left to right ("*" for the wildcard).
    boost::container::small_vector<std::string_view, 8> matched_host_labels;
    // Segments of the longest location path matched, outer locations first.
    boost::container::small_vector<std::string_view, 8> location_prefix;
    // The expressions of every condition that applied, in match order.
    boost::container::small_vector<const core::ServerConfigurationMatcherExpr*, 4>
        matched_conditions;
    std::optional<std::uint16_t> error_status;
    std::optional<boost::asio::ip::address> local_ip;
    core::LayeredConfiguration configuration;
    std::shared_ptr<const ResolverTree> tree;
};

// A block that applied, and how many of the request path's segments remain after its match.
struct MatchedNode {
    const ResolverNode* node = nullptr;
    std::uint32_t segments_consumed = 0;
};
using MatchedNodes = boost::container::small_vector<MatchedNode, 8>;

struct Resolution {
    // Provided, so that value-initialisation (as std::optional's in-place construction does)
    // runs the members' constructors without zeroing their inline buffers first.
    Resolution() {}

    ResolvedConfiguration resolved;
    MatchedNodes matched_nodes;

    // Whether some applying block has `handle_error` blocks.
    bool has_error_handlers() const noexcept;
    // Whether some applying block has `handle_error` blocks for particular statuses.
    bool has_status_error_handlers() const noexcept;
};

struct ErrorResolution {
    ResolvedConfiguration resolved;
    // At least one `handle_error` block applied.
    bool error_handled = false;
};

// Nothing when no host block applies. `local_ip` is expected in canonical form (an
// IPv4-mapped address as IPv4). For a request that meets no condition and whose blocks were
// seen on this thread before, nothing is allocated.
std::optional<Resolution> resolve_configuration(
    const std::shared_ptr<const ResolverTree>& tree,
    const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
    std::string_view path, const http::HttpContext& context);

// The lookup as request handling takes it: what `resolve_configuration` finds, with the matched
// host labels joined and the location's segments as texts. A request whose host-level blocks
// were the last ones this thread found and have no nested blocks is answered from what the thread
// kept of them.
std::optional<ConfigurationMatch> resolve_match(
    const std::shared_ptr<const ResolverTree>& tree,
    const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
    std::string_view path, const http::HttpContext& context);

// The lookup again, with the `handle_error` blocks for `status` laid over it. Conditions are
// evaluated anew against the request as it is now.
std::optional<ErrorResolution> resolve_error_configuration(
    const std::shared_ptr<const ResolverTree>& tree,
    std::optional<boost::asio::ip::address> local_ip, std::string_view host, std::string_view path,
    std::uint16_t status, const http::HttpContext& context);

// An IPv4-mapped IPv6 address as IPv4; others unchanged.
boost::asio::ip::address canonical_address(const boost::asio::ip::address& address) noexcept;

}  // namespace tarvex::http_server
