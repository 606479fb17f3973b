/*
 * Compiles patterns with RE2, searches text with them and expands "$" templates from the groups
 * found. A search writes RE2's pieces into storage inside the RegexMatch, and group lookups read
 * them back through a plain pointer to the pattern, so both the pattern and the searched text must
 * outlive the match. replace_first joins the steps: it counts the slots the template needs,
 * searches with just those, then expands. The cache hands out shared handles by pattern text and
 * flags, with one lock per shard and compilation done outside it.
 */
#include "types/http/regex.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include <re2/re2.h>

namespace tarvex::http {

namespace {

// Shared by compile and check_pattern, so both judge a pattern under the same options. Logging is
// off because the error text goes back to the caller in the Result.
re2::RE2::Options engine_options(RegexFlags flags) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!flags.case_insensitive);
    return options;
}

// Decides where an unbraced reference ends, for slots_for and append_expanded alike. The run is
// taken whole: "$1st" asks for a group named "1st", while "${1}st" asks for group 1.
bool is_name_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Empty text is not a number, so "${}" goes to the lookup by name, finds nothing and does not read
// as group 0.
bool all_digits(std::string_view text) noexcept {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string_view> resolve_reference(const RegexMatch& match, std::string_view ref) {
    if (all_digits(ref)) {
        // Numbers beyond the group count cannot exist; stop reading before they overflow.
        int index = 0;
        // The bound is the number of slots extracted, not the pattern's group count. With 3 slots,
        // "12" reads 1, then 12, and stops with no value; "01" is group 1.
        for (char c : ref) {
            index = index * 10 + (c - '0');
            if (index >= match.size()) {
                return std::nullopt;
            }
        }
        return match.group(index);
    }
    return match.group(ref);
}

}  // namespace

// ---- CompiledRegex ------------------------------------------------------------------------

CompiledRegex::~CompiledRegex() = default;

Result<std::shared_ptr<const CompiledRegex>> CompiledRegex::compile(std::string_view pattern,
                                                                    RegexFlags flags) {
    auto engine = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                             engine_options(flags));
    if (!engine->ok()) {
        return make_error(engine->error());
    }
    // The constructor is private, so std::make_shared cannot reach it. The object stays non-const
    // only until its fields are filled.
    std::shared_ptr<CompiledRegex> regex(new CompiledRegex());
    regex->pattern_.assign(pattern);
    regex->flags_ = flags;
    regex->group_count_ = engine->NumberOfCapturingGroups();
    for (const auto& [name, index] : engine->NamedCapturingGroups()) {
        regex->names_.emplace_back(name, index);
    }
    // group_index does a binary search here, so the order by name must hold.
    std::sort(regex->names_.begin(), regex->names_.end());
    // The engine moves last because the group count and names above are read through the local
    // pointer.
    regex->engine_ = std::move(engine);
    return std::shared_ptr<const CompiledRegex>(std::move(regex));
}

int CompiledRegex::group_index(std::string_view name) const noexcept {
    auto it =
        std::lower_bound(names_.begin(), names_.end(), name,
                         [](const auto& entry, std::string_view n) { return entry.first < n; });
    // lower_bound gives the first name not less than the wanted one, so equality is still to be
    // checked: with "a" and "c" stored, "b" lands on "c" and gives -1.
    if (it == names_.end() || it->first != name) {
        return -1;
    }
    return it->second;
}

bool CompiledRegex::contains_match(std::string_view text) const noexcept {
    // Asking for zero submatches lets RE2 answer yes or no without working out where the match
    // lies.
    return engine_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                          re2::RE2::UNANCHORED, nullptr, 0);
}

bool CompiledRegex::search(std::string_view text, RegexMatch& match) const {
    return search(text, match, group_count_ + 1);
}

// Reads the template by the same rules as append_expanded, and the two must stay in step: a group
// not counted here is not extracted and would expand to nothing. "$2-$1" needs 3 slots, for groups
// 0 to 2.
int CompiledRegex::slots_for(std::string_view replacement) const noexcept {
    int needed = 1;
    std::size_t i = 0;
    while ((i = replacement.find('$', i)) != std::string_view::npos) {
        std::size_t next = i + 1;
        if (next < replacement.size() && replacement[next] == '$') {
            i = next + 1;
            continue;
        }
        std::string_view ref;
        if (next < replacement.size() && replacement[next] == '{') {
            std::size_t close = replacement.find('}', next + 1);
            if (close == std::string_view::npos) {
                i = next;  // a "$" as it is; what follows may still hold references
                continue;
            }
            ref = replacement.substr(next + 1, close - next - 1);
            i = close + 1;
        } else {
            std::size_t end = next;
            while (end < replacement.size() && is_name_char(replacement[end])) {
                ++end;
            }
            ref = replacement.substr(next, end - next);
            i = end;
        }
        int index = -1;
        if (all_digits(ref)) {
            index = 0;
            for (char c : ref) {
                index = index * 10 + (c - '0');
                // Stopping at the first value past the last group also keeps a long run of digits
                // from overflowing the int.
                if (index > group_count_) {
                    index = -1;
                    break;
                }
            }
        } else if (!ref.empty()) {
            index = group_index(ref);
        }
        // An unknown reference has index -1 and so asks for 0 slots, which leaves the count as it
        // was.
        needed = std::max(needed, index + 1);
    }
    return needed;
}

bool CompiledRegex::search(std::string_view text, RegexMatch& match, int slots_wanted) const {
    // At least one slot, since begin() and end() need group 0; at most one per group plus the
    // whole match. With 2 groups, a request for 9 becomes 3.
    int count = std::clamp(slots_wanted, 1, group_count_ + 1);
    re2::StringPiece* slots = match.slots(count);
    // Reset before the search, so that a reused match object whose new search fails does not show
    // the groups of the earlier one.
    match.regex_ = nullptr;
    match.text_ = text;
    match.size_ = 0;
    if (!engine_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                        re2::RE2::UNANCHORED, slots, count)) {
        return false;
    }
    match.regex_ = this;
    // This must be the count given to slots(), because group() picks the inline or the heap
    // storage from it.
    match.size_ = count;
    return true;
}

// ---- RegexMatch ---------------------------------------------------------------------------

re2::StringPiece* RegexMatch::slots(int count) {
    if (static_cast<std::size_t>(count) <= inline_.size()) {
        return inline_.data();
    }
    // Assigning clears pieces left by an earlier search and reuses the vector's capacity.
    heap_.assign(static_cast<std::size_t>(count), re2::StringPiece());
    return heap_.data();
}

std::optional<std::string_view> RegexMatch::group(int index) const noexcept {
    if (regex_ == nullptr || index < 0 || index >= size_) {
        return std::nullopt;
    }
    // The same test as in slots(): 10 slots are read from the inline array, 11 from the heap.
    const re2::StringPiece& piece = static_cast<std::size_t>(size_) <= inline_.size()
                                        ? inline_[static_cast<std::size_t>(index)]
                                        : heap_[static_cast<std::size_t>(index)];
    // RE2 marks a group that took no part with a null pointer, while an empty match points into
    // the text. For "(a)|b" on "b", group 1 has no value.
    if (piece.data() == nullptr) {
        return std::nullopt;
    }
    return std::string_view(piece.data(), piece.size());
}

std::optional<std::string_view> RegexMatch::group(std::string_view name) const noexcept {
    if (regex_ == nullptr) {
        return std::nullopt;
    }
    return group(regex_->group_index(name));
}

std::size_t RegexMatch::begin() const noexcept {
    auto whole = group(0);
    // The group views point into text_, so the distance between the pointers is the offset.
    return whole ? static_cast<std::size_t>(whole->data() - text_.data()) : 0;
}

std::size_t RegexMatch::end() const noexcept {
    auto whole = group(0);
    return whole ? begin() + whole->size() : 0;
}

// ---- templates ----------------------------------------------------------------------------

void append_expanded(std::string& out, std::string_view replacement, const RegexMatch& match) {
    std::size_t i = 0;
    while (i < replacement.size()) {
        std::size_t dollar = replacement.find('$', i);
        if (dollar == std::string_view::npos) {
            out.append(replacement.substr(i));
            return;
        }
        out.append(replacement.substr(i, dollar - i));
        std::size_t next = dollar + 1;
        if (next < replacement.size() && replacement[next] == '$') {
            out.push_back('$');
            i = next + 1;
            continue;
        }
        std::string_view ref;
        std::size_t after = next;
        if (next < replacement.size() && replacement[next] == '{') {
            std::size_t close = replacement.find('}', next + 1);
            if (close == std::string_view::npos) {
                // An unclosed brace makes this "$" literal. Scanning goes on at the "{", so in
                // "${a$1" the "$1" is still expanded.
                out.push_back('$');
                i = next;
                continue;
            }
            ref = replacement.substr(next + 1, close - next - 1);
            after = close + 1;
        } else {
            while (after < replacement.size() && is_name_char(replacement[after])) {
                ++after;
            }
            if (after == next) {
                out.push_back('$');
                i = next;
                continue;
            }
            ref = replacement.substr(next, after - next);
        }
        if (auto value = resolve_reference(match, ref)) {
            out.append(*value);
        }
        i = after;
    }
}

bool replace_first(std::string& out, std::string_view text, const CompiledRegex& regex,
                   std::string_view replacement) {
    RegexMatch match;
    if (!regex.search(text, match, regex.slots_for(replacement))) {
        return false;
    }
    // Cleared only after a match is found, which keeps `out` untouched otherwise. `text` and
    // `replacement` are still read below, so neither may be a view of `out`.
    out.clear();
    out.reserve(text.size() + replacement.size());
    out.append(text.substr(0, match.begin()));
    if (replacement.find('$') == std::string_view::npos) {
        out.append(replacement);
    } else {
        append_expanded(out, replacement, match);
    }
    // Replacing "b+" in "abbc" with "x" has begin 1 and end 3, so "a", "x" and "c" are joined.
    out.append(text.substr(match.end()));
    return true;
}

// ---- PatternCache -------------------------------------------------------------------------

std::size_t PatternCache::KeyHash::operator()(const KeyView& k) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(k.text);
    return k.case_insensitive ? h ^ 0x9e3779b97f4a7c15ULL : h;
}

PatternCache::PatternCache(std::size_t shard_count) {
    // The lower bound also keeps the modulo in get() from dividing by zero.
    shard_count = std::max<std::size_t>(shard_count, 2);
    shards_.reserve(shard_count);
    for (std::size_t i = 0; i < shard_count; ++i) {
        // A shard holds a mutex and cannot be moved, so the vector stores pointers.
        shards_.push_back(std::make_unique<Shard>());
    }
}

Result<RegexHandle> PatternCache::get(std::string_view pattern, RegexFlags flags) {
    KeyView key{pattern, flags.case_insensitive};
    std::size_t hash = KeyHash{}(key);
    // The shard comes from the high bits so that the map inside it, which uses the low ones,
    // does not see only keys of one residue.
    Shard& shard = *shards_[(hash >> 32) % shards_.size()];
    {
        std::shared_lock lock(shard.mutex);
        auto it = shard.entries.find(key);
        if (it != shard.entries.end()) {
            return it->second;
        }
    }
    // Compile outside the lock: two threads missing the same text may both compile it, and the
    // later store wins; handles taken from the earlier one stay valid.
    compilations_.fetch_add(1, std::memory_order_relaxed);
    Result<RegexHandle> compiled = CompiledRegex::compile(pattern, flags);
    std::unique_lock lock(shard.mutex);
    // Looked up again because another thread may have stored the key between the two locks.
    auto it = shard.entries.find(key);
    if (it != shard.entries.end()) {
        it->second = compiled;
    } else {
        shard.entries.emplace(Key{std::string(pattern), flags.case_insensitive}, compiled);
    }
    return compiled;
}

std::size_t PatternCache::size() const {
    std::size_t total = 0;
    for (const auto& shard : shards_) {
        // Shards are locked one after another, so under concurrent inserts the total is not a
        // snapshot of one moment.
        std::shared_lock lock(shard->mutex);
        total += shard->entries.size();
    }
    return total;
}

PatternCache& process_pattern_cache() {
    // Never deleted, so code that runs during static destruction can still use it.
    static PatternCache* cache = new PatternCache();
    return *cache;
}

Result<void> check_pattern(std::string_view pattern, RegexFlags flags) {
    // The engine is dropped on return; the cache and its counter are not touched.
    re2::RE2 engine(re2::StringPiece(pattern.data(), pattern.size()), engine_options(flags));
    if (!engine.ok()) {
        return make_error(engine.error());
    }
    return {};
}

}  // namespace tarvex::http
