#include "modules/http-server/config/tree_configuration_resolver.hpp"

namespace tarvex::http_server {

std::optional<ConfigurationMatch> TreeConfigurationResolver::resolve(
    const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
    std::string_view path, const http::HttpContext& context) const {
    std::optional<Resolution> resolution =
        resolve_configuration(tree_, local_ip, host, path, context);
    if (!resolution) {
        return std::nullopt;
    }
    std::optional<std::string> joined;
    const auto& labels = resolution->resolved.matched_host_labels;
    if (!labels.empty()) {
        std::string& text = joined.emplace();
        for (std::string_view label : labels) {
            if (!text.empty()) {
                text += '.';
            }
            text += label;
        }
    }
    const auto& prefix = resolution->resolved.location_prefix;
    // Built in place from its parts rather than built empty and then assigned.
    return std::optional<ConfigurationMatch>(
        std::in_place, std::move(resolution->resolved.configuration), std::move(joined),
        std::vector<std::string>(prefix.begin(), prefix.end()),
        resolution->has_status_error_handlers());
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
