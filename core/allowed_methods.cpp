/*
 * Descends from a layer's last `http` entry in guarded steps, so `back()` and `front()` never meet
 * an empty container; the result points into the layer, which must outlive it.
 */
#include "core/allowed_methods.hpp"

namespace tarvex::core {

std::optional<ConfigurationValueRef> lookup_options_allowed_methods(
    const ServerConfigurationBlock& layer) {
    const auto* http = layer.find("http");
    if (http == nullptr || http->empty() || !http->back().children)
        return std::nullopt;
    const auto* methods = http->back().children->find("options_allowed_methods");
    if (methods == nullptr || methods->empty() || methods->back().args.empty())
        return std::nullopt;
    return std::cref(methods->back().args.front());
}

}  // namespace tarvex::core
