/*
 * Adapts a resolver tree to the ConfigurationResolver interface: the tree is handed over once, at
 * construction, and the const lookups read it from there.
 */
#pragma once
// The port's resolver tree behind the configuration lookup that request handling calls.

#include <memory>

#include "modules/http-server/config/resolver.hpp"
#include "modules/http-server/handler/request_handler.hpp"

namespace tarvex::http_server {

class TreeConfigurationResolver final : public ConfigurationResolver {
  public:
    // The tree must not be null, as `global_layer` dereferences it unchecked.
    explicit TreeConfigurationResolver(std::shared_ptr<const ResolverTree> tree)
        : tree_(std::move(tree)) {}

    std::optional<ConfigurationMatch> resolve(
        const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
        std::string_view path, const http::HttpContext& context) const override;
    std::optional<core::LayeredConfiguration> resolve_error(
        const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
        std::string_view path, std::uint16_t status,
        const http::HttpContext& context) const override;
    const core::ServerConfigurationBlock* global_layer() const override {
        // A borrowed pointer, null when the tree has no global layer.
        return tree_->global_layer.get();
    }

    // Returns a reference to the member: copy the pointer to keep the tree beyond this resolver's
    // life.
    const std::shared_ptr<const ResolverTree>& tree() const noexcept { return tree_; }

  private:
    std::shared_ptr<const ResolverTree> tree_;
};

}  // namespace tarvex::http_server
