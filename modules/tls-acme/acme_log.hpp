#pragma once

// Where the ACME background work reports: log records, counters and the certificate expiry go
// through the module's observability emitter of the current generation. Log records reach the
// process logger instead while that emitter has no sink for them, so that a server without
// observability blocks still tells the operator what its certificates are doing.

#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::tls_acme {

void set_acme_emitter(observability::SharedObservabilityEmitter emitter);
observability::SharedObservabilityEmitter acme_emitter();

using AcmeAttributes = std::vector<observability::Attribute>;

// One application log record with target "tarvex-tls-acme": `summary` names the kind of
// record, `message` is the full text.
void acme_log(core::LogLevel level, observability::FixedText summary, std::string message,
              AcmeAttributes attributes = {});

// One increment of a counter with text attributes.
void acme_count(observability::FixedText name, observability::FixedText description,
                observability::FixedText unit,
                std::vector<std::pair<observability::FixedText, std::string>> attributes);

}  // namespace tarvex::tls_acme
