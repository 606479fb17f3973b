/*
 * Turns one log record into one line and supplies the text helpers for that. The public functions
 * for the two record kinds both pass through format_with, which finds the formatter in the
 * registry of that kind, hands it a context holding the record and its block, and takes the line
 * from the output slot. The other functions read format options from a block or render times,
 * floats and levels. The time helpers keep their last result per thread, so they share no state
 * between threads and need no lock of their own.
 */
#include "types/observability/log_formatter.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "core/directive_args.hpp"

namespace tarvex::observability {

namespace {

// One object serves every caller, so a context without a block can still return a reference that
// stays valid after the call.
const core::ServerConfigurationBlock& empty_block() {
    static const core::ServerConfigurationBlock empty;
    return empty;
}

template <typename Registry, typename Record>
std::optional<std::string> format_with(const core::TypedRegistries& registries,
                                       std::string_view name, const Record& record,
                                       const ObservabilityBlockConfig& block,
                                       bool* carries_log_fields = nullptr) {
    // Each kind has its own registry, so the same name can stand for a different formatter in
    // each.
    auto registry = core::registry_get<Registry>(registries);
    if (!registry)
        return std::nullopt;
    std::shared_ptr<LogFormatter> formatter = registry->find_provider(name);
    if (!formatter)
        return std::nullopt;
    // Answered before formatting, so the caller gets the answer even when format fails. When no
    // registry or formatter is found the flag is left untouched, so the caller must initialise it.
    if (carries_log_fields != nullptr)
        *carries_log_fields = formatter->carries_log_fields();
    LogFormatContext context;
    // The pointer type selects the variant alternative, so the accessor for the other record kind
    // returns null. The context owns neither record nor block; both must live until format
    // returns.
    context.record = &record;
    context.block = &block;
    if (!formatter->format(context) || !context.output)
        return std::nullopt;
    return std::move(context.output);
}

// The broken-down local time of one second, kept per thread: most lines of a busy second share
// it, and the time-zone lookup takes a lock.
const std::tm& local_tm(std::time_t seconds) {
    thread_local std::time_t cached_seconds = -1;
    thread_local std::tm cached{};
    if (seconds != cached_seconds) {
        std::tm tm{};
        // localtime_r returns null when the time cannot be represented, and UTC is then used
        // instead. The result is built in a local and copied with its second, so the cache's two
        // halves change together.
        if (localtime_r(&seconds, &tm) == nullptr)
            gmtime_r(&seconds, &tm);
        cached = tm;
        cached_seconds = seconds;
    }
    // The reference is to this thread's cache: the next call on this thread with another second
    // overwrites what it refers to.
    return cached;
}

}  // namespace

const core::ServerConfigurationBlock& LogFormatContext::options() const {
    return block ? block->block : empty_block();
}

// The view points either into the block's own string or at a literal, so it must not be used after
// the block is gone. Later entries of the directive are not consulted.
std::string_view chosen_format_name(const core::ServerConfigurationBlock& block,
                                    std::string_view directive) {
    const auto* entries = block.find(directive);
    if (entries && !entries->empty() && !entries->front().args.empty()) {
        if (const std::string* name = entries->front().args.front().as_string())
            return *name;
    }
    return "text";
}

std::optional<std::string> format_access_record(const core::TypedRegistries& registries,
                                                std::string_view name,
                                                const HttpAccessLogEntry& record,
                                                const ObservabilityBlockConfig& block,
                                                bool* carries_log_fields) {
    return format_with<AccessLogFormatRegistry>(registries, name, record, block,
                                                carries_log_fields);
}

std::optional<std::string> format_application_record(const core::TypedRegistries& registries,
                                                     std::string_view name, const LogEvent& record,
                                                     const ObservabilityBlockConfig& block) {
    return format_with<ApplicationLogFormatRegistry>(registries, name, record, block);
}

std::optional<std::string> argument_text(const core::ServerConfigurationValue& value) {
    if (const std::string* s = value.as_string())
        return *s;
    const auto* parts = value.as_interpolated();
    if (parts == nullptr)
        return std::nullopt;
    std::string out;
    for (const core::InterpolationPart& part : *parts) {
        if (part.kind == core::InterpolationPart::Kind::String) {
            out += part.text;
            continue;
        }
        std::string_view name = part.text;
        if (name.starts_with("env.")) {
            std::string variable(name.substr(4));
            // A variable that is set but empty counts as set and adds nothing. An unset one falls
            // through and keeps its whole name, prefix included: env.HOME becomes "{{env.HOME}}".
            if (const char* env = std::getenv(variable.c_str())) {
                out += env;
                continue;
            }
        }
        out += "{{";
        out += name;
        out += "}}";
    }
    return out;
}

void append_shortest_float(std::string& out, double value) {
    char buffer[64];
    // Without a format argument, to_chars picks the shorter of fixed and exponent notation, at
    // most 24 characters for a double, so the buffer has ample room.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec == std::errc())
        out.append(buffer, end);
}

std::string plain_float_text(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // Fixed notation of the largest doubles runs to 309 digits.
    char buffer[400];
    // Tiny values need more room than huge ones: 5e-324 takes 326 characters, "0." followed by 323
    // zeros and a 5.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc())
        return {};
    return std::string(buffer, end);
}

std::string shortest_float_text(double value) {
    std::string out;
    append_shortest_float(out, value);
    // Marks whole numbers as floats: 2.0 comes back as "2" and becomes "2.0", while "1e+22"
    // already has an exponent and stays. The isfinite test keeps ".0" off "inf", which has neither
    // a point nor an "e".
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos)
        out += ".0";
    return out;
}

std::string format_local_time(std::string_view format, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since = when.time_since_epoch();
    // floor rounds towards the past, so the remainder is never negative even before the epoch:
    // -0.25 s gives second -1 and 750000000 ns. Truncation would give second 0 and a negative
    // fraction.
    const auto seconds = floor<std::chrono::seconds>(since);
    const auto nanos = duration_cast<nanoseconds>(since - seconds).count();

    // Without a fraction of the second, every line of one second reads the same: the text is
    // kept per thread for the last second and format (the C library's formatting asks the
    // system for the time zone on every call).
    const bool whole_seconds = format.find("%.") == std::string_view::npos;
    thread_local std::int64_t cached_second = INT64_MIN;
    thread_local std::string cached_format;
    thread_local std::string cached_text;
    // Both second and format must match, since callers on one thread may alternate between
    // formats. A format such as "%%." also contains "%." and merely goes without the cache.
    if (whole_seconds && cached_second == seconds.count() && cached_format == format)
        return cached_text;

    const std::tm& tm = local_tm(static_cast<std::time_t>(seconds.count()));

    std::string out;
    out.reserve(format.size() + 32);
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A lone "%" at the very end has no conversion character after it and is copied as it
        // stands.
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        // "%.Nf": a point and the fraction of the second in N digits (3 without N).
        if (format[i + 1] == '.') {
            std::size_t j = i + 2;
            int digits = 0;
            // Stopping once the number reaches 10 keeps it from overflowing; it is then cut to 9,
            // so "%.12f" prints nine digits.
            while (j < format.size() && format[j] >= '0' && format[j] <= '9' && digits < 10) {
                digits = digits * 10 + (format[j] - '0');
                ++j;
            }
            if (j < format.size() && format[j] == 'f') {
                if (j == i + 2)
                    digits = 3;
                if (digits > 9)
                    digits = 9;
                char frac[16];
                // Zero padding to nine places makes the leading digits the fraction: 5000000 ns
                // becomes "005000000", and three digits of it give ".005". Digits are cut, not
                // rounded, so .9996 prints as ".999" and never spills into the next second.
                std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
                out += '.';
                out.append(frac, static_cast<std::size_t>(digits));
                i = j;
                continue;
            }
        }
        // One conversion at a time, with its E or O modifier.
        std::size_t len = 2;
        if ((format[i + 1] == 'E' || format[i + 1] == 'O') && i + 2 < format.size())
            len = 3;
        // The zeroed fourth byte ends the string, because copy writes at most three characters and
        // no terminator.
        char conversion[4] = {};
        format.copy(conversion, len, i);
        char buffer[128];
        // strftime returns 0 for a conversion that yields no text, such as "%p" in some locales,
        // and nothing is then appended. The length it returns excludes the terminator.
        std::size_t n = std::strftime(buffer, sizeof buffer, conversion, &tm);
        out.append(buffer, n);
        i += len - 1;
    }
    if (whole_seconds) {
        cached_second = seconds.count();
        cached_format.assign(format);
        cached_text = out;
    }
    return out;
}

std::string_view log_level_text(std::uint8_t level) {
    switch (level) {
        case log_level::Error:
            return "ERROR";
        case log_level::Warn:
            return "WARN";
        case log_level::Info:
            return "INFO";
        // Every value other than the three above reads as DEBUG, so no level lacks a text.
        default:
            return "DEBUG";
    }
}

// Stops at the first argument that is neither a plain nor an interpolated string. The index
// restarts in each entry, so the span is what tells two entries apart. An absent directive is
// valid and is not marked as handled.
core::ValidationResult validate_log_fields_directive(const core::ServerConfigurationBlock& block,
                                                     core::ValidationContext& context) {
    const auto* entries = block.find("fields");
    if (entries == nullptr)
        return {};
    context.mark_handled("fields");
    for (const auto& entry : *entries) {
        for (std::size_t i = 0; i < entry.args.size(); ++i) {
            if (!entry.args[i].is_string() && !entry.args[i].is_interpolated())
                return core::validation_error(core::argument_type_message("fields", i), entry.span);
        }
    }
    return {};
}

// Runs the arguments through argument_text, so environment variables are already replaced in the
// names. Duplicates are kept.
std::vector<std::string> log_field_names(const core::ServerConfigurationBlock& block) {
    std::vector<std::string> names;
    if (const auto* entries = block.find("fields"))
        for (const auto& entry : *entries)
            for (const auto& arg : entry.args)
                if (auto text = argument_text(arg))
                    names.push_back(std::move(*text));
    return names;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            n = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end is
        // rejected without reading past the view.
        if (i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: ED A0 80 goes from 0xD to 0x360 to 0xD800, a
            // surrogate, which the check below rejects. C0 80 decodes to 0 and fails as overlong.
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

}  // namespace tarvex::observability
