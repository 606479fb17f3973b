#pragma once

// The rules of `map` directives: an exact table, wildcard patterns (the longest expression
// wins) and regular expressions with $N references, tried in that order before the default.
// Definitions depend on the configuration alone, so they are built once per layer list and
// their expressions come from the process's pattern cache; a request only evaluates them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/layered_configuration.hpp"
#include "core/server_configuration.hpp"
#include "types/http/http_context.hpp"
#include "types/http/regex.hpp"

namespace tarvex::http_map {

// "^", the pattern with "*" as ".*" and each of $()+.?[\]^{|} escaped, then "$"; none when the
// pattern has no "*".
std::optional<std::string> wildcard_to_regex(std::string_view pattern);

// Appends the result text with every "$" and run of digits N replaced by group N of the match
// (0: the whole match), when the pattern has that group and it took part; otherwise the
// reference stays as written. Nothing else after a "$" is special.
void expand_captures(std::string& out, std::string_view result, const http::RegexMatch& match);

struct WildcardRule {
    http::RegexHandle regex;
    std::size_t expression_length = 0;
    std::string_view result;
};

struct RegexRule {
    http::RegexHandle regex;
    std::string_view result;
};

// Several expressions searched in one pass, telling which of them match. Built beside the rule
// list as a shortcut; when it cannot be built, or a search runs out of memory, the rules are
// tried one by one instead.
class RuleSet {
  public:
    RuleSet();
    ~RuleSet();
    RuleSet(RuleSet&&) noexcept;
    RuleSet& operator=(RuleSet&&) noexcept;

    // False when the expressions cannot be combined; the set is then left unusable.
    bool build(const std::vector<const http::CompiledRegex*>& expressions);
    bool usable() const noexcept { return usable_; }
    // The lowest position whose expression matches somewhere in the text, or none; false when
    // the search could not be run.
    bool first_match(std::string_view text, std::optional<std::size_t>& first) const;

  private:
    // One engine per case mode, each with the rule positions of its expressions.
    struct Engines;
    std::unique_ptr<Engines> engines_;
    bool usable_ = false;
};

// One usable `map` entry. Texts are views into the configuration, which the layer list the
// definition was built from keeps alive.
struct MapDefinition {
    std::string_view destination;
    // A plain source names a variable; an interpolated one is evaluated per request.
    const core::ServerConfigurationValue* source = nullptr;
    std::unordered_map<std::string_view, std::string_view> exact;
    // Longest expression first, file order among equal lengths: the first that matches wins.
    std::vector<WildcardRule> wildcards;
    std::vector<RegexRule> regexes;
    RuleSet wildcard_set;
    RuleSet regex_set;
    // The first `default` entry's value; none when absent.
    const core::ServerConfigurationValue* default_value = nullptr;

    // The value this definition gives for the request, appended to `out`.
    void evaluate(const http::HttpContext& context, std::string& out) const;
};

// The usable `map` entries of one block, in file order.
struct BlockMaps {
    std::vector<MapDefinition> maps;

    // The definitions of the block, built once per block on each thread: layer lists are
    // also made per request (the error configuration of a request is one), and the blocks in
    // them are what stays the same.
    static std::shared_ptr<const BlockMaps> of(
        const std::shared_ptr<const core::ServerConfigurationBlock>& block);
};

// Every usable `map` entry of the layers, innermost layer first, file order within a layer.
struct MapDefinitions {
    std::vector<const MapDefinition*> maps;
    // What `maps` points into.
    std::vector<std::shared_ptr<const BlockMaps>> blocks;

    static MapDefinitions derive(const core::LayeredConfiguration& configuration);
};

// The definition of one entry; none when the entry is not usable.
std::optional<MapDefinition> build_map_definition(
    const core::ServerConfigurationDirectiveEntry& entry);

}  // namespace tarvex::http_map
