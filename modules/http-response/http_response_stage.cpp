#include "modules/http-response/http_response_stage.hpp"

#include <fmt/format.h>

#include "modules/http-response/response_config.hpp"
#include "types/http/interpolation.hpp"
#include "types/http/request_variables.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_response {

namespace obs = observability;

namespace {

void count(const http::HttpContext& context, obs::FixedText name, obs::FixedText description,
           std::vector<obs::Attribute> attributes = {}) {
    if (!context.emitter || context.emitter->sinks().empty()) {
        return;
    }
    obs::MetricEvent metric;
    metric.name = name;
    metric.description = description;
    metric.unit = "{request}";
    metric.instrument = obs::InstrumentKind::counter();
    metric.value = std::uint64_t{1};
    metric.attributes = std::move(attributes);
    metric.exemplar_context = http::get_request_trace_context(context);
    obs::emit_event(*context.emitter, std::move(metric));
}

void record_action(http::HttpContext& context, std::string_view action,
                   std::optional<std::uint16_t> status) {
    http::RequestAttributes& attributes = http::request_attributes_mut(context);
    attributes["tarvex.response.action"] = action;
    if (status) {
        attributes["http.response.status_code"] = static_cast<std::int64_t>(*status);
    }
    http::request_log_fields_mut(context)["tarvex.response.action"] = std::string(action);
}

// The path the rules look at. While no stage has changed the URI, that is the routing path (the
// decoded canonical form the configuration and the files were found by): matched against the
// path as spelled, "/%70rivate" would slip past a rule for "/private" and still be served. A
// rewritten URI, or one whose location prefix was cut (from the routing path already), is read
// as it stands.
std::string_view rule_path(const http::HttpContext& context) {
    if (!context.request) {
        return std::string_view();
    }
    const http::Uri& uri = context.request->uri;
    if (uri.has_path() && context.canonical_uri && context.received_uri &&
        uri.path() == context.received_uri->path()) {
        return context.canonical_uri->path();
    }
    return uri.path();
}

std::optional<std::string> evaluate(const core::ServerConfigurationValue* value,
                                    const http::HttpContext& context) {
    if (value == nullptr) {
        return std::nullopt;
    }
    return http::interpolate_request_value(*value, context);
}

// A location with a pattern is a replacement template. What the request fills in (a Host, a
// header) is text in it, with every "$" doubled: left as it came, a header of "$0$0..." would
// copy the path into the answer thousands of times, and "$1" would pull in what the rule never
// put there.
std::optional<std::string> location_template(const core::ServerConfigurationValue* value,
                                             const http::HttpContext& context) {
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string out;
    std::string escaped;
    const bool ok = http::append_interpolated(
        *value,
        [&](std::string_view name) -> std::optional<std::string_view> {
            std::optional<http::VariableValue> resolved =
                http::resolve_request_variable(context, name);
            if (!resolved) {
                return std::nullopt;
            }
            escaped.clear();
            for (char c : resolved->view()) {
                if (c == '$') {
                    escaped.push_back('$');
                }
                escaped.push_back(c);
            }
            return std::string_view(escaped);
        },
        out);
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

bool is_slash(char c) {
    return c == '/' || c == '\\';
}

// Whether a location as written names a path on this server: it starts with one "/", where
// "//" would name another host.
bool names_local_path(const core::ServerConfigurationValue& value) {
    std::string_view start;
    if (const std::string* plain = value.as_string()) {
        start = *plain;
    } else if (const auto* parts = value.as_interpolated();
               parts != nullptr && !parts->empty() &&
               parts->front().kind == core::InterpolationPart::Kind::String) {
        start = parts->front().text;
    }
    return !start.empty() && start[0] == '/' && (start.size() == 1 || !is_slash(start[1]));
}

// Tells the request's answer from its rules, with every effect on the context.
core::StageResult decide(http::HttpContext& context) {
    const std::shared_ptr<const ResponseModuleConfig> config =
        read_response_config(context.configuration);

    if (config->abort) {
        context.response.reset();
        context.response = http::HttpResponse::abort();
        count(context, "tarvex.response.aborted", "Connections aborted via the abort directive.");
        record_action(context, "abort", std::nullopt);
        return core::StageControl::Stop;
    }

    if (context.remote_address && (!config->allow.empty() || !config->block.empty()) &&
        address_refused(*config, context.remote_address->ip)) {
        context.response.reset();
        context.response = http::HttpResponse::builtin_error(403);
        count(context, "tarvex.response.ip_blocked",
              "Connections blocked via block/allow directives (raw IPs not included).");
        record_action(context, "block", 403);
        return core::StageControl::Stop;
    }

    if (config->rules.empty()) {
        return core::StageControl::Continue;
    }
    const std::string_view path = rule_path(context);
    for (const StatusRule& rule : config->rules) {
        if (rule.url != nullptr) {
            if (const std::string* plain = rule.url->as_string()) {
                if (*plain != path) {
                    continue;
                }
            } else if (auto url = evaluate(rule.url, context); url && *url != path) {
                continue;
            }
        }
        if (rule.pattern && !rule.pattern->contains_match(path)) {
            continue;
        }
        const std::uint16_t code = rule.code;
        if (code < 100 || code > 999) {
            return core::pipeline_failed("invalid status code");
        }
        std::optional<std::string> body = evaluate(rule.body, context);
        std::optional<std::string> location;
        if (code >= 300 && code <= 399) {
            if (auto text = rule.pattern ? location_template(rule.location, context)
                                         : evaluate(rule.location, context)) {
                if (rule.pattern) {
                    std::string replaced;
                    location = http::replace_first(replaced, path, *rule.pattern, *text)
                                   ? std::move(replaced)
                                   : std::string(path);
                } else {
                    location = std::move(text);
                }
                // What the request filled in must not turn a local path into a reference to
                // another host ("/$1" with "/evil.example" captured): one "/" stays. Browsers
                // drop tabs from a URL, so "/<tab>/evil.example" counts as two slashes too.
                if (names_local_path(*rule.location) && location->size() > 1) {
                    const std::size_t next = location->find_first_not_of('\t', 1);
                    if (next != std::string::npos && is_slash((*location)[next])) {
                        const std::size_t run = location->find_first_not_of("/\\\t");
                        location->erase(0, run).insert(0, 1, '/');
                    }
                }
                if (!http::is_writable_header_value(*location)) {
                    return core::pipeline_failed("failed to parse header value");
                }
            }
        }
        context.response.reset();
        if (location || body) {
            http::HeaderMap headers;
            if (location) {
                headers.append("location", std::move(*location));
            }
            http::HttpBody content;
            if (body) {
                headers.append("content-length", std::to_string(body->size()));
                content = http::HttpBody::from_buffer(std::move(*body));
            }
            context.response = http::HttpResponse::custom(code, http::HttpVersion::Http11,
                                                          std::move(headers), std::move(content));
        } else {
            context.response = http::HttpResponse::builtin_error(code);
        }
        if (context.emitter && !context.emitter->sinks().empty()) {
            count(context, "tarvex.response.status_rule_matched",
                  "Custom status codes returned via status directives.",
                  {{"http.response.status_code", static_cast<std::int64_t>(code)},
                   {"tarvex.rule_id", rule_identifier(rule)}});
        }
        record_action(context, "status", code);
        return core::StageControl::Stop;
    }
    return core::StageControl::Continue;
}

}  // namespace

std::string rule_identifier(const StatusRule& rule) {
    if (rule.name) {
        return std::string(*rule.name);
    }
    return fmt::format("status-{}-rule-{}", rule.code, rule.position);
}

std::vector<core::StageConstraint> HttpResponseStage::constraints() const {
    // A fixed answer is an answer like any other: the scope's authentication, forwarded
    // authentication and rate limits (and the address bans ordered before them) come first.
    return {core::StageConstraint::after("client_ip_from_header"),
            core::StageConstraint::after("https_redirect"),
            core::StageConstraint::before("reverse_proxy"),
            core::StageConstraint::after("basicauth"),
            core::StageConstraint::after("forwarded_auth"),
            core::StageConstraint::after("rate_limit")};
}

bool HttpResponseStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    if (block == nullptr) {
        return false;
    }
    for (std::string_view name : {"abort", "block", "allow", "status"}) {
        if (core::block_has_directive(*block, name)) {
            return true;
        }
    }
    return false;
}

std::optional<core::StageResult> HttpResponseStage::run_now(http::HttpContext& context) {
    return decide(context);
}

boost::asio::awaitable<core::StageResult> HttpResponseStage::run(http::HttpContext& context) {
    co_return decide(context);
}

}  // namespace tarvex::http_response
