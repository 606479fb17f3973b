/*
 * Rewrites the request URL by the configured rules and reports the outcome as trace attributes,
 * log fields, metrics and log events. RewritePass holds the work as a resumable loop: begin builds
 * the working URL, advance tries rules until it has a result or needs the type of a path, and
 * finish writes the URL back. run_now drives the pass when no rule can need the file system;
 * otherwise it declines, and run awaits lookup_file_type between calls to advance. The request's
 * URI is replaced only in finish, so a pass that ends with an error leaves it as it was.
 */
#include "modules/http-rewrite/rewrite_stage.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "modules/http-rewrite/file_type_cache.hpp"
#include "modules/http-rewrite/rewrite_config.hpp"
#include "modules/http-rewrite/url_paths.hpp"
#include "types/http/interpolation.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_rewrite {

namespace obs = observability;

namespace {

// One change made by one rule, kept until finish so that nothing is logged or counted as applied
// before the final URI is accepted. The rule number is the zero-based index into the settings;
// reports add one to it.
struct RewriteStep {
    std::string from;
    std::string to;
    std::size_t rule = 0;
};

// Null means nobody wants traces, and callers then leave the attributes out, which also avoids
// creating the attribute map for nothing.
http::RequestAttributes* attributes(http::HttpContext& context) {
    if (!context.emitter || !context.emitter->wants_traces()) {
        return nullptr;
    }
    return &http::request_attributes_mut(context);
}

void count(const http::HttpContext& context, obs::FixedText name, obs::FixedText description,
           const RewriteRule& rule) {
    // Checked first so that no event is built when there is no sink to receive it.
    if (!context.emitter || context.emitter->sinks().empty()) {
        return;
    }
    obs::MetricEvent metric;
    metric.name = name;
    metric.description = description;
    metric.unit = "{request}";
    metric.instrument = obs::InstrumentKind::counter();
    metric.value = std::uint64_t{1};
    metric.attributes.push_back(
        {"tarvex.rewrite.rule_index", static_cast<std::int64_t>(rule.index + 1)});
    if (rule.name) {
        metric.attributes.push_back({"tarvex.rewrite.rule_name", *rule.name});
    }
    metric.exemplar_context = http::get_request_trace_context(context);
    obs::emit_event(*context.emitter, std::move(metric));
}

// Serves two cases: a count of zero when no rules are configured, and the full count when rules
// exist but none changed the URL. The log field is set in both, whether or not traces are wanted.
void report_no_rules(http::HttpContext& context, std::size_t rules) {
    if (http::RequestAttributes* a = attributes(context)) {
        (*a)["tarvex.rewrite.applied"] = false;
        (*a)["tarvex.rewrite.pattern_count"] = static_cast<std::int64_t>(rules);
    }
    http::request_log_fields_mut(context)["tarvex.rewrite.applied"] = false;
}

// Ends the pass with a 400 answer that replaces any response already present. The rule passed in
// is the one whose result was refused, and earlier steps of the same pass are dropped unreported.
core::StageResult invalid_rewrite(http::HttpContext& context, const RewriteSettings& settings,
                                  const RewriteRule& rule) {
    context.response.reset();
    context.response = http::HttpResponse::builtin_error(400);
    count(context, "tarvex.rewrite.invalid",
          "Rewrite rules that produced an invalid path (400 response).", rule);
    if (http::RequestAttributes* a = attributes(context)) {
        (*a)["tarvex.rewrite.applied"] = false;
        (*a)["tarvex.rewrite.pattern_count"] = static_cast<std::int64_t>(settings.rules.size());
        (*a)["tarvex.rewrite.rule_index"] = static_cast<std::int64_t>(rule.index + 1);
    }
    return core::StageControl::Stop;
}

// One forward pass over the rules. It asks for a file-system answer by stopping with the path
// to probe; the caller resumes it with the answer.
class RewritePass {
  public:
    // The pass shares ownership of the settings, so the rules stay alive while run is suspended.
    // The context is held by reference only and has to outlive the pass.
    RewritePass(http::HttpContext& context, std::shared_ptr<const RewriteSettings> settings)
        : context_(context), settings_(std::move(settings)) {}

    // Everything up to the rule loop. None: the pass is over with that result already.
    std::optional<core::StageResult> begin() {
        if (settings_->rules.empty()) {
            report_no_rules(context_, 0);
            return core::StageControl::Continue;
        }
        if (settings_->root != nullptr) {
            // If the root cannot be interpolated, root_ stays empty and advance probes nothing,
            // which makes the rules apply regardless of file type.
            root_ = http::interpolate_request_value(*settings_->root, context_);
        }
        if (!context_.request) {
            return core::StageControl::Continue;
        }
        const http::Uri& uri = context_.request->uri;
        // The query belongs to the text that patterns see: path "/a" with query "x=1" is matched
        // as "/a?x=1", and a replacement can change or remove the query.
        working_.assign(uri.path());
        if (auto query = uri.query()) {
            working_.append("?").append(*query);
        }
        return std::nullopt;
    }

    // Runs rules until the pass ends (a result) or a rule needs the file type of a path.
    std::variant<core::StageResult, std::string> advance(std::optional<FileType> probed) {
        const auto& rules = settings_->rules;
        // next_ is a member and is not advanced when a path is returned, so the following call
        // comes back to the same rule with the answer in hand.
        for (; next_ < rules.size(); ++next_) {
            const RewriteRule& rule = rules[next_];
            // Without an answer this is the first visit to the rule. Slashes are collapsed only
            // now, so resuming does not repeat that work.
            if (!probed) {
                if (!rule.allow_double_slashes) {
                    collapse_slashes(working_);
                }
                if (root_ && (!rule.file || !rule.directory)) {
                    std::string_view relative = working_;
                    // Leading slashes must go, because joining the root with an absolute path
                    // would discard the root: "/srv" joined with "/etc" is "/etc". For the URL "/"
                    // the search finds nothing, and the minimum with the size then removes the
                    // whole text without running past its end.
                    relative.remove_prefix(
                        std::min(relative.find_first_not_of('/'), relative.size()));
                    // The query is no part of a file name: "/img/a.png?v=2" is probed as
                    // "img/a.png".
                    relative = relative.substr(0, relative.find('?'));
                    // Nothing outside the root is looked at: such a path is of unknown type.
                    if (!has_parent_segment(relative)) {
                        return (std::filesystem::path(*root_) / relative).string();
                    }
                }
            } else {
                const FileType type = *probed;
                // The answer belongs to this rule only. Left in place, it would be taken for the
                // next rule's answer, although the URL may have changed by then.
                probed.reset();
                // An unknown type excludes no rule, since an empty is_file fails both tests. With
                // "file false" a regular file skips the rule, while a directory or a missing path
                // lets it run.
                if ((!rule.file && type.is_file == true) ||
                    (!rule.directory && type.is_file && type.is_directory)) {
                    continue;
                }
            }
            if (auto done = apply(rule)) {
                return *done;
            }
            if (stop_) {
                break;
            }
        }
        return finish();
    }

  private:
    // The replacement of one rule; a result when the pass ends here.
    std::optional<core::StageResult> apply(const RewriteRule& rule) {
        std::string result;
        if (!http::replace_first(result, working_, *rule.pattern, rule.replacement)) {
            return std::nullopt;  // no match: the URL stays
        }
        // A replacement that yields "img/a.png" or an empty text cannot be a request path, so it
        // is answered with 400 instead of being repaired.
        if (result.empty() || result.front() != '/') {
            return invalid_rewrite(context_, *settings_, rule);
        }
        std::optional<std::string> normal = remove_dot_segments(result);
        if (!normal) {
            return invalid_rewrite(context_, *settings_, rule);
        }
        // A match that leaves the URL unchanged is no step: it is neither counted nor logged, and
        // a "last" rule does not end the pass through it.
        if (*normal == working_) {
            return std::nullopt;
        }
        // The old URL is copied into the step before the next line overwrites it.
        steps_.push_back({working_, *normal, rule.index});
        working_ = std::move(*normal);
        stop_ = rule.last;
        return std::nullopt;
    }

    core::StageResult finish() {
        const auto& rules = settings_->rules;
        if (steps_.empty()) {
            report_no_rules(context_, rules.size());
            return core::StageControl::Continue;
        }
        http::HttpRequest& request = *context_.request;
        // Scheme and authority are carried over, so a rewrite changes only path and query.
        auto uri = http::Uri::from_parts(request.uri.scheme(), request.uri.authority(), working_);
        if (!uri) {
            // Each step passed its own checks, but the finished text may still not parse as a URI.
            // The request then keeps its old one.
            context_.response.reset();
            context_.response = http::HttpResponse::builtin_error(400);
            return core::StageControl::Stop;
        }
        // The copy must be taken before the assignment below. A value already there is kept, so it
        // goes on holding the earliest URI recorded.
        if (!context_.received_uri) {
            context_.received_uri.emplace(request.uri);
        }
        request.uri = std::move(*uri);

        if (settings_->rewrite_log && context_.emitter && context_.emitter->wants_logs()) {
            for (const RewriteStep& step : steps_) {
                const RewriteRule& rule = rules[step.rule];
                obs::LogEvent log;
                log.level = obs::log_level::Debug;
                log.message =
                    fmt::format("URL rewritten from \"{}\" to \"{}\"", step.from, step.to);
                log.summary = "URL rewritten";
                log.target = "tarvex-rewrite";
                log.attributes.push_back({"tarvex.rewrite.from", step.from});
                log.attributes.push_back({"tarvex.rewrite.to", step.to});
                log.attributes.push_back(
                    {"tarvex.rewrite.rule_index", static_cast<std::int64_t>(step.rule + 1)});
                if (rule.name) {
                    log.attributes.push_back({"tarvex.rewrite.rule_name", *rule.name});
                }
                log.trace_context = http::get_request_trace_context(context_);
                obs::emit_event(*context_.emitter, std::move(log));
            }
        }
        for (const RewriteStep& step : steps_) {
            count(context_, "tarvex.rewrite.rewrites_applied",
                  "Rewrite rule firings (one per matched rule).", rules[step.rule]);
        }
        // Attributes and log fields name the first rule that fired, while the count covers all
        // steps. If the second and the fifth rule fired, the reported index is 2 and the count is
        // 2.
        const RewriteRule& first = rules[steps_.front().rule];
        if (http::RequestAttributes* a = attributes(context_)) {
            (*a)["tarvex.rewrite.applied"] = true;
            (*a)["tarvex.rewrite.pattern_count"] = static_cast<std::int64_t>(rules.size());
            (*a)["tarvex.rewrite.matched_rule_count"] = static_cast<std::int64_t>(steps_.size());
            (*a)["tarvex.rewrite.rule_index"] = static_cast<std::int64_t>(first.index + 1);
            if (first.name) {
                (*a)["tarvex.rewrite.rule_name"] = *first.name;
            }
        }
        http::RequestLogFields& fields = http::request_log_fields_mut(context_);
        fields["tarvex.rewrite.applied"] = true;
        fields["tarvex.rewrite.matched_rules"] = static_cast<std::uint64_t>(steps_.size());
        fields["tarvex.rewrite.rule_index"] = static_cast<std::uint64_t>(first.index + 1);
        if (first.name) {
            fields["tarvex.rewrite.rule_name"] = *first.name;
        }
        return core::StageControl::Continue;
    }

    http::HttpContext& context_;
    std::shared_ptr<const RewriteSettings> settings_;
    std::optional<std::string> root_;
    std::string working_;
    std::vector<RewriteStep> steps_;
    std::size_t next_ = 0;
    bool stop_ = false;
};

}  // namespace

// Running before the proxy lets it see the rewritten URL, and running after the HTTPS redirect
// means that stage still works with the URL from before the rewrite.
std::vector<core::StageConstraint> RewriteStage::constraints() const {
    return {core::StageConstraint::after("client_ip_from_header"),
            core::StageConstraint::after("https_redirect"),
            core::StageConstraint::before("reverse_proxy")};
}

bool RewriteStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "rewrite");
}

std::optional<core::StageResult> RewriteStage::run_now(http::HttpContext& context) {
    std::shared_ptr<const RewriteSettings> settings = read_rewrite_settings(context.configuration);
    // Returning nothing says that the answer may need a wait, so run has to be used. Nothing in
    // the context has been changed by then.
    if (settings->probes_files && settings->root != nullptr) {
        return std::nullopt;
    }
    RewritePass pass(context, std::move(settings));
    if (auto done = pass.begin()) {
        return *done;
    }
    // std::get cannot fail here: advance returns a path only if there is a root and some rule has
    // file or directory switched off, and that combination left above.
    return std::get<core::StageResult>(pass.advance(std::nullopt));
}

boost::asio::awaitable<core::StageResult> RewriteStage::run(http::HttpContext& context) {
    RewritePass pass(context, read_rewrite_settings(context.configuration));
    if (auto done = pass.begin()) {
        co_return *done;
    }
    std::optional<FileType> probed;
    for (;;) {
        auto step = pass.advance(probed);
        if (auto* result = std::get_if<core::StageResult>(&step)) {
            co_return *result;
        }
        // The reference points into step, which lives until the end of this iteration and so
        // outlasts the wait, as lookup_file_type requires.
        const std::string& path = std::get<std::string>(step);
        // An unknown type is passed on as an answer too. The optional is therefore filled, and
        // advance moves past the rule instead of asking for the same path again.
        probed = co_await lookup_file_type(path);
    }
}

}  // namespace tarvex::http_rewrite
