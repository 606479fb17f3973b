/*
 * Splits an include pattern at '/', compiles each part to a literal name, a wildcard or `**`, and
 * only then looks at the disk. A list of candidate paths starts at "/" or "." and each part
 * replaces it by the paths one step further on: literals are appended unseen, wildcards filter a
 * directory listing, and `**` walks the tree. Candidates that do not exist are dropped at the end,
 * and the rest is sorted and made unique. Wildcards compare code points, so '?' takes one
 * character, not one byte.
 */
#include "modules/config-tarvexconf/include_glob.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace tarvex::config_tarvexconf {

namespace fs = std::filesystem;

namespace {

// One code point of UTF-8 text at `i` (invalid bytes stand for themselves).
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length. A stray continuation byte, or a
    // byte from 0xf8 up, counts as a sequence of one.
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xe0) == 0xc0 ? 2
                      : (c & 0xf0) == 0xe0 ? 3
                      : (c & 0xf8) == 0xf0 ? 4
                                           : 1;
    if (i + len > s.size())
        len = 1;
    // The shift leaves the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3 and
    // 4. The bytes c3 a9 give 3, then 3 << 6 | 0x29 = 0xe9.
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80) {
            // A broken sequence consumes just its first byte, so decoding resumes at the very next
            // one.
            len = 1;
            cp = c;
            break;
        }
        cp = (cp << 6) | (d & 0x3f);
    }
    i += len;
    return cp;
}

std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();)
        out += next_code_point(s, i);
    return out;
}

// One path component of a pattern, compiled.
struct Token {
    // Star takes a run of characters, even an empty one; the other kinds take exactly one.
    enum class Kind { Char, Any, Star, Class } kind;
    char32_t ch = 0;
    bool negated = false;
    // Both ends are inclusive; a single member is stored as a range with equal ends.
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

struct Component {
    enum class Kind { Literal, Wildcard, Recursive } kind;
    // The text serves Literal parts, the tokens serve Wildcard parts; a Recursive part needs
    // neither.
    std::string text;
    std::vector<Token> tokens;
};

// `offset` is the byte at which `text` begins in the whole pattern and is the base of the reported
// positions.
Result<Component> compile(std::string_view text, std::size_t offset) {
    Component c{Component::Kind::Literal, std::string(text), {}};
    if (text == "**") {
        c.kind = Component::Kind::Recursive;
        return c;
    }
    // The test is on the raw text, so `a**` and `***` are refused, and so is `[**]`.
    if (text.find("**") != std::string_view::npos) {
        return make_error("invalid pattern at position {}: `**` must be a whole path component",
                          offset + text.find("**"));
    }
    const std::u32string cps = code_points(text);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t ch = cps[i];
        if (ch == '*') {
            c.tokens.push_back({Token::Kind::Star});
        } else if (ch == '?') {
            c.tokens.push_back({Token::Kind::Any});
        } else if (ch == '[') {
            Token t{Token::Kind::Class};
            std::size_t j = i + 1;
            if (j < cps.size() && cps[j] == '!') {
                t.negated = true;
                ++j;
            }
            const std::size_t first = j;
            // A ']' right after the opening (or the negation) is a member, not the end.
            while (j < cps.size() && (cps[j] != ']' || j == first)) {
                char32_t lo = cps[j], hi = cps[j];
                // A '-' makes a range only between two members: `[a-c]` stores a to c, while in
                // `[a-]` the '-' is a member itself.
                if (j + 2 < cps.size() && cps[j + 1] == '-' && cps[j + 2] != ']') {
                    hi = cps[j + 2];
                    j += 2;
                    if (hi < lo) {
                        return make_error("invalid pattern at position {}: range out of order",
                                          offset + i);
                    }
                }
                t.ranges.emplace_back(lo, hi);
                ++j;
            }
            if (j >= cps.size()) {
                return make_error("invalid pattern at position {}: unterminated character class",
                                  offset + i);
            }
            c.tokens.push_back(std::move(t));
            // Leaves i on the closing ']', which the loop's increment then steps over.
            i = j;
        } else {
            c.tokens.push_back({Token::Kind::Char, ch});
            // Skips the change of kind below: a part of plain characters stays Literal and is used
            // without listing its directory. That is also how `..` works, which list_directory
            // leaves out.
            continue;
        }
        c.kind = Component::Kind::Wildcard;
    }
    return c;
}

// Each '*' first takes nothing; on a mismatch the latest one takes one character more and matching
// resumes behind it. With `*.c` and "a.b.c" the '.' at index 1 fits but 'b' does not, so the star
// grows until the '.' at index 3 fits and name and tokens end together. Earlier stars need no
// retry, since the latest can absorb whatever they would have taken.
bool matches(const std::vector<Token>& tokens, const std::u32string& name) {
    // Iterative matching with one backtrack point for the last '*'.
    std::size_t t = 0, n = 0, star_t = std::u32string::npos, star_n = 0;
    auto one = [&](const Token& tok, char32_t ch) {
        switch (tok.kind) {
            case Token::Kind::Char:
                return tok.ch == ch;
            case Token::Kind::Any:
                return true;
            case Token::Kind::Class: {
                bool in = std::any_of(tok.ranges.begin(), tok.ranges.end(),
                                      [&](auto r) { return ch >= r.first && ch <= r.second; });
                // A negated class still consumes one character, so it cannot match the end of the
                // name.
                return in != tok.negated;
            }
            default:
                return false;
        }
    };
    while (n < name.size()) {
        if (t < tokens.size() && tokens[t].kind == Token::Kind::Star) {
            star_t = t++;
            star_n = n;
        } else if (t < tokens.size() && one(tokens[t], name[n])) {
            ++t;
            ++n;
        } else if (star_t != std::u32string::npos) {
            t = star_t + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    // Stars left over at the end of the name match nothing; any other token left over means no
    // match.
    while (t < tokens.size() && tokens[t].kind == Token::Kind::Star)
        ++t;
    return t == tokens.size();
}

std::string os_error(int error) {
    return std::system_category().message(error);
}

// Device and inode identify a directory whatever path or link led to it; the ordering lets
// std::set hold it.
struct DirId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const DirId&) const = default;
};

// Follows links: a link to a directory counts as a directory, and a dangling link gives nullopt.
std::optional<struct stat> stat_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

// lstat looks at the name itself, so a dangling link counts as a match and fails later, when it is
// loaded, instead of silently matching nothing.
bool exists_at_all(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The names in a directory; nothing when it does not exist or is no directory.
Result<std::vector<std::string>> list_directory(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::vector<std::string>{};
        return make_error("cannot read directory '{}': {}", dir.string(), os_error(errno));
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it must be cleared before each call.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            // Saved first because closedir may change errno.
            const int error = errno;
            ::closedir(d);
            if (error != 0) {
                return make_error("cannot read directory '{}': {}", dir.string(), os_error(error));
            }
            return names;
        }
        const std::string_view name = e->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
}

// Every directory below `dir` (and with `files`, every other entry too), following symbolic
// links but never into a directory that is already on the way down: a link back up would
// otherwise be walked forever.
Result<void> walk(const fs::path& dir, std::set<DirId>& ancestors, bool files,
                  std::vector<fs::path>& out) {
    auto names = list_directory(dir);
    if (!names)
        return Unexpected(names.error());
    for (const auto& name : *names) {
        const fs::path p = dir / name;
        const auto st = stat_of(p);
        if (st && S_ISDIR(st->st_mode)) {
            const DirId id{st->st_dev, st->st_ino};
            // The set holds only the directories between the start and here, so a directory
            // reached by two separate links is walked under both names.
            if (ancestors.count(id) != 0)
                continue;
            out.push_back(p);
            ancestors.insert(id);
            auto ok = walk(p, ancestors, files, out);
            // Removed before the result is checked, which keeps the set balanced on failure too.
            ancestors.erase(id);
            if (!ok)
                return ok;
        } else if (files) {
            out.push_back(p);
        }
    }
    return {};
}

}  // namespace

// Puts "/a/b/z" before "/a/b-c", because "b" is a prefix of "b-c". As whole texts they would sort
// the other way, '-' (0x2d) being less than '/' (0x2f).
bool path_less(const fs::path& a, const fs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        const int c = ia->native().compare(ib->native());
        if (c != 0)
            return c < 0;
    }
    return ia == a.end() && ib != b.end();
}

Result<std::vector<fs::path>> expand_include_pattern(std::string_view pattern) {
    std::vector<Component> components;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find('/', start);
        if (end == std::string_view::npos)
            end = pattern.size();
        // Empty parts, from a leading, doubled or trailing '/', are dropped.
        if (end > start) {
            auto c = compile(pattern.substr(start, end - start), start);
            if (!c)
                return Unexpected(c.error());
            components.push_back(std::move(*c));
        }
        start = end + 1;
    }

    std::vector<fs::path> current{pattern.starts_with('/') ? fs::path("/") : fs::path(".")};
    for (std::size_t k = 0; k < components.size(); ++k) {
        const Component& c = components[k];
        const bool last = k + 1 == components.size();
        std::vector<fs::path> next;
        for (const fs::path& dir : current) {
            switch (c.kind) {
                case Component::Kind::Literal:
                    // Existence is not tested here: a later wildcard finds nothing under a missing
                    // directory, and the final filter removes the rest.
                    next.push_back(dir / c.text);
                    break;
                case Component::Kind::Wildcard: {
                    auto names = list_directory(dir);
                    if (!names)
                        return Unexpected(names.error());
                    for (const auto& name : *names) {
                        if (!matches(c.tokens, code_points(name)))
                            continue;
                        const fs::path p = dir / name;
                        if (last) {
                            // The last part accepts entries of any type; before it, only
                            // directories can lead further.
                            next.push_back(p);
                        } else if (auto st = stat_of(p); st && S_ISDIR(st->st_mode)) {
                            next.push_back(p);
                        }
                    }
                    break;
                }
                case Component::Kind::Recursive: {
                    const auto st = stat_of(dir);
                    if (!st || !S_ISDIR(st->st_mode))
                        break;
                    // The start counts as an ancestor, so a link back to it is not entered.
                    std::set<DirId> ancestors{{st->st_dev, st->st_ino}};
                    if (!last)
                        next.push_back(dir);  // zero directories
                    auto ok = walk(dir, ancestors, last, next);
                    if (!ok)
                        return Unexpected(ok.error());
                    break;
                }
            }
        }
        current = std::move(next);
    }

    std::vector<fs::path> out;
    for (auto& p : current) {
        if (exists_at_all(p))
            out.push_back(std::move(p));
    }
    std::sort(out.begin(), out.end(), path_less);
    out.erase(
        std::unique(out.begin(), out.end(),
                    [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
        out.end());
    return out;
}

}  // namespace tarvex::config_tarvexconf
