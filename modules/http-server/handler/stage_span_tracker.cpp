/*
 * Turns each ended stage step into a completed span and gets it to the exporters in the order the
 * steps ended. An ended step goes out at once as a record when it can. Otherwise it is gathered in
 * ended_, and while ended_ is filled every later step joins it there, until hand_over() emits the
 * whole event and empties it. Steps begun and not ended wait in open_, and close() ends what is
 * left there before it hands over. The end of one step is kept as the possible start of the next,
 * so a path that breaks this chain sets chain_unix_nano_ to 0.
 */
#include "modules/http-server/handler/stage_span_tracker.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "types/observability/trace_sampler.hpp"

namespace tarvex::http_server {

namespace obs = observability;

// The values are moved out, so the map can be taken once per step; a second call gives an empty
// vector until a stage records something new.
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
    // Emptied, not removed from the context: the tracker keeps a pointer to this map in
    // attributes_, and the next step must not inherit these values.
    attributes->clear();
    return out;
}

namespace {

// The last branch takes whatever the tests above it do not name, so a new alternative of the value
// type needs its own branch or it is treated as a float64.
obs::AttributeRef attribute_ref(const obs::Attribute& a) {
    return std::visit(
        [&a](const auto& v) -> obs::AttributeRef {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return obs::AttributeRef::owned(a.name, v);
            else if constexpr (std::is_same_v<T, obs::FixedText>)
                return obs::AttributeRef::fixed(a.name, v);
            else if constexpr (std::is_same_v<T, bool>)
                return obs::AttributeRef::flag(a.name, v);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return obs::AttributeRef::int64(a.name, v);
            else
                return obs::AttributeRef::float64(a.name, v);
        },
        a.value);
}

}  // namespace

// False leaves the event untouched, so the caller can still emit it. Later steps have no place in
// a single record, and 9 attributes on either side are one too many for the arrays below.
bool hand_over_as_record(const obs::ObservabilityEmitter& emitter,
                         const obs::CompletedSpanEvent& event) {
    constexpr std::size_t kMost = 8;
    if (!event.later_steps.empty() || event.start_attributes.size() > kMost ||
        event.end_attributes.size() > kMost)
        return false;
    std::array<obs::AttributeRef, kMost> start;
    std::array<obs::AttributeRef, kMost> end;
    for (std::size_t i = 0; i < event.start_attributes.size(); ++i)
        start[i] = attribute_ref(event.start_attributes[i]);
    for (std::size_t i = 0; i < event.end_attributes.size(); ++i)
        end[i] = attribute_ref(event.end_attributes[i]);
    obs::SpanStepRecord record;
    record.parent_key = event.parent_key;
    record.label = event.label;
    record.stage = event.stage;
    record.inverse = event.inverse;
    record.name = event.name;
    // Only the filled part of the array is passed: with 3 start attributes the span covers 3 of
    // the 8 slots. The arrays and the event must both last until append_span_record returns.
    record.start_attributes =
        std::span<const obs::AttributeRef>(start.data(), event.start_attributes.size());
    if (event.status)
        record.status = *event.status;
    record.end_attributes =
        std::span<const obs::AttributeRef>(end.data(), event.end_attributes.size());
    record.control_plane = &event.control_plane;
    record.start_unix_nano = event.start_unix_nano;
    record.end_unix_nano = event.end_unix_nano;
    return obs::append_span_record(emitter, record);
}

// Steps the sampler dropped stay in open_ until they end but are not counted here, so the count
// can be lower than the number of entries.
std::size_t StageSpanTrackerBase::open_span_count() const noexcept {
    std::size_t n = 0;
    for (const auto& span : open_)
        n += span.sampled ? 1 : 0;
    return n;
}

// The name stays empty, which makes stage_span_start build the key from parent, label and stage:
// parent "p:5", label "x" and inverse stage "s" give "p:5:x:s:inverse". The end time, status and
// end attributes are left for finish() to fill in.
obs::CompletedSpanEvent StageSpanTrackerBase::step_record(const OpenSpan& span) const {
    obs::CompletedSpanEvent step;
    step.parent_key = parent_text_;
    step.label = label_;
    step.stage = std::string(span.stage);
    step.inverse = span.inverse;
    step.control_plane = control_plane_;
    step.start_unix_nano = span.start_unix_nano;
    return step;
}

[[gnu::noinline]] void StageSpanTrackerBase::begin_sampled(std::string_view stage_name,
                                                           bool inverse) {
    // The entry is added even if the sampler then drops the step, so that the step's end finds it
    // and discards the attributes recorded for it.
    OpenSpan& span = open_.emplace_back();
    span.stage = stage_name;
    span.inverse = inverse;
    // Sampled now, as a span start handed over at once would be; a dropped step hands over
    // nothing at its end either.
    span.sampled = obs::should_sample(*sampler_, stage_span_start(step_record(span)));
    if (span.sampled) {
        span.start_unix_nano = begin_unix_nano(inverse);
    } else {
        // A dropped step's end reads no clock, so there is no instant for the next step to begin
        // at; with 0 it reads the clock itself.
        chain_unix_nano_ = 0;
    }
}

void StageSpanTrackerBase::finish(const OpenSpan& span, std::optional<std::string> status,
                                  std::vector<obs::Attribute> attributes,
                                  std::uint64_t end_unix_nano) {
    // The wall clock may step back, and end_open_spans passes its reading as it is: a start of
    // 1000 and an end of 990 give a span from 1000 to 1000, never a negative length.
    const std::uint64_t end = std::max(end_unix_nano, span.start_unix_nano);
    // Sampled already: the emitter's sampler reads span starts only.
    if (!ended_) {
        ended_.emplace(step_record(span));
        ended_->status = std::move(status);
        ended_->end_attributes = std::move(attributes);
        ended_->end_unix_nano = end;
        return;
    }
    // Later steps carry only what differs between steps; the parent key, label and control plane
    // are those of the first step in ended_.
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

namespace {

// For values still in the request's map: the references are used while the map is unchanged, so it
// may be cleared only after the record has been written.
obs::AttributeRef attribute_ref(std::string_view name, const http::RequestAttributeValue& value) {
    return std::visit(
        [name](const auto& v) -> obs::AttributeRef {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return obs::AttributeRef::owned(name, v);
            else if constexpr (std::is_same_v<T, std::string_view>)
                return obs::AttributeRef::fixed(name, v);
            else if constexpr (std::is_same_v<T, bool>)
                return obs::AttributeRef::flag(name, v);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return obs::AttributeRef::int64(name, v);
            else
                return obs::AttributeRef::float64(name, v);
        },
        value);
}

}  // namespace

[[gnu::noinline]] bool StageSpanTrackerBase::hand_over_record(const OpenSpan& span,
                                                             const core::PipelineError* error,
                                                             http::HttpContext& context,
                                                             std::uint64_t end_unix_nano) {
    http::RequestAttributes* attributes = request_attributes(context);
    const bool has_attributes = attributes != nullptr && !attributes->empty();
    // end_last has already tried this short way for its own plain steps, so it serves those that
    // come from end_elsewhere.
    if (error == nullptr && !has_attributes && writer_)
        return writer_.append_step(group_, span.stage, span.inverse, span.start_unix_nano,
                                   end_unix_nano);
    // Steps record a few attributes at most; more go as an event.
    std::array<obs::AttributeRef, 4> refs;
    std::size_t n = 0;
    if (has_attributes) {
        // A fifth attribute sends the step back before anything is written or cleared, so
        // finish_as_event still finds the whole map.
        if (attributes->size() > refs.size())
            return false;
        // In the map's order, as take_request_attributes gives them.
        for (const auto& [name, value] : *attributes)
            refs[n++] = attribute_ref(name, value);
    }
    obs::SpanStepParts step;
    step.stage = span.stage;
    step.inverse = span.inverse;
    step.end_attributes = std::span<const obs::AttributeRef>(refs.data(), n);
    step.start_unix_nano = span.start_unix_nano;
    step.end_unix_nano = end_unix_nano;
    // The error's text is made only for a step that failed.
    std::string status_text;
    // The step holds a pointer to this view, and the view points into status_text, so both are
    // declared outside the branch and last until the append below.
    std::string_view status;
    if (error != nullptr) {
        status_text = error->to_string();
        status = status_text;
        step.status = &status;
    }
    const bool handed = writer_ ? writer_.append(group_, step)
                                : obs::append_span_record(emitter_, obs::step_record(group_, step));
    // Cleared only once the record is taken; after a refusal finish_as_event has to read the same
    // attributes.
    if (handed && n != 0)
        attributes->clear();
    return handed;
}

// Emptying ended_ also lets the steps that end afterwards go as records again.
void StageSpanTrackerBase::hand_over() {
    if (!ended_)
        return;
    obs::CompletedSpanEvent done = std::move(*ended_);
    ended_.reset();
    const auto& sinks = emitter_.sinks();
    // A lone sink gets the event by move, without a shared allocation; several sinks share one
    // const event. With no sink the event is dropped.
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

void StageSpanTrackerBase::end_last(const core::PipelineError* error,
                                    http::HttpContext& context) {
    const OpenSpan& span = open_.back();
    const std::uint64_t now = std::max(obs::span_clock_unix_nano(), span.start_unix_nano);
    const http::RequestAttributes* attributes = request_attributes(context);
    // A failed step needs its error text and recorded attributes need references, so only a step
    // with neither can take the direct append. While ended_ is filled no record is tried at all:
    // if step A was gathered as an event, a plain step B joins it, or B would reach the exporters
    // before A.
    const bool plain = error == nullptr && (attributes == nullptr || attributes->empty());
    // A plain step's record goes straight into the thread's block; steps ended before and not
    // handed over yet go first.
    if (ended_ ||
        !(plain && writer_ ? writer_.append_step(group_, span.stage, span.inverse,
                                                 span.start_unix_nano, now)
                           : hand_over_record(span, error, context, now)))
        finish_as_event(span, error, context, now);
    // The next step of the pass begins as this one ends.
    chain_unix_nano_ = now;
    chain_inverse_ = span.inverse;
    // The entry goes last, since span refers to it through everything above.
    open_.pop_back();
}

[[gnu::noinline]] void StageSpanTrackerBase::end_elsewhere(std::string_view stage_name,
                                                           bool inverse,
                                                           const core::PipelineError* error,
                                                           http::HttpContext& context) {
    // The latest step of that stage and direction: the one that ends first.
    auto found = std::find_if(open_.rbegin(), open_.rend(), [&](const OpenSpan& span) {
        return span.inverse == inverse && span.stage == stage_name;
    });
    // No such step is open, for instance because end_open_spans has already ended it and cleared
    // the list.
    if (found == open_.rend()) {
        chain_unix_nano_ = 0;
        take_request_attributes(context);  // the attributes belonged to this step
        return;
    }
    // A reverse iterator's base() is one place further on: with A, B, C open and B found,
    // found.base() is C, so the step to B comes first.
    auto it = std::next(found).base();
    if (!it->sampled) {
        chain_unix_nano_ = 0;
        take_request_attributes(context);  // the attributes belonged to this step
    } else {
        const std::uint64_t now = std::max(obs::span_clock_unix_nano(), it->start_unix_nano);
        if (ended_ || !hand_over_record(*it, error, context, now))
            finish_as_event(*it, error, context, now);
        chain_unix_nano_ = now;
        chain_inverse_ = inverse;
    }
    // Steps begun after this one stay open and keep their order.
    open_.erase(it);
}

[[gnu::noinline]] void StageSpanTrackerBase::finish_as_event(const OpenSpan& span,
                                                             const core::PipelineError* error,
                                                             http::HttpContext& context,
                                                             std::uint64_t end_unix_nano) {
    // No status means the step succeeded; an error's text is made only here, on the way into the
    // event.
    std::optional<std::string> status;
    if (error != nullptr)
        status = error->to_string();
    finish(span, std::move(status), take_request_attributes(context), end_unix_nano);
}

// These spans go straight to finish() in the order they began, without trying a record, and wait
// in ended_ until hand_over() or close().
void StageSpanTrackerBase::end_open_spans(const std::vector<obs::Attribute>& attributes,
                                          std::string_view error) {
    if (open_.empty())
        return;
    chain_unix_nano_ = 0;
    // Read once, so that all the steps cut short end at the same instant unless one began later
    // than it.
    const std::uint64_t now = obs::span_clock_unix_nano();
    for (auto& span : open_)
        if (span.sampled)
            finish(span, std::string(error), attributes, now);
    open_.clear();
}

void StageSpanTrackerBase::close() {
    if (closed_) {
        return;
    }
    // Set before the work, so the destructor's call after an explicit close() does nothing.
    closed_ = true;
    // Must come before hand_over(), which emits only what is in ended_; the spans ended here would
    // otherwise stay behind.
    end_open_spans({}, incomplete_pipeline_text);
    hand_over();
}

}  // namespace tarvex::http_server
