/*
 * Adds the two request stages to the registry, each as a name, its ordering constraints and a
 * factory that makes a new shared instance on every call.
 */
#include "modules/http-server/stages/builtin_stages.hpp"

#include "modules/http-server/stages/client_ip_stage.hpp"
#include "modules/http-server/stages/https_redirect_stage.hpp"

namespace tarvex::http_server {

void register_builtin_stages(core::TypedRegistries& registries) {
    // The constraints passed here repeat what each stage returns from constraints(), so a change
    // to one list belongs in the other too.
    core::register_stage<http::HttpContext>(registries, std::string(ClientIpStage::stage_name),
                                            {core::StageConstraint::before("https_redirect")},
                                            [] { return std::make_shared<ClientIpStage>(); });
    core::register_stage<http::HttpContext>(registries, std::string(HttpsRedirectStage::stage_name),
                                            {core::StageConstraint::after("headers"),
                                             core::StageConstraint::after("client_ip_from_header")},
                                            [] { return std::make_shared<HttpsRedirectStage>(); });
}

}  // namespace tarvex::http_server
