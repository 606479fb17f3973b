#include "modules/tls-acme/module.hpp"

#include <random>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "modules/tls-acme/provider.hpp"
#include "modules/tls-acme/provisioning.hpp"

namespace tarvex::tls_acme {

namespace {

namespace asio = boost::asio;

// Each start begins a new generation; an older cycle ends at its next pass.
std::atomic<std::uint64_t> current_generation{0};

asio::awaitable<void> provisioning_cycle(std::vector<std::shared_ptr<AcmeConfig>> configs,
                                         std::uint64_t generation) {
    std::vector<bool> done(configs.size(), false);
    for (std::size_t i = 0; i < configs.size(); ++i) {
        done[i] = co_await install_from_cache(*configs[i]);
    }
    std::mt19937 random(std::random_device{}());
    while (current_generation.load() == generation) {
        bool pending = false;
        for (std::size_t i = 0; i < configs.size(); ++i) {
            if (done[i] || current_generation.load() != generation) {
                continue;
            }
            auto provisioned = co_await provision(*configs[i]);
            if (provisioned) {
                done[i] = true;
                continue;
            }
            pending = true;
            const std::string text = provisioned.error().full_message();
            configs[i]->failure_hint->set(fmt::format("no ACME certificate yet for {}: {}",
                                                      configs[i]->domain_names.front(), text));
            core::log_message(core::LogLevel::Warn,
                              fmt::format("ACME provisioning of {} failed, retrying: {}",
                                          configs[i]->domain_names.front(), text));
        }
        if (!pending) {
            co_return;
        }
        // 10 to 12 seconds between passes, so processes sharing an authority spread out.
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(10000 + random() % 2000));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

Result<void> AcmeModule::start(const core::ModuleStartContext& context) {
    const std::uint64_t generation = current_generation.fetch_add(1) + 1;
    auto configs = pending_configurations().take();
    if (configs.empty()) {
        return {};
    }
    if (!context.secondary_runtime) {
        return tl::unexpected(Error("the ACME module needs the secondary runtime"));
    }
    asio::co_spawn(asio::make_strand(context.secondary_runtime->executor()),
                   provisioning_cycle(std::move(configs), generation), asio::detached);
    return {};
}

}  // namespace tarvex::tls_acme
