#pragma once

// trace_id: writes the request's trace id into a response header, so that a client (or the
// person reading its logs) can quote the id that the server's logs and traces carry. The
// forward pass decides whether and under which name; the response pass writes the header
// into whatever answer the pipeline produced.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/server_configuration.hpp"
#include "core/stage.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_traceid {

inline constexpr std::string_view kDefaultTraceIdHeader = "x-tarvex-trace-id";
inline constexpr std::string_view kTraceReflectHeader = "x-tarvex-trace-reflect";
inline constexpr std::string_view kTraceIdInjectedAttribute = "tarvex.traceid.injected";

// An HTTP field name in its lower-case form: upper-case ASCII letters are lowered; an empty
// name or one holding a character outside the token set gives none.
std::optional<std::string> parse_header_name(std::string_view name);

// What a configuration says about the header, worked out once per layer list.
struct TraceIdHeaderConfig {
    bool enabled = false;
    bool reflect = false;
    std::string header_name{kDefaultTraceIdHeader};

    static TraceIdHeaderConfig derive(const core::LayeredConfiguration& configuration);
};

// Left by the forward pass for the response pass. It shares the configuration's record
// instead of copying the name, so a request pays no allocation for it.
struct TraceIdHeaderSettings {
    std::shared_ptr<const TraceIdHeaderConfig> config;
    bool reflected = false;

    std::string_view header_name() const { return config->header_name; }
};

class TraceIdStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "trace_id";

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    boost::asio::awaitable<core::InverseResult> run_inverse(http::HttpContext& context) override;
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

// The two passes without their coroutines.
void decide_trace_id_header(http::HttpContext& context);
void write_trace_id_header(http::HttpContext& context);

}  // namespace tarvex::http_traceid
