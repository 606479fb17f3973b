#pragma once

namespace tarvex::precompress {

// The whole program: parses the command line, collects the assets, compresses them on the
// worker pool and returns the exit status (0 done, 1 failure, 2 command-line error).
int run_precompress(int argc, char** argv);

}  // namespace tarvex::precompress
