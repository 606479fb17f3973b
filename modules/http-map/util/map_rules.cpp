/*
 * Turns `map` blocks into lookup tables and evaluates them for a request. MapDefinitions::derive
 * walks the configuration layers and takes each block's compiled maps from BlockMaps::of, which
 * builds them with build_map_definition and caches them per thread. MapDefinition::evaluate then
 * tries exact strings, wildcards, regular expressions and finally the default, stopping at the
 * first hit. Where a map has several patterns, a RuleSet searches them all in one pass to find the
 * earliest matching rule. If that set can't be used, the rules are tried one by one.
 */
#include "modules/http-map/util/map_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <re2/re2.h>
#include <re2/set.h>

#include "types/http/interpolation.hpp"
#include "types/http/request_variables.hpp"

namespace tarvex::http_map {

namespace {

using Entry = core::ServerConfigurationDirectiveEntry;
using Value = core::ServerConfigurationValue;

// Characters that need a backslash to be matched literally. The asterisk is left out because
// wildcard_to_regex handles it before looking here.
constexpr std::string_view kEscaped = "$()+.?[\\]^{|}";

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The matches of one search, kept per thread so that a request allocates nothing for them.
std::vector<int>& match_scratch() {
    // The reference is good only until the next call on this thread, which clears the same vector.
    // first_match therefore reads all indexes of one search before it starts the next.
    thread_local std::vector<int> scratch;
    scratch.clear();
    return scratch;
}

// Only the first occurrence counts. A bare `case_insensitive` means true, `case_insensitive false`
// means false, and a value that isn't a boolean is taken as true.
bool case_insensitive_option(const Entry& entry) {
    if (!entry.children) {
        return false;
    }
    const auto* options = entry.children->find("case_insensitive");
    if (options == nullptr || options->empty()) {
        return false;
    }
    const Entry& first = options->front();
    if (first.args.empty()) {
        return true;
    }
    const bool* flag = first.args.front().as_boolean();
    return flag == nullptr || *flag;
}

}  // namespace

// Returns nullopt for a pattern without an asterisk, which tells the caller to treat it as an
// exact string. Otherwise the expression is anchored at both ends: `a.*` becomes `^a\..*$`.
std::optional<std::string> wildcard_to_regex(std::string_view pattern) {
    if (pattern.find('*') == std::string_view::npos) {
        return std::nullopt;
    }
    std::string out;
    // Each input byte grows to at most two, plus the two anchors, so one allocation is enough.
    out.reserve(pattern.size() * 2 + 2);
    out.push_back('^');
    // Bytes of multi-byte characters are never ASCII, so escaping byte by byte leaves every
    // character whole.
    for (char c : pattern) {
        if (c == '*') {
            out.append(".*");
            continue;
        }
        if (kEscaped.find(c) != std::string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('$');
    return out;
}

// Copies the result text and replaces `$` plus digits with that capture group; whatever names no
// group stays as written. With match.size() 2 and group 1 holding "X", `$01-$7-$` becomes
// `X-$7-$`.
void expand_captures(std::string& out, std::string_view result, const http::RegexMatch& match) {
    std::size_t i = 0;
    while (i < result.size()) {
        const std::size_t dollar = result.find('$', i);
        if (dollar == std::string_view::npos) {
            out.append(result.substr(i));
            return;
        }
        out.append(result.substr(i, dollar - i));
        std::size_t end = dollar + 1;
        while (end < result.size() && is_digit(result[end])) {
            ++end;
        }
        // A dollar sign without digits is literal, and scanning resumes right after it.
        if (end == dollar + 1) {
            out.push_back('$');
            i = dollar + 1;
            continue;
        }
        // Leading zeros are allowed; a number past the last group names none, however long.
        const std::string_view digits = result.substr(dollar + 1, end - dollar - 1);
        std::size_t number = 0;
        bool in_range = true;
        for (char d : digits) {
            number = number * 10 + static_cast<std::size_t>(d - '0');
            // Stopping as soon as the number passes the group count keeps a long digit run from
            // overflowing. A number equal to the count gets through here and is rejected by the
            // stricter test below.
            if (number > static_cast<std::size_t>(match.size())) {
                in_range = false;
                break;
            }
        }
        std::optional<std::string_view> group;
        if (in_range && number < static_cast<std::size_t>(match.size())) {
            group = match.group(static_cast<int>(number));
        }
        if (group) {
            out.append(*group);
        } else {
            out.append(result.substr(dollar, end - dollar));
        }
        i = end;
    }
}

// Case sensitivity is an option of a whole set, so the rules are split in two, and the position
// lists lead back to the original order. If only the second of three rules ignores case,
// sensitive_positions is {0, 2} and index 1 of the sensitive set means rule 2.
struct RuleSet::Engines {
    std::unique_ptr<re2::RE2::Set> sensitive;
    std::unique_ptr<re2::RE2::Set> insensitive;
    std::vector<std::size_t> sensitive_positions;
    std::vector<std::size_t> insensitive_positions;
};

// These are defaulted here, where Engines is a complete type, because destroying the engines needs
// its definition.
RuleSet::RuleSet() = default;
RuleSet::~RuleSet() = default;
RuleSet::RuleSet(RuleSet&&) noexcept = default;
RuleSet& RuleSet::operator=(RuleSet&&) noexcept = default;

bool RuleSet::build(const std::vector<const http::CompiledRegex*>& expressions) {
    // Cleared up front so that every early return leaves the set marked unusable.
    usable_ = false;
    engines_ = std::make_unique<Engines>();
    Engines& e = *engines_;
    auto make = [](bool case_insensitive) {
        re2::RE2::Options options;
        options.set_log_errors(false);
        options.set_case_sensitive(!case_insensitive);
        return std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
    };
    for (std::size_t position = 0; position < expressions.size(); ++position) {
        const http::CompiledRegex& expression = *expressions[position];
        const bool folded = expression.flags().case_insensitive;
        std::unique_ptr<re2::RE2::Set>& set = folded ? e.insensitive : e.sensitive;
        if (!set) {
            set = make(folded);
        }
        std::string error;
        // Add returns a negative number for a pattern it can't parse. The position is recorded
        // only after a successful Add, which keeps set indexes and list entries in step.
        if (set->Add(expression.pattern(), &error) < 0) {
            return false;
        }
        (folded ? e.insensitive_positions : e.sensitive_positions).push_back(position);
    }
    // RE2 requires a set to be compiled after its last Add and before its first Match; a set that
    // received no rules was not created and is skipped.
    if ((e.sensitive && !e.sensitive->Compile()) || (e.insensitive && !e.insensitive->Compile())) {
        return false;
    }
    usable_ = true;
    return true;
}

// The return value says whether the search worked, not whether something matched; a match is
// reported through `first`. On false, `first` may hold a partial answer from one set and must be
// ignored.
bool RuleSet::first_match(std::string_view text, std::optional<std::size_t>& first) const {
    first.reset();
    const re2::StringPiece piece(text.data(), text.size());
    auto search = [&](const re2::RE2::Set* set, const std::vector<std::size_t>& positions) {
        if (set == nullptr) {
            return true;
        }
        std::vector<int>& found = match_scratch();
        re2::RE2::Set::ErrorInfo info;
        // Match returns false both for "nothing matched" and for a failed search, and only the
        // error kind tells them apart.
        if (!set->Match(piece, &found, &info)) {
            return info.kind == re2::RE2::Set::kNoError;
        }
        // The smallest position is kept across both sets, so the outcome doesn't depend on the
        // order of the indexes or on which set is searched first.
        for (int index : found) {
            const std::size_t position = positions[static_cast<std::size_t>(index)];
            if (!first || position < *first) {
                first = position;
            }
        }
        return true;
    };
    return search(engines_->sensitive.get(), engines_->sensitive_positions) &&
           search(engines_->insensitive.get(), engines_->insensitive_positions);
}

// Returns nullopt for an entry that can't be applied, and the caller skips it. The map keeps
// pointers to the source and default values inside the entry, so it may be evaluated only while
// the entry's block is alive.
std::optional<MapDefinition> build_map_definition(const Entry& entry) {
    if (entry.args.size() != 2 || !(entry.args[0].is_string() || entry.args[0].is_interpolated()) ||
        !entry.args[1].is_string() || !entry.children) {
        return std::nullopt;
    }
    MapDefinition map;
    map.destination = *entry.args[1].as_string();
    map.source = &entry.args[0];
    const core::ServerConfigurationBlock& block = *entry.children;
    if (const auto* defaults = block.find("default"); defaults != nullptr && !defaults->empty()) {
        if (!defaults->front().args.empty()) {
            map.default_value = &defaults->front().args.front();
        }
    }
    http::PatternCache& cache = http::process_pattern_cache();
    if (const auto* exact = block.find("exact")) {
        std::vector<std::pair<WildcardRule, std::size_t>> wildcards;
        for (const Entry& rule : *exact) {
            if (rule.args.size() != 2 || !rule.args[0].is_string() || !rule.args[1].is_string()) {
                continue;
            }
            const std::string& pattern = *rule.args[0].as_string();
            const std::string& result = *rule.args[1].as_string();
            std::optional<std::string> expression = wildcard_to_regex(pattern);
            if (!expression) {
                // try_emplace keeps the existing value, so the first of two rules with the same
                // exact pattern wins.
                map.exact.try_emplace(pattern, result);
                continue;
            }
            auto compiled = cache.get(*expression);
            if (compiled) {
                wildcards.push_back({WildcardRule{std::move(*compiled), expression->size(), result},
                                     wildcards.size()});
            }
        }
        // Longer expressions are tried first, measured after translation with escapes and anchors.
        // `a.*` and `abc*` both come to seven characters, and the stable sort leaves such ties in
        // configuration order.
        std::stable_sort(wildcards.begin(), wildcards.end(), [](const auto& a, const auto& b) {
            return a.first.expression_length > b.first.expression_length;
        });
        for (auto& [rule, order] : wildcards) {
            map.wildcards.push_back(std::move(rule));
        }
    }
    // Unlike wildcards, these rules keep their configuration order, which is the order of
    // precedence.
    if (const auto* regexes = block.find("regex")) {
        for (const Entry& rule : *regexes) {
            if (rule.args.size() < 2 || !rule.args[0].is_string() || !rule.args[1].is_string()) {
                continue;
            }
            auto compiled = cache.get(*rule.args[0].as_string(),
                                      http::RegexFlags{case_insensitive_option(rule)});
            if (compiled) {
                map.regexes.push_back({std::move(*compiled), *rule.args[1].as_string()});
            }
        }
    }
    // RuleSet reports positions in these rule vectors, so the sets must be built after the sort,
    // and the rules may not be reordered afterwards.
    auto expressions = [](const auto& rules) {
        std::vector<const http::CompiledRegex*> out;
        out.reserve(rules.size());
        for (const auto& rule : rules) {
            out.push_back(rule.regex.get());
        }
        return out;
    };
    // One rule is searched as fast alone; a set pays off from two on.
    if (map.wildcards.size() > 1) {
        // A failed build needs no handling here, because evaluate checks usable() and falls back
        // to trying each rule.
        map.wildcard_set.build(expressions(map.wildcards));
    }
    if (map.regexes.size() > 1) {
        map.regex_set.build(expressions(map.regexes));
    }
    return map;
}

std::shared_ptr<const BlockMaps> BlockMaps::of(
    const std::shared_ptr<const core::ServerConfigurationBlock>& block) {
    // A small direct-mapped table per thread. An entry holds its block weakly: it keeps no
    // configuration alive, and while it exists no other block can take the block's address
    // with the same owner, so a hit is always the very block the entry was made for.
    struct Slot {
        const core::ServerConfigurationBlock* address = nullptr;
        std::weak_ptr<const core::ServerConfigurationBlock> owner;
        std::shared_ptr<const BlockMaps> maps;
    };
    thread_local std::array<Slot, 64> slots;
    const auto address = reinterpret_cast<std::uintptr_t>(block.get());
    // Dropping four bits and keeping the next six selects the slot: address 0x1230 gives 0x123 &
    // 63 = 35. Blocks that land on the same slot displace each other, which costs a rebuild but
    // doesn't change the result.
    Slot& slot = slots[(address >> 4) & 63];
    // Neither owner ordering before the other means both share one control block. This comparison
    // also works on an expired weak pointer, without locking it.
    if (slot.maps && slot.address == block.get() && !slot.owner.owner_before(block) &&
        !block.owner_before(slot.owner)) {
        return slot.maps;
    }
    auto made = std::make_shared<BlockMaps>();
    if (const auto* entries = block->find("map")) {
        for (const Entry& entry : *entries) {
            if (auto map = build_map_definition(entry)) {
                made->maps.push_back(std::move(*map));
            }
        }
    }
    // Replacing a slot drops only this thread's reference to the older maps; callers that received
    // them hold their own.
    slot.address = block.get();
    slot.owner = block;
    slot.maps = made;
    return made;
}

MapDefinitions MapDefinitions::derive(const core::LayeredConfiguration& configuration) {
    MapDefinitions out;
    const core::ConfigurationLayers& layers = configuration.layers();
    // Layers are visited from last to first, so the maps of layer 0 end up last in the list and
    // their writes override those of inner layers.
    for (std::size_t i = layers.size(); i-- > 0;) {
        if (!layers[i]->has("map")) {
            continue;
        }
        std::shared_ptr<const BlockMaps> block = BlockMaps::of(layers[i]);
        for (const MapDefinition& map : block->maps) {
            out.maps.push_back(&map);
        }
        // The raw pointers collected above point into this object. Moving the shared pointer
        // leaves the object where it is, and storing it keeps those pointers valid as long as the
        // definitions exist.
        out.blocks.push_back(std::move(block));
    }
    return out;
}

// Appends to `out` without clearing it, so the caller passes an empty string. If no rule matches
// and there is no default, nothing is appended.
void MapDefinition::evaluate(const http::HttpContext& context, std::string& out) const {
    // Both holders are declared outside the branches because `value` is a view into one of them. A
    // source that can't be resolved leaves the view empty, and the rules are still tried on that
    // empty text.
    std::optional<http::VariableValue> resolved;
    std::optional<std::string> interpolated;
    std::string_view value;
    if (const std::string* name = source->as_string()) {
        resolved = http::resolve_request_variable(context, *name);
        if (resolved) {
            value = resolved->view();
        }
    } else {
        interpolated = http::interpolate_request_value(*source, context);
        if (interpolated) {
            value = *interpolated;
        }
    }

    if (!exact.empty()) {
        if (auto it = exact.find(value); it != exact.end()) {
            out.append(it->second);
            return;
        }
    }

    if (!wildcards.empty()) {
        std::optional<std::size_t> winner;
        // If the set is unusable or its search fails, the rules are tried in sorted order, which
        // picks the same winner as the smallest position would.
        if (!wildcard_set.usable() || !wildcard_set.first_match(value, winner)) {
            winner.reset();
            for (std::size_t i = 0; i < wildcards.size(); ++i) {
                if (wildcards[i].regex->contains_match(value)) {
                    winner = i;
                    break;
                }
            }
        }
        if (winner) {
            out.append(wildcards[*winner].result);
            return;
        }
    }

    if (!regexes.empty()) {
        std::size_t from = 0;
        std::optional<std::size_t> candidate;
        if (regex_set.usable() && regex_set.first_match(value, candidate)) {
            // A finished search without a candidate proves that no rule matches, so starting at
            // the end skips the loop. With a candidate, the rules before it are known not to match
            // and can be passed over.
            if (!candidate) {
                from = regexes.size();
            } else {
                from = *candidate;
            }
        }
        http::RegexMatch match;
        for (std::size_t i = from; i < regexes.size(); ++i) {
            // The set tells which rule matches but not its groups, so the rule is searched again
            // by itself to fill `match` for expand_captures.
            if (regexes[i].regex->search(value, match)) {
                expand_captures(out, regexes[i].result, match);
                return;
            }
        }
    }

    // The default is interpolated on each evaluation, so it can contain the request's current
    // variables.
    if (default_value != nullptr) {
        if (auto text = http::interpolate_request_value(*default_value, context)) {
            out.append(*text);
        }
    }
}

}  // namespace tarvex::http_map
