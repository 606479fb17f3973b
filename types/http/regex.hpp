#pragma once

// Regular expressions for configuration rules (rewrite, status rules, map, variables): one
// engine (RE2, so every search is linear in the text), one process-wide cache of compiled
// patterns, unanchored leftmost-first search with numbered and named groups, and one
// replacement-template dialect.
//
// Named groups are written (?P<name>...); \w, \d and \s are ASCII classes while \p{...} is
// Unicode. Look-around and back-references are not part of the language: such a pattern does
// not compile.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <re2/stringpiece.h>

#include "core/result.hpp"

namespace re2 {
class RE2;
}

namespace tarvex::http {

struct RegexFlags {
    // ASCII and Unicode simple case folding, as (?i) would.
    bool case_insensitive = false;

    bool operator==(const RegexFlags&) const = default;
};

class RegexMatch;

// One compiled pattern, shared read-only between threads.
class CompiledRegex {
  public:
    // The engine's error text on failure (for example "missing ): (a").
    static Result<std::shared_ptr<const CompiledRegex>> compile(std::string_view pattern,
                                                                RegexFlags flags = {});

    ~CompiledRegex();
    CompiledRegex(const CompiledRegex&) = delete;
    CompiledRegex& operator=(const CompiledRegex&) = delete;

    const std::string& pattern() const noexcept { return pattern_; }
    RegexFlags flags() const noexcept { return flags_; }
    // Capturing groups, group 0 (the whole match) not counted.
    int group_count() const noexcept { return group_count_; }
    // The number of the group of that name; -1 when the pattern has none.
    int group_index(std::string_view name) const noexcept;

    // Whether the pattern matches anywhere in the text (no groups are extracted).
    bool contains_match(std::string_view text) const noexcept;
    // The leftmost-first match anywhere in the text, with every group; false when none.
    bool search(std::string_view text, RegexMatch& match) const;
    // The same with only the groups below `slots` extracted (1: the whole match only); the
    // others read as not taking part. Fewer groups let the engine skip its slowest pass.
    bool search(std::string_view text, RegexMatch& match, int slots) const;
    // How many group slots the template's references need (1 when it names no group).
    int slots_for(std::string_view replacement) const noexcept;

    const re2::RE2& engine() const noexcept { return *engine_; }

  private:
    CompiledRegex() = default;

    std::string pattern_;
    RegexFlags flags_;
    std::unique_ptr<re2::RE2> engine_;
    int group_count_ = 0;
    // Sorted by name for the lookup of named references.
    std::vector<std::pair<std::string, int>> names_;
};

using RegexHandle = std::shared_ptr<const CompiledRegex>;

// The groups of one match. Group views point into the searched text, which must outlive the
// match. A group that did not take part in the match has no value; one that matched the empty
// text has an empty value.
class RegexMatch {
  public:
    RegexMatch() = default;

    bool matched() const noexcept { return regex_ != nullptr; }
    std::string_view text() const noexcept { return text_; }
    // Number of slots: group_count() + 1 of the pattern that matched; 0 before a match.
    int size() const noexcept { return size_; }
    std::optional<std::string_view> group(int index) const noexcept;
    std::optional<std::string_view> group(std::string_view name) const noexcept;
    // The whole match's offsets in the text.
    std::size_t begin() const noexcept;
    std::size_t end() const noexcept;

  private:
    friend class CompiledRegex;
    re2::StringPiece* slots(int count);

    const CompiledRegex* regex_ = nullptr;
    std::string_view text_;
    int size_ = 0;
    // Up to nine groups need no allocation.
    std::array<re2::StringPiece, 10> inline_{};
    std::vector<re2::StringPiece> heap_;
};

// Appends the template with its references replaced by the match's groups:
//   "$$" is one "$";
//   "$" and the longest run of ASCII letters, digits and "_" names a group: by number when the
//   run is all digits, otherwise by name; "${text}" does the same with the text in braces;
//   a group that does not exist or did not take part gives the empty text;
//   any other "$" is copied as it is.
void append_expanded(std::string& out, std::string_view replacement, const RegexMatch& match);

// The text with its first match replaced by the expanded template (the text before and after the
// match kept). Without a match: false and `out` untouched.
bool replace_first(std::string& out, std::string_view text, const CompiledRegex& regex,
                   std::string_view replacement);

// A concurrent map from (pattern text, flags) to compiled pattern, split into shards that are
// locked independently. Lookups of cached patterns take one shard's reader lock and compile
// nothing; failures are cached as well, so a broken pattern is compiled once.
class PatternCache {
  public:
    explicit PatternCache(std::size_t shard_count = 16);
    PatternCache(const PatternCache&) = delete;
    PatternCache& operator=(const PatternCache&) = delete;

    Result<RegexHandle> get(std::string_view pattern, RegexFlags flags = {});

    std::size_t size() const;
    // How many compilations this cache ran (cache misses).
    std::uint64_t compilations() const noexcept {
        return compilations_.load(std::memory_order_relaxed);
    }

  private:
    struct Key {
        std::string text;
        bool case_insensitive = false;
    };
    struct KeyView {
        std::string_view text;
        bool case_insensitive = false;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const Key& k) const noexcept {
            return (*this)(KeyView{k.text, k.case_insensitive});
        }
        std::size_t operator()(const KeyView& k) const noexcept;
    };
    struct KeyEqual {
        using is_transparent = void;
        static KeyView view(const Key& k) noexcept { return {k.text, k.case_insensitive}; }
        static KeyView view(const KeyView& k) noexcept { return k; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const noexcept {
            KeyView x = view(a), y = view(b);
            return x.case_insensitive == y.case_insensitive && x.text == y.text;
        }
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<Key, Result<RegexHandle>, KeyHash, KeyEqual> entries;
    };

    std::vector<std::unique_ptr<Shard>> shards_;
    std::atomic<std::uint64_t> compilations_{0};
};

// The cache every module shares for the life of the process.
PatternCache& process_pattern_cache();

// Whether the text compiles; the engine's error text otherwise.
Result<void> check_pattern(std::string_view pattern, RegexFlags flags = {});

}  // namespace tarvex::http
