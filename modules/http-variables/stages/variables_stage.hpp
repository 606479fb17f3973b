#pragma once

// variables: `set_var` rules set custom request variables from a regular-expression test of
// another variable (forward pass), and `log_field` entries add fields to the access-log record
// (response pass, so they see what every later stage set). Rules of every layer apply; all are
// evaluated before any is written, and of two writes of one name the later stays: the outer
// layer's.

#include <string_view>
#include <vector>

#include "core/layered_configuration.hpp"
#include "core/stage.hpp"
#include "types/http/http_context.hpp"
#include "types/http/regex.hpp"

namespace tarvex::http_variables {

struct SetVarRule {
    std::string_view source;
    http::RegexHandle pattern;
    std::string_view variable;
    std::string_view value;
    bool negate = false;
};

struct LogFieldDefinition {
    std::string_view name;
    // A plain string names a variable; an interpolated string is evaluated.
    const core::ServerConfigurationValue* source = nullptr;
};

// The usable entries of the layers, innermost layer first and file order within a layer; texts
// point into the configuration. Built once per layer list, the expressions taken from the
// process's pattern cache.
struct VariablesSettings {
    std::vector<SetVarRule> rules;
    std::vector<LogFieldDefinition> log_fields;

    static VariablesSettings derive(const core::LayeredConfiguration& configuration);
};

inline constexpr std::string_view kVariablesSetAttribute = "tarvex.variables.set";

class VariablesStage final : public core::HttpStage {
  public:
    static constexpr std::string_view stage_name = "variables";

    std::string_view name() const override { return stage_name; }
    std::vector<core::StageConstraint> constraints() const override;
    boost::asio::awaitable<core::StageResult> run(http::HttpContext& context) override;
    std::optional<core::StageResult> run_now(http::HttpContext& context) override;
    boost::asio::awaitable<core::InverseResult> run_inverse(http::HttpContext& context) override;
    bool is_applicable(const core::ServerConfigurationBlock* block) const override;
};

// The two passes without their coroutines.
void apply_set_var(http::HttpContext& context);
void add_log_fields(http::HttpContext& context);

}  // namespace tarvex::http_variables
