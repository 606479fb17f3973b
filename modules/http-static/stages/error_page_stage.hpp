#pragma once

// The error stage that answers an error status with the page file `error_page` names for it.

#include <optional>
#include <string>

#include "core/stage.hpp"
#include "modules/http-server/handler/http_error_context.hpp"

namespace tarvex::http_static {

class ErrorPageStage final : public core::ErrorStage {
  public:
    std::string_view name() const override { return "error_page"; }
    std::vector<core::StageConstraint> constraints() const override { return {}; }
    boost::asio::awaitable<core::StageResult> run(http::HttpErrorContext& context) override;
    bool has_inverse() const override { return false; }
};

// Whether a code argument names the status: a number equal to it, or a string of an optional
// "+" and decimal digits (leading zeros allowed) whose value is at most 65535 and equal to it.
bool error_page_code_matches(const core::ServerConfigurationValue& code, std::uint16_t status);

// The page path of an entry's last argument: a string as written; an interpolated string with
// "env." variables from the environment (kept as "{{name}}" when unset) and other variables
// from `variables` (the bare name when missing). No path when a value from `variables` makes
// up or touches a "." or ".." component, or holds a NUL: those values may come from requests.
std::optional<std::string> error_page_path(const core::ServerConfigurationValue& value,
                                           const http::RequestVariables& variables);

// Every "{{trace.id}}", then every "{{trace.spanid}}", replaced.
std::string substitute_trace_placeholders(std::string page, std::string_view trace_id,
                                          std::string_view span_id);

}  // namespace tarvex::http_static
