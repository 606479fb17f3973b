/*
 * Reads the CPUs open to the process and binds the calling thread to one CPU, to several, or to
 * the whole set again. The setters report a refusal as false, and no state is kept here between
 * calls.
 */
#include "platform/cpu_affinity.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace tarvex::platform {

Result<std::vector<unsigned>> process_cpu_set() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // pid 0 reads the calling thread's mask; every thread inherits the process's
    // mask at creation, and the planner runs before any pinning.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return make_error(std::system_category().message(errno));
    }
    std::vector<unsigned> cpus;
    // A mask of CPUs 0, 2 and 70 gives {0, 2}.
    for (unsigned cpu = 0; cpu <= max_planned_cpu; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    }
    return cpus;
}

unsigned processor_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

bool pin_current_thread(unsigned cpu) {
    if (cpu >= CPU_SETSIZE)
        return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Indexes the set cannot hold are skipped: {2, 5000} restricts the thread to CPU 2, while {5000}
// leaves nothing and fails.
bool restrict_current_thread(const std::vector<unsigned>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu : cpus)
        if (cpu < CPU_SETSIZE)
            CPU_SET(cpu, &set);
    if (CPU_COUNT(&set) == 0)
        return false;
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

bool unpin_current_thread() {
    // The process's main thread is never pinned: its set is the process's.
    cpu_set_t set;
    CPU_ZERO(&set);
    // getpid() is the main thread's id; 0 would read the caller's own mask, the very one to be
    // widened.
    if (sched_getaffinity(getpid(), sizeof(set), &set) != 0)
        return false;
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

void set_current_thread_name(const char* name) {
    char buffer[16];
    // strncpy writes no terminator when it cuts, hence the next line. pthread_setname_np refuses a
    // longer name rather than cutting it.
    std::strncpy(buffer, name, sizeof(buffer) - 1);
    buffer[sizeof(buffer) - 1] = '\0';
    pthread_setname_np(pthread_self(), buffer);
}

}  // namespace tarvex::platform
