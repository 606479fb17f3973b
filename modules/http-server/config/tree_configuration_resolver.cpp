/*
 * Answers configuration lookups by running the free resolver functions on the held tree; the
 * normal lookup returns their match unchanged, the error lookup only the layered configuration.
 */
#include "modules/http-server/config/tree_configuration_resolver.hpp"

namespace tarvex::http_server {

std::optional<ConfigurationMatch> TreeConfigurationResolver::resolve(
    const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
    std::string_view path, const http::HttpContext& context) const {
    return resolve_match(tree_, local_ip, host, path, context);
}

std::optional<core::LayeredConfiguration> TreeConfigurationResolver::resolve_error(
    const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
    std::string_view path, std::uint16_t status, const http::HttpContext& context) const {
    auto resolution = resolve_error_configuration(tree_, local_ip, host, path, status, context);
    if (!resolution) {
        return std::nullopt;
    }
    // Moves out of the local `resolution`; whatever else it holds ends with this call.
    return std::move(resolution->resolved.configuration);
}

}  // namespace tarvex::http_server
