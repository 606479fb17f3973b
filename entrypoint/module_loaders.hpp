#pragma once

// The fixed list of compiled-in module loaders. Its order is the order of registration, of
// loading and of starting modules.

#include <memory>
#include <string_view>
#include <vector>

#include "core/module.hpp"

namespace tarvex::entrypoint {

struct ModuleLoaderEntry {
    // The module's name (lower case with hyphens), for messages and tests.
    std::string_view module;
    std::shared_ptr<core::ModuleLoader> loader;
};

// Every loader with its module's name, newly created, in registration order.
std::vector<ModuleLoaderEntry> build_module_loader_entries();

// The 44 loaders, newly created, in registration order. Called once per process.
core::ModuleLoaders build_module_loaders();

}  // namespace tarvex::entrypoint
