#include "types/http/html.hpp"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvex::http {

namespace {

// For each byte, its replacement, or an empty view when the byte stands for itself.
constexpr std::array<std::string_view, 256> html_replacements = [] {
    std::array<std::string_view, 256> table{};
    table[static_cast<unsigned char>('&')] = "&amp;";
    table[static_cast<unsigned char>('<')] = "&lt;";
    table[static_cast<unsigned char>('>')] = "&gt;";
    table[static_cast<unsigned char>('"')] = "&quot;";
    table[static_cast<unsigned char>('\'')] = "&#x27;";
    return table;
}();

// The index of the first byte at or after `from` that needs a replacement, or text.size().
std::size_t next_special(std::string_view text, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    // Sixteen bytes at a time: trace identities, titles and file names are mostly plain.
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i quot = _mm_set1_epi8('"');
    const __m128i apos = _mm_set1_epi8('\'');
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, amp), _mm_cmpeq_epi8(chunk, lt)),
                         _mm_or_si128(_mm_cmpeq_epi8(chunk, gt), _mm_cmpeq_epi8(chunk, quot))),
            _mm_cmpeq_epi8(chunk, apos));
        if (const int mask = _mm_movemask_epi8(hits); mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    for (; i < text.size(); ++i) {
        if (!html_replacements[static_cast<unsigned char>(text[i])].empty()) {
            return i;
        }
    }
    return i;
}

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) {
    std::size_t run = 0;
    for (std::size_t i = next_special(text, 0); i < text.size(); i = next_special(text, i + 1)) {
        out.append(text.data() + run, i - run)
            .append(html_replacements[static_cast<unsigned char>(text[i])]);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_html_escaped(out, text);
    return out;
}

}  // namespace tarvex::http
