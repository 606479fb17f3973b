#pragma once

// The process-wide crash hook: every unrecoverable internal error, on any thread, goes through
// it before the process ends.

#include <source_location>
#include <string_view>

namespace tarvex::core {

struct CrashLocation {
    std::string_view file;
    unsigned line = 0;
    unsigned column = 0;
};

// `message` is empty when the crash carried no text.
using CrashHook = void (*)(std::string_view message, bool has_message, CrashLocation location);

// Replaces the hook (the previous one is dropped, not chained). Also routes uncaught exceptions
// (std::terminate) through it.
void install_crash_hook(CrashHook hook);

// An unrecoverable internal error: runs the hook and aborts the process.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

}  // namespace tarvex::core
