#include "modules/http-server/handler/access_log_record.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <iterator>
#include <thread>

#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <boost/container/small_vector.hpp>

#include "core/prefetch.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/short_copy.hpp"
#include "types/observability/control_characters.hpp"

namespace tarvex::http_server {

namespace {

void append_log_field_text(std::string& out, const http::LogFieldValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out += v;
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else {
                fmt::format_to(std::back_inserter(out), "{}", v);
            }
        },
        value);
}

std::string log_field_text(const http::LogFieldValue& value) {
    std::string text;
    append_log_field_text(text, value);
    return text;
}

// A header name's byte as it stands in a field name: lower case, "-" as "_".
constexpr std::array<char, 256> field_name_chars = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = static_cast<char>(c);
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        table[c] = static_cast<char>(c + 32);
    }
    table['-'] = '_';
    return table;
}();

}  // namespace

namespace {

// The high bit of each byte of `x` that is not visible text (tabs and printable ASCII), and of
// no other; a set high bit already in `x` marks its byte. Each byte's test is exact: no carry
// crosses from one byte to the next.
template <typename Word>
constexpr Word non_text_bytes(Word x) noexcept {
    constexpr Word ones = static_cast<Word>(0x0101010101010101ULL);
    constexpr Word highs = static_cast<Word>(0x8080808080808080ULL);
    constexpr Word lows = static_cast<Word>(~highs);
    auto zero_bytes = [](Word v) { return static_cast<Word>(~(((v & lows) + lows) | v) & highs); };
    const Word below_space = static_cast<Word>(~((x & lows) + ones * 0x60) & highs);
    return static_cast<Word>((x & highs) | (below_space & ~zero_bytes(x ^ (ones * '\t'))) |
                             zero_bytes(x ^ (ones * 0x7F)));
}

template <typename Word>
Word load_word(const char* p) noexcept {
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

#if defined(__SSE2__)
// The bytes of `x` that are not visible text; signed, so that everything from 0x80 up counts as
// below the space, like the controls.
inline __m128i non_text_lanes(__m128i x) noexcept {
    const __m128i below = _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')),
                                           _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
    return _mm_or_si128(below, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
}
#endif

// Whether `value` is visible text (tabs and printable ASCII). Readers ask it of every header
// line of every record: values of 4 bytes and more take one test of 16 bytes at a time (short
// ones as two overlapping words), without a call.
[[gnu::always_inline]] inline bool is_text_value(std::string_view value) noexcept {
    const char* p = value.data();
    const std::size_t n = value.size();
#if defined(__SSE2__)
    if (n >= 16) {
        __m128i bad = _mm_setzero_si128();
        for (std::size_t at = 0; at + 16 < n; at += 16) {
            bad = _mm_or_si128(
                bad, non_text_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at))));
        }
        bad = _mm_or_si128(
            bad, non_text_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))));
        return _mm_movemask_epi8(bad) == 0;
    }
    if (n >= 8) {
        const __m128i x =
            _mm_set_epi64x(static_cast<long long>(load_word<std::uint64_t>(p + n - 8)),
                           static_cast<long long>(load_word<std::uint64_t>(p)));
        return _mm_movemask_epi8(non_text_lanes(x)) == 0;
    }
    if (n >= 4) {
        // The lanes beyond the two words hold spaces, which are text.
        const __m128i x = _mm_set_epi32(0x20202020, 0x20202020,
                                        static_cast<int>(load_word<std::uint32_t>(p + n - 4)),
                                        static_cast<int>(load_word<std::uint32_t>(p)));
        return _mm_movemask_epi8(non_text_lanes(x)) == 0;
    }
#else
    if (n >= 8) {
        std::uint64_t bad = 0;
        for (std::size_t at = 0; at + 8 < n; at += 8) {
            bad |= non_text_bytes(load_word<std::uint64_t>(p + at));
        }
        return (bad | non_text_bytes(load_word<std::uint64_t>(p + n - 8))) == 0;
    }
    if (n >= 4) {
        return (non_text_bytes(load_word<std::uint32_t>(p)) |
                non_text_bytes(load_word<std::uint32_t>(p + n - 4))) == 0;
    }
#endif
    bool text = true;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        text &= c == '\t' || (c >= 0x20 && c <= 0x7E);
    }
    return text;
}

// Whether the 14 bytes at `p` are "content-length" in any case: two overlapping words with the
// letters' case bit set. Only the "-" is not a letter, and setting that bit would also take
// a carriage return for it, so it is compared as it stands.
inline bool is_content_length_name(const char* p) noexcept {
    constexpr std::uint64_t case_bits = 0x2020202020202020ULL;
    const std::uint64_t first = load_word<std::uint64_t>("content-");
    const std::uint64_t last = load_word<std::uint64_t>("t-length");
    return (((load_word<std::uint64_t>(p) | case_bits) ^ first) |
            ((load_word<std::uint64_t>(p + 6) | case_bits) ^ last)) == 0 &&
           p[7] == '-';
}

}  // namespace

HeaderPairs collect_header_pairs(const http::HeaderMap& headers) {
    HeaderPairs pairs;
    pairs.assign(headers, [](std::string_view value) { return http::is_text_header_value(value); });
    return pairs;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept {
    if (!value.empty() && value.front() == '+') {
        value.remove_prefix(1);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        n = n * 10 + digit;
    }
    return n;
}

namespace {

// Per byte, the sensitive word that starts with it (1 to 6), else 0.
constexpr std::string_view sensitive_words[] = {"",    "password", "secret",       "cookie",
                                                "key", "token",    "authorization"};
constexpr std::array<std::uint8_t, 256> sensitive_word_of = [] {
    std::array<std::uint8_t, 256> table{};
    table['p'] = 1;
    table['s'] = 2;
    table['c'] = 3;
    table['k'] = 4;
    table['t'] = 5;
    table['a'] = 6;
    return table;
}();

}  // namespace

bool is_sensitive_header(std::string_view name) noexcept {
    // One pass: each word starts with a letter of its own, so only the word that the byte at a
    // position starts can match there. The shortest word has three letters.
    if (name.size() < 3) {
        return false;
    }
    // The words are compared in place, a byte at a time after the second: header names are
    // short, and most candidates differ there, before a call to compare would pay off.
    const char* const p = name.data();
    const std::size_t n = name.size();
    for (std::size_t i = 0; i + 3 <= n; ++i) {
        const std::uint8_t word = sensitive_word_of[static_cast<unsigned char>(p[i])];
        if (word == 0) {
            continue;
        }
        const std::string_view w = sensitive_words[word];
        if (w.size() > n - i || p[i + 1] != w[1]) {
            continue;
        }
        std::size_t k = 2;
        while (k < w.size() && p[i + k] == w[k]) {
            ++k;
        }
        if (k == w.size()) {
            return true;
        }
    }
    return false;
}

long local_utc_offset(std::chrono::system_clock::time_point when) {
    // localtime_r takes the C library's time-zone lock, which every worker would contend on
    // once per request; the offset only changes on a whole second, so each thread asks once
    // per second.
    struct Cached {
        std::int64_t second = INT64_MIN;
        long offset = 0;
    };
    thread_local Cached cached;
    const std::int64_t second =
        std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    if (second == cached.second) {
        return cached.offset;
    }
    const auto t = static_cast<std::time_t>(second);
    std::tm local{};
    const long offset = localtime_r(&t, &local) == nullptr ? 0 : local.tm_gmtoff;
    cached = {second, offset};
    return offset;
}

std::string format_access_log_time(std::chrono::system_clock::time_point when,
                                   long utc_offset_seconds) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count() +
                         utc_offset_seconds;
    const auto t = static_cast<std::time_t>(seconds);
    std::tm shifted{};
    gmtime_r(&t, &shifted);
    const long magnitude = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
    return fmt::format("{:02}/{}/{:04}:{:02}:{:02}:{:02} {}{:02}{:02}", shifted.tm_mday,
                       months[shifted.tm_mon], shifted.tm_year + 1900, shifted.tm_hour,
                       shifted.tm_min, shifted.tm_sec, utc_offset_seconds < 0 ? '-' : '+',
                       magnitude / 3600, (magnitude % 3600) / 60);
}

// The log fields stay as the request left them: their texts are only made when an exporter
// writes them, on its own thread, so the request thread neither builds nor frees a map of
// copies.
HttpAccessLogRecord::HttpAccessLogRecord(AccessLogFields fields)
    : facts_(std::move(static_cast<AccessLogFacts&>(fields))) {
    path_ = append(fields.path);
    path_and_query_ = append(fields.path_and_query);
    method_ = append(fields.method);
    version_ = append(fields.version);
    scheme_ = append(fields.scheme);
    for (const HeaderPairs* pairs : {&fields.request_headers, &fields.response_headers}) {
        for (std::size_t i = 0; i < pairs->size(); ++i) {
            const auto [name, value] = (*pairs)[i];
            const Span at = append(name);
            append(value);
            lines_.push_back({at.offset, static_cast<std::uint32_t>(name.size()),
                              static_cast<std::uint32_t>(value.size())});
        }
        if (pairs == &fields.request_headers) {
            request_lines_ = static_cast<std::uint32_t>(lines_.size());
        }
    }
}

namespace {

// Blocks a thread keeps for reuse: enough for the records a busy thread has in flight (queued,
// being exported, on their way back); beyond it blocks go back to the allocator.
constexpr std::size_t kMaxPooledRecords = 1024;

// The memory of records (each with its reference count) that were freed on the thread that
// made them, the most recently freed on top: the next request writes memory this thread touched
// last, not the coldest block the allocator has.
struct RecordPool;
// The calling thread's pool once it has made a record; null again once the pool is gone.
thread_local RecordPool* record_pool_of_thread = nullptr;

struct RecordPool {
    std::vector<void*> free;
    std::size_t block_size = 0;
    RecordPool() { free.reserve(kMaxPooledRecords); }
    ~RecordPool() {
        // Records freed later in the thread's exit go back to the allocator.
        record_pool_of_thread = nullptr;
        for (void* block : free) {
            ::operator delete(block);
        }
    }
};

RecordPool& thread_record_pool() {
    // Made on first use and never destroyed before the thread ends: records can outlive the
    // request that took them.
    thread_local RecordPool pool;
    record_pool_of_thread = &pool;
    return pool;
}

// Takes blocks from the calling thread's pool and gives them back to it when they are freed on
// that thread; a block freed elsewhere goes back to the allocator.
template <typename T>
struct PooledRecordAllocator {
    using value_type = T;
    RecordPool* owner = nullptr;

    explicit PooledRecordAllocator(RecordPool* pool) : owner(pool) {}
    template <typename U>
    PooledRecordAllocator(const PooledRecordAllocator<U>& other) : owner(other.owner) {}  // NOLINT

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (n == 1 && owner->block_size == bytes && !owner->free.empty()) {
            void* block = owner->free.back();
            owner->free.pop_back();
            return static_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* block, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        RecordPool* here = record_pool_of_thread;
        if (n == 1 && here == owner && here->free.size() < kMaxPooledRecords &&
            (here->block_size == 0 || here->block_size == bytes)) {
            here->block_size = bytes;
            here->free.push_back(block);
            return;
        }
        ::operator delete(block);
    }
    template <typename U>
    bool operator==(const PooledRecordAllocator<U>& other) const {
        return owner == other.owner;
    }
};

}  // namespace

std::shared_ptr<HttpAccessLogRecord> acquire_access_log_record() {
    return std::allocate_shared<HttpAccessLogRecord>(
        PooledRecordAllocator<HttpAccessLogRecord>(&thread_record_pool()));
}

namespace detail {
std::size_t pooled_access_log_records() {
    return thread_record_pool().free.size();
}
}  // namespace detail

HttpAccessLogRecord::Span HttpAccessLogRecord::append(std::string_view text) {
    const std::size_t at = text_.size();
    text_.insert(text_.end(), text.begin(), text.end());
    return {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(text.size())};
}

void HttpAccessLogRecord::take_request(const http::HttpRequest& request, bool encrypted) {
    const std::string_view method = request.method;
    const std::string_view path = request.uri.path();
    std::string_view path_and_query;
    // A target without a leading "/" (an absolute form's authority-less rest) is logged with one.
    bool slash = false;
    if (request.uri.has_path()) {
        path_and_query = request.uri.path_and_query();
        if (path_and_query.empty()) {
            path_and_query = "/";
        } else if (path_and_query.front() != '/' && path_and_query.front() != '*') {
            slash = true;
        }
    }
    std::string_view version = http::http_version_text(request.version);
    if (version == "unknown") {
        version = "HTTP/unknown";
    }
    const std::string_view scheme = encrypted ? "https" : "http";
    // The request line's texts and the header lines are sized once and written in place.
    const std::size_t line_bytes = method.size() + path.size() + slash + path_and_query.size() +
                                   version.size() + scheme.size();
    std::size_t at = text_.size();
    text_.resize(at + line_bytes + header_bytes(request.headers) + kCopySlack,
                 boost::container::default_init);
    char* const base = text_.data();
    auto put = [&](std::string_view text) {
        const Span span{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(text.size())};
        http::copy_text(base + at, text.data(), text.size());
        at += text.size();
        return span;
    };
    method_ = put(method);
    path_ = put(path);
    if (request.uri.has_path()) {
        path_and_query_ = slash ? put("/") : Span{static_cast<std::uint32_t>(at), 0};
        path_and_query_.size += put(path_and_query).size;
    }
    version_ = put(version);
    scheme_ = put(scheme);
    write_lines<false>(request.headers, at);
    text_.erase(text_.end() - kCopySlack, text_.end());
    request_lines_ = static_cast<std::uint32_t>(lines_.size());
}

void HttpAccessLogRecord::take_response_headers(const http::HeaderMap& headers) {
    const std::size_t at = text_.size();
    text_.resize(at + header_bytes(headers) + kCopySlack, boost::container::default_init);
    write_lines<true>(headers, at);
    text_.erase(text_.end() - kCopySlack, text_.end());
}

std::size_t HttpAccessLogRecord::header_bytes(const http::HeaderMap& headers) noexcept {
    std::size_t bytes = 0;
    for (const http::HeaderField& field : headers) {
        bytes += field.name.size() + field.value.size();
    }
    return bytes;
}

namespace {

// Copies a header line's name or value to `out`, which has room for 16 bytes beyond it. A
// std::string's buffer always holds at least 16 bytes (the inline one is 16, and a longer text
// lives in a block larger than that), so a text of up to 16 bytes is one 16-byte move, whatever
// its length, and one of up to 32 two.
[[gnu::always_inline]] inline void copy_field_text(char* out, const std::string& text) noexcept {
#if defined(__SSE2__)
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n <= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return;
    }
    http::copy_text(out, p, n);
#else
    http::copy_text(out, text.data(), text.size());
#endif
}

}  // namespace

template <bool Response>
void HttpAccessLogRecord::write_lines(const http::HeaderMap& headers, std::size_t at) {
    // Every line is copied as it stands: readers leave out the values that are not text, off
    // the request's thread. The first Content-Length line of the response is marked for them.
    // The lines are sized once and written in place, without a capacity check per line.
    const std::size_t first_line = lines_.size();
    lines_.resize(first_line + headers.size(), boost::container::default_init);
    Line* line = lines_.data() + first_line;
    char* const base = text_.data();
    for (const http::HeaderField& field : headers) {
        const std::size_t name_size = field.name.size();
        const std::size_t value_size = field.value.size();
        copy_field_text(base + at, field.name);
        copy_field_text(base + at + name_size, field.value);
        if (Response && name_size == 14 && length_line_ == kNoLine &&
            is_content_length_name(field.name.data())) {
            length_line_ = static_cast<std::uint32_t>(line - lines_.data());
        }
        *line++ = {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(name_size),
                   static_cast<std::uint32_t>(value_size)};
        at += name_size + value_size;
    }
}

std::optional<std::uint64_t> HttpAccessLogRecord::content_length() const noexcept {
    // The first Content-Length line counts, and only when its value is text.
    if (length_line_ != kNoLine) {
        const Line& line = lines_[length_line_];
        const std::string_view value(text_.data() + line.offset + line.name_size, line.value_size);
        if (is_text_value(value)) {
            return parse_content_length(value);
        }
    }
    return facts_.content_length;
}

namespace {

// The field names of the header names this thread read lately, with the sensitive check's
// answer: readers meet the same dozen header names in record after record, and finding one here
// costs less than lowering it and scanning it for the sensitive words again.
constexpr std::size_t kCachedHeaderName = 46;
constexpr std::size_t kHeaderNameSlots = 128;
struct HeaderNameSlot {
    // 0 while the slot is empty: names of 1 to kCachedHeaderName bytes are kept.
    std::uint8_t size;
    bool sensitive;
    char name[kCachedHeaderName];
    char field[kCachedHeaderName];
};
thread_local std::array<HeaderNameSlot, kHeaderNameSlots> header_name_slots;

// Writes the field name of `header` (lower case, "-" as "_") at `out`; returns whether the log
// leaves the header out. None of the sensitive words holds "-" or "_", so the check reads the
// field name as well as the lowered header name.
bool lower_header_name(char* out, std::string_view header) noexcept {
    for (std::size_t i = 0; i < header.size(); ++i) {
        out[i] = field_name_chars[static_cast<unsigned char>(header[i])];
    }
    return is_sensitive_header(std::string_view(out, header.size()));
}

// Whether the `n` bytes at `a` and `b` are the same; names of up to 16 bytes (most header names)
// are compared as two words that overlap, without a call.
template <typename Word>
bool same_two_words(const char* a, const char* b, std::size_t n) noexcept {
    Word a0, a1, b0, b1;
    std::memcpy(&a0, a, sizeof(Word));
    std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b0, b, sizeof(Word));
    std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

bool same_name(const char* a, const char* b, std::size_t n) noexcept {
    if (n > 16) {
        return std::memcmp(a, b, n) == 0;
    }
    if (n >= 8) {
        return same_two_words<std::uint64_t>(a, b, n);
    }
    if (n >= 4) {
        return same_two_words<std::uint32_t>(a, b, n);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// Puts `header` in `slot`, in place of the name it held.
[[gnu::noinline]] const HeaderNameSlot& fill_header_name_slot(HeaderNameSlot& slot,
                                                              std::string_view header) noexcept {
    const char* p = header.data();
    const std::size_t n = header.size();
    slot.size = 0;
    std::memcpy(slot.name, p, n);
    slot.sensitive = lower_header_name(slot.field, header);
    slot.size = static_cast<std::uint8_t>(n);
    return slot;
}

// The slot holding `header` (1 to kCachedHeaderName bytes), filled when it held another name.
// Inlined into the readers' loop over the lines: the name is there nearly always.
[[gnu::always_inline]] inline const HeaderNameSlot& header_name_slot(
    std::string_view header) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(header.data());
    const std::size_t n = header.size();
    const std::size_t hash = n * 37 + p[0] + p[n - 1] * 5u + p[n / 2] * 11u;
    HeaderNameSlot& slot = header_name_slots[hash % kHeaderNameSlots];
    if (slot.size == n && same_name(slot.name, header.data(), n)) {
        return slot;
    }
    return fill_header_name_slot(slot, header);
}

}  // namespace

template <typename Take>
void HttpAccessLogRecord::each_line(std::size_t from, std::size_t to, Take&& take) const {
    std::string long_field;
    for (std::size_t i = from; i < to; ++i) {
        const Line& line = lines_[i];
        const std::string_view header(text_.data() + line.offset, line.name_size);
        const std::string_view value(text_.data() + line.offset + line.name_size, line.value_size);
        if (!is_text_value(value)) {
            continue;
        }
        std::string_view field;
        if (header.size() - 1 < kCachedHeaderName) {
            const HeaderNameSlot& slot = header_name_slot(header);
            if (slot.sensitive) {
                continue;
            }
            field = std::string_view(slot.field, header.size());
        } else {
            long_field.resize(header.size());
            if (lower_header_name(long_field.data(), header)) {
                continue;
            }
            field = long_field;
        }
        take(field, value);
    }
}

void HttpAccessLogRecord::visit_lines(observability::AccessLogFieldVisitor& visitor,
                                      std::string_view prefix, std::size_t from,
                                      std::size_t to) const {
    char name[64];
    std::string long_name;
    std::memcpy(name, prefix.data(), prefix.size());
    each_line(from, to, [&](std::string_view header, std::string_view value) {
        char* out = name;
        if (prefix.size() + header.size() > sizeof name) {
            long_name.assign(prefix);
            long_name.resize(prefix.size() + header.size());
            out = long_name.data();
        }
        std::memcpy(out + prefix.size(), header.data(), header.size());
        visitor.record_str(std::string_view(out, prefix.size() + header.size()), value);
    });
}

std::shared_ptr<const observability::LogFieldMap> HttpAccessLogRecord::log_fields() const {
    if (facts_.log_fields.empty()) {
        return nullptr;
    }
    auto texts = std::make_shared<observability::LogFieldMap>();
    for (const auto& [name, value] : facts_.log_fields) {
        texts->emplace(name, log_field_text(value));
    }
    return texts;
}

bool HttpAccessLogRecord::append_log_fields(std::string& out) const {
    const http::RequestLogFields& fields = facts_.log_fields;
    if (fields.empty()) {
        return false;
    }
    // Names are unique in the request's list; the prefix lists them in byte order.
    boost::container::small_vector<const http::RequestLogFields::value_type*, 8> order;
    for (const auto& field : fields) {
        order.push_back(&field);
    }
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    const std::size_t start = out.size();
    out += '[';
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += order[i]->first;
        out += '=';
        append_log_field_text(out, order[i]->second);
    }
    out += "] ";
    // As format_log_fields: a value from the request never breaks the log line.
    observability::remove_control_characters(out, start);
    return true;
}

void HttpAccessLogRecord::AddressText::assign(std::string_view from) {
    // An IPv6 address with a zone fits; anything longer is cut rather than overrun.
    size = static_cast<std::uint8_t>(std::min(from.size(), sizeof text));
    std::memcpy(text, from.data(), size);
}

// The plain and the canonical text of one address. Records in a row mostly share their
// server's address, and those of one connection their client's: the thread's recent texts
// hold them. An IPv4 address's canonical text is its plain text, which is not looked up twice.
void HttpAccessLogRecord::assign_ip_texts(AddressText& plain, AddressText& canonical,
                                          const boost::asio::ip::address& address) {
    plain.assign(http::recent_ip_text(address, false));
    if (address.is_v4()) {
        canonical.assign(plain.view());
    } else {
        canonical.assign(http::recent_ip_text(address, true));
    }
}

// Made by the first reader; several exporters may read one record at once. A flag of our own
// rather than std::call_once, which takes the C library's slow path for every new record.
const HttpAccessLogRecord::AddressTexts& HttpAccessLogRecord::address_texts() const {
    if (address_texts_state_.load(std::memory_order_acquire) == 2) {
        return address_texts_;
    }
    std::uint8_t expected = 0;
    if (!address_texts_state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        while (address_texts_state_.load(std::memory_order_acquire) != 2) {
            std::this_thread::yield();
        }
        return address_texts_;
    }
    if (facts_.client) {
        assign_ip_texts(address_texts_.client_ip, address_texts_.client_ip_canonical,
                        facts_.client->ip);
    }
    if (facts_.server) {
        assign_ip_texts(address_texts_.server_ip, address_texts_.server_ip_canonical,
                        facts_.server->ip);
    }
    address_texts_state_.store(2, std::memory_order_release);
    return address_texts_;
}

namespace {

// The record time's text, kept per thread for the second it was made for: the exporter that
// reads the records writes the same second for many of them in a row.
std::string_view access_log_time_text(std::chrono::system_clock::time_point when,
                                      long utc_offset_seconds) {
    struct Cached {
        std::int64_t second = INT64_MIN;
        long offset = 0;
        std::string text;
    };
    thread_local Cached cached;
    const std::int64_t second =
        std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    if (second != cached.second || utc_offset_seconds != cached.offset) {
        cached.text = format_access_log_time(when, utc_offset_seconds);
        cached.second = second;
        cached.offset = utc_offset_seconds;
    }
    return cached.text;
}

}  // namespace

void HttpAccessLogRecord::visit(observability::AccessLogFieldVisitor& visitor) const {
    const AddressTexts& texts = address_texts();
    const AccessLogFacts& f = facts_;
    visitor.record_str("path", view(path_));
    visitor.record_str("path_and_query", view(path_and_query_));
    visitor.record_str("method", view(method_));
    visitor.record_str("version", view(version_));
    visitor.record_str("scheme", view(scheme_));
    if (f.client) {
        visitor.record_str("client_ip", texts.client_ip.view());
        visitor.record_u64("client_port", f.client->port);
        visitor.record_str("client_ip_canonical", texts.client_ip_canonical.view());
    }
    if (f.server) {
        visitor.record_str("server_ip", texts.server_ip.view());
        visitor.record_u64("server_port", f.server->port);
        visitor.record_str("server_ip_canonical", texts.server_ip_canonical.view());
    }
    visitor.record_str("auth_user", f.auth_user ? std::string_view(*f.auth_user) : "-");
    visitor.record_u64("status", f.status);
    if (const std::optional<std::uint64_t> length = content_length()) {
        visitor.record_u64("content_length", *length);
    } else {
        visitor.record_str("content_length", "-");
    }
    visitor.record_f64("duration_secs", f.duration_secs);
    visitor.record_str("timestamp", access_log_time_text(f.timestamp, f.utc_offset_seconds));
    visit_lines(visitor, "header_", 0, request_lines_);
    visit_lines(visitor, "res_header_", request_lines_, lines_.size());
    if (f.trace_context) {
        visitor.record_str("trace_id", f.trace_context->trace_id_view());
        visitor.record_str("span_id", f.trace_context->span_id_view());
    }
    visit_log_fields(visitor);
}

void HttpAccessLogRecord::prefetch() const noexcept {
    // The texts in use and their lines, then everything after them: the spans, the facts and
    // the address texts, which readers all touch. The unused part of the inline text is left.
    core::prefetch_for_reading(text_.data(), text_.size());
    core::prefetch_for_reading(lines_.data(), lines_.size() * sizeof(Line));
    const char* tail = reinterpret_cast<const char*>(&request_lines_);
    core::prefetch_for_reading(
        tail, static_cast<std::size_t>(reinterpret_cast<const char*>(this + 1) - tail));
}

bool HttpAccessLogRecord::write_fields(observability::AccessLogFieldWriter& writer) const {
    const AddressTexts& texts = address_texts();
    const AccessLogFacts& f = facts_;
    observability::AccessLogCoreFields core;
    core.path = view(path_);
    core.path_and_query = view(path_and_query_);
    core.method = view(method_);
    core.version = view(version_);
    core.scheme = view(scheme_);
    if (f.client) {
        core.has_client = true;
        core.client_ip = texts.client_ip.view();
        core.client_ip_canonical = texts.client_ip_canonical.view();
        core.client_port = f.client->port;
    }
    if (f.server) {
        core.has_server = true;
        core.server_ip = texts.server_ip.view();
        core.server_ip_canonical = texts.server_ip_canonical.view();
        core.server_port = f.server->port;
    }
    core.auth_user = f.auth_user ? std::string_view(*f.auth_user) : "-";
    core.status = f.status;
    core.content_length = content_length();
    core.duration_secs = f.duration_secs;
    writer.core_fields(core);
    each_line(0, request_lines_, [&](std::string_view header, std::string_view value) {
        writer.header_line(false, header, value);
    });
    each_line(request_lines_, lines_.size(), [&](std::string_view header, std::string_view value) {
        writer.header_line(true, header, value);
    });
    visit_log_fields(writer);
    return true;
}

void HttpAccessLogRecord::visit_log_fields(observability::AccessLogFieldVisitor& visitor) const {
    for (const auto& [name, value] : facts_.log_fields) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    visitor.record_str(name, v);
                } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                    visitor.record_u64(name, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    visitor.record_f64(name, v);
                } else {
                    visitor.record_bool(name, v);
                }
            },
            value);
    }
}

}  // namespace tarvex::http_server
