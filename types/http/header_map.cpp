#include "types/http/header_map.hpp"
#include "types/http/short_copy.hpp"

#include <cstdint>
#include <cstring>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvex::http {

namespace {

constexpr unsigned char ascii_lower(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t tops = 0x8080808080808080ull;

std::uint64_t load8(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// A text of 4 to 8 bytes as one word: its first four bytes and its last four, which overlap
// when it is shorter than 8.
std::uint64_t load4x2(const char* p, std::size_t n) noexcept {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    return first | (static_cast<std::uint64_t>(last) << 32);
}

constexpr std::uint64_t upper_bits(std::uint64_t word) noexcept {
    return detail::ascii_upper_bits(word);
}

// Every byte A-Z of the word in lower case, the others unchanged.
constexpr std::uint64_t lower_word(std::uint64_t word) noexcept {
    return word | (upper_bits(word) >> 2);
}

// Whether any of the eight bytes of `word` is a control byte (below 0x20, or 0x7F) or, with
// `high`, has its top bit set. Tab counts as special here; callers check exactly when this
// finds anything.
template <bool high>
bool word_has_special(std::uint64_t word) noexcept {
    std::uint64_t below_space = (word - ones * 0x20) & ~word & tops;
    std::uint64_t x = word ^ (ones * 0x7F);
    std::uint64_t del = (x - ones) & ~x & tops;
    return (below_space | del | (high ? (word & tops) : 0)) != 0;
}

// Whether `value` may hold a byte that word_has_special flags. Header values are checked for
// every response line, so they are read sixteen or eight bytes at a time, the last block
// overlapping the one before; the scan is made for each kind of check and inlined into it.
template <bool high>
[[gnu::always_inline]] inline bool may_have_special(std::string_view value) noexcept {
    const char* p = value.data();
    const std::size_t n = value.size();
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i max_control = _mm_set1_epi8(0x1F);
        const __m128i del = _mm_set1_epi8(0x7F);
        __m128i found = _mm_setzero_si128();
        auto block = [&](const char* at) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, max_control), x);
            __m128i top;
            if constexpr (high) {
                top = _mm_cmpeq_epi8(_mm_max_epu8(x, del), x);
            } else {
                top = _mm_cmpeq_epi8(x, del);
            }
            found = _mm_or_si128(found, _mm_or_si128(control, top));
        };
        for (std::size_t at = 0; at + 16 <= n; at += 16) {
            block(p + at);
        }
        block(p + n - 16);
        return _mm_movemask_epi8(found) != 0;
    }
#else
    if (n >= 16) {
        for (std::size_t at = 0; at + 8 <= n; at += 8) {
            if (word_has_special<high>(load8(p + at))) {
                return true;
            }
        }
        return word_has_special<high>(load8(p + n - 8));
    }
#endif
    if (n >= 8) {
        return word_has_special<high>(load8(p)) || word_has_special<high>(load8(p + n - 8));
    }
    if (n >= 4) {
        return word_has_special<high>(load4x2(p, n));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7F || (high && c >= 0x80)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool iequals_same_size(const char* a, const char* b, std::size_t n) noexcept {
    if (n >= 8) {
        for (std::size_t at = 0; at + 8 <= n; at += 8) {
            if (lower_word(load8(a + at)) != lower_word(load8(b + at))) {
                return false;
            }
        }
        return lower_word(load8(a + n - 8)) == lower_word(load8(b + n - 8));
    }
    if (n >= 4) {
        return lower_word(load4x2(a, n)) == lower_word(load4x2(b, n));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) !=
            ascii_lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_text_header_value(std::string_view value) noexcept {
    if (!may_have_special<true>(value)) {
        return true;
    }
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

bool is_writable_header_value(std::string_view value) noexcept {
    if (!may_have_special<false>(value)) {
        return true;
    }
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

bool copy_writable_header_value(char* out, std::string_view value) noexcept {
    const char* p = value.data();
    const std::size_t n = value.size();
    bool special = false;
    if (n >= 16) {
#if defined(__SSE2__)
        const __m128i max_control = _mm_set1_epi8(0x1F);
        const __m128i del = _mm_set1_epi8(0x7F);
        __m128i found = _mm_setzero_si128();
        auto block = [&](std::size_t at) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), x);
            const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, max_control), x);
            found = _mm_or_si128(found, _mm_or_si128(control, _mm_cmpeq_epi8(x, del)));
        };
        for (std::size_t at = 0; at + 16 <= n; at += 16) {
            block(at);
        }
        block(n - 16);
        special = _mm_movemask_epi8(found) != 0;
#else
        std::memcpy(out, p, n);
        special = may_have_special<false>(value);
#endif
    } else if (n >= 8) {
        // Two words that overlap unless the value is eight bytes long.
        const auto [first, last] = copy_as_two_words<std::uint64_t>(out, p, n);
        special = word_has_special<false>(first) || word_has_special<false>(last);
    } else if (n >= 4) {
        const auto [first, last] = copy_as_two_words<std::uint32_t>(out, p, n);
        special = word_has_special<false>(first | (static_cast<std::uint64_t>(last) << 32));
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            out[i] = p[i];
            special |= c < 0x20 || c == 0x7F;
        }
    }
    // Tab counts as special in the fast checks; only then is every byte looked at.
    return !special || is_writable_header_value(value);
}

namespace {

void trim(std::string& text) noexcept {
    if (text.capacity() > detail::kKeptTextRoom) [[unlikely]] {
        std::string().swap(text);
    }
}

detail::FieldBlock take_block(std::size_t room) {
    if (room == HeaderMap::response_room) {
        return detail::KeptFieldBlocks<HeaderMap::response_room>::take();
    }
    if (room == HeaderMap::request_room) {
        return detail::KeptFieldBlocks<HeaderMap::request_room>::take();
    }
    return detail::FieldBlock{std::allocator<HeaderField>().allocate(room), 0,
                              static_cast<std::uint32_t>(room)};
}

void give_block(detail::FieldBlock block) noexcept {
    if (block.room == HeaderMap::response_room) {
        detail::KeptFieldBlocks<HeaderMap::response_room>::give(block);
    } else if (block.room == HeaderMap::request_room) {
        detail::KeptFieldBlocks<HeaderMap::request_room>::give(block);
    } else {
        std::destroy_n(block.lines, block.made);
        std::allocator<HeaderField>().deallocate(block.lines, block.room);
    }
}

// The room of a map that takes `n` lines at once: a kept size when one holds them.
std::size_t room_for(std::size_t n) noexcept {
    if (n <= HeaderMap::response_room) {
        return HeaderMap::response_room;
    }
    return n <= HeaderMap::request_room ? HeaderMap::request_room : n;
}

}  // namespace

HeaderMap::HeaderMap(const HeaderMap& other) {
    if (other.size_ > 0) {
        reserve(room_for(other.size_));
        for (const HeaderField& field : other) {
            append(std::string_view(field.name), std::string_view(field.value));
        }
    }
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
    if (this != &other) {
        clear();
        if (other.size_ > block_.room) {
            // The lines there are go to the bigger block, which takes them all at once.
            grow(room_for(other.size_));
        }
        for (const HeaderField& field : other) {
            append(std::string_view(field.name), std::string_view(field.value));
        }
    }
    return *this;
}

void HeaderMap::grow(std::size_t room) {
    detail::FieldBlock grown = take_block(room);
    // The lines move over: into lines the new block has made, else into new ones.
    for (std::uint32_t i = 0; i < size_; ++i) {
        HeaderField& from = block_.lines[i];
        if (i < grown.made) {
            grown.lines[i].name.swap(from.name);
            grown.lines[i].value.swap(from.value);
        } else {
            ::new (static_cast<void*>(grown.lines + i)) HeaderField(std::move(from));
        }
    }
    if (grown.made < size_) {
        grown.made = size_;
    }
    if (block_.lines != nullptr) {
        // What the old lines hold now is what the new block's lines held: no long text.
        for (std::uint32_t i = 0; i < size_; ++i) {
            trim(block_.lines[i].name);
            trim(block_.lines[i].value);
        }
        give_block(block_);
    }
    block_ = grown;
}

void HeaderMap::shrink_to(std::size_t n) noexcept {
    // Every map that goes runs this over all its lines. The block and the count are read once:
    // a store into a string could otherwise be one into them, and they would be read again for
    // every line.
    HeaderField* const lines = block_.lines;
    const std::size_t size = size_;
    for (std::size_t i = n; i < size; ++i) {
        trim(lines[i].name);
        trim(lines[i].value);
    }
    size_ = static_cast<std::uint32_t>(n);
}

void HeaderMap::release() noexcept {
    if (block_.lines != nullptr) {
        shrink_to(0);
        give_block(block_);
        block_ = {};
    }
}

void HeaderMap::append(std::string name, std::string value) {
    HeaderField& line = next_line();
    line.name = std::move(name);
    line.value = std::move(value);
    ++size_;
}

void HeaderMap::set(std::string_view name, std::string value) {
    HeaderField* lines = block_.lines;
    HeaderField* end = lines + size_;
    HeaderField* first =
        std::find_if(lines, end, [&](const HeaderField& f) { return iequals(f.name, name); });
    if (first == end) {
        append(name, std::move(value));
        return;
    }
    first->value = std::move(value);
    HeaderField* rest = std::remove_if(std::next(first), end,
                                       [&](const HeaderField& f) { return iequals(f.name, name); });
    shrink_to(static_cast<std::size_t>(rest - lines));
}

std::size_t HeaderMap::erase(std::string_view name) {
    HeaderField* lines = block_.lines;
    const std::size_t before = size_;
    HeaderField* rest = std::remove_if(lines, lines + size_,
                                       [&](const HeaderField& f) { return iequals(f.name, name); });
    shrink_to(static_cast<std::size_t>(rest - lines));
    return before - size_;
}

const HeaderField* HeaderMap::find_field(std::string_view name) const noexcept {
    for (const HeaderField& field : *this) {
        if (iequals(field.name, name)) {
            return &field;
        }
    }
    return nullptr;
}

std::optional<std::string_view> HeaderMap::find(std::string_view name) const noexcept {
    const HeaderField* field = find_field(name);
    if (field == nullptr) {
        return std::nullopt;
    }
    return std::string_view(field->value);
}

std::size_t HeaderMap::count(std::string_view name) const noexcept {
    return static_cast<std::size_t>(
        std::count_if(begin(), end(), [&](const HeaderField& f) { return iequals(f.name, name); }));
}

bool HeaderMap::operator==(const HeaderMap& other) const noexcept {
    return std::equal(begin(), end(), other.begin(), other.end(),
                      [](const HeaderField& a, const HeaderField& b) {
                          return a.name == b.name && a.value == b.value;
                      });
}

}  // namespace tarvex::http
