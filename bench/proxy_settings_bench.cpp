// The proxy stage's settings per request: the shared settings of the request's scope found (or,
// when the thread's table does not hold them, built and kept), with requests rotating over a
// number of proxied hosts. "fresh" rows hand every request a layer list of its own with the
// same blocks, as the resolver does once its own cache of lists has lost the host's.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/layered_configuration.hpp"
#include "modules/http-proxy/proxy_settings.hpp"
#include "types/http/http_context.hpp"

namespace {

using namespace tarvex;
using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using V = core::ServerConfigurationValue;

using Layers = std::shared_ptr<const core::ConfigurationLayers>;

// One list (global block, host block) per host; the host proxies to one static backend.
std::vector<Layers> hosts(std::size_t count) {
    auto global = std::make_shared<const ServerConfigurationBlock>();
    std::vector<Layers> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ServerConfigurationBlock host;
        ServerConfigurationDirectiveEntry proxy;
        proxy.args.push_back(V::string("http://127.0.0.1:" + std::to_string(10000 + i % 50000)));
        host.directives_mut()["proxy"].push_back(std::move(proxy));
        auto block = std::make_shared<const ServerConfigurationBlock>(std::move(host));
        out.push_back(std::make_shared<const core::ConfigurationLayers>(
            core::ConfigurationLayers{global, std::move(block)}));
    }
    return out;
}

// What the stage does before it forwards: find, or build and share.
std::shared_ptr<const http_proxy::ProxySettings> settings_of(http::HttpContext& context) {
    if (auto found = http_proxy::find_shared_proxy_settings(context))
        return found;
    auto built = http_proxy::build_proxy_settings(context);
    auto& settings = std::get<http_proxy::ProxySettings>(built);
    return http_proxy::share_proxy_settings(context, settings);
}

void rotate(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const bool fresh = state.range(1) != 0;
    const std::vector<Layers> lists = hosts(count);
    // The same blocks in other list objects: made before the run, so the row does not count
    // the resolver's own work.
    std::vector<Layers> others;
    if (fresh)
        for (const Layers& l : lists)
            others.push_back(std::make_shared<const core::ConfigurationLayers>(*l));
    http::HttpContext context;
    for (const Layers& l : lists) {
        context.configuration = core::LayeredConfiguration(l);
        benchmark::DoNotOptimize(settings_of(context));
    }
    const std::vector<Layers>& used = fresh ? others : lists;
    std::size_t i = 0;
    for (auto _ : state) {
        context.configuration = core::LayeredConfiguration(used[i]);
        benchmark::DoNotOptimize(settings_of(context));
        if (++i == count)
            i = 0;
    }
}

BENCHMARK(rotate)
    ->ArgNames({"scopes", "fresh"})
    ->Args({1, 0})
    ->Args({64, 0})
    ->Args({2000, 0})
    ->Args({5000, 0})
    ->Args({1, 1})
    ->Args({2000, 1})
    ->Args({5000, 1});

}  // namespace
