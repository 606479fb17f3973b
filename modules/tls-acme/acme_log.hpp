#pragma once

// Where the ACME background work reports: log records through the process logger, counters
// and the certificate expiry through the module's observability emitter of the current
// generation.

#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::tls_acme {

void set_acme_emitter(observability::SharedObservabilityEmitter emitter);
observability::SharedObservabilityEmitter acme_emitter();

void acme_log(core::LogLevel level, std::string_view message);

// One increment of a counter with text attributes.
void acme_count(observability::FixedText name, observability::FixedText description,
                observability::FixedText unit,
                std::vector<std::pair<observability::FixedText, std::string>> attributes);

}  // namespace tarvex::tls_acme
