#pragma once

#include <cstddef>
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

}  // namespace tarvex::http
