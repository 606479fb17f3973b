/*
 * Turns a baggage header into the name and value pairs that promotion rules ask for, and bounds
 * what is passed on from them. parse_baggage_header splits the text at commas, matches each key
 * against the rules, then percent-decodes the value and keeps it only if it is valid UTF-8.
 * track_baggage_value cleans one value and counts the distinct ones per key in the caller's
 * tracker, the only state that outlives a call. Both rely on utf8_sequence to walk the bytes.
 */
#include "types/observability/baggage.hpp"

#include "types/http/hex_digit.hpp"

namespace tarvex::observability {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// "%" and two hex digits become that byte; any other "%" stays as written. "+" is kept.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text: in "a%4" the "%" at 1 fails 3 < 3 and is copied as
        // it stands, while "%41" passes with 2 < 3 and gives "A".
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = http::hex_digit_value(s[i + 1]);
            int lo = http::hex_digit_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Length of the UTF-8 sequence starting at s[i] and its code point, or 0 when the bytes there
// are not a well-formed sequence (overlong forms, surrogates and values above U+10FFFF
// included).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below reads its
    // continuation bytes.
    if (i + len > s.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The minimum for the length catches overlong forms: C0 80 decodes to 0, below 0x80, and is
    // refused, while E2 82 AC gives 0x20AC, above 0x800, and passes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence(s, i, cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

}  // namespace

std::optional<BaggageSignal> parse_baggage_signal(std::string_view text) {
    if (text == "traces")
        return BaggageSignal::Traces;
    if (text == "metrics")
        return BaggageSignal::Metrics;
    if (text == "logs")
        return BaggageSignal::Logs;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> parse_baggage_header(
    std::string_view header, std::span<const BaggagePromotionRule> rules, BaggageSignal signal) {
    std::vector<std::pair<std::string, std::string>> out;
    if (rules.empty())
        return out;
    // Runs at least once, so an empty header gives one empty member, which has no "=" and is
    // skipped. Splitting comes before decoding, so an encoded separator stays in the value:
    // "a=x%2Cy;p=1" loses ";p=1" and yields "x,y" for key "a".
    while (true) {
        std::size_t comma = header.find(',');
        std::string_view member = trim(header.substr(0, comma));
        if (std::size_t semi = member.find(';'); semi != std::string_view::npos)
            member = member.substr(0, semi);
        if (std::size_t eq = member.find('='); eq != std::string_view::npos) {
            std::string_view key = trim(member.substr(0, eq));
            if (!key.empty()) {
                for (const BaggagePromotionRule& rule : rules) {
                    // A rule for another signal doesn't end the search, so a later rule with the
                    // same key may still apply. The first one that does apply settles the member,
                    // even when its value is then dropped as invalid UTF-8.
                    if (rule.key != key || !rule.applies_to(signal))
                        continue;
                    std::string value = percent_decode(trim(member.substr(eq + 1)));
                    if (valid_utf8(value))
                        out.emplace_back(rule.attribute_name(), std::move(value));
                    break;
                }
            }
        }
        if (comma == std::string_view::npos)
            break;
        header.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<std::string> track_baggage_value(BaggageValueTracker& tracker, std::string_view key,
                                               std::string_view value,
                                               std::optional<std::uint64_t> max_distinct) {
    // Trimmed again because decoding may have produced blanks at the ends, as "%20x" does.
    value = trim(value);
    std::string cleaned;
    cleaned.reserve(value.size());
    char32_t cp;
    for (std::size_t i = 0; i < value.size();) {
        std::size_t n = utf8_sequence(value, i, cp);
        if (n == 0) {
            // Not UTF-8: keep the byte as it is, only characters are judged.
            cleaned.push_back(value[i++]);
            continue;
        }
        // Covers C0, DEL and C1 controls. A two-byte control such as C2 85 becomes a single "?".
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))
            cleaned.push_back('?');
        else
            cleaned.append(value.substr(i, n));
        i += n;
    }
    if (!max_distinct)
        return cleaned;

    auto it = tracker.seen.find(std::string(key));
    if (it == tracker.seen.end())
        it = tracker.seen.emplace(std::string(key), std::set<std::string, std::less<>>{}).first;
    auto& values = it->second;
    if (values.contains(cleaned))
        return cleaned;
    // Only a new value can be turned away; those seen earlier keep passing once the cap is
    // reached. With a cap of 2 and "a", "b" stored, "c" gives nothing but "a" still returns. A cap
    // of 0 lets no value through.
    if (values.size() >= *max_distinct)
        return std::nullopt;
    values.insert(cleaned);
    return cleaned;
}

}  // namespace tarvex::observability
