#pragma once

// Stage spans: one span per stage step (run and run_inverse) of the request and file pipelines,
// children of the pipeline's span. The tracker remembers the spans it started and has not yet
// ended, so that a pipeline cut short (time-out, abandonment) still ends them.
//
// Pipelines whose spans are off run without a tracker at all (core::NoStageHooks), so a
// disabled tracker costs nothing per stage.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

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

// The span start that a stage step's record stands for: its key in the process, name, parent
// and stage attribute. The sampler reads it, and only when there is a sampler is it built.
// Inline: tests of other modules build it from their recorded events without this library.
inline observability::SpanStartEvent stage_span_start(
    const observability::CompletedSpanEvent& step) {
    namespace obs = observability;
    obs::SpanStartEvent start;
    const std::string_view parent = step.parent_key;
    if (!step.name.empty()) {
        // A named span: one of its kind per parent.
        start.key.assign(parent);
        start.key.append(":").append(step.name);
        start.name = step.name;
        start.parent = obs::LocalParent{step.parent_key};
        start.attributes = step.start_attributes;
        start.control_plane = step.control_plane;
        return start;
    }
    start.key.assign(parent);
    start.key.append(":").append(step.label).append(":").append(step.stage);
    std::string name;
    name.reserve(core::kStageSpanPrefix.size() + step.stage.size() + 8);
    name.append(core::kStageSpanPrefix).append(step.stage);
    if (step.inverse) {
        start.key.append(":inverse");
        name.append(".inverse");
    }
    start.name = std::move(name);
    start.parent = obs::LocalParent{step.parent_key};
    start.attributes.push_back({core::kStageAttributeName, step.stage});
    start.control_plane = step.control_plane;
    return start;
}

// Hands a completed span without later steps over as a record, when the emitter takes one:
// false otherwise, and the caller emits the event.
bool hand_over_as_record(const observability::ObservabilityEmitter& emitter,
                         const observability::CompletedSpanEvent& record);

// Stage spans have no children, so a stage's span is handed over only once the stage is done,
// as a completed-span record: no exporter has to pair a start with an end. Each step's record
// goes into the thread's block as the step ends; a step that cannot go as a record (with the
// steps after it, up to when the caller hands over or closes) gathers in one event instead, so
// that the spans still reach the exporters in the order they ended.
class StageSpanTrackerBase {
  public:
    // `parent_key` is viewed: the caller's key outlives the tracker.
    StageSpanTrackerBase(const observability::ObservabilityEmitter& emitter,
                         std::string_view parent_key, std::string_view label,
                         observability::SharedControlPlaneMetadata control_plane)
        : emitter_(emitter),
          writer_(observability::span_step_writer(emitter)),
          parent_text_(parent_key),
          label_(label),
          control_plane_(std::move(control_plane)),
          sampler_(emitter.sampler() ? &*emitter.sampler() : nullptr) {}
    StageSpanTrackerBase(const StageSpanTrackerBase&) = delete;
    StageSpanTrackerBase& operator=(const StageSpanTrackerBase&) = delete;
    ~StageSpanTrackerBase() { close(); }

    // Ends every open span with `error` and a copy of `attributes`.
    void end_open_spans(const std::vector<observability::Attribute>& attributes,
                        std::string_view error);
    // Ends the spans still open as incomplete and hands over what has ended; later calls do
    // nothing.
    void close();
    // Hands over the spans of the steps that have ended and gathered in an event; the open ones
    // stay open.
    void hand_over();
    std::size_t open_span_count() const noexcept;

    // The first step to begin begins at `unix_nano`, the instant its caller has just read for
    // what starts with it (the pipeline's own span), instead of reading the clock once more.
    void first_step_begins_at(std::uint64_t unix_nano) noexcept {
        chain_unix_nano_ = unix_nano;
        chain_inverse_ = false;
    }
    // The inverse pass begins as the forward pass has just ended, with nothing between them:
    // its first step begins at the instant the last forward step ended, when ending it was the
    // last thing the tracker did.
    void inverse_pass_follows() noexcept {
        if (chain_unix_nano_ != 0)
            chain_inverse_ = true;
    }
    // When the last thing the tracker did was to end an inverse step: the instant it ended,
    // which is also the end of the pass. 0 otherwise.
    std::uint64_t inverse_pass_end_unix_nano() const noexcept {
        return chain_inverse_ ? chain_unix_nano_ : 0;
    }

  protected:
    // Inline, as the executor calls them for every step: the common path.
    void begin(std::string_view stage_name, bool inverse) {
        if (sampler_ != nullptr) [[unlikely]] {
            begin_sampled(stage_name, inverse);
            return;
        }
        open_.push_back(OpenSpan{stage_name, inverse, true, begin_unix_nano(inverse)});
    }
    void end(std::string_view stage_name, bool inverse, const core::PipelineError* error,
             http::HttpContext& context) {
        // Mostly the last step begun, whose name is the stage's own text.
        if (!open_.empty()) [[likely]] {
            const OpenSpan& span = open_.back();
            if (span.stage.data() == stage_name.data() && span.stage.size() == stage_name.size() &&
                span.inverse == inverse && span.sampled) [[likely]] {
                end_last(error, context);
                return;
            }
        }
        end_elsewhere(stage_name, inverse, error, context);
    }

  private:
    // A stage step begun and not ended yet. Stages outlive the pipelines that run them, so
    // their names can be kept as views until the step ends.
    struct OpenSpan {
        std::string_view stage;
        bool inverse = false;
        bool sampled = false;  // false: the sampler dropped it, so nothing is handed over
        std::uint64_t start_unix_nano = 0;
    };
    observability::CompletedSpanEvent step_record(const OpenSpan& span) const;
    // A step's start time: the instant the step before it in the same pass ended, when it was
    // the last thing to happen (steps of a pass follow each other with nothing between them),
    // else the clock's time now.
    std::uint64_t begin_unix_nano(bool inverse) noexcept {
        const std::uint64_t chained = chain_unix_nano_;
        chain_unix_nano_ = 0;
        if (chained != 0 && chain_inverse_ == inverse)
            return chained;
        return observability::span_clock_unix_nano();
    }
    // begin() when there is a sampler.
    void begin_sampled(std::string_view stage_name, bool inverse);
    // end() of the last step begun, kept.
    void end_last(const core::PipelineError* error, http::HttpContext& context);
    // end() of a step other than the last one begun, or of one the sampler dropped.
    void end_elsewhere(std::string_view stage_name, bool inverse, const core::PipelineError* error,
                       http::HttpContext& context);
    void finish(const OpenSpan& span, std::optional<std::string> status,
                std::vector<observability::Attribute> attributes, std::uint64_t end_unix_nano);
    // The ended step into ended_, with its status and the request's attributes.
    void finish_as_event(const OpenSpan& span, const core::PipelineError* error,
                         http::HttpContext& context, std::uint64_t end_unix_nano);
    // Each ended step's record is written at once, so that the records are in the order the
    // steps ended: a plain step's straight into the thread's block (end() does it), any other
    // step's here, through the writer or as a whole record without one, with the request's
    // attributes lent for the call and then cleared. False, with the step not taken, when it
    // is to go as an event.
    bool hand_over_record(const OpenSpan& span, const core::PipelineError* error,
                          http::HttpContext& context, std::uint64_t end_unix_nano);
    // The request's attribute map, looked up until it exists: once made it stays where it is
    // for as long as the request does, which outlives the pipeline.
    http::RequestAttributes* request_attributes(http::HttpContext& context) {
        if (attributes_ == nullptr)
            attributes_ = context.extensions.get<http::RequestAttributes>();
        return attributes_;
    }

    const observability::ObservabilityEmitter& emitter_;
    // Where the steps' records go, found once: a pipeline runs on one thread, and its emitter
    // (which holds the sink) outlives it.
    observability::SpanStepWriter writer_;
    // A step that did not go as a record and those ended after it, not yet handed over: the
    // first in the event's own fields.
    std::optional<observability::CompletedSpanEvent> ended_;
    std::string_view parent_text_;
    std::string_view label_;
    observability::SharedControlPlaneMetadata control_plane_;
    const observability::TraceSampler* sampler_;  // null: every step is kept
    // What the steps share, with an id among the groups of the writer's thread, which made the
    // writer.
    const observability::SpanStepGroup group_{
        parent_text_, label_, &control_plane_,
        writer_ ? observability::next_span_step_group_id() : 0};
    http::RequestAttributes* attributes_ = nullptr;
    // Steps run one after the other, so this holds one entry at a time but for steps that a
    // time-out cut short: held in place, it needs no heap block per pipeline.
    boost::container::small_vector<OpenSpan, 2> open_;
    // The end of the last step ended, while nothing else has happened since; 0 when none.
    std::uint64_t chain_unix_nano_ = 0;
    bool chain_inverse_ = false;  // whether that step was an inverse one
    bool closed_ = false;
};

template <typename Context>
class StageSpanTracker final : public StageSpanTrackerBase, public core::StageHooks<Context> {
  public:
    using StageSpanTrackerBase::StageSpanTrackerBase;

    // Nothing here waits: the executor calls these plain forms when it knows the tracker's type,
    // and the awaitable ones only through the hook interface.
    void stage_begins(const core::Stage<Context>& stage) { begin(stage.name(), false); }
    void stage_ends(const core::Stage<Context>& stage, const core::StageResult& result,
                    Context& context) {
        end(stage.name(), false, result ? nullptr : &result.error(), http_context_of(context));
    }
    void inverse_begins(const core::Stage<Context>& stage) { begin(stage.name(), true); }
    void inverse_ends(const core::Stage<Context>& stage, const core::InverseResult& result,
                      Context& context) {
        end(stage.name(), true, result ? nullptr : &result.error(), http_context_of(context));
    }

    boost::asio::awaitable<void> before_stage(const core::Stage<Context>& stage) override {
        stage_begins(stage);
        co_return;
    }
    boost::asio::awaitable<void> after_stage(const core::Stage<Context>& stage,
                                             const core::StageResult& result,
                                             Context& context) override {
        stage_ends(stage, result, context);
        co_return;
    }
    boost::asio::awaitable<void> before_inverse(const core::Stage<Context>& stage) override {
        inverse_begins(stage);
        co_return;
    }
    boost::asio::awaitable<void> after_inverse(const core::Stage<Context>& stage,
                                               const core::InverseResult& result,
                                               Context& context) override {
        inverse_ends(stage, result, context);
        co_return;
    }
};

}  // namespace tarvex::http_server
