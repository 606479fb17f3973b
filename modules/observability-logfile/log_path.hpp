#pragma once

// Log file paths from a directive argument: a plain string as written; an interpolated one
// resolved per record, from environment variables (`env.` names) and from the record's own
// attributes (`accesslog.` and `log.` names).
//
// Record values are outside input (a Host header, say), so they may name a file but never a
// directory: "/", "\", NUL and the other control characters in them become "_", and a path in
// which such a value forms a whole component of its own that is empty, "." or ".." is refused.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/server_configuration.hpp"

namespace tarvex::logfile {

// The text of a record attribute, or nothing when the record has no such attribute.
using RecordAttributeLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct ResolvedLogPath {
    enum class Outcome : std::uint8_t { Path, NoPath, Refused };
    Outcome outcome = Outcome::NoPath;
    std::string path;
};

ResolvedLogPath resolve_log_path(const core::ServerConfigurationValue& argument,
                                 const RecordAttributeLookup& lookup);

// Whether the argument reads record attributes at all (so that the caller can skip collecting
// them).
bool reads_record_attributes(const core::ServerConfigurationValue& argument);

// A record value made safe to stand inside one path component.
void sanitize_path_value(std::string& value);

}  // namespace tarvex::logfile
