#pragma once

// A process-wide slot for a provider module's emitter: the first configuration generation
// fills it and later ones leave it alone, so certificate metrics keep one destination.

#include <mutex>

#include "types/observability/observability_emitter.hpp"

namespace tarvex::tls {

class EmitterSlot {
  public:
    // True when this call filled the slot.
    bool fill_once(observability::SharedObservabilityEmitter emitter) {
        std::lock_guard guard(lock_);
        if (filled_) {
            return false;
        }
        emitter_ = std::move(emitter);
        filled_ = true;
        return true;
    }
    // None until filled.
    observability::SharedObservabilityEmitter get() const {
        std::lock_guard guard(lock_);
        return emitter_;
    }

  private:
    mutable std::mutex lock_;
    bool filled_ = false;
    observability::SharedObservabilityEmitter emitter_;
};

}  // namespace tarvex::tls
