#pragma once

// The two request stages the HTTP server brings itself.

#include "core/registries.hpp"

namespace tarvex::http_server {

// Registers client_ip_from_header, then https_redirect, in the HTTP stage registry.
void register_builtin_stages(core::TypedRegistries& registries);

}  // namespace tarvex::http_server
