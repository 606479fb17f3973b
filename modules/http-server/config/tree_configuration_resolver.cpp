#include "modules/http-server/config/tree_configuration_resolver.hpp"

namespace tarvex::http_server {

std::optional<ConfigurationMatch> TreeConfigurationResolver::resolve(
    const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
    std::string_view path, const http::HttpContext& context) const {
    // One object is returned on every path, so that it is built in place.
    std::optional<ConfigurationMatch> out;
    std::optional<Resolution> resolution =
        resolve_configuration(tree_, local_ip, host, path, context);
    if (!resolution) {
        return out;
    }
    ConfigurationMatch& match = out.emplace();
    match.has_status_error_handlers = resolution->has_status_error_handlers();
    match.configuration = std::move(resolution->resolved.configuration);
    const auto& labels = resolution->resolved.matched_host_labels;
    if (!labels.empty()) {
        std::string joined;
        for (std::string_view label : labels) {
            if (!joined.empty()) {
                joined += '.';
            }
            joined += label;
        }
        match.host = std::move(joined);
    }
    match.route_segments.assign(resolution->resolved.location_prefix.begin(),
                                resolution->resolved.location_prefix.end());
    return out;
}

std::optional<core::LayeredConfiguration> TreeConfigurationResolver::resolve_error(
    const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
    std::string_view path, std::uint16_t status, const http::HttpContext& context) const {
    auto resolution = resolve_error_configuration(tree_, local_ip, host, path, status, context);
    if (!resolution) {
        return std::nullopt;
    }
    return std::move(resolution->resolved.configuration);
}

}  // namespace tarvex::http_server
