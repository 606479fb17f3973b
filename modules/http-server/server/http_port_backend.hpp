#pragma once
// The listener side of the HTTP module's loader: port builds, new servers and state swaps.

#include <memory>

#include "modules/http-server/http_module_loader.hpp"

namespace tarvex::http_server {

std::shared_ptr<HttpPortBackend> make_http_port_backend();

}  // namespace tarvex::http_server
