#include "modules/http-server/handler/stage_span_tracker.hpp"

#include <algorithm>

#include "types/observability/trace_sampler.hpp"

namespace tarvex::http_server {

namespace obs = observability;

std::vector<obs::Attribute> take_request_attributes(http::HttpContext& context) {
    std::vector<obs::Attribute> out;
    auto* attributes = context.extensions.get<http::RequestAttributes>();
    if (attributes == nullptr || attributes->empty()) {
        return out;
    }
    out.reserve(attributes->size());
    for (auto& [name, value] : *attributes) {
        obs::AttributeValue converted = std::visit(
            [](auto&& v) -> obs::AttributeValue { return obs::AttributeValue(std::move(v)); },
            std::move(value));
        out.push_back({name, std::move(converted)});
    }
    attributes->clear();
    return out;
}

std::size_t StageSpanTrackerBase::open_span_count() const noexcept {
    std::size_t n = 0;
    for (const auto& span : open_)
        n += span.sampled ? 1 : 0;
    return n;
}

obs::CompletedSpanEvent StageSpanTrackerBase::step_record(const OpenSpan& span) const {
    obs::CompletedSpanEvent step;
    step.parent_key = parent_key_;
    step.label = label_;
    step.stage = std::string(span.stage);
    step.inverse = span.inverse;
    step.control_plane = control_plane_;
    step.start_unix_nano = span.start_unix_nano;
    return step;
}

void StageSpanTrackerBase::begin(std::string_view stage_name, bool inverse) {
    OpenSpan& span = open_.emplace_back();
    span.stage = stage_name;
    span.inverse = inverse;
    // Sampled now, as a span start handed over at once would be; a dropped step hands over
    // nothing at its end either.
    const auto& sampler = emitter_.sampler();
    span.sampled = !sampler || obs::should_sample(*sampler, stage_span_start(step_record(span)));
    span.start_unix_nano = span.sampled ? obs::span_clock_unix_nano() : 0;
}

void StageSpanTrackerBase::finish(const OpenSpan& span, std::optional<std::string> status,
                                  std::vector<obs::Attribute> attributes) {
    const std::uint64_t end = std::max(obs::span_clock_unix_nano(), span.start_unix_nano);
    // Sampled already: the emitter's sampler reads span starts only.
    if (!ended_) {
        ended_.emplace(step_record(span));
        ended_->status = std::move(status);
        ended_->end_attributes = std::move(attributes);
        ended_->end_unix_nano = end;
        return;
    }
    auto& later = ended_->later_steps;
    if (later.empty())
        later.reserve(7);  // a pipeline's usual number of steps, forward or back
    obs::LaterStageStep& step = later.emplace_back();
    step.stage = std::string(span.stage);
    step.inverse = span.inverse;
    step.status = std::move(status);
    step.end_attributes = std::move(attributes);
    step.start_unix_nano = span.start_unix_nano;
    step.end_unix_nano = end;
}

void StageSpanTrackerBase::hand_over() {
    if (!ended_)
        return;
    obs::CompletedSpanEvent done = std::move(*ended_);
    ended_.reset();
    const auto& sinks = emitter_.sinks();
    if (sinks.size() == 1) {
        sinks.front()->emit(std::move(done));
        return;
    }
    if (sinks.empty())
        return;
    auto shared = std::make_shared<const obs::ObservabilityEvent>(std::move(done));
    for (const auto& sink : sinks)
        sink->emit_shared(shared);
}

void StageSpanTrackerBase::end(std::string_view stage_name, bool inverse,
                               const core::PipelineError* error, http::HttpContext& context) {
    // The latest step of that stage and direction: the one that ends first.
    auto found = std::find_if(open_.rbegin(), open_.rend(), [&](const OpenSpan& span) {
        return span.stage == stage_name && span.inverse == inverse;
    });
    if (found == open_.rend()) {
        take_request_attributes(context);  // the attributes belonged to this step
        return;
    }
    auto it = std::next(found).base();
    if (!it->sampled) {
        take_request_attributes(context);  // the attributes belonged to this step
    } else {
        std::optional<std::string> status;
        if (error != nullptr)
            status = error->to_string();
        finish(*it, std::move(status), take_request_attributes(context));
    }
    open_.erase(it);
}

void StageSpanTrackerBase::end_open_spans(const std::vector<obs::Attribute>& attributes,
                                          std::string_view error) {
    for (auto& span : open_)
        if (span.sampled)
            finish(span, std::string(error), attributes);
    open_.clear();
}

void StageSpanTrackerBase::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    end_open_spans({}, incomplete_pipeline_text);
    hand_over();
}

}  // namespace tarvex::http_server
