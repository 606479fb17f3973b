#pragma once

namespace tarvex::passwd {

// The parsed command line.
struct Args {
    bool stdin = false;
};

// The whole program: interactive mode (two prompts on the terminal) or stdin mode (one hash
// per input line). Returns the exit status (0 done, 1 failure, 2 command-line error).
int run_passwd(int argc, char** argv);

}  // namespace tarvex::passwd
