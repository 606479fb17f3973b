#pragma once

// The `replace` stage: on the way in it reads the replacement rules that apply; on the way
// back it wraps the body of a qualifying response in one replacer per rule.

#include <memory>
#include <string>
#include <vector>

#include "core/layered_configuration.hpp"
#include "core/stage.hpp"
#include "modules/http-replace/stages/body_replacer.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_replace {

// The rules and filters of a configuration, read once per layer list.
struct ReplaceSettings {
    // Most specific layer first, file order within a layer.
    std::vector<std::shared_ptr<const ReplacePattern>> rules;
    // Never empty: "text/html" when nothing is configured.
    std::vector<std::string> filter_types;
    bool replace_last_modified = false;

    static ReplaceSettings derive(const core::LayeredConfiguration& configuration);
};

// What the request side leaves for the response side, in the context's extensions.
struct ReplaceRequestState {
    std::shared_ptr<const ReplaceSettings> settings;
};

// Whether a Content-Type value's media type is one of the filter types ("*" for any).
bool media_type_matches(std::string_view content_type, const std::vector<std::string>& filters);

class ReplaceStage final : public core::HttpStage {
  public:
    std::string_view name() const override { return "replace"; }
    // Before the proxy as well: without a cache stage to stand between them, the order would
    // otherwise put the proxy first, and a proxy that answers ends the forward pass.
    std::vector<core::StageConstraint> constraints() const override {
        return {core::StageConstraint::after("dynamic_compression"),
                core::StageConstraint::before("cache"),
                core::StageConstraint::before("reverse_proxy")};
    }
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    boost::asio::awaitable<core::InverseResult> run_inverse(http::HttpContext& context) override;
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

// The response side on its own.
void replace_response(http::HttpContext& context);

}  // namespace tarvex::http_replace
