#pragma once

#include <string_view>

#include "core/crash.hpp"

namespace tarvex::entrypoint {

// The program's entry: crash hook, loader list, command, exit status. Never returns.
[[noreturn]] void process_entry(int argc, char** argv);

// Writes the crash report through the process logger (installing the console logger at
// ERROR when none is installed yet).
void crash_report(std::string_view message, bool has_message, core::CrashLocation location);

}  // namespace tarvex::entrypoint
