#pragma once

// The `text` log format: access-log lines laid out by an access pattern, application lines as
// "[time LEVEL] [trace=id] message".

#include <string>
#include <string_view>

#include "types/observability/control_characters.hpp"
#include "types/observability/log_formatter.hpp"

namespace tarvex::logformat_text {

class TextAccessLogFormatter final : public observability::LogFormatter {
  public:
    std::string_view name() const override { return "text"; }
    Result<void> format(observability::LogFormatContext& context) const override;
};

class TextApplicationLogFormatter final : public observability::LogFormatter {
  public:
    std::string_view name() const override { return "text"; }
    Result<void> format(observability::LogFormatContext& context) const override;
};

// Removes the C0 controls, DEL and the C1 controls (U+0080 to U+009F in UTF-8).
using observability::remove_control_characters;

}  // namespace tarvex::logformat_text
