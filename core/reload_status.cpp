/*
 * Holds the one reload status slot and the one registries slot, each built on first call.
 */
#include "core/reload_status.hpp"

namespace tarvex::core {

ReloadStatusSlot& reload_status() {
    static ReloadStatusSlot slot;
    return slot;
}

void SharedRegistriesSlot::set(TypedRegistriesHandle registries) {
    std::lock_guard lock(mutex_);
    // A null handle leaves the slot open for a later set.
    if (!registries_) registries_ = std::move(registries);
}

TypedRegistriesHandle SharedRegistriesSlot::get() const {
    std::lock_guard lock(mutex_);
    return registries_;
}

SharedRegistriesSlot& shared_registries() {
    static SharedRegistriesSlot slot;
    return slot;
}

}  // namespace tarvex::core
