/*
 * Connects the map feature to the server core by adding its validator, its stage and its directive
 * documentation to the registries passed in. Each method only fills the registry it is given and
 * keeps no state in the loader.
 */
#include "modules/http-map/map_loader.hpp"

#include "core/registries.hpp"
#include "modules/http-map/map_validator.hpp"
#include "modules/http-map/stages/map_stage.hpp"

namespace tarvex::http_map {

void MapModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    // Appends to the "http" list, so validators already registered there stay.
    validators["http"].push_back(std::make_shared<MapValidator>());
}

core::TypedRegistriesHandle MapModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // The temporary stage exists only to supply the ordering constraints; the stages that run come
    // from the factory.
    core::register_stage<http::HttpContext>(*registries, std::string(MapStage::stage_name),
                                            MapStage().constraints(),
                                            [] { return std::make_shared<MapStage>(); });
    return registries;
}

void MapModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    constexpr std::string_view block = "http_map";
    core::add_directive_doc(
        docs, std::nullopt,
        {"map", "map <source> <destination> { ... }",
         "This directive maps a source variable (string without interpolations) or an "
         "interpolated string to a destination variable using match rules with default value "
         "support.",
         core::kHttpProtocols, false, block});
    // Filed under the same block constant that the `map` entry names, which ties the two entries
    // together.
    core::add_directive_doc(
        docs, block,
        {"default", "default <value>",
         "This directive sets the default value for a map block when no pattern matches.",
         core::kHttpProtocols, false, std::nullopt});
}

}  // namespace tarvex::http_map
