/*
 * Sends fatal errors and uncaught exceptions through one replaceable hook, then aborts. Both paths
 * meet in run_hook, which loads the hook atomically, so one thread may install it while another
 * crashes.
 */
#include "core/crash.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

namespace tarvex::core {
namespace {

std::atomic<CrashHook> current_hook{nullptr};

void run_hook(std::string_view message, bool has_message, CrashLocation location) {
    // A crash inside the hook must not recurse into it.
    static std::atomic<bool> running{false};
    // The flag is never cleared, so the hook runs at most once per process, whichever thread
    // crashes first.
    if (running.exchange(true)) return;
    if (CrashHook hook = current_hook.load()) hook(message, has_message, location);
}

[[noreturn]] void on_terminate() {
    std::string text;
    bool has_message = false;
    // std::terminate can also be called with no exception in flight; has_message then stays false,
    // as it does for an exception of any other type.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            text = e.what();
            has_message = true;
        } catch (const std::string& s) {
            text = s;
            has_message = true;
        } catch (const char* s) {
            text = s;
            has_message = true;
        } catch (...) {
        }
    }
    run_hook(text, has_message, CrashLocation{"<unknown>", 0, 0});
    std::abort();
}

}  // namespace

void install_crash_hook(CrashHook hook) {
    current_hook.store(hook);
    std::set_terminate(on_terminate);
}

void fatal_error(std::string_view message, std::source_location where) {
    run_hook(message, true, CrashLocation{where.file_name(), where.line(), where.column()});
    std::abort();
}

}  // namespace tarvex::core
