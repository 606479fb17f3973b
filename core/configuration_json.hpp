#pragma once

// The JSON form of the configuration model, in both directions. The JSON adapter reads it and
// `adapt` prints it, so a native configuration can be turned into JSON and loaded back.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/server_configuration.hpp"

namespace tarvex::core {

// A fault of the reader. `message` is complete, position suffix included
// ("... at line 3 column 7"); `line` and `column` repeat the position (both counted from 1; the
// column is 0 only at the very start of a line, for example at the end of an empty document).
struct ConfigurationJsonError {
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
};

// Reads one JSON document holding a configuration. Stops at the first fault; no partial
// configuration is produced.
tl::expected<ServerConfiguration, ConfigurationJsonError> read_configuration_json(
    std::string_view text);

// Writes the configuration as pretty-printed JSON (two spaces per level, record keys in declared
// order, every optional field present as null when absent). Never fails.
std::string write_configuration_json(const ServerConfiguration& configuration);

}  // namespace tarvex::core
