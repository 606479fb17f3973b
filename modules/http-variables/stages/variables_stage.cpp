/*
 * Turns the `set_var` and `log_field` entries of a request's configuration layers into a
 * VariablesSettings and applies it in two passes. The forward pass tests the rules, writes the
 * variables of those that fire and records their number as a span attribute. The response pass
 * resolves the log sources against the same context and puts the results into the request's log
 * fields. Both passes get the settings through settings_for, and the stage's coroutine methods
 * only wrap them.
 */
#include "modules/http-variables/stages/variables_stage.hpp"

#include <boost/container/small_vector.hpp>

#include "modules/http-server/handler/span_attributes.hpp"
#include "types/http/interpolation.hpp"
#include "types/http/request_variables.hpp"

namespace tarvex::http_variables {

namespace {

using Entry = core::ServerConfigurationDirectiveEntry;

// A flag of a set_var block: off when absent or the Boolean false, on otherwise.
bool flag(const core::ServerConfigurationBlock* block, std::string_view name) {
    if (block == nullptr) {
        return false;
    }
    const auto* entries = block->find(name);
    if (entries == nullptr || entries->empty()) {
        return false;
    }
    // Of a repeated flag only the first entry counts: `negate false` followed by `negate` is off.
    const Entry& first = entries->front();
    if (first.args.empty()) {
        return true;
    }
    const bool* value = first.args.front().as_boolean();
    return value == nullptr || *value;
}

// The text a rule assigns: the first argument of the first `value` entry, or "1" when the block,
// the entry or a plain string argument is missing. The view points into the configuration or at a
// literal, so it stays valid for as long as the configuration does.
std::string_view value_of(const core::ServerConfigurationBlock* block) {
    if (block != nullptr) {
        if (const auto* values = block->find("value"); values != nullptr && !values->empty()) {
            const Entry& first = values->front();
            if (!first.args.empty()) {
                if (const std::string* text = first.args.front().as_string()) {
                    return *text;
                }
            }
        }
    }
    return "1";
}

// Calls visit(entry) for every entry of the directive in every layer, innermost layer first.
template <typename Visit>
void for_each_layer_entry(const core::LayeredConfiguration& configuration, std::string_view name,
                          Visit&& visit) {
    const core::ConfigurationLayers& layers = configuration.layers();
    // Counts down without letting the unsigned index wrap inside the body: with two layers the
    // body sees 1, then 0. The innermost layer is the last in the list.
    for (std::size_t i = layers.size(); i-- > 0;) {
        if (const auto* entries = layers[i]->find(name)) {
            for (const Entry& entry : *entries) {
                visit(entry);
            }
        }
    }
}

}  // namespace

VariablesSettings VariablesSettings::derive(const core::LayeredConfiguration& configuration) {
    VariablesSettings out;
    http::PatternCache& cache = http::process_pattern_cache();
    for_each_layer_entry(configuration, "set_var", [&](const Entry& entry) {
        // Entries of the wrong shape are passed over without an error, which also guarantees that
        // the as_string() results dereferenced below are not null.
        if (entry.args.size() != 3 || !entry.args[0].is_string() || !entry.args[1].is_string() ||
            !entry.args[2].is_string()) {
            return;
        }
        const core::ServerConfigurationBlock* block = entry.children ? &*entry.children : nullptr;
        auto pattern = cache.get(*entry.args[1].as_string(),
                                 http::RegexFlags{flag(block, "case_insensitive")});
        // An expression that does not compile, such as "(", costs only its own rule; the others
        // still apply.
        if (!pattern) {
            return;
        }
        // The values follow the member order of SetVarRule. Source, variable and value are all
        // string views, so swapping them would still compile.
        out.rules.push_back({*entry.args[0].as_string(), std::move(*pattern),
                             *entry.args[2].as_string(), value_of(block), flag(block, "negate")});
    });
    for_each_layer_entry(configuration, "log_field", [&](const Entry& entry) {
        if (entry.args.size() != 2 || !entry.args[0].is_string() ||
            !(entry.args[1].is_string() || entry.args[1].is_interpolated())) {
            return;
        }
        // Keeps the address of the argument, not a copy, so the configuration must outlive these
        // settings.
        out.log_fields.push_back({*entry.args[0].as_string(), &entry.args[1]});
    });
    return out;
}

void apply_set_var(http::HttpContext& context) {
    // Held for the whole function, because `fired` stores pointers into the rules of this object.
    std::shared_ptr<const VariablesSettings> settings =
        core::settings_for<VariablesSettings>(context.configuration);
    // The rules that fire, found before anything is written: each sees the variables as they
    // were when the stage began.
    boost::container::small_vector<const SetVarRule*, 16> fired;
    for (const SetVarRule& rule : settings->rules) {
        std::optional<http::VariableValue> source =
            http::resolve_request_variable(context, rule.source);
        // A variable that cannot be resolved is tested as empty text, so `^$` matches it and a
        // negated `^/api/` fires on it.
        const bool found =
            rule.pattern->contains_match(source ? source->view() : std::string_view());
        // Fires when exactly one of the two is true: "/home" against `^/api/` gives found = false,
        // so the rule fires only with `negate`.
        if (found != rule.negate) {
            fired.push_back(&rule);
        }
    }
    // Writes in list order, innermost layer first, so the last rule to name a variable decides its
    // value. The text is copied, and the variables do not point into the configuration.
    for (const SetVarRule* rule : fired) {
        if (auto it = context.variables.find(rule->variable); it != context.variables.end()) {
            it->second.assign(rule->value);
        } else {
            context.variables.emplace(std::string(rule->variable), std::string(rule->value));
        }
    }
    // Counts rules, not variables: two rules that write the same name count as 2. Without an
    // attribute record the number is dropped.
    if (http::RequestAttributes* attributes = http_server::span_attributes(context)) {
        (*attributes)[kVariablesSetAttribute] = static_cast<std::int64_t>(fired.size());
    }
}

void add_log_fields(http::HttpContext& context) {
    std::shared_ptr<const VariablesSettings> settings =
        core::settings_for<VariablesSettings>(context.configuration);
    if (settings->log_fields.empty()) {
        return;
    }
    // Results are gathered first so that the log-field record is not requested when nothing
    // resolved. The names remain views into the configuration here; the values are owned.
    boost::container::small_vector<std::pair<std::string_view, std::string>, 8> values;
    for (const LogFieldDefinition& field : settings->log_fields) {
        // A null result means an interpolated source, the only other kind that derive lets
        // through.
        if (const std::string* name = field.source->as_string()) {
            if (auto value = http::resolve_request_variable(context, *name)) {
                values.emplace_back(field.name, std::move(*value).to_string());
            }
        } else if (auto text = http::interpolate_request_value(*field.source, context)) {
            values.emplace_back(field.name, std::move(*text));
        }
    }
    if (values.empty()) {
        return;
    }
    http::RequestLogFields& fields = http::request_log_fields_mut(context);
    for (auto& [name, value] : values) {
        // The name is handed over as one to be owned, because the record may be read after the
        // configuration is gone. Assignment replaces an earlier value of that name, from this list
        // or from another stage.
        fields.with_owned_name(name) = std::move(value);
    }
}

std::vector<core::StageConstraint> VariablesStage::constraints() const {
    // What `set_var` writes is thus in place when the `map` stage runs.
    return {core::StageConstraint::after("client_ip_from_header"),
            core::StageConstraint::before("map")};
}

bool VariablesStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    // Either directive is enough, since each feeds a different pass: a block with only `log_field`
    // still needs the response pass.
    return block != nullptr && (core::block_has_directive(*block, "set_var") ||
                                core::block_has_directive(*block, "log_field"));
}

// Does the same work as run() without a coroutine frame, which is possible because nothing in the
// pass waits. Behaviour belongs in apply_set_var, so that the two cannot drift apart.
std::optional<core::StageResult> VariablesStage::run_now(http::HttpContext& context) {
    apply_set_var(context);
    return core::StageResult{core::StageControl::Continue};
}

boost::asio::awaitable<core::StageResult> VariablesStage::run(http::HttpContext& context) {
    apply_set_var(context);
    co_return core::StageControl::Continue;
}

boost::asio::awaitable<core::InverseResult> VariablesStage::run_inverse(
    http::HttpContext& context) {
    add_log_fields(context);
    co_return core::InverseResult{};
}

}  // namespace tarvex::http_variables
