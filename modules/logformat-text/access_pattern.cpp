/*
 * Turns the text of an access-log pattern into tokens, and those into a compiled form that says
 * which record fields to collect. parse_access_pattern scans the text once; compile_access_pattern
 * runs it, derives a record key per token and numbers the distinct keys. cached_access_pattern
 * keeps the results in a process-wide map under a mutex, with the calling thread's last result in
 * front of it. In the compiled form `tokens`, `keys` and `field_of` run in parallel, so one token
 * index serves all three.
 */
#include "modules/logformat-text/access_pattern.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/server_configuration.hpp"

namespace tarvex::logformat_text {

namespace {

// The pattern is read by characters: a placeholder name runs over letters, digits and "_",
// including those outside ASCII. A multi-byte UTF-8 sequence counts as alphanumeric (the
// alphabetic and numeric characters of the other scripts are what names hold there); an
// invalid byte counts as an ordinary character.
std::size_t char_length(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length: 0xC3 >> 5 is 0x6, so two bytes. A stray
    // continuation byte such as 0x85 matches no case and counts as one.
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 1;
    // A sequence cut off by the end of the text counts as one byte; this also keeps the reads of
    // s[i + k] below in range.
    if (i + n > s.size())
        return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 1;
    return n;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool starts_name(std::string_view s, std::size_t i) {
    char c = s[i];
    // An invalid byte is also >= 0x80 but has length 1, so the length test keeps it out of names.
    return is_ascii_letter(c) || c == '_' ||
           (static_cast<unsigned char>(c) >= 0x80 && char_length(s, i) > 1);
}

bool continues_name(std::string_view s, std::size_t i) {
    // Digits may continue a name but not start one: "%a5" reads the field "a5", while "%5" stays
    // literal.
    return starts_name(s, i) || (s[i] >= '0' && s[i] <= '9');
}

}  // namespace

AccessPattern parse_access_pattern(std::string_view p) {
    AccessPattern tokens;
    std::string pending;
    auto flush = [&] {
        if (!pending.empty()) {
            tokens.push_back({AccessPatternToken::Kind::Literal, std::move(pending)});
            // A moved-from string has an unspecified value, so it is cleared before the next
            // literal is gathered.
            pending.clear();
        }
    };
    std::size_t i = 0;
    while (i < p.size()) {
        if (p[i] != '%') {
            std::size_t n = char_length(p, i);
            pending.append(p.substr(i, n));
            i += n;
            continue;
        }
        flush();
        ++i;
        if (i >= p.size()) {
            pending = "%";
            break;
        }
        char next = p[i];
        if (next == '%') {
            // The percent sign stays pending, so plain text after it joins the same literal: "%%a"
            // gives one token, "%a".
            pending = "%";
            ++i;
        } else if (next == '{') {
            // The first "}" ends the name, which may itself hold percent signs, as the format in
            // "%{%H:%M}t" does.
            std::size_t close = p.find('}', i + 1);
            if (close == std::string_view::npos) {
                pending = "%{";
                pending.append(p.substr(i + 1));
                i = p.size();
                break;
            }
            std::string name(p.substr(i + 1, close - i - 1));
            i = close + 1;
            char kind = i < p.size() ? p[i] : '\0';
            if (kind == 'i' || kind == 'o' || kind == 't') {
                auto k = kind == 'i'   ? AccessPatternToken::Kind::RequestHeader
                         : kind == 'o' ? AccessPatternToken::Kind::ResponseHeader
                                       : AccessPatternToken::Kind::Time;
                tokens.push_back({k, std::move(name)});
                ++i;
            } else {
                // The character after the brace is not consumed; the next turn of the loop handles
                // it, so "%{Name}x" ends up as one literal.
                pending = "%{" + name + "}";
            }
        } else if (starts_name(p, i)) {
            std::size_t start = i;
            // The longest run is taken before the name is compared with "t", so "%time" is the
            // field "time" and not a time followed by "ime".
            while (i < p.size() && continues_name(p, i))
                i += char_length(p, i);
            std::string name(p.substr(start, i - start));
            if (name == "t")
                tokens.push_back({AccessPatternToken::Kind::Time, {}});
            else
                tokens.push_back({AccessPatternToken::Kind::Field, std::move(name)});
        } else {
            pending = "%";
        }
    }
    flush();
    return tokens;
}

CompiledAccessPattern compile_access_pattern(std::string_view pattern) {
    CompiledAccessPattern out;
    out.tokens = parse_access_pattern(pattern);
    out.keys.reserve(out.tokens.size());
    out.field_of.reserve(out.tokens.size());
    for (const AccessPatternToken& token : out.tokens) {
        std::string key;
        using Kind = AccessPatternToken::Kind;
        if (token.kind == Kind::Field) {
            key = token.text;
        } else if (token.kind == Kind::RequestHeader || token.kind == Kind::ResponseHeader) {
            // A request header "X-Id" becomes "header_x_id", a response header "X-Id" becomes
            // "res_header_x_id".
            key = token.kind == Kind::RequestHeader ? "header_" : "res_header_";
            for (char c : token.text)
                key += c >= 'A' && c <= 'Z' ? char(c + 32) : c == '-' ? '_' : c;
        }
        std::size_t field = kNoField;
        if (!key.empty()) {
            // Repeated keys share an index: "%a %b %a" gives fields {a, b} and field_of {0, none,
            // 1, none, 0}, the spaces being literal tokens.
            auto it = std::find(out.fields.begin(), out.fields.end(), key);
            field = static_cast<std::size_t>(it - out.fields.begin());
            if (it == out.fields.end())
                out.fields.push_back(key);
        }
        out.field_of.push_back(field);
        out.keys.push_back(std::move(key));
    }
    // With "status" at index 0, bit 0 of fields_by_length[6] is set. The loop stops at 64 because
    // a 64-bit value cannot be shifted that far.
    for (std::size_t i = 0; i < out.fields.size() && i < 64; ++i)
        out.fields_by_length[std::min(out.fields[i].size(), CompiledAccessPattern::kLengthClasses)] |=
            std::uint64_t{1} << i;
    return out;
}

std::shared_ptr<const CompiledAccessPattern> cached_access_pattern(std::string_view pattern) {
    // Most lines of a thread use the pattern of its previous line.
    thread_local std::string last_text;
    thread_local std::shared_ptr<const CompiledAccessPattern> last;
    // `last` is null until the thread's first successful call; without that test an empty pattern
    // would match the initial `last_text` and return null.
    if (last && last_text == pattern)
        return last;
    // Never destroyed: exporter threads may format while the process exits.
    static auto* mutex = new std::mutex;
    static auto* cache =
        new std::unordered_map<std::string, std::shared_ptr<const CompiledAccessPattern>,
                               core::StringHash, core::StringEq>;
    // The lock is held while a new pattern is compiled, so threads that meet it together compile
    // it once.
    std::lock_guard lock(*mutex);
    auto it = cache->find(pattern);
    if (it == cache->end())
        it = cache
                 ->emplace(std::string(pattern), std::make_shared<const CompiledAccessPattern>(
                                                     compile_access_pattern(pattern)))
                 .first;
    last_text.assign(pattern);
    last = it->second;
    return last;
}

}  // namespace tarvex::logformat_text
