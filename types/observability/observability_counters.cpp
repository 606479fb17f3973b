/*
 * Hands out one shared object, which C++ initialises once even under concurrent first calls.
 */
#include "types/observability/observability_counters.hpp"

namespace tarvex::observability {

ObservabilityCounters& observability_counters() {
    static ObservabilityCounters counters;
    return counters;
}

}  // namespace tarvex::observability
