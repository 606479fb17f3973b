#pragma once

// The module object of http-cache: its start launches the persistence writer (once per process)
// on the secondary runtime, whose handle the zone sweepers use as well.

#include "core/module.hpp"

namespace tarvex::http_cache {

class HttpCacheModule final : public core::Module {
  public:
    std::string_view name() const override { return "http-cache"; }
    std::any as_any() override { return this; }
    Result<void> start(const core::ModuleStartContext& context) override;
};

}  // namespace tarvex::http_cache
