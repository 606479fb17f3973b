#pragma once

// The log formats: how the console and log-file exporters turn one access-log record or one
// application log record into one line. A format registers one formatter of each kind under its
// name; the exporters look the name up per record, in the registry of the kind they need.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/registries.hpp"
#include "core/result.hpp"
#include "core/server_configuration.hpp"
#include "core/validation.hpp"
#include "types/observability/http_access_log_entry.hpp"
#include "types/observability/observability_blocks.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::observability {

// What a formatter is handed: the record, the block it was queued for (whose directives hold
// the format's options) and the slot for the line, which is written without a line end.
struct LogFormatContext {
    std::optional<std::string> output;
    // An access-log formatter gets the record; an application-log formatter the log record.
    std::variant<const HttpAccessLogEntry*, const LogEvent*> record;
    const ObservabilityBlockConfig* block = nullptr;

    const HttpAccessLogEntry* access_log() const {
        auto* p = std::get_if<const HttpAccessLogEntry*>(&record);
        return p ? *p : nullptr;
    }
    const LogEvent* log() const {
        auto* p = std::get_if<const LogEvent*>(&record);
        return p ? *p : nullptr;
    }
    const core::ServerConfigurationBlock& options() const;
};

class LogFormatter {
  public:
    virtual ~LogFormatter() = default;
    virtual std::string_view name() const = 0;
    virtual Result<void> format(LogFormatContext& context) const = 0;
    // True for an access-log format whose line holds the record's log fields itself: the
    // exporters then write no "[name=value] " prefix before it, which would also leave a line
    // that no reader of the format could parse.
    virtual bool carries_log_fields() const { return false; }
};

struct AccessLogFormatKind {};
struct ApplicationLogFormatKind {};
// Category "logformat": access-log formatters.
using AccessLogFormatRegistry = core::ProviderRegistry<LogFormatter, AccessLogFormatKind>;
// Category "logformat_application": application-log formatters.
using ApplicationLogFormatRegistry = core::ProviderRegistry<LogFormatter, ApplicationLogFormatKind>;

inline constexpr std::string_view kAccessLogFormatCategory = "logformat";
inline constexpr std::string_view kApplicationLogFormatCategory = "logformat_application";

// The format a block chooses with `directive` (`format`, `error_format`): the plain-string first
// argument of its first entry, else "text".
std::string_view chosen_format_name(const core::ServerConfigurationBlock& block,
                                    std::string_view directive);

// Formats one record with the formatter registered under `name` in the registry of that kind.
// No line (nothing) when there is no such registry or formatter, when formatting fails, or when
// the formatter leaves the slot empty. `carries_log_fields`, when given, receives the
// formatter's answer to the question of that name.
std::optional<std::string> format_access_record(const core::TypedRegistries& registries,
                                                std::string_view name,
                                                const HttpAccessLogEntry& record,
                                                const ObservabilityBlockConfig& block,
                                                bool* carries_log_fields = nullptr);
std::optional<std::string> format_application_record(const core::TypedRegistries& registries,
                                                     std::string_view name, const LogEvent& record,
                                                     const ObservabilityBlockConfig& block);

// A directive argument as text, the way the log formats read their options: a plain string as it
// stands; an interpolated string with `env.` variables that are set replaced by their values and
// every other variable kept as "{{name}}"; numbers, floats and booleans give nothing.
std::optional<std::string> argument_text(const core::ServerConfigurationValue& value);

// Floats as the log formats write them, in the fewest digits that read back to the same value.
// Plain: fixed notation, no exponent, a whole number without fraction ("2"), "NaN", "inf",
// "-inf". Json: the shorter of fixed and exponent notation, a whole number keeping ".0".
std::string plain_float_text(double value);
std::string shortest_float_text(double value);
// Appends the shortest form; no fraction is added to whole numbers.
void append_shortest_float(std::string& out, double value);

// Local date and time in a strftime-style format, with "%.3f" (also %.6f and %.9f) for the
// fraction of the second with that many digits.
std::string format_local_time(std::string_view format, std::chrono::system_clock::time_point when);

std::string_view log_level_text(std::uint8_t level);

// The `fields` check both log formats make: every argument of every entry is text, else
// "Invalid directive 'fields': argument type mismatch at position N". Claims `fields`.
core::ValidationResult validate_log_fields_directive(const core::ServerConfigurationBlock& block,
                                                     core::ValidationContext& context);

// The names of every `fields` entry, in order; arguments that are not text are skipped.
std::vector<std::string> log_field_names(const core::ServerConfigurationBlock& block);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace tarvex::observability
