#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tarvex::http {

// Copies `n` bytes, where sizeof(Word) <= n <= 2 * sizeof(Word), as two loads and two stores of
// a word that overlap unless `n` is exactly two words: no call and no loop for the short names
// and values that make up most header lines. Answers the two words, for callers that also look
// at the bytes.
template <class Word>
inline std::pair<Word, Word> copy_as_two_words(char* out, const char* p, std::size_t n) noexcept {
    Word first;
    Word last;
    std::memcpy(&first, p, sizeof(Word));
    std::memcpy(&last, p + n - sizeof(Word), sizeof(Word));
    std::memcpy(out, &first, sizeof(Word));
    std::memcpy(out + n - sizeof(Word), &last, sizeof(Word));
    return {first, last};
}

// Copies `n` bytes without a call for the short texts that make up most names and values: two
// overlapping words for 4 to 16 bytes, a byte loop below, memcpy above.
inline void copy_short(char* out, const char* p, std::size_t n) noexcept {
    if (n > 16) {
        std::memcpy(out, p, n);
    } else if (n >= 8) {
        copy_as_two_words<std::uint64_t>(out, p, n);
    } else if (n >= 4) {
        copy_as_two_words<std::uint32_t>(out, p, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = p[i];
        }
    }
}

// The same, with two overlapping 16-byte words for 17 to 32 bytes: span names, attribute names
// and header names of that length are common enough to be worth the extra branch.
inline void copy_text(char* out, const char* p, std::size_t n) noexcept {
    if (n <= 16) {
        copy_short(out, p, n);
    } else if (n <= 32) {
        struct Word16 {
            unsigned char bytes[16];
        };
        copy_as_two_words<Word16>(out, p, n);
    } else {
        std::memcpy(out, p, n);
    }
}

}  // namespace tarvex::http
