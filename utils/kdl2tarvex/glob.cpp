/*
 * Expands a file-name pattern into the existing paths it matches. expand_glob checks the syntax,
 * cuts the pattern at its slashes and hands the parts to a Walker, whose walk recurses one part at
 * a time and adds to one shared result list. Literal parts are joined to the path without looking
 * at the disk, wildcard parts list a directory and test its names with match_component, and "**"
 * repeats itself in the directories below. The check has to come first, because the matching code
 * relies on sets being closed. Matching works on bytes, not on characters.
 */
#include "utils/kdl2tarvex/glob.hpp"

#include <algorithm>
#include <system_error>

namespace tarvex::kdl2tarvex {

namespace {

GlobError pattern_error(std::size_t position, std::string_view reason) {
    return {GlobError::Kind::Pattern, "Pattern syntax error near position " +
                                          std::to_string(position) + ": " + std::string(reason)};
}

bool has_wildcard(std::string_view component) {
    return component.find_first_of("*?[") != std::string_view::npos;
}

// Empty parts are dropped, so "a//b/" gives "a" and "b", and a trailing slash does not demand a
// directory. The parts are views into `pattern`, which must outlive them.
std::vector<std::string_view> split(std::string_view pattern) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = pattern.find('/', start);
        const std::string_view part = pattern.substr(start, slash - start);
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

// Matches a "[...]" set at pattern[i] (just after '[') against c; advances i past ']'.
bool set_matches(std::string_view pattern, std::size_t& i, unsigned char c) {
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool matched = false;
    bool first = true;
    // `first` lets a "]" right after the opening stand for itself, so "[]a]" matches "]" or "a".
    while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        const auto low = static_cast<unsigned char>(pattern[i]);
        // A range takes three characters; a "-" just before the closing bracket is a literal, so
        // "[a-]" matches "a" or "-".
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            const auto high = static_cast<unsigned char>(pattern[i + 2]);
            matched = matched || (c >= low && c <= high);
            i += 3;
        } else {
            matched = matched || c == low;
            ++i;
        }
    }
    ++i;  // the closing bracket, which the pattern check guarantees
    return matched != negate;
}

// One pattern character (a literal, "?" or a "[...]" set) against one name character;
// `p` is moved past it.
bool single_matches(std::string_view pattern, std::size_t& p, unsigned char c) {
    const char head = pattern[p];
    if (head == '?') {
        ++p;
        return true;
    }
    if (head == '[') {
        ++p;
        return set_matches(pattern, p, c);
    }
    ++p;
    return static_cast<unsigned char>(head) == c;
}

// Wildcard matching with one backtracking point (the last "*"), so that the time stays
// proportional to the product of the lengths whatever the number of stars.
bool match_component(std::string_view pattern, std::string_view name) {
    // With "*ab" against "aab", the star first takes nothing, "a" matches, then "b" fails on the
    // second "a"; the star is widened to take one character, and "ab" matches the rest.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_name = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = ++p;
            star_name = n;
            continue;
        }
        if (p < pattern.size()) {
            std::size_t next = p;
            if (single_matches(pattern, next, static_cast<unsigned char>(name[n]))) {
                p = next;
                ++n;
                continue;
            }
        }
        if (star == std::string_view::npos) {
            return false;
        }
        p = star;
        n = ++star_name;
    }
    // Stars left over match nothing, so "a*" matches "a".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

struct Walker {
    std::vector<std::string_view> parts;
    std::vector<std::filesystem::path> found;

    // Names in the directory, ascending; a missing directory has none.
    tl::expected<std::vector<std::string>, GlobError> list(const std::filesystem::path& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        // An empty path means the current directory; only the listing uses ".", so results carry
        // no "./".
        const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
        std::filesystem::directory_iterator it(where, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
                return names;
            }
            return tl::unexpected(
                GlobError{GlobError::Kind::Read, where.string() + ": " + ec.message()});
        }
        // When increment fails it turns the iterator into the end one, so the loop stops and the
        // error shows in `ec` after it.
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        if (ec) {
            return tl::unexpected(
                GlobError{GlobError::Kind::Read, where.string() + ": " + ec.message()});
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    tl::expected<void, GlobError> walk(const std::filesystem::path& base, std::size_t index) {
        std::error_code ec;
        if (index == parts.size()) {
            // The link itself is tested, not its target, so a dangling link counts as existing.
            // The base is empty when a relative "**" stands for no directory, and is then no
            // result.
            if (!base.empty() &&
                std::filesystem::exists(std::filesystem::symlink_status(base, ec))) {
                found.push_back(base);
            }
            return {};
        }
        const std::string_view part = parts[index];
        if (!has_wildcard(part)) {
            return walk(base / std::string(part), index + 1);
        }
        if (part == "**") {
            // No directory at all first, then every directory below, depth first.
            if (auto r = walk(base, index + 1); !r) {
                return r;
            }
            auto names = list(base);
            if (!names) {
                return tl::unexpected(names.error());
            }
            for (const std::string& name : *names) {
                if (name.starts_with(".")) {
                    continue;
                }
                const auto path = base / name;
                // Plain files are skipped, so a pattern ending in "**" gathers directories and not
                // the files in them. A failed test counts as no directory.
                if (std::filesystem::is_directory(path, ec)) {
                    if (auto r = walk_recursive(path, index); !r) {
                        return r;
                    }
                }
            }
            return {};
        }
        auto names = list(base);
        if (!names) {
            return tl::unexpected(names.error());
        }
        for (const std::string& name : *names) {
            // A hidden name needs a pattern part that begins with a written dot; "*" and "[.]*"
            // both pass over it.
            if (name.starts_with(".") && !part.starts_with(".")) {
                continue;
            }
            if (!glob_component_matches(part, name)) {
                continue;
            }
            const auto path = base / name;
            if (index + 1 < parts.size() && !std::filesystem::is_directory(path, ec)) {
                continue;
            }
            if (auto r = walk(path, index + 1); !r) {
                return r;
            }
        }
        return {};
    }

    // A directory reached through "**": the rest of the pattern here, then deeper.
    tl::expected<void, GlobError> walk_recursive(const std::filesystem::path& dir,
                                                 std::size_t index) {
        // `index` still points at "**", so walk tries the rest of the pattern in this directory
        // and then descends again.
        return walk(dir, index);
    }
};

}  // namespace

tl::expected<void, GlobError> check_glob_pattern(std::string_view pattern) {
    std::size_t component_start = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '/') {
            component_start = i + 1;
        } else if (c == '*') {
            std::size_t run = 1;
            while (i + run < pattern.size() && pattern[i + run] == '*') {
                ++run;
            }
            // Reported at the third star, counting bytes from 0: in "a***" that is position 3.
            if (run > 2) {
                return tl::unexpected(
                    pattern_error(i + 2, "wildcards are either regular `*` or recursive `**`"));
            }
            if (run == 2) {
                const bool alone =
                    i == component_start && (i + 2 == pattern.size() || pattern[i + 2] == '/');
                if (!alone) {
                    return tl::unexpected(
                        pattern_error(i, "recursive wildcards must form a single path component"));
                }
            }
            i += run - 1;
        } else if (c == '[') {
            // The negation sign and a leading "]" are stepped over just as in set_matches, so both
            // agree on where the set ends. A "/" stops the search, which makes "[a/b]" an error.
            std::size_t j = i + 1;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
                ++j;
            }
            if (j < pattern.size() && pattern[j] == ']') {
                ++j;
            }
            while (j < pattern.size() && pattern[j] != ']' && pattern[j] != '/') {
                ++j;
            }
            if (j >= pattern.size() || pattern[j] != ']') {
                return tl::unexpected(pattern_error(i, "invalid range pattern"));
            }
            // Jumps to the closing bracket, so stars inside a set are not taken for wildcards.
            i = j;
        }
    }
    return {};
}

bool glob_component_matches(std::string_view component, std::string_view name) {
    return match_component(component, name);
}

tl::expected<std::vector<std::filesystem::path>, GlobError> expand_glob(std::string_view pattern) {
    if (auto checked = check_glob_pattern(pattern); !checked) {
        return tl::unexpected(checked.error());
    }
    if (pattern.empty()) {
        return std::vector<std::filesystem::path>{};
    }
    Walker walker;
    walker.parts = split(pattern);
    const std::filesystem::path base = pattern.front() == '/' ? "/" : "";
    if (walker.parts.empty()) {
        return std::vector<std::filesystem::path>{std::filesystem::path("/")};
    }
    // An unreadable directory fails the whole expansion; matches found so far are dropped.
    if (auto r = walker.walk(base, 0); !r) {
        return tl::unexpected(r.error());
    }
    return std::move(walker.found);
}

}  // namespace tarvex::kdl2tarvex
