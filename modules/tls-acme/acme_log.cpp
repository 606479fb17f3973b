/*
 * Keeps one emitter for the whole process behind a mutex and turns log and counter calls into its
 * events. Each call works on its own copy of the handle, so the mutex is not held while an event
 * is emitted.
 */
#include "modules/tls-acme/acme_log.hpp"

#include <memory>
#include <mutex>

namespace tarvex::tls_acme {

namespace obs = observability;

namespace {
std::mutex emitter_mutex;
// The static is built on first use, so it does not depend on initialization order between source
// files. The reference is unprotected: callers must hold `emitter_mutex` while they use it.
obs::SharedObservabilityEmitter& emitter_slot() {
    static obs::SharedObservabilityEmitter emitter;
    return emitter;
}
}  // namespace

void set_acme_emitter(obs::SharedObservabilityEmitter emitter) {
    std::lock_guard lock(emitter_mutex);
    emitter_slot() = std::move(emitter);
}

obs::SharedObservabilityEmitter acme_emitter() {
    std::lock_guard lock(emitter_mutex);
    return emitter_slot();
}

void acme_log(core::LogLevel level, obs::FixedText summary, std::string message,
              AcmeAttributes attributes) {
    auto emitter = acme_emitter();
    // The process logger gets only the message; summary and attributes are dropped on this path.
    if (!emitter || !emitter->wants_logs()) {
        if (core::log_enabled(level)) {
            core::log_message(level, message);
        }
        return;
    }
    obs::LogEvent event;
    event.level = static_cast<std::uint8_t>(level);
    event.message = std::move(message);
    event.summary = summary;
    event.target = "tarvex-tls-acme";
    event.attributes = std::move(attributes);
    obs::emit_event(emitter, std::move(event));
}

void acme_count(obs::FixedText name, obs::FixedText description, obs::FixedText unit,
                std::vector<std::pair<obs::FixedText, std::string>> attributes) {
    auto emitter = acme_emitter();
    // Counters have no such fallback: without an emitter the increment is dropped.
    if (!emitter) {
        return;
    }
    obs::MetricEvent event;
    event.name = name;
    event.description = description;
    event.unit = unit;
    event.instrument = obs::InstrumentKind::counter();
    event.value = std::uint64_t{1};
    for (auto& [key, value] : attributes) {
        event.attributes.push_back(obs::Attribute{key, std::move(value)});
    }
    obs::emit_event(emitter, std::move(event));
}

}  // namespace tarvex::tls_acme
