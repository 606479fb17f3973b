/*
 * Writes log records as text lines. For an access record, the formatter reads its options, fetches
 * the compiled pattern, lets the record visit a FieldCollector that keeps just the fields the
 * pattern uses, then walks the tokens to build the line. For an application record it writes time,
 * level, trace id and message in a fixed layout. Both put the line in the context's output and
 * leave that untouched when the context holds another kind of record.
 */
#include "modules/logformat-text/text_formatters.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "modules/logformat-text/access_pattern.hpp"

namespace tarvex::logformat_text {

namespace obs = observability;

namespace {

constexpr std::string_view kDefaultTime = "%d/%b/%Y:%H:%M:%S %z";

// The option's text: a view of a plain string, else the interpolated text kept in `storage`.
std::optional<std::string_view> first_argument_text(const core::ServerConfigurationBlock& block,
                                                    std::string_view directive,
                                                    std::string& storage) {
    // Only the first argument of the first entry counts. The view points into the block or into
    // `storage`, so both must outlive it.
    const auto* entries = block.find(directive);
    if (entries == nullptr || entries->empty() || entries->front().args.empty())
        return std::nullopt;
    const core::ServerConfigurationValue& value = entries->front().args.front();
    if (const std::string* plain = value.as_string())
        return std::string_view(*plain);
    std::optional<std::string> text = obs::argument_text(value);
    if (!text)
        return std::nullopt;
    storage = std::move(*text);
    return std::string_view(storage);
}

// Keeps the texts of the fields the pattern reads (and `fields` lets through), all in one
// text: a record costs no allocation per field.
class FieldCollector final : public obs::AccessLogFieldVisitor {
  public:
    // The collector keeps references, so pattern and list must outlive it. Each span shares its
    // index with the pattern's field. Clearing the thread's text invalidates the values of an
    // earlier collector, so a thread can use only one at a time.
    FieldCollector(const CompiledAccessPattern& pattern, const std::vector<std::string>& allowed)
        : pattern_(pattern), wanted_(pattern.fields), allowed_(allowed), spans_(wanted_.size()) {
        text_.clear();
    }

    void record_str(std::string_view name, std::string_view value) override {
        if (Span* slot = slot_for(name))
            set(*slot, value);
    }
    void record_u64(std::string_view name, std::uint64_t value) override {
        if (Span* slot = slot_for(name)) {
            // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and
            // its error code needs no check.
            char digits[24];
            auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
            set(*slot, std::string_view(digits, static_cast<std::size_t>(end - digits)));
        }
    }
    void record_f64(std::string_view name, double value) override {
        if (Span* slot = slot_for(name))
            set(*slot, obs::plain_float_text(value));
    }
    void record_bool(std::string_view name, bool value) override {
        if (Span* slot = slot_for(name))
            set(*slot, value ? "true" : "false");
    }

    // The text of the field at `index` in the pattern's fields; nothing when the record had
    // none.
    std::optional<std::string_view> value(std::size_t index) const {
        // kNoField is the largest size_t, so this bound also turns away tokens that have no field.
        if (index >= spans_.size() || !spans_[index].set)
            return std::nullopt;
        // The view points into the shared text and holds only until another field is recorded, so
        // values are read after the visit is over.
        return std::string_view(text_).substr(spans_[index].offset, spans_[index].size);
    }

  private:
    // Offsets are kept instead of pointers because the text may move in memory as it grows.
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        bool set = false;
    };

    void set(Span& slot, std::string_view value) {
        // A later field of the same name replaces the earlier one.
        slot = {static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(value.size()),
                true};
        // Replaced bytes stay behind unused: "200" and then "404" for one field leave "200404",
        // with the span at offset 3, size 3.
        text_.append(value);
    }

    // Finds the span for a record's field, or null when the pattern does not read it or the
    // `fields` option leaves it out; the record_ methods then skip the value.
    Span* slot_for(std::string_view name) {
        std::uint64_t candidates =
            pattern_.fields_by_length[std::min(name.size(), CompiledAccessPattern::kLengthClasses)];
        while (candidates != 0) {
            const auto i = static_cast<std::size_t>(std::countr_zero(candidates));
            // Clears the lowest set bit, so the loop visits the candidates in index order: 1010 in
            // binary gives index 1, then 1000 gives index 3.
            candidates &= candidates - 1;
            if (wanted_[i] == name)
                return allowed(name) ? &spans_[i] : nullptr;
        }
        // Fields from index 64 on have no bit in the masks and would never be found without this
        // pass.
        for (std::size_t i = 64; i < wanted_.size(); ++i)
            if (wanted_[i] == name)
                return allowed(name) ? &spans_[i] : nullptr;
        return nullptr;
    }
    bool allowed(std::string_view name) const {
        // An empty list means no restriction, which is what a block without the `fields` option
        // relies on.
        return allowed_.empty() ||
               std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end();
    }

    const CompiledAccessPattern& pattern_;
    const std::vector<std::string>& wanted_;
    const std::vector<std::string>& allowed_;
    // The thread's, kept from record to record: a record allocates nothing for its fields.
    static thread_local std::string text_;
    // Up to 16 fields fit in the object itself; a pattern with more makes this vector allocate.
    boost::container::small_vector<Span, 16> spans_;
};

thread_local std::string FieldCollector::text_;

std::string_view trim_unicode_space(std::string_view s) {
    // The white-space characters of Unicode: ASCII ones, NEL, NBSP and the U+1680, U+2000 block,
    // U+2028, U+2029, U+202F, U+205F and U+3000 ones, in UTF-8.
    auto space_at_start = [](std::string_view t) -> std::size_t {
        if (t.empty())
            return 0;
        // Read as unsigned, since a plain char may be negative for bytes from 0x80 up and would
        // not equal values such as 0xC2.
        unsigned char c = t[0];
        if (c == ' ' || (c >= 0x09 && c <= 0x0D))
            return 1;
        if (t.size() >= 2 && c == 0xC2 &&
            (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0))
            return 2;
        if (t.size() >= 3) {
            unsigned char b = t[1], d = t[2];
            if (c == 0xE1 && b == 0x9A && d == 0x80)
                return 3;
            if (c == 0xE2 && b == 0x80 &&
                ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF))
                return 3;
            if (c == 0xE2 && b == 0x81 && d == 0x9F)
                return 3;
            if (c == 0xE3 && b == 0x80 && d == 0x80)
                return 3;
        }
        return 0;
    };
    auto space_at_end = [&](std::string_view t) -> std::size_t {
        // Tries the last one, two and three bytes. The space must fill the whole suffix: for " ab"
        // the three-byte try finds a space of length 1, which is no match.
        for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
            if (space_at_start(t.substr(t.size() - n)) == n)
                return n;
        return 0;
    };
    // Text of nothing but spaces is used up here, and the loop below then ends at once on the
    // empty view.
    while (std::size_t n = space_at_start(s))
        s.remove_prefix(n);
    while (std::size_t n = space_at_end(s))
        s.remove_suffix(n);
    return s;
}

// A record's value with each double quote and backslash behind a backslash: the patterns put
// values between double quotes, and a quote from a request (a User-Agent, a path) would end
// that field early and let the request write the fields after it (the Host, the trace id).
void append_value(std::string& line, std::string_view value) {
    std::size_t at = value.find_first_of("\"\\");
    while (at != std::string_view::npos) {
        line.append(value.data(), at);
        line += '\\';
        line += value[at];
        // The escaped character is dropped together with the text before it, so it is not found
        // again. For a"b the line gets a, then a backslash and the quote, then b.
        value.remove_prefix(at + 1);
        at = value.find_first_of("\"\\");
    }
    line += value;
}

}  // namespace

Result<void> TextAccessLogFormatter::format(obs::LogFormatContext& context) const {
    const obs::HttpAccessLogEntry* record = context.access_log();
    // Success without output, so a context that carries no access record is passed over and not
    // reported as an error.
    if (record == nullptr)
        return {};
    const core::ServerConfigurationBlock& options = context.options();
    // Declared here because the option views may point into these strings until the line is
    // finished.
    std::string pattern_storage;
    std::string time_storage;
    std::optional<std::string_view> pattern_text =
        first_argument_text(options, "access_pattern", pattern_storage);
    std::optional<std::string_view> time_format =
        first_argument_text(options, "timestamp_format", time_storage);
    std::vector<std::string> allowed = obs::log_field_names(options);

    // The shared pointer is held for the whole call, as the collector refers to the pattern's
    // fields.
    auto pattern = cached_access_pattern(pattern_text ? std::string_view(*pattern_text)
                                                      : kDefaultAccessPattern);
    FieldCollector fields(*pattern, allowed);
    // The record hands its fields to the collector here; values asked for before this would all be
    // missing.
    record->visit(fields);

    std::string line;
    line.reserve(256);
    // Read at the first time token and then reused, so several times in one line agree, and a
    // pattern without a time does not read the clock.
    std::optional<std::chrono::system_clock::time_point> now;
    using Kind = AccessPatternToken::Kind;
    for (std::size_t i = 0; i < pattern->tokens.size(); ++i) {
        const AccessPatternToken& token = pattern->tokens[i];
        switch (token.kind) {
            case Kind::Literal:
                line += token.text;
                break;
            case Kind::Field:
            case Kind::RequestHeader:
            case Kind::ResponseHeader: {
                // A missing or filtered field becomes "-", while a field present with an empty
                // value adds nothing.
                if (std::optional<std::string_view> value = fields.value(pattern->field_of[i]))
                    append_value(line, *value);
                else
                    line += '-';
                break;
            }
            case Kind::Time: {
                if (!now)
                    now = std::chrono::system_clock::now();
                // The token's own format comes first, then the option, then the default. An empty
                // one counts as none, so "%{}t" acts like "%t".
                std::string_view format = !token.text.empty() ? std::string_view(token.text)
                                          : time_format       ? *time_format
                                                              : kDefaultTime;
                line += obs::format_local_time(format, *now);
                break;
            }
        }
    }
    // Runs on the finished line, so it covers the values, the pattern's literal text and the times
    // alike; a newline in a header cannot split the entry.
    obs::remove_control_characters(line);
    context.output = std::move(line);
    return {};
}

Result<void> TextApplicationLogFormatter::format(obs::LogFormatContext& context) const {
    const obs::LogEvent* record = context.log();
    if (record == nullptr)
        return {};
    std::string line = "[";
    line += obs::format_local_time("%Y-%m-%d %H:%M:%S%.3f", std::chrono::system_clock::now());
    line += ' ';
    line += obs::log_level_text(record->level);
    line += "] ";
    if (record->trace_context) {
        std::string_view id = record->trace_context->trace_id_view();
        // An id that is not valid UTF-8 is left out along with its brackets, so its bytes do not
        // reach the line.
        if (obs::is_valid_utf8(id)) {
            line += "[trace=";
            line += id;
            line += "] ";
        }
    }
    // Only the ends are trimmed; newlines inside the message stay, so one event may span several
    // lines.
    line += trim_unicode_space(record->message);
    context.output = std::move(line);
    return {};
}

}  // namespace tarvex::logformat_text
