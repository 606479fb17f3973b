#include "modules/http-server/handler/pipeline.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "core/pipeline_now.hpp"
#include "modules/http-server/handler/deadline.hpp"
#include "modules/http-server/handler/request_frames.hpp"
#include "modules/http-server/handler/request_telemetry.hpp"
#include "modules/http-server/handler/stage_span_tracker.hpp"

namespace tarvex::http_server {

namespace obs = observability;
using Clock = std::chrono::steady_clock;

namespace {

// The position just after the n-th segment of the path ("/" starts a segment; empty segments
// count), or none when the path holds fewer.
std::optional<std::size_t> after_segments(std::string_view path, std::size_t n) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (pos >= path.size() || path[pos] != '/') {
            return std::nullopt;
        }
        const std::size_t next = path.find('/', pos + 1);
        pos = next == std::string_view::npos ? path.size() : next;
    }
    return pos;
}

Clock::duration remaining(std::optional<Clock::duration> timeout, Clock::time_point start) {
    const Clock::duration elapsed = Clock::now() - start;
    return elapsed >= *timeout ? Clock::duration::zero() : *timeout - elapsed;
}

using FileOutcome = tl::expected<void, FilePipelineError>;

// What the forward pass and the file pipeline gave, kept by the caller so that a deadline that
// ends the run midway still leaves what was done before it.
struct PipelineRun {
    // Provided, so that making one does not clear the storage of both results first.
    PipelineRun() {}
    std::optional<core::ForwardResult<http::HttpContext>> forward;
    std::optional<FileOutcome> file;
};

// The forward pass as far as its stages answer at once, without a coroutine: false when
// stages[at] has begun and has to be awaited (`forward_rest` goes on from there), true when
// `run.forward` holds the pass's result. A stage's exception is its failure; a cancellation
// goes on unwinding.
bool forward_now(PipelineRun& run, const HttpStages& stages, http::HttpContext& context,
                 StageSpanTracker<http::HttpContext>* hooks, std::size_t& at) {
    try {
        std::optional<core::ForwardResult<http::HttpContext>> now;
        if (hooks != nullptr) {
            now = core::run_pipeline_forward_now(stages, context, *hooks, at);
        } else {
            core::NoStageHooks none;
            now = core::run_pipeline_forward_now(stages, context, none, at);
        }
        if (!now) {
            return false;
        }
        run.forward = std::move(*now);
    } catch (...) {
        run.forward = tl::unexpected(stage_failure(std::current_exception()).error());
    }
    return true;
}

// The rest of the forward pass from stages[at], which has begun and waits, as the child
// coroutine that a spawned deadline runs. Without a spawn the same steps run inline in
// `run_request_pipeline`.
boost::asio::awaitable<bool> forward_rest(PipelineRun& run, const HttpStages& stages,
                                          http::HttpContext& context,
                                          StageSpanTracker<http::HttpContext>* hooks,
                                          std::size_t at) {
    try {
        if (hooks != nullptr) {
            run.forward = co_await core::run_pipeline_forward_from(stages, context, *hooks, at);
        } else {
            core::NoStageHooks none;
            run.forward = co_await core::run_pipeline_forward_from(stages, context, none, at);
        }
    } catch (...) {
        run.forward = tl::unexpected(stage_failure(std::current_exception()).error());
    }
    co_return true;
}

// The inverse pass as far as the stages it comes to have no inverse, without a coroutine: the
// pass's result, or none when the first `left` executed stages are still to run theirs.
std::optional<core::InverseResult> inverse_now(core::ExecutedStages<http::HttpContext> executed,
                                               http::HttpContext& context,
                                               StageSpanTracker<http::HttpContext>* tracker,
                                               std::size_t& left) {
    try {
        if (tracker != nullptr) {
            return core::run_pipeline_inverse_now(executed, context, *tracker, left);
        }
        core::NoStageHooks none;
        return core::run_pipeline_inverse_now(executed, context, none, left);
    } catch (...) {
        return tl::unexpected(stage_failure(std::current_exception()).error());
    }
}

boost::asio::awaitable<core::InverseResult> inverse_pass(
    core::ExecutedStages<http::HttpContext> executed, http::HttpContext& context,
    StageSpanTracker<http::HttpContext>* tracker) {
    try {
        if (tracker != nullptr) {
            co_return co_await core::run_pipeline_inverse(std::move(executed), context, *tracker);
        }
        core::NoStageHooks none;
        co_return co_await core::run_pipeline_inverse(std::move(executed), context, none);
    } catch (...) {
        co_return tl::unexpected(stage_failure(std::current_exception()).error());
    }
}

void set_error(http::HttpContext& context, std::uint16_t status) {
    context.response.reset();
    context.response = http::HttpResponse::builtin_error(status);
}

}  // namespace

bool strip_location_prefix(http::HttpContext& context, std::size_t route_segments,
                           std::string* prefix) {
    http::Uri& uri = context.request->uri;
    if (!uri.has_path()) {
        return true;
    }
    const std::string_view path = uri.path();
    std::string_view source = path;
    // Routing matched the decoded canonical path; when the URI spells it differently (encoded
    // slashes, dot segments written with escapes) the segments are counted on the matched form,
    // so that /a%2Fb/c under /a/b keeps c.
    if (context.canonical_uri && context.canonical_uri->path() != path) {
        source = context.canonical_uri->path();
    }
    const auto cut = after_segments(source, route_segments);
    if (!cut) {
        return false;
    }
    if (prefix != nullptr) {
        prefix->assign(source.substr(0, *cut));
    }
    std::string path_and_query(source.substr(*cut));
    if (path_and_query.empty()) {
        path_and_query = "/";
    }
    if (auto query = uri.query()) {
        path_and_query.append("?").append(*query);
    }
    auto rebuilt = http::Uri::from_parts(uri.scheme(), uri.authority(), path_and_query);
    if (!rebuilt) {
        return false;
    }
    uri = std::move(*rebuilt);
    return true;
}

boost::asio::awaitable<void> run_request_pipeline(http::HttpContext& context,
                                                  const RequestPipelineInputs& in) {
    static const obs::ObservabilityEmitter no_emitter;
    const obs::ObservabilityEmitter& emitter = context.emitter ? *context.emitter : no_emitter;
    static const HttpStages no_stages;
    const HttpStages& stages = in.stages ? *in.stages : no_stages;
    static const FileStages no_file_stages;
    const FileStages& file_stages = in.file_stages ? *in.file_stages : no_file_stages;

    std::optional<obs::SpanKey> span_key;
    if (in.request_span_key) {
        span_key = next_span_key("pipeline");
    }
    // Only the error logs carry the trace context, so it is built when one is written.
    auto trace = [&context] {
        return trace_context_of(context.extensions.get<http::RequestTrace>());
    };

    if (in.route_segments > 0 && context.request &&
        !context.extensions.contains<LocationPrefixStripped>()) {
        LocationPrefixStripped stripped;
        if (!strip_location_prefix(context, in.route_segments, &stripped.prefix)) {
            context.request.reset();
            set_error(context, 400);
            co_return;
        }
        stripped.stripped = context.request->uri;
        context.extensions.insert(std::move(stripped));
    }

    auto prefixed = [&](std::string_view text) {
        std::string message;
        message.reserve(in.log_prefix.size() + text.size() + 64);
        message.append(in.log_prefix).append(text);
        return message;
    };

    // The pipeline's span, its first stage step and its deadline begin at one instant, read for
    // the span. Without one the deadline's start is read where it is first needed, at the first
    // stage that waits: stages that answer at once cannot be cut by a deadline, and a pass that
    // never waits hands the file stages the whole time-out, as if it had taken no time.
    const bool traced = span_key && emitter.wants_traces();
    obs::SpanInstant began;
    std::optional<Clock::time_point> deadline_start;
    if (traced) {
        began = obs::span_clock_instant();
        deadline_start = began.steady;
    }
    auto deadline_begins = [&deadline_start]() {
        if (!deadline_start) {
            deadline_start = Clock::now();
        }
        return *deadline_start;
    };
    // The time the deadline leaves from now on.
    auto time_left_now = [&in, &deadline_start, &deadline_begins]() -> Clock::duration {
        if (!deadline_start) {
            deadline_begins();
            return *in.timeout;
        }
        return remaining(in.timeout, *deadline_start);
    };
    bool span_started = false;
    std::uint64_t started_unix_nano = 0;
    if (traced) {
        obs::SpanStartRecord start;
        start.key = *span_key;
        start.name = obs::FixedText("tarvex.pipeline.execute");
        start.parent = obs::SpanParentKind::Local;
        start.local_parent = *in.request_span_key;
        const obs::AttributeRef log_prefix =
            obs::AttributeRef::owned("tarvex.pipeline.log_prefix", in.log_prefix);
        start.attributes = std::span<const obs::AttributeRef>(&log_prefix, 1);
        start.control_plane = &in.control_plane;
        // Stamped here rather than when the span is handed over: the first stage step begins
        // at the same instant.
        start.time_unix_nano = began.unix_nano;
        span_started = obs::emit_span(emitter, start);
        if (span_started)
            started_unix_nano = start.time_unix_nano;
    }

    // Held in a struct with a provided constructor: an empty optional on its own has its whole
    // storage cleared first, on every request.
    struct Tracker {
        Tracker() {}
        std::optional<StageSpanTracker<http::HttpContext>> value;
    } tracker_slot;
    std::optional<StageSpanTracker<http::HttpContext>>& tracker = tracker_slot.value;
    if (emitter.wants_traces() && span_key) {
        tracker.emplace(emitter, *span_key, "http", in.control_plane);
        if (started_unix_nano != 0)
            tracker->first_step_begins_at(started_unix_nano);
    }
    StageSpanTracker<http::HttpContext>* hooks = tracker ? &*tracker : nullptr;
    // The file stages' tracker, when the file pipeline runs them without a coroutine of its own;
    // it is done with before this one.
    struct FileTracker {
        FileTracker() {}
        FileStageTracker value;
    } file_tracker;

    PipelineRun run;
    bool finished = true;
    // Stages that answer at once cannot be cut by a deadline, which only cancels what is
    // awaited: the deadline starts to matter at the first stage that waits.
    std::size_t waiting = 0;
    // The driver's deadline needs no spawn: it only records the time and cancels what this
    // coroutine awaits, so the rest of the pass then runs here without a coroutine of its own.
    RequestDeadline* const inline_deadline =
        in.timeout && in.deadline != nullptr && in.deadline->available() ? in.deadline : nullptr;
    if (forward_now(run, stages, context, hooks, waiting)) {
        // Done without waiting.
    } else if (in.timeout && inline_deadline == nullptr) {
        std::optional<bool> done = co_await with_deadline(
            forward_rest(run, stages, context, hooks, waiting), time_left_now());
        finished = done.has_value();
    } else {
        if (inline_deadline != nullptr) {
            // A time already past arms the deadline to expire at once, as a remaining time of
            // zero does.
            inline_deadline->arm(deadline_begins() + *in.timeout);
        }
        // The steps of `forward_rest`.
        std::exception_ptr failure;
        try {
            if (hooks != nullptr) {
                run.forward =
                    co_await core::run_pipeline_forward_from(stages, context, *hooks, waiting);
            } else {
                core::NoStageHooks none;
                run.forward =
                    co_await core::run_pipeline_forward_from(stages, context, none, waiting);
            }
        } catch (...) {
            try {
                run.forward = tl::unexpected(stage_failure(std::current_exception()).error());
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (inline_deadline != nullptr && inline_deadline->disarm()) {
            // The cancellation was the deadline's: the coroutine goes on uncancelled.
            co_await boost::asio::this_coro::reset_cancellation_state();
            finished = false;
        } else if (failure) {
            std::rethrow_exception(failure);
        }
    }
    if (!finished) {
        run.forward.reset();  // the forward pass timed out, whatever it left
    }
    if (tracker) {
        tracker->hand_over();  // the forward steps' spans end before the file pipeline's
    }
    // The file pipeline's own deadline bounds its file stages only: mapping the path onto a file
    // waits for the blocking pool, which is no work of the request's to time out (a missing
    // file is a 404 even under a time-out of 0).
    if (finished && run.forward && *run.forward && !context.response) {
        std::optional<Clock::duration> time_left;
        if (in.timeout) {
            time_left = deadline_start ? remaining(in.timeout, *deadline_start) : *in.timeout;
        }
        FilePipelineStart file = start_file_pipeline(
            context, file_stages, span_key, in.control_plane, time_left,
            in.deadline != nullptr && in.deadline->available() ? in.deadline : nullptr,
            &file_tracker.value);
        if (file.ready) {
            run.file = std::move(*file.ready);
        } else {
            run.file = co_await std::move(*file.rest);
        }
    }
    // A deadline that passed during the file pipeline is that pipeline's time-out; the forward
    // pass had completed.
    if (!finished && run.forward && *run.forward && !run.file) {
        run.file = tl::unexpected(
            FilePipelineError{FilePipelineError::Kind::Timeout, "file stages timed out"});
    }
    std::optional<core::ForwardResult<http::HttpContext>>& forward = run.forward;
    std::uint64_t ended_unix_nano = 0;  // 0: the pipeline's end reads the clock

    if (!forward) {
        const auto secs = std::chrono::duration_cast<std::chrono::nanoseconds>(*in.timeout);
        http::request_attributes_mut(context)["tarvex.pipeline.timeout_secs"] =
            static_cast<double>(secs.count()) / 1e9;
        if (tracker) {
            tracker->end_open_spans(take_request_attributes(context), incomplete_pipeline_text);
        }
        log_request_error(emitter, prefixed("Pipeline execution timeout"), trace(),
                          {{"error.type", obs::FixedText("pipeline_timeout")}});
        set_error(context, 408);
    } else if (!*forward) {
        const std::string text = forward->error().to_string();
        journal_request_failure(emitter, prefixed("Pipeline execution error: " + text));
        log_request_error(
            emitter, prefixed("Pipeline execution error: " + text), trace(),
            {{"error.type", obs::FixedText("pipeline_error")}, {"error.message", text}});
        set_error(context, 500);
    } else {
        if (run.file) {
            const FileOutcome& file = *run.file;
            if (!file) {
                using Kind = FilePipelineError::Kind;
                switch (file.error().kind) {
                    case Kind::Forbidden:
                        set_error(context, 403);
                        break;
                    case Kind::BadRequest:
                        set_error(context, 400);
                        break;
                    case Kind::Timeout:
                        set_error(context, 408);
                        break;
                    case Kind::Io:
                        journal_request_failure(
                            emitter,
                            prefixed("HTTP file resolution error: " + file.error().message));
                        log_request_error(
                            emitter,
                            prefixed("HTTP file resolution error: " + file.error().message),
                            trace(),
                            {{"error.type", obs::FixedText("file_resolution_error")},
                             {"error.message", file.error().message}});
                        set_error(context, 500);
                        break;
                    case Kind::Pipeline:
                        journal_request_failure(
                            emitter, prefixed("Pipeline execution error: " + file.error().message));
                        log_request_error(
                            emitter, prefixed("Pipeline execution error: " + file.error().message),
                            trace(),
                            {{"error.type", obs::FixedText("pipeline_error")},
                             {"error.message", file.error().message}});
                        set_error(context, 500);
                        break;
                }
            }
        }
        core::InverseResult inverse;
        std::size_t left = 0;
        if (std::optional<core::InverseResult> now = inverse_now(**forward, context, hooks, left)) {
            inverse = std::move(*now);
        } else {
            // What ran is the first stages of the pass.
            inverse = co_await inverse_pass(
                core::ExecutedStages<http::HttpContext>(std::span(stages).first(left)), context,
                hooks);
        }
        if (inverse && tracker) {
            // Nothing follows a completed inverse pass: the pipeline ends as its last step does.
            ended_unix_nano = tracker->inverse_pass_end_unix_nano();
        }
        if (!inverse) {
            journal_request_failure(
                emitter,
                prefixed("Pipeline inverse execution error: " + inverse.error().to_string()));
            log_request_error(
                emitter,
                prefixed("Pipeline inverse execution error: " + inverse.error().to_string()),
                trace(), {{"error.type", obs::FixedText("pipeline_inverse_error")}});
            set_error(context, 500);
        }
    }

    if (tracker) {
        tracker->close();
    }
    // A span the sampler dropped gets no end either: exporters would see an end alone.
    if (span_key && span_started) {
        obs::SpanEndRecord end;
        end.key = *span_key;
        end.name = obs::FixedText("tarvex.pipeline.execute");
        char status[32];
        if (context.response) {
            if (const auto* error = context.response->as_builtin_error();
                error && error->status >= 400) {
                const auto written =
                    fmt::format_to_n(status, sizeof status, "builtin error {}", error->status);
                end.status = std::string_view(status, std::min(written.size, sizeof status));
            }
        }
        end.control_plane = &in.control_plane;
        end.time_unix_nano = ended_unix_nano;
        obs::emit_span(emitter, end);
    }
}

}  // namespace tarvex::http_server
