/*
 * Runs the map stage: it fetches the definitions derived from the request's configuration,
 * evaluates them, stores the results as request variables and notes the outcome in the span
 * attributes. Both entry points, synchronous and coroutine, share apply_maps and let the request
 * continue.
 */
#include "modules/http-map/stages/map_stage.hpp"

#include <boost/container/small_vector.hpp>

#include "core/layered_configuration.hpp"
#include "modules/http-map/util/map_rules.hpp"
#include "modules/http-server/handler/span_attributes.hpp"

namespace tarvex::http_map {

// These constraints put the destination variables in place before the `headers` and `rewrite`
// stages run.
std::vector<core::StageConstraint> MapStage::constraints() const {
    return {core::StageConstraint::after("client_ip_from_header"),
            core::StageConstraint::before("headers"), core::StageConstraint::before("rewrite")};
}

bool MapStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "map");
}

void apply_maps(http::HttpContext& context) {
    // This pointer must live until the function ends, because the maps below are raw pointers into
    // data that the definitions keep alive.
    std::shared_ptr<const MapDefinitions> definitions =
        core::settings_for<MapDefinitions>(context.configuration);
    const std::vector<const MapDefinition*>& maps = definitions->maps;
    // Every value first, then the writes: no map sees what another writes in this run.
    boost::container::small_vector<std::string, 16> values(maps.size());
    for (std::size_t i = 0; i < maps.size(); ++i) {
        maps[i]->evaluate(context, values[i]);
    }
    // Writing in list order means the last map with a given destination decides its value.
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const std::string_view destination = maps[i]->destination;
        // Looking up by view first avoids building a key string when the variable already exists.
        if (auto it = context.variables.find(destination); it != context.variables.end()) {
            it->second = std::move(values[i]);
        } else {
            context.variables.emplace(std::string(destination), std::move(values[i]));
        }
    }
    // With several maps, only the last one's destination is reported.
    if (http::RequestAttributes* attributes = http_server::span_attributes(context)) {
        if (!maps.empty()) {
            (*attributes)["tarvex.map.variable"] = std::string(maps.back()->destination);
        }
        (*attributes)["tarvex.map.edited"] = !maps.empty();
    }
}

std::optional<core::StageResult> MapStage::run_now(http::HttpContext& context) {
    apply_maps(context);
    return core::StageResult{core::StageControl::Continue};
}

boost::asio::awaitable<core::StageResult> MapStage::run(http::HttpContext& context) {
    apply_maps(context);
    co_return core::StageControl::Continue;
}

}  // namespace tarvex::http_map
