#pragma once

// The rewrite rules that apply to a request: every `rewrite` entry of every layer, the most
// specific layer first and file order within a layer, with its options. Worked out once per
// layer list (and per thread); patterns come from the process's pattern cache, compiled without
// regard to case.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/layered_configuration.hpp"
#include "types/http/regex.hpp"

namespace tarvex::http_rewrite {

struct RewriteRule {
    std::string replacement;
    std::optional<std::string> name;
    http::RegexHandle pattern;
    bool directory = true;
    bool file = true;
    bool last = false;
    bool allow_double_slashes = false;
    std::size_t index = 0;
};

struct RewriteSettings {
    std::vector<RewriteRule> rules;
    // The `root` value that applies, pointing into the layers; interpolated per request.
    const core::ServerConfigurationValue* root = nullptr;
    // Some rule asks the file system.
    bool probes_files = false;
    bool rewrite_log = false;

    static RewriteSettings derive(const core::LayeredConfiguration& configuration);
};

std::shared_ptr<const RewriteSettings> read_rewrite_settings(
    const core::LayeredConfiguration& configuration);

// The text of a pattern or replacement argument: a plain string as it is; an interpolated one
// with its "env." parts resolved from the environment and every other part written back as
// "{{name}}". None for any other kind.
std::optional<std::string> rewrite_argument_text(const core::ServerConfigurationValue& value);

}  // namespace tarvex::http_rewrite
