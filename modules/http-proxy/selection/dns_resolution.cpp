#include "modules/http-proxy/selection/dns_resolution.hpp"

namespace tarvex::http_proxy::selection {

boost::asio::awaitable<std::vector<SharedBackend>> resolve_strict_dns_upstream(
    const UpstreamDefinition&) {
    co_return std::vector<SharedBackend>{};
}
boost::asio::awaitable<std::vector<SharedBackend>> resolve_srv_upstream(const UpstreamDefinition&) {
    co_return std::vector<SharedBackend>{};
}
void set_selection_background(const boost::asio::any_io_executor&,
                              observability::SharedObservabilityEmitter) {}

}  // namespace tarvex::http_proxy::selection
