/*
 * Runs the header rules and CORS settings around a request in two halves joined by a
 * HeadersRequestState. run_now fetches the derived rules, interpolates what depends on the
 * request, and either answers a preflight and stops or stores the state in the context's
 * extensions. apply_response_headers takes that state out again and edits the headers of whatever
 * response is there. Without a stored state the second half does nothing, which is how inactive
 * rules, faulty rules and answered preflights pass through it unchanged.
 */
#include "modules/http-headers/stages/headers_stage.hpp"

#include "core/layered_configuration.hpp"
#include "types/http/interpolation.hpp"
#include "types/http/request_variables.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_headers {

namespace obs = observability;

namespace {

using core::StageControl;
using core::StageResult;

void log_rule_error(const http::HttpContext& context, const std::string& error) {
    // The emitter is optional; without one the fault goes unreported and the request carries on
    // the same way.
    if (!context.emitter)
        return;
    obs::LogEvent event;
    event.level = obs::log_level::Error;
    event.message = "Failed to apply response headers: " + error;
    event.summary = obs::FixedText("Failed to apply response headers");
    event.attributes.push_back({"error.message", error});
    event.trace_context = http::get_request_trace_context(context);
    event.target = obs::FixedText("tarvex-http-headers");
    obs::emit_event(*context.emitter, std::move(event));
}

// The status attribute repeats the 204 that run_now answers with, so the two have to change
// together.
void count_preflight(const http::HttpContext& context) {
    if (!context.emitter)
        return;
    obs::MetricEvent metric;
    metric.name = cors_preflight_metric;
    metric.description =
        "Number of CORS preflight requests handled before the rest of the HTTP pipeline.";
    metric.unit = "{request}";
    metric.instrument = obs::InstrumentKind::counter();
    metric.value = std::uint64_t{1};
    metric.attributes.push_back({"http.response.status_code", std::int64_t{204}});
    metric.exemplar_context = http::get_request_trace_context(context);
    obs::emit_event(*context.emitter, std::move(metric));
}

std::string request_origin(const http::HttpRequest& request) {
    // A missing and an unreadable Origin both become empty text, which can match no listed origin.
    if (auto origin = request.headers.find("origin"); origin && http::is_text_header_value(*origin))
        return std::string(*origin);
    return {};
}

// An interpolated origin with every variable resolved; none when one is missing. Its text would
// keep the placeholder, and a request that sends that very text must not be granted access.
std::optional<std::string> resolved_origin(const core::ServerConfigurationValue& value,
                                           const http::HttpContext& context) {
    const auto* parts = value.as_interpolated();
    // run_now also passes the plain origins of a mixed list through here.
    if (parts == nullptr)
        return http::interpolate_request_value(value, context);
    std::string out;
    for (const core::InterpolationPart& part : *parts) {
        if (part.kind == core::InterpolationPart::Kind::String) {
            out.append(part.text);
            continue;
        }
        const std::string_view name = part.text;
        // "env.HOME" looks up HOME in the environment; other names go to the request's variables.
        if (name.size() > 3 && name.substr(0, 4) == "env.") {
            std::optional<std::string> env = http::environment_variable(name.substr(4));
            // One missing variable discards the whole origin, including the text gathered so far.
            if (!env)
                return std::nullopt;
            out.append(*env);
        } else {
            std::optional<http::VariableValue> resolved =
                http::resolve_request_variable(context, name);
            if (!resolved)
                return std::nullopt;
            out.append(resolved->view());
        }
    }
    return out;
}

bool is_preflight(const http::HttpRequest& request) {
    // Only the presence of Origin counts here. A preflight with an unreadable one is still
    // answered, but gets a grant only from "*".
    return request.method == "OPTIONS" && request.headers.contains("origin") &&
           request.headers.contains("access-control-request-method");
}

}  // namespace

bool HeadersStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && (core::block_has_directive(*block, "header") ||
                                core::block_has_directive(*block, "cors"));
}

boost::asio::awaitable<StageResult> HeadersStage::run(http::HttpContext& context) {
    // run_now returns a value on each of its paths, so the dereference holds.
    co_return *run_now(context);
}

std::optional<StageResult> HeadersStage::run_now(http::HttpContext& context) {
    std::shared_ptr<const HeaderRules> rules =
        core::settings_for<HeaderRules>(context.configuration);
    if (!rules->active())
        return StageControl::Continue;
    if (rules->error) {
        log_rule_error(context, *rules->error);
        // No state is stored, so on the way back neither the rules nor CORS touch the response.
        return StageControl::Continue;
    }

    HeadersRequestState state;
    if (rules->interpolated > 0) {
        state.values.resize(static_cast<std::size_t>(rules->interpolated));
        for (const HeaderRule& rule : rules->rules) {
            if (rule.slot >= 0) {
                // Values are fixed on the way in, before the response exists. An interpolation
                // that gives nothing becomes an empty string, which still counts as a valid header
                // value.
                state.values[static_cast<std::size_t>(rule.slot)] =
                    http::interpolate_request_value(*rule.value, context).value_or(std::string());
            }
        }
    }
    if (rules->cors) {
        if (rules->cors->per_request) {
            // A copy, because the derived rules are shared and this request's origins must not
            // leak into them. Its `origins` list starts empty, as read_cors_entry leaves it so
            // when some origin is interpolated.
            CorsSettings own = rules->cors->settings;
            for (const core::ServerConfigurationValue* value : rules->cors->origin_values) {
                if (auto text = resolved_origin(*value, context))
                    own.origins.push_back(std::move(*text));
                else if (value->is_interpolated())
                    ++own.unmatchable_origins;
            }
            state.own_cors = std::move(own);
        }
        if (context.request)
            state.origin = request_origin(*context.request);
        if (context.request && is_preflight(*context.request)) {
            http::HeaderMap headers;
            // Has to precede the call to cors(), which falls back to the settings in `rules` when
            // there are no own ones.
            state.rules = rules;
            apply_cors_headers(headers, *state.cors(), state.origin);
            context.response = http::HttpResponse::custom(204, http::HttpVersion::Http11,
                                                          std::move(headers), http::HttpBody());
            count_preflight(context);
            // The state is dropped here, so the `header` rules do not reach a preflight answer.
            return StageControl::Stop;
        }
    }
    state.rules = std::move(rules);
    context.extensions.insert(std::move(state));
    return StageControl::Continue;
}

void apply_response_headers(http::HttpContext& context) {
    // Taking the state out makes a second call on the same context do nothing.
    std::optional<HeadersRequestState> state = context.extensions.remove<HeadersRequestState>();
    if (!state)
        return;
    const HeaderRules& rules = *state->rules;

    // A request that nobody answered becomes a 404 here, so the rules have something to act on.
    if (!context.response)
        context.response = http::HttpResponse::builtin_error(404, http::HeaderMap());
    // Stays null for an answer that is neither of the two kinds below, such as an abort; the loop
    // then only counts.
    http::HeaderMap* headers = nullptr;
    if (http::HttpResponseMessage* message = context.response->as_custom()) {
        headers = &message->headers;
    } else if (http::BuiltinError* error = context.response->as_builtin_error()) {
        if (!error->headers)
            error->headers.emplace();
        headers = &*error->headers;
    }

    // The 7 is the most apply_cors_headers can add: Vary and six access-control fields.
    if (headers != nullptr)
        headers->reserve(headers->size() + rules.rules.size() + (state->cors() ? 7 : 0));
    // Both counts are of configured rules, not of effects: a value left out as invalid and a
    // removal that finds nothing are counted too.
    std::int64_t set = 0;
    std::int64_t unset = 0;
    for (const HeaderRule& rule : rules.rules) {
        if (rule.kind == HeaderOperationKind::Remove) {
            ++unset;
            if (headers == nullptr)
                continue;
            headers->erase(rule.name);
            // Parsing lowered the name, so a plain comparison is enough. The flag is set even if
            // the response had no Server field, since the removal is also meant for the server's
            // own.
            if (rule.name == "server")
                context.server_header_overridden = true;
            continue;
        }
        ++set;
        if (headers == nullptr)
            continue;
        std::string_view value;
        if (rule.plain) {
            if (!rule.plain_valid)
                continue;
            value = *rule.plain;
        } else {
            value = state->values[static_cast<std::size_t>(rule.slot)];
            // Interpolated text is known only per request, so it is checked here. A line break in
            // it would otherwise end the field early and start another.
            if (!is_valid_header_value(value))
                continue;
        }
        if (rule.kind == HeaderOperationKind::Set)
            headers->set(rule.name, std::string(value));
        else
            headers->append(rule.name, std::string(value));
        // The server's own Server header would replace the one the rule wrote.
        if (rule.name == "server")
            context.server_header_overridden = true;
    }
    if (headers != nullptr) {
        // Runs after the rules, so a rule cannot grant access by itself: an
        // Access-Control-Allow-Origin it wrote is erased once the block names an origin.
        if (const CorsSettings* cors = state->cors())
            apply_cors_headers(*headers, *cors, state->origin);
    }
    http::RequestAttributes& attributes = http::request_attributes_mut(context);
    attributes.insert_or_assign("tarvex.headers.set", set);
    attributes.insert_or_assign("tarvex.headers.unset", unset);
}

boost::asio::awaitable<core::InverseResult> HeadersStage::run_inverse(http::HttpContext& context) {
    apply_response_headers(context);
    co_return core::InverseResult{};
}

}  // namespace tarvex::http_headers
