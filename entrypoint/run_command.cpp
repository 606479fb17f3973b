#include "entrypoint/run_command.hpp"

#include <pthread.h>
#include <signal.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/cancellation.hpp"
#include "core/logger.hpp"
#include "core/reload_status.hpp"
#include "core/runtime.hpp"
#include "core/server_counters.hpp"
#include "entrypoint/commands.hpp"
#include "entrypoint/service.hpp"
#include "entrypoint/validation_pass.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/log_reopen.hpp"

namespace tarvex::entrypoint {
namespace {

enum class WaitOutcome { Shutdown, Reload };

// Process signals: interrupt and terminate end the server, hang-up reloads, SIGUSR1 reopens
// the log files (what log rotation sends after renaming them) and SIGUSR2 is ignored: neither
// routine signal may stop a server. They are blocked in every thread (the runtimes inherit the
// mask) and taken by one thread with sigwait, so nothing runs in signal context.
void start_console_signal_thread() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([set] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0)
                    continue;
                switch (sig) {
                    case SIGHUP:
                        core::raise_signal(core::RELOAD_SIGNAL);
                        break;
                    case SIGUSR1:
                        platform::request_log_reopen();
                        break;
                    case SIGUSR2:
                        break;
                    default:
                        core::raise_signal(core::SHUTDOWN_SIGNAL);
                }
            }
        }).detach();
    });
}

boost::asio::awaitable<Result<WaitOutcome>> wait_for_first(
    std::shared_ptr<core::CancellationToken> shutdown,
    std::shared_ptr<core::CancellationToken> reload, core::ConfigurationWatcher* watcher) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::shared_ptr<core::CancellationToken>> tokens{std::move(shutdown),
                                                                 std::move(reload)};
    std::variant<std::size_t, Result<void>> first =
        co_await (core::wait_first(std::move(tokens)) || watcher->changed());
    if (first.index() == 0) {
        co_return std::get<0>(first) == 0 ? WaitOutcome::Shutdown : WaitOutcome::Reload;
    }
    Result<void> changed = std::move(std::get<1>(first));
    if (!changed)
        co_return tl::unexpected(changed.error());
    // A file change takes the same path as a reload request: every task that ends on
    // reload sees it.
    core::raise_signal(core::RELOAD_SIGNAL);
    co_return WaitOutcome::Reload;
}

// The signal tokens are taken when the generation begins, not when its wait begins, so that a
// shutdown or reload raised while the generation was still loading is not lost; the shutdown
// token once, for every generation.
struct GenerationSignals {
    std::shared_ptr<core::CancellationToken> shutdown = core::SHUTDOWN_SIGNAL.current();
    std::shared_ptr<core::CancellationToken> reload = core::RELOAD_SIGNAL.current();
};

Result<WaitOutcome> wait_for_next_generation(const GenerationSignals& signals,
                                             core::ConfigurationWatcher& watcher,
                                             boost::asio::any_io_executor executor) {
    // The secondary runtime has several threads: a strand keeps both sides of the race, and
    // the cancellation of the loser, on one thread at a time.
    std::future<Result<WaitOutcome>> done = boost::asio::co_spawn(
        boost::asio::make_strand(executor),
        wait_for_first(signals.shutdown, signals.reload, &watcher), boost::asio::use_future);
    try {
        return done.get();
    } catch (const std::exception& e) {
        return make_error("Waiting for the next configuration generation failed: {}", e.what());
    }
}

void record_reload_failure(const std::string& text, core::ReloadStatus& status) {
    core::server_counters().reload.update(
        [&](core::ReloadFields& f) { f.last_reload_error = text; });
    status.set_error(text);
    status.finished->cancel();
}

Result<core::ModuleStartContext> create_runtimes(const RuntimeSettings& settings) {
    auto senders = core::start_primary_runtime(settings.io_uring, settings.cpu_affinity);
    if (!senders)
        return tl::unexpected(senders.error());
    auto threads = static_cast<unsigned>(senders->size());
    core::server_counters().primary_threads.set(threads);
    auto secondary = core::create_secondary_runtime(threads);
    if (!secondary)
        return tl::unexpected(secondary.error());
    return core::ModuleStartContext(std::move(*senders), std::move(*secondary));
}

// A graceful end. Releasing the loaders drops every running module: a dropped HTTP server
// closes its listening sockets at once (a new process can bind them) and asks each of its
// connections to finish: idle ones close, HTTP/2 and HTTP/3 ones are told to go away, and a
// request in progress runs to its end and is answered. The connections get `grace` to do so;
// another stop request ends the wait at once. Whatever is still open afterwards is closed when
// the primary threads stop.
void end_gracefully(core::ModuleLoaders& loaders, std::chrono::milliseconds grace) {
    // The token of the next stop request: raising a signal installs a fresh token first.
    auto again = core::SHUTDOWN_SIGNAL.current();
    loaders.clear();
    auto& open = core::server_counters().open_connections;
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + grace;
    // Idle connections close within moments: only a wait beyond that is worth a line.
    bool announced = false;
    while (open.load() > 0 && !again->is_cancelled()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        if (!announced && now - began >= std::chrono::milliseconds(200)) {
            announced = true;
            core::log_message(
                core::LogLevel::Info,
                fmt::format("Waiting up to {} s for {} open connection(s) to finish their "
                            "requests (stop again to end at once)",
                            std::chrono::ceil<std::chrono::seconds>(deadline - now).count(),
                            open.load()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (const auto left = open.load(); left > 0) {
        core::log_message(core::LogLevel::Warn,
                          fmt::format("Closing {} connection(s) still open {}", left,
                                      again->is_cancelled() ? "on a second stop request"
                                                            : "at the shutdown timeout"));
    }
}

}  // namespace

Result<void> run_command(const RunCommand& command, core::ModuleLoaders loaders,
                         std::function<void()> serving) {
    // Every client connection holds a descriptor and every CGI child several more: the
    // conventional soft limit of 1024 would turn a thousand concurrent requests into failures.
    const auto limit = platform::raise_descriptor_limit();
    if (command.service) {
        return start_service_dispatcher(command.config, command.verbose, std::move(loaders),
                                        command.shutdown_timeout);
    }
    if (!core::logger_installed()) {
        auto level = command.verbose ? core::LogLevel::Debug : core::LogLevel::Info;
        if (auto installed = core::install_logger(core::console_logger_config(level)); !installed) {
            return make_error("Logger already initialized");
        }
    }
    start_console_signal_thread();
    if (!limit) {
        core::log_message(core::LogLevel::Warn, std::string(limit.error().message()));
    } else if (core::log_enabled(core::LogLevel::Debug)) {
        core::log_message(core::LogLevel::Debug,
                          fmt::format("Open-descriptor limit: {}", limit->soft));
    }

    GenerationInputs inputs;
    core::ProviderValidators provider_validators;
    core::ConfigurationAdapters adapters;
    inputs.registries = std::make_shared<core::TypedRegistries>();
    for (const auto& loader : loaders) {
        loader->register_protocol_validators(inputs.protocol_validators);
        loader->register_validators(inputs.validators);
        loader->register_provider_validators(provider_validators);
        loader->register_config_adapters(adapters);
        inputs.registries = loader->register_stages(std::move(inputs.registries));
        inputs.registries = loader->register_providers(std::move(inputs.registries));
    }
    inputs.provider_validators =
        std::make_shared<const core::ProviderValidators>(std::move(provider_validators));
    inputs.loaders = std::move(loaders);

    auto chosen = choose_adapter(command.config, adapters);
    if (!chosen)
        return tl::unexpected(chosen.error());
    inputs.adapter = std::move(chosen->adapter);
    inputs.parameters = std::move(chosen->parameters);
    inputs.serving = std::move(serving);
    inputs.shutdown_grace = std::chrono::seconds(command.shutdown_timeout);
    return run_generation_loop(std::move(inputs));
}

const core::ServerConfigurationDirectiveEntry* find_runtime_block(
    const core::LayeredConfiguration& configuration) {
    auto found =
        core::lookup_layered(configuration,
                             [](const core::ServerConfigurationBlock& block)
                                 -> std::optional<const core::ServerConfigurationDirectiveEntry*> {
                                 const auto* entries = block.find("runtime");
                                 if (entries == nullptr || entries->empty())
                                     return std::nullopt;
                                 return &entries->back();
                             });
    return found.value_or(nullptr);
}

RuntimeSettings read_runtime_settings(const core::LayeredConfiguration& configuration) {
    RuntimeSettings settings;
    const auto* runtime = find_runtime_block(configuration);
    if (runtime == nullptr || !runtime->children)
        return settings;
    const auto& block = *runtime->children;
    if (const auto* io_uring = block.find("io_uring"); io_uring != nullptr && !io_uring->empty()) {
        const auto& first = io_uring->front();
        if (first.args.empty()) {
            settings.io_uring = true;
        } else if (const bool* b = first.args.front().as_boolean()) {
            settings.io_uring = *b;
        } else {
            settings.io_uring = true;
        }
    }
    if (const auto* affinity = block.find("cpu_affinity");
        affinity != nullptr && !affinity->empty()) {
        std::vector<std::uint64_t> cpus;
        for (const auto& arg : affinity->back().args) {
            if (const auto* n = arg.as_number(); n != nullptr && *n >= 0) {
                cpus.push_back(static_cast<std::uint64_t>(*n));
            }
        }
        settings.cpu_affinity = std::move(cpus);
    }
    return settings;
}

Result<void> run_generation_loop(GenerationInputs inputs) {
    core::shared_registries().set(inputs.registries);
    auto& counters = core::server_counters();
    {
        auto hints = inputs.parameters.find("drift_hints");
        bool enabled =
            hints == inputs.parameters.end() || (hints->second != "0" && hints->second != "false");
        counters.config_drift_hints_enabled.store(enabled);
    }

    // Declared before the start context, so that it runs after the context has closed the
    // primary threads' queues: the loop returns only once those threads have ended, and the
    // process never exits under a thread that is still releasing its per-thread state.
    struct PrimaryThreadsJoin {
        ~PrimaryThreadsJoin() {
            if (!core::join_primary_threads(std::chrono::seconds(10))) {
                core::log_message(core::LogLevel::Warn,
                                  "Some primary threads did not end within 10 seconds");
            }
        }
    } primary_threads_join;
    std::optional<core::ModuleStartContext> start_context;
    std::unique_ptr<core::ConfigurationWatcher> kept_watcher;
    std::shared_ptr<core::ReloadStatus> status;
    bool first = true;
    RuntimeSettings running_settings;

    GenerationSignals signals;
    auto wait_with = [&](core::ConfigurationWatcher& watcher) {
        return wait_for_next_generation(signals, watcher,
                                        start_context->secondary_runtime->executor());
    };

    for (;;) {
        // One generation. Only the reload token is taken again: a shutdown raised while the
        // last wait was ending (a stop that came with the reload that ended it) cancelled the
        // token held since the first generation, and the fresh one the signal holds now would
        // never be raised.
        signals.reload = core::RELOAD_SIGNAL.current();
        status = std::make_shared<core::ReloadStatus>();
        if (auto previous = core::reload_status().exchange(status))
            previous->started->cancel();

        std::unique_ptr<core::ConfigurationWatcher> watcher;
        bool start_failed = false;
        auto generation = [&]() -> Result<void> {
            auto loaded = inputs.adapter->load(inputs.parameters);
            if (!loaded) {
                return make_error("Failed to load configuration: {}", loaded.error().error().full_message());
            }
            auto configuration =
                std::make_shared<const core::ServerConfiguration>(std::move(loaded->configuration));
            watcher = std::move(loaded->watcher);

            ValidationResult validation =
                validate_configuration(inputs.loaders, *configuration, inputs.validators,
                                       inputs.protocol_validators, inputs.provider_validators);
            remove_best_practice(validation);
            if (auto reported = report_diagnostics(validation, false); !reported)
                return reported;

            // Every loader prepares its new state here; nothing is switched over until the
            // modules start, so a failing loader leaves the running generation untouched.
            core::ModuleList modules;
            for (const auto& loader : inputs.loaders) {
                if (auto ok = loader->load(inputs.registries, modules, configuration); !ok) {
                    return ok;
                }
            }

            core::LayeredConfiguration global(std::make_shared<const core::ConfigurationLayers>(
                core::ConfigurationLayers{configuration->global_config}));
            RuntimeSettings settings = read_runtime_settings(global);
            if (start_context && settings != running_settings) {
                // The primary threads and their loops are made once per process.
                core::log_message(core::LogLevel::Warn,
                                  "The `runtime` settings (io_uring, cpu_affinity) differ from "
                                  "those the server started with; they take effect at the next "
                                  "start, not on a reload");
            }
            if (!start_context) {
                running_settings = settings;
                auto created = create_runtimes(settings);
                if (!created)
                    return tl::unexpected(created.error());
                start_context.emplace(std::move(*created));
            }

            for (auto& module : modules) {
                if (core::log_enabled(core::LogLevel::Debug)) {
                    core::log_message(core::LogLevel::Debug,
                                      fmt::format("Starting module: {}", module->name()));
                }
                if (auto started = module->start(*start_context); !started) {
                    start_failed = true;
                    return started;
                }
                module.reset();
            }

            if (!first) {
                counters.reload.update([](core::ReloadFields& f) {
                    f.last_reload_error.reset();
                    if (f.active_generation != UINT64_MAX)
                        ++f.active_generation;
                });
            }
            counters.config_file_hash.set(loaded->content_hash);
            counters.config_file_mtime.set(loaded->modified);
            counters.drift_baseline.set(core::DriftBaseline{loaded->files, loaded->modified});
            counters.config_drift.store(false);
            status->set_error(std::nullopt);
            status->finished->cancel();
            return {};
        };

        Result<void> outcome = generation();
        Result<WaitOutcome> next = WaitOutcome::Shutdown;
        if (!outcome) {
            // The first generation has nothing to fall back to; a later one keeps the
            // previous generation serving and records what went wrong, which the reload
            // metrics module reports as the one WARN of the failure (a line here as well
            // would say it twice).
            if (first || !start_context)
                return outcome;
            const std::string cause = outcome.error().full_message();
            if (start_failed) {
                // Modules of the new generation may already run beside the old one: there is
                // no whole generation left to fall back to.
                core::log_message(core::LogLevel::Warn,
                                  fmt::format("Configuration reload failed: {}", cause));
                return outcome;
            }
            record_reload_failure(cause, *status);
            watcher.reset();
            next = wait_with(*kept_watcher);
        } else {
            if (!first)
                core::log_message(core::LogLevel::Info, "Configuration reloaded");
            if (first && inputs.serving)
                inputs.serving();
            first = false;
            next = wait_with(*watcher);
            kept_watcher = std::move(watcher);
        }

        if (!next)
            return tl::unexpected(next.error());
        if (*next == WaitOutcome::Shutdown) {
            if (core::log_enabled(core::LogLevel::Info)) {
                core::log_message(core::LogLevel::Info, "Shutting down the server...");
            }
            end_gracefully(inputs.loaders, inputs.shutdown_grace);
            return {};
        }
        counters.reloads.fetch_add(1);
        counters.reload.update(
            [](core::ReloadFields& f) { f.last_reload_time = std::chrono::system_clock::now(); });
    }
}

}  // namespace tarvex::entrypoint
