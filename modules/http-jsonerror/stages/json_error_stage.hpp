#pragma once

// The `json_error` error stage: when `json_errors` applies, an error status is answered with a
// JSON document (RFC 9457 problem details, or a small object) instead of an HTML page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/layered_configuration.hpp"
#include "core/stage.hpp"
#include "modules/http-server/handler/http_error_context.hpp"

namespace tarvex::http_jsonerror {

enum class JsonErrorFormat : std::uint8_t { Problem, Simple };

struct JsonErrorSettings {
    bool enabled = false;
    JsonErrorFormat format = JsonErrorFormat::Problem;
    std::string type_uri = "about:blank";
    bool trace_id = true;

    bool operator==(const JsonErrorSettings&) const = default;
};

// The settings of every `json_errors` entry of every layer, most specific layer first: a
// setting of an outer layer overrides that of an inner one. None without any entry.
std::optional<JsonErrorSettings> resolve_json_error_settings(
    const core::LayeredConfiguration& configuration);

// The reason phrase of a status ("Unknown" when it has none) and its description.
std::string_view status_reason(std::uint16_t status) noexcept;
std::string_view status_description(std::uint16_t status) noexcept;

// The compact document, members in byte order of their keys.
std::string json_error_document(const JsonErrorSettings& settings, std::uint16_t status,
                                std::optional<std::string_view> trace_id);

class JsonErrorStage final : public core::ErrorStage {
  public:
    std::string_view name() const override { return "json_error"; }
    std::vector<core::StageConstraint> constraints() const override {
        return {core::StageConstraint::before("error_page")};
    }
    boost::asio::awaitable<core::StageResult> run(http::HttpErrorContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpErrorContext& context) override;
    bool has_inverse() const override { return false; }
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

}  // namespace tarvex::http_jsonerror
