/*
 * Takes one request from its parsed head to a finished outcome. process_request_then checks the
 * head, matches a configuration block, runs the stages on the request's context, and may run them
 * once more under an error configuration when they end in a built-in error. Requests that fail the
 * head checks, match no block or ask for "OPTIONS *" are answered before the stages run. Error
 * answers go through the error stages where these apply, and fall back to the built-in page when
 * those give no response. What the caller needs is moved or copied into the outcome before the
 * context is destroyed, and the outcome then goes through the handling's finisher.
 */
#include <algorithm>
#include <type_traits>

#include "modules/http-server/handler/error_page.hpp"
#include "modules/http-server/handler/head_checks.hpp"
#include "modules/http-server/handler/request_frames.hpp"
#include "modules/http-server/handler/request_handler.hpp"
#include "modules/http-server/handler/request_telemetry.hpp"
#include "types/http/interpolation.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/unmatched_host_stage.hpp"

namespace tarvex::http_server {

namespace obs = observability;

namespace {

constexpr std::string_view default_allowed_methods = "GET, HEAD, POST, OPTIONS";

// The first argument of the first `admin_email` entry of the global block as text.
std::optional<std::string> global_admin_email(const core::ServerConfigurationBlock* global,
                                              const http::HttpContext* context) {
    if (global == nullptr) {
        return std::nullopt;
    }
    const auto* entries = global->find("admin_email");
    if (entries == nullptr || entries->empty() || entries->front().args.empty()) {
        return std::nullopt;
    }
    const core::ServerConfigurationValue& value = entries->front().args.front();
    // Without a context the value is interpolated against an empty set of variables. The
    // head-failure path calls it this way, so its page takes nothing from a request that was
    // refused.
    if (context != nullptr) {
        return http::interpolate_request_value(value, *context);
    }
    return http::value_as_interpolated_string(value, http::RequestVariables{});
}

// The innermost layer whose last `admin_email` entry has an argument gives its first argument.
const core::ServerConfigurationValue* lookup_admin_email(
    const core::LayeredConfiguration& configuration) {
    auto found = core::lookup_layered(
        configuration,
        [](const core::ServerConfigurationBlock& block)
            -> std::optional<const core::ServerConfigurationValue*> {
            // An entry without arguments counts as absent, so the search goes on to the next
            // layer. The pointer returned refers into the block, so the configuration must stay
            // alive while the caller uses it.
            const auto* entries = block.find("admin_email");
            if (entries == nullptr || entries->empty() || entries->back().args.empty()) {
                return std::nullopt;
            }
            return &entries->back().args.front();
        });
    return found.value_or(nullptr);
}

// The result is a view that owns nothing: the trace has to outlive the page built with it.
std::optional<std::string_view> trace_id_of(const http::RequestTrace* trace) {
    if (trace == nullptr) {
        return std::nullopt;
    }
    return std::string_view(trace->trace_id);
}

std::optional<boost::asio::ip::address> local_ip_of(
    const std::optional<http::SocketAddress>& address) {
    if (!address) {
        return std::nullopt;
    }
    return http::unmap_ipv4(address->ip);
}

// The control-plane metadata of the request's configuration, read once per configuration.
struct RequestControlPlane {
    obs::SharedControlPlaneMetadata metadata;

    static RequestControlPlane derive(const core::LayeredConfiguration& configuration) {
        RequestControlPlane out;
        // A plane without metadata and one whose metadata is empty both leave the member in its
        // default state, so readers have a single "nothing" case to handle.
        if (auto plane = obs::read_request_control_plane(configuration.layers());
            plane && plane->metadata && !plane->metadata->empty()) {
            out.metadata = std::move(plane->metadata);
        }
        return out;
    }
};

// Whether the error pipeline can do more than hand the status back: with no error stage and no
// span to record, it would answer nothing, and the built-in page follows at once.
bool error_pipeline_runs(const std::shared_ptr<const ErrorStages>& stages,
                         const obs::ObservabilityEmitter& emitter) {
    return (stages && !stages->empty()) || emitter.wants_traces();
}

http::HttpResponseMessage options_response(std::string methods) {
    http::HttpResponseMessage response;
    response.status = 200;
    response.version = http::HttpVersion::Http11;
    response.headers.append("Allow", std::move(methods));
    response.headers.append("Content-Length", "0");
    return response;
}

// Answers a request refused before a host was matched, which is why the error stages get the empty
// configuration and the port's own control-plane metadata. The failure is logged first, whichever
// page follows.
boost::asio::awaitable<RequestOutcome> answer_head_failure(ProcessRequestInputs& in,
                                                           const HeadCheckFailure& failure) {
    // Static, because its address is handed to the error pipeline and has to stay valid while this
    // coroutine is suspended.
    static const obs::ObservabilityEmitter no_emitter;
    const http::HttpContext& context = *in.context;
    const obs::ObservabilityEmitter& emitter = context.emitter ? *context.emitter : no_emitter;
    const http::RequestTrace* trace = context.extensions.get<http::RequestTrace>();
    std::optional<std::string_view> failure_text;
    if (failure.failure_text) {
        failure_text = *failure.failure_text;
    }
    log_request_error(
        emitter, failure.message, trace_context_of(trace),
        request_error_attributes(failure.error_type, failure_text, context.local_address,
                                 context.remote_address, in.local_endpoint));
    const core::ServerConfigurationBlock* global =
        in.port.resolver ? in.port.resolver->global_layer() : nullptr;
    RequestOutcome outcome;
    // A CONNECT failure skips the error stages and gets the built-in 400 page directly.
    if (!failure.is_connect) {
        ErrorPipelineInputs error;
        error.status = 400;
        if (trace != nullptr) {
            error.trace = *trace;
        }
        error.configuration = empty_configuration();
        error.emitter = &emitter;
        error.request_span_key = in.request_span_key;
        error.error_stages = in.port.error_stages;
        error.control_plane = in.control_plane_metadata;
        if (auto response = co_await run_error_pipeline(std::move(error))) {
            outcome.response = std::move(*response);
            co_return outcome;
        }
    }
    const auto admin = global_admin_email(global, nullptr);
    outcome.response = build_builtin_error_page(400, nullptr, admin, trace_id_of(trace));
    co_return outcome;
}

}  // namespace

// Gives the Allow value for "OPTIONS *", read from the last `options_allowed_methods` entry inside
// the last `http` entry of a block. A layer that lacks either one, or has no argument there,
// passes the search on. Once a value is found the search is over: if it can't be interpolated or
// isn't writable as a header value, the default list is used and no further layer is tried.
std::string options_allowed_methods(const http::HttpContext& context) {
    auto value = core::lookup_layered(
        context.configuration,
        [](const core::ServerConfigurationBlock& block)
            -> std::optional<const core::ServerConfigurationValue*> {
            const auto* http = block.find("http");
            if (http == nullptr || http->empty() || !http->back().children) {
                return std::nullopt;
            }
            const auto* entries = http->back().children->find("options_allowed_methods");
            if (entries == nullptr || entries->empty() || entries->back().args.empty()) {
                return std::nullopt;
            }
            return &entries->back().args.front();
        });
    if (value) {
        if (auto text = http::interpolate_request_value(**value, context);
            text && http::is_writable_header_value(*text)) {
            return std::move(*text);
        }
    }
    return std::string(default_allowed_methods);
}

namespace {

// The answer of the first stage that serves requests for no host block of the port, when one
// gives a complete response.
boost::asio::awaitable<std::optional<http::HttpResponseMessage>> answer_unmatched_host(
    http::HttpContext& context, const HttpStages* stages) {
    if (stages == nullptr) {
        co_return std::nullopt;
    }
    for (const auto& stage : *stages) {
        // The request is tested in each round, since an earlier stage may have taken it; from then
        // on the remaining stages are passed over.
        if (dynamic_cast<const http::AnswersUnmatchedHosts*>(stage.get()) == nullptr ||
            !context.request) {
            continue;
        }
        // An empty optional means the stage could not answer without suspending, so its coroutine
        // form is awaited instead. A stage that finishes at once costs no coroutine here.
        std::optional<core::StageResult> result = stage->run_now(context);
        if (!result) {
            result = co_await stage->run(context);
        }
        // A stage that fails, lets the request continue or leaves no response has not answered,
        // and the next candidate gets its turn.
        if (!*result || **result != core::StageControl::Stop || !context.response) {
            continue;
        }
        if (auto* custom = context.response->as_custom()) {
            co_return std::move(*custom);
        }
        // Stopping with a built-in error or an abort doesn't count as a complete answer. The
        // response is cleared so that the next stage, or the caller's 404 handling, starts without
        // it.
        context.response.reset();
    }
    co_return std::nullopt;
}

}  // namespace

// `finish` runs once everything the handling held is gone.
template <typename Finish>
boost::asio::awaitable<std::invoke_result_t<Finish&, RequestOutcome&&>> process_request_then(
    RequestHandling<Finish> handling) {
    // Both references point into the coroutine's own parameter, which lives in its frame, so they
    // hold across every suspension.
    ProcessRequestInputs& in = handling.inputs;
    Finish& finish = handling.finish;
    RequestOutcome outcome;
    // Runs once; it is a block that `break` can leave. Each early answer fills `outcome` and
    // breaks, the locals are destroyed, and control reaches the finisher at the end. `outcome` is
    // declared outside so that it survives this.
    do {
        // The context goes when the handling does, however it ends: before the outcome is
        // finished, and before `finish` itself when the coroutine is dropped midway.
        struct DropContext {
            // Declared before the other locals of the block and so destroyed after them: the
            // references, views and pointers into the context are gone by the time it is reset.
            std::unique_ptr<http::HttpContext>& context;
            ~DropContext() { context.reset(); }
        } drop{in.context};
        static const obs::ObservabilityEmitter no_emitter;
        const core::ServerConfigurationBlock* global =
            in.port.resolver ? in.port.resolver->global_layer() : nullptr;

        http::HttpContext& context = *in.context;
        auto routing = run_head_checks(*context.request, global, in.host_header_clean);
        if (!routing) {
            outcome = co_await answer_head_failure(in, routing.error());
            break;
        }
        const std::string& routing_path = *routing;

        // Made in its place. What reads the canonical URI reads its path alone, so when the
        // request's own path is the routing path already (nearly always, and so for every
        // HTTP/2 and HTTP/3 request, whose URI carries a scheme and an authority) a copy of the
        // request's URI serves, a few words, instead of reading the routing path again.
        if (context.request->uri.path() == routing_path) {
            context.canonical_uri.emplace(context.request->uri);
        } else if (auto canonical = http::Uri::parse(routing_path)) {
            // If the routing path doesn't parse as a URI, the canonical URI stays as it was and
            // the request goes on.
            context.canonical_uri = std::move(*canonical);
        }
        // The resolver and the stages for unmatched hosts receive the context before any block is
        // chosen; until then its configuration is the empty one.
        context.configuration = empty_configuration();
        const obs::ObservabilityEmitter& emitter = context.emitter ? *context.emitter : no_emitter;

        // The lookups read the address and host the request came with, whatever a stage changes.
        const std::optional<boost::asio::ip::address> received_local_ip =
            context.local_address ? std::optional(context.local_address->ip) : std::nullopt;
        const auto local_ip = local_ip_of(context.local_address);
        // The request host; the context's host becomes the matched pattern.
        std::optional<std::string> request_host;
        std::string_view host = context.host ? std::string_view(*context.host) : std::string_view();
        std::optional<ConfigurationMatch> match =
            in.port.resolver ? in.port.resolver->resolve(local_ip, host, routing_path, context)
                             : std::nullopt;

        // Also taken when the port has no resolver. Past this branch the resolver is known to
        // exist, and the error lookup further down dereferences it without a test.
        if (!match) {
            if (auto answer = co_await answer_unmatched_host(context, in.port.stages.get())) {
                outcome.response = std::move(*answer);
                outcome.server_header_overridden = context.server_header_overridden;
                break;
            }
            std::optional<http::HttpResponseMessage> response;
            if (error_pipeline_runs(in.port.error_stages, emitter)) {
                ErrorPipelineInputs error;
                error.status = 404;
                if (const auto* trace = context.extensions.get<http::RequestTrace>()) {
                    error.trace = *trace;
                }
                error.configuration = empty_configuration();
                // Copied, not moved: if the error stages give no response, the administrator's
                // address is still interpolated from this context for the built-in page.
                error.variables = context.variables;
                error.emitter = &emitter;
                error.error_stages = in.port.error_stages;
                error.control_plane = in.control_plane_metadata;
                response = co_await run_error_pipeline(std::move(error));
            }
            if (response) {
                outcome.response = std::move(*response);
            } else {
                outcome.response = build_builtin_error_page(
                    404, nullptr, global_admin_email(global, &context),
                    trace_id_of(context.extensions.get<http::RequestTrace>()));
            }
            outcome.server_header_overridden = context.server_header_overridden;
            break;
        }

        const bool has_error_handlers = match->has_status_error_handlers;
        const std::size_t route_segments = match->route_segments.size();
        context.configuration = std::move(match->configuration);
        // `host` was a view of the string that moves here. A short name is usually stored inside
        // the string object itself, so the old view could end up showing the matched pattern. It
        // is therefore made again from `request_host`, and the error lookup later sees the name
        // the client sent.
        request_host = std::exchange(context.host, std::move(match->host));
        host = request_host ? std::string_view(*request_host) : std::string_view();
        // Segments "api" and "users" give the route "/api/users". A match without a location
        // leaves the outcome's route unset.
        if (!match->route_segments.empty()) {
            std::string route;
            for (const auto& segment : match->route_segments) {
                route.append("/").append(segment);
            }
            outcome.route = std::move(route);
        }
        obs::SharedControlPlaneMetadata control_plane =
            core::settings_for<RequestControlPlane>(context.configuration)->metadata;
        match.reset();
        if (!context.request) {
            break;  // unreachable: nothing took the request yet
        }

        // The asterisk form asks about the server as a whole, so it is answered without running a
        // stage, though with the methods of the matched block. "OPTIONS /users" goes on to the
        // stages like other requests.
        if (std::string_view(context.request->method) == "OPTIONS" &&
            context.request->uri.path() == "*") {
            outcome.response = options_response(options_allowed_methods(context));
            outcome.server_header_overridden = context.server_header_overridden;
            break;
        }

        // The URI as received is kept for the stages that answer with it after a rewrite.
        context.received_uri.emplace(context.request->uri);
        // Only for blocks with error handlers; an empty optional of a request would cost the
        // clearing of its storage on every request.
        std::unique_ptr<http::HttpRequest> head_copy;
        // The stages may take the request out of the context, and a rerun needs one. Method, URI,
        // version and headers are kept and nothing else, so a rerun on the copy doesn't get the
        // original body.
        if (has_error_handlers) {
            const http::HttpRequest& request = *context.request;
            head_copy = std::make_unique<http::HttpRequest>();
            http::HttpRequest& copy = *head_copy;
            copy.method = request.method;
            copy.uri = request.uri;
            copy.version = request.version;
            copy.headers = request.headers;
        }
        // Taken before the stages run, because an error rerun replaces the context's
        // configuration. The comparison of layers and the lookup of the administrator's address
        // below both need the block that first matched.
        const core::LayeredConfiguration request_configuration = context.configuration;

        RequestPipelineInputs pipeline{
            .stages = in.port.stages,
            .file_stages = in.port.file_stages,
            .timeout = in.port.timeout,
            .deadline = in.port.deadline,
            .log_prefix = std::string_view(""),
            .route_segments = route_segments,
            .request_span_key = in.request_span_key,
            .control_plane = control_plane,
        };
        co_await run_request_pipeline(context, pipeline);

        // Stages that leave no answer count as a 404, set here so that it can select an error
        // configuration like any other error status.
        if (!context.response) {
            context.response = http::HttpResponse::builtin_error(404);
        }
        // A complete response written by a stage is left alone even when its status is 500;
        // built-in errors are what start the error lookup.
        if (const auto* error = context.response->as_builtin_error();
            error && error->status >= 400) {
            const std::uint16_t status = error->status;
            // Set before the lookup, which receives the context, and still there during the rerun.
            context.error_status = status;
            if (!context.request && head_copy) {
                context.request = std::move(*head_copy);
                head_copy.reset();
                // The copy was taken before the location prefix came off.
                context.extensions.remove<LocationPrefixStripped>();
            }
            // With the request taken and no copy made, there is nothing to run again and the first
            // error stands.
            if (context.request) {
                auto error_configuration = in.port.resolver->resolve_error(
                    received_local_ip, host, routing_path, status, context);
                // Equal last layers mean the lookup led back to the block that just ran, and
                // running it again would repeat the same work. A rerun needs a different one.
                if (error_configuration && !error_configuration->layers().empty() &&
                    !request_configuration.layers().empty() &&
                    error_configuration->layers().back() != request_configuration.layers().back()) {
                    context.configuration = std::move(*error_configuration);
                    // The old error must not pass for the rerun's answer. The rerun's own result
                    // is not looked up again, so an error raised under an error configuration
                    // can't start a loop.
                    context.response.reset();
                    // The other inputs stay as they were, the segment count included. Take
                    // "/api/users" under a location of one segment: a request still in the context
                    // is now "/users" and its marker prevents a second strip, while the restored
                    // copy is "/api/users" again, has no marker and is stripped once more.
                    pipeline.log_prefix = "Error ";
                    co_await run_request_pipeline(context, pipeline);
                }
            }
        }

        // From here on the outcome is filled from the context, which ends with this block. The
        // early answers above break out before this point and leave these fields at their
        // defaults.
        outcome.auth_user = context.auth_user;
        outcome.client_address = context.remote_address;
        if (in.keep_log_fields) {
            outcome.log_fields = context.extensions.remove<http::RequestLogFields>();
        }
        // Read where it is: the context outlives the error page that may show it.
        const http::RequestTrace* const trace = context.extensions.get<http::RequestTrace>();

        // Tested a second time because the rerun began with the response cleared and may have left
        // none.
        if (!context.response) {
            context.response = http::HttpResponse::builtin_error(404);
        }
        if (auto* custom = context.response->as_custom()) {
            outcome.response = std::move(*custom);
        } else if (auto* error = context.response->as_builtin_error()) {
            // Only error pages show the administrator's address, so only they look it up.
            std::optional<std::string> admin_email;
            // Looked up in the block that first matched, even when an error configuration has
            // replaced it in the context.
            if (const auto* value = lookup_admin_email(request_configuration)) {
                admin_email = http::interpolate_request_value(*value, context);
            }
            std::optional<http::HttpResponseMessage> response;
            if (error_pipeline_runs(in.port.error_stages, emitter)) {
                ErrorPipelineInputs inputs;
                inputs.status = error->status;
                // Copied, because the built-in page below still needs these headers if the error
                // stages give no response.
                inputs.headers = error->headers;
                if (trace != nullptr) {
                    inputs.trace = *trace;
                }
                inputs.configuration = context.configuration;
                // Can be moved out, since the administrator's address, the last value interpolated
                // from the context, was resolved above.
                inputs.variables = std::move(context.variables);
                // The error stages read the request's variables from their own map.
                if (context.path_info) {
                    inputs.variables.insert_or_assign("request.path_info", *context.path_info);
                }
                inputs.emitter = &emitter;
                inputs.request_span_key = in.request_span_key;
                inputs.error_stages = in.port.error_stages;
                inputs.control_plane = control_plane;
                response = co_await run_error_pipeline(std::move(inputs));
            }
            if (response) {
                outcome.response = std::move(*response);
            } else {
                outcome.response = build_builtin_error_page(
                    error->status, error->headers ? &*error->headers : nullptr, admin_email,
                    trace_id_of(trace));
            }
        } else {
            // Neither a complete response nor a built-in error means the request was aborted. The
            // finisher then receives an error in place of a response.
            outcome.response = tl::unexpected(Error(std::string(http::abort_error_text)));
        }
        outcome.control_plane_metadata = std::move(control_plane);
        outcome.server_header_overridden = context.server_header_overridden;
    } while (false);
    co_return finish(std::move(outcome));
}

// The template is defined in this source file, so a finisher used from elsewhere needs an explicit
// instantiation here or its users won't link.
template boost::asio::awaitable<Result<http::HttpResponseMessage>>
process_request_then<RequestEntryFinish>(RequestHandling<RequestEntryFinish> handling);

namespace {

// The finisher for callers that want the whole outcome: it hands it on unchanged.
struct KeepOutcome {
    RequestOutcome operator()(RequestOutcome&& outcome) const { return std::move(outcome); }
};

}  // namespace

// Not a coroutine itself: it returns the inner awaitable, which saves a second frame. The inputs
// are moved into that coroutine's parameter, so nothing refers to this function's locals after it
// returns.
boost::asio::awaitable<RequestOutcome> process_request(ProcessRequestInputs in) {
    RequestHandling<KeepOutcome> handling;
    handling.inputs = std::move(in);
    return process_request_then(std::move(handling));
}

}  // namespace tarvex::http_server
