#pragma once

namespace tarvex::formatter {

// tarvex-fmt: formats a native configuration file or standard input. Returns the exit
// status.
int run_fmt(int argc, char** argv);

}  // namespace tarvex::formatter
