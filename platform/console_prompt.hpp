#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::platform {

// Asks the user for a secret on the controlling terminal itself (not on standard input or
// output, so redirecting those changes nothing): writes `prompt`, reads one line with echo
// switched off and returns it without its line end. Fails when there is no terminal, on end of
// input before any character, and on a read error. Echo is switched back on before returning,
// and also when the process is ended by a signal meanwhile. Not for use from several threads
// at once.
Result<std::string> prompt_password(std::string_view prompt);

}  // namespace tarvex::platform
