#pragma once

// Stage spans: one span per stage step (run and run_inverse) of the request and file pipelines,
// children of the pipeline's span. The tracker remembers the spans it started and has not yet
// ended, so that a pipeline cut short (time-out, abandonment) still ends them.
//
// Pipelines whose spans are off run without a tracker at all (core::NoStageHooks), so a
// disabled tracker costs nothing per stage.

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/stage.hpp"
#include "modules/http-server/handler/http_file_context.hpp"
#include "types/http/http_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_server {

inline constexpr std::string_view incomplete_pipeline_text =
    "Pipeline couldn't complete (timeout or error)";

// The request's attribute map emptied into span attributes; nothing when it has none.
std::vector<observability::Attribute> take_request_attributes(http::HttpContext& context);

inline http::HttpContext& http_context_of(http::HttpContext& context) {
    return context;
}
inline http::HttpContext& http_context_of(http::HttpFileContext& context) {
    return context.http;
}

class StageSpanTrackerBase {
  public:
    StageSpanTrackerBase(const observability::ObservabilityEmitter& emitter, std::string parent_key,
                         std::string_view label,
                         observability::SharedControlPlaneMetadata control_plane)
        : emitter_(emitter),
          parent_key_(std::move(parent_key)),
          label_(label),
          control_plane_(std::move(control_plane)) {}
    StageSpanTrackerBase(const StageSpanTrackerBase&) = delete;
    StageSpanTrackerBase& operator=(const StageSpanTrackerBase&) = delete;
    ~StageSpanTrackerBase() { close(); }

    // Ends every open span with `error` and a copy of `attributes`.
    void end_open_spans(const std::vector<observability::Attribute>& attributes,
                        std::string_view error);
    // Ends the spans still open as incomplete; later calls do nothing.
    void close();
    std::size_t open_span_count() const noexcept { return open_.size(); }

  protected:
    void begin(std::string_view stage_name, bool inverse);
    void end(std::string_view stage_name, bool inverse, const core::PipelineError* error,
             http::HttpContext& context);

  private:
    struct PairHash {
        std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
            return std::hash<std::string>{}(p.first) * 31 + std::hash<std::string>{}(p.second);
        }
    };
    std::pair<std::string, std::string> identity(std::string_view stage_name, bool inverse) const;

    const observability::ObservabilityEmitter& emitter_;
    std::string parent_key_;
    std::string_view label_;
    observability::SharedControlPlaneMetadata control_plane_;
    std::unordered_set<std::pair<std::string, std::string>, PairHash> open_;
    std::unordered_set<std::pair<std::string, std::string>, PairHash> dropped_;
    bool closed_ = false;
};

template <typename Context>
class StageSpanTracker final : public StageSpanTrackerBase, public core::StageHooks<Context> {
  public:
    using StageSpanTrackerBase::StageSpanTrackerBase;

    boost::asio::awaitable<void> before_stage(const core::Stage<Context>& stage) override {
        begin(stage.name(), false);
        co_return;
    }
    boost::asio::awaitable<void> after_stage(const core::Stage<Context>& stage,
                                             const core::StageResult& result,
                                             Context& context) override {
        end(stage.name(), false, result ? nullptr : &result.error(), http_context_of(context));
        co_return;
    }
    boost::asio::awaitable<void> before_inverse(const core::Stage<Context>& stage) override {
        begin(stage.name(), true);
        co_return;
    }
    boost::asio::awaitable<void> after_inverse(const core::Stage<Context>& stage,
                                               const core::InverseResult& result,
                                               Context& context) override {
        end(stage.name(), true, result ? nullptr : &result.error(), http_context_of(context));
        co_return;
    }
};

}  // namespace tarvex::http_server
