#include "modules/http-server/handler/stage_span_tracker.hpp"

#include <algorithm>
#include <chrono>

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

namespace {

std::uint64_t unix_nano_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

}  // namespace

std::size_t StageSpanTrackerBase::open_span_count() const noexcept {
    std::size_t n = 0;
    for (const auto& span : open_)
        n += span.sampled ? 1 : 0;
    return n;
}

void StageSpanTrackerBase::begin(std::string_view stage_name, bool inverse) {
    OpenSpan& span = open_.emplace_back();
    span.stage = stage_name;
    span.inverse = inverse;
    obs::SpanStartEvent& start = span.start;
    // The span's identity in the process, as for spans that travel as a start and an end.
    std::string& key = start.key;
    key.reserve(parent_key_.size() + label_.size() + stage_name.size() + 10);
    key.append(parent_key_).append(":").append(label_).append(":").append(stage_name);
    if (inverse)
        key.append(":inverse");
    std::string name;
    name.reserve(core::kStageSpanPrefix.size() + stage_name.size() + 8);
    name.append(core::kStageSpanPrefix).append(stage_name);
    if (inverse)
        name.append(".inverse");
    start.name = std::move(name);
    start.parent = obs::LocalParent{parent_key_};
    start.attributes.push_back({core::kStageAttributeName, std::string(stage_name)});
    start.control_plane = control_plane_;
    // Sampled now, as a span start handed over at once would be; a dropped step hands over
    // nothing at its end either.
    const auto& sampler = emitter_.sampler();
    span.sampled = !sampler || obs::should_sample(*sampler, start);
    if (!span.sampled)
        start = obs::SpanStartEvent{};
    span.start_unix_nano = span.sampled ? unix_nano_now() : 0;
}

void StageSpanTrackerBase::finish(OpenSpan& span, std::optional<std::string> status,
                                  std::vector<obs::Attribute> attributes) {
    obs::CompletedSpanEvent done;
    done.start = std::move(span.start);
    done.status = std::move(status);
    done.end_attributes = std::move(attributes);
    done.start_unix_nano = span.start_unix_nano;
    done.end_unix_nano = std::max(unix_nano_now(), span.start_unix_nano);
    // Sampled already: the emitter's sampler reads span starts only.
    for (const auto& sink : emitter_.sinks()) {
        if (emitter_.sinks().size() == 1) {
            sink->emit(std::move(done));
            return;
        }
        sink->emit(done);
    }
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
}

}  // namespace tarvex::http_server
