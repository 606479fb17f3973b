#pragma once

// The header fields of a request or a response: an ordered list of name/value pairs. Names keep
// the case they arrived in (an HTTP/1.1 upstream sees them as the client wrote them) and are
// compared without regard to ASCII case; a name may occur several times and every line is kept
// in arrival order. The map stores what it is given: the protocol readers check names and
// values as they read them, and writers check values with is_writable_header_value.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "types/http/recycled_block.hpp"

namespace tarvex::http {

// ASCII case-insensitive equality of two texts of `size` bytes.
bool iequals_same_size(const char* a, const char* b, std::size_t size) noexcept;

// ASCII case-insensitive equality; bytes outside A-Z compare exactly. The length test and a look
// at the first byte are inline: header lookups compare a name against every line, and most lines
// differ in length or in their first letter. Two bytes that are equal without regard to case
// differ at most in the case bit (0x20), so bytes that differ elsewhere settle it.
inline bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           (a.empty() || (((static_cast<unsigned char>(a[0]) ^ static_cast<unsigned char>(b[0])) &
                           ~0x20u) == 0 &&
                          iequals_same_size(a.data(), b.data(), a.size())));
}

// Calls f(token) for every element of a comma-separated field value (Connection, say), trimmed
// of spaces and tabs; empty elements are skipped. When f returns bool, false ends the walk.
template <typename F>
void for_each_list_token(std::string_view value, F&& f) {
    std::size_t at = 0;
    while (at <= value.size()) {
        const std::size_t comma = value.find(',', at);
        std::string_view part =
            value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) {
            part.remove_prefix(1);
        }
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) {
            part.remove_suffix(1);
        }
        if (!part.empty()) {
            if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
                if (!f(part)) {
                    return;
                }
            } else {
                f(part);
            }
        }
        if (comma == std::string_view::npos) {
            return;
        }
        at = comma + 1;
    }
}

// Whether a comma-separated field value lists `token`, compared without regard to case.
inline bool list_has_token(std::string_view value, std::string_view token) noexcept {
    bool found = false;
    for_each_list_token(value, [&](std::string_view part) {
        found = iequals(part, token);
        return !found;
    });
    return found;
}

// The fields that describe one connection rather than the message (Connection, Keep-Alive,
// Proxy-Connection, Transfer-Encoding, Upgrade): neither HTTP/2 nor a response the HTTP/1
// driver frames itself passes them on. The length tells the candidates apart before any
// comparison; every field of a response head comes by here.
inline bool is_connection_specific_field(std::string_view name) noexcept {
    switch (name.size()) {
        case 7:
            return iequals(name, "upgrade");
        case 10:
            return iequals(name, "connection") || iequals(name, "keep-alive");
        case 16:
            return iequals(name, "proxy-connection");
        case 17:
            return iequals(name, "transfer-encoding");
        default:
            return false;
    }
}

// A received value read as text: only visible ASCII (0x20 to 0x7E) and tab are admitted.
bool is_text_header_value(std::string_view value) noexcept;

// A value we may write: no byte below 0x20 other than tab, and no 0x7F. Bytes from 0x80 up pass.
bool is_writable_header_value(std::string_view value) noexcept;

// Copies `value` to `out` (room for value.size() bytes) and tells whether it is writable, as
// is_writable_header_value does: one pass over the bytes instead of a check and then a copy.
// What `out` holds is unspecified when the value is not writable.
bool copy_writable_header_value(char* out, std::string_view value) noexcept;

namespace detail {
// The top bit of every byte A-Z of the word: each byte's low seven bits are compared with both
// ends by one addition (no carry crosses a byte), and bytes from 0x80 up are left out.
constexpr std::uint64_t ascii_upper_bits(std::uint64_t word) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t tops = 0x8080808080808080ull;
    const std::uint64_t low7 = word & ~tops;
    const std::uint64_t at_least_a = low7 + ones * (0x80 - 'A');
    const std::uint64_t above_z = low7 + ones * (0x80 - 'Z' - 1);
    return at_least_a & ~above_z & ~word & tops;
}
}  // namespace detail

// Whether the text holds a byte A-Z. Inline, since it runs for every field name written: a name
// of 4 to 16 bytes takes one or two overlapping loads, without a call or a loop.
inline bool has_ascii_upper(std::string_view text) noexcept {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n >= 8) {
        std::uint64_t word;
        for (std::size_t at = 0; at + 8 < n; at += 8) {
            std::memcpy(&word, p + at, 8);
            if (detail::ascii_upper_bits(word) != 0) {
                return true;
            }
        }
        std::memcpy(&word, p + n - 8, 8);
        return detail::ascii_upper_bits(word) != 0;
    }
    if (n >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        return detail::ascii_upper_bits(first | (static_cast<std::uint64_t>(last) << 32)) != 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] >= 'A' && p[i] <= 'Z') {
            return true;
        }
    }
    return false;
}

struct HeaderField {
    std::string name;
    std::string value;
};

namespace detail {
// The most room a line that is not in use keeps for the next line made in its place: longer
// texts go when the line leaves use, so that a thread's kept blocks hold little memory.
inline constexpr std::size_t kKeptTextRoom = 128;

// A block of a map's lines: `made` of its `room` lines are made (the first ones).
struct FieldBlock {
    HeaderField* lines = nullptr;
    std::uint32_t made = 0;
    std::uint32_t room = 0;
};

// A thread's kept blocks of N lines for the next maps. A kept block's made lines stay made, and
// their strings keep the room they had (up to kKeptTextRoom bytes), so that the next map writes
// its names and values into that room: a Last-Modified date, a Vary list or a User-Agent, too
// long for a string's inline room, then costs no trip to the allocator either.
template <std::size_t N>
class KeptFieldBlocks {
  public:
    // Enough for the maps a few connections' worth of concurrent HTTP/2 streams hold.
    static constexpr std::size_t kKept = 32;

    // A kept block, or one with no line made when there is none.
    static FieldBlock take() {
#if !defined(__SANITIZE_ADDRESS__)
        FieldBlock block;
        if (Blocks::take(block)) {
            return block;
        }
#endif
        return FieldBlock{std::allocator<HeaderField>().allocate(N), 0, N};
    }
    // Keeps the block for the next map, or frees it.
    static void give(FieldBlock block) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
        if (Blocks::keep(block)) {
            return;
        }
#endif
        free(block);
    }
    static void free(FieldBlock block) noexcept {
        std::destroy_n(block.lines, block.made);
        std::allocator<HeaderField>().deallocate(block.lines, N);
    }

  private:
    struct Release {
        void operator()(FieldBlock block) const noexcept { free(block); }
    };
    using Blocks = ThreadKept<FieldBlock, kKept, Release>;
};

// Writes `text` into a string that exists already, keeping its room where it can.
template <typename Text>
[[gnu::always_inline]] inline void assign_text(std::string& out, Text&& text) {
    if constexpr (std::is_same_v<std::remove_cvref_t<Text>, std::string> &&
                  !std::is_const_v<std::remove_reference_t<Text>> &&
                  std::is_rvalue_reference_v<Text&&>) {
        // A string of its own that is moved in: its bytes, or its block when it has one.
        out = std::move(text);
    } else if constexpr (std::is_convertible_v<Text&&, std::string_view>) {
        // Not assign(), which allows for the text lying within the string: no line's text is
        // its own source.
        const std::string_view view(text);
        out.clear();
        out.append(view.data(), view.size());
    } else {
        out = std::string(std::forward<Text>(text));
    }
}
}  // namespace detail

class HeaderMap {
  public:
    using const_iterator = const HeaderField*;
    // The room a protocol reader takes for a received head at its first line: storage of this
    // size is kept per thread, like the eight lines a response's first line makes room for.
    static constexpr std::size_t request_room = 16;
    // Responses carry half a dozen lines or more: the first line makes room for eight, one
    // block instead of four growths.
    static constexpr std::size_t response_room = 8;

    HeaderMap() = default;
    HeaderMap(const HeaderMap& other);
    HeaderMap(HeaderMap&& other) noexcept
        : block_(std::exchange(other.block_, {})), size_(std::exchange(other.size_, 0)) {}
    HeaderMap& operator=(const HeaderMap& other);
    HeaderMap& operator=(HeaderMap&& other) noexcept {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, {});
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~HeaderMap() { release(); }

    // Appends one more line; existing lines of the same name stay.
    void append(std::string name, std::string value);
    // The same for names and values that are not strings yet (literals, views): the line's
    // strings are written in place, into the room a line of an earlier map left.
    template <typename Name, typename Value>
    requires std::constructible_from<std::string, Name&&> &&
        std::constructible_from<std::string, Value&&>
    [[gnu::always_inline]] void append(Name&& name, Value&& value) {
        HeaderField& line = next_line();
        detail::assign_text(line.name, as_text(std::forward<Name>(name)));
        detail::assign_text(line.value, as_text(std::forward<Value>(value)));
        ++size_;
    }
    // Replaces every line of the name by one line with this value (appended at the end when the
    // name was missing, otherwise in the place of the first line).
    void set(std::string_view name, std::string value);
    // Removes every line of the name; returns how many went.
    std::size_t erase(std::string_view name);

    // The first line's value; none when the name is missing.
    std::optional<std::string_view> find(std::string_view name) const noexcept;
    const HeaderField* find_field(std::string_view name) const noexcept;
    // The first line's value, to change in place; null when the name is missing.
    std::string* find_value_mut(std::string_view name) noexcept {
        const HeaderField* field = find_field(name);
        return field ? &const_cast<HeaderField*>(field)->value : nullptr;
    }
    bool contains(std::string_view name) const noexcept { return find_field(name) != nullptr; }
    std::size_t count(std::string_view name) const noexcept;

    // Calls f(value) for every line of the name in order until it returns false.
    template <typename F>
    void for_each_value(std::string_view name, F&& f) const {
        for (const HeaderField& field : *this) {
            if (iequals(field.name, name) && !f(std::string_view(field.value))) {
                return;
            }
        }
    }

    const_iterator begin() const noexcept { return block_.lines; }
    const_iterator end() const noexcept { return block_.lines + size_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept { shrink_to(0); }
    void reserve(std::size_t n) {
        if (n > block_.room) {
            grow(n);
        }
    }

    bool operator==(const HeaderMap& other) const noexcept;

  private:
    // A literal as a view, measured where it is written (the length is known there), not where
    // the line's string is made.
    template <typename Text>
    [[gnu::always_inline]] static decltype(auto) as_text(Text&& text) noexcept {
        if constexpr (std::is_array_v<std::remove_reference_t<Text>>) {
            return std::string_view(text);
        } else {
            return std::forward<Text>(text);
        }
    }

    // The line after the last, made (an earlier map's, or a new empty one) but not counted yet.
    HeaderField& next_line() {
        if (size_ == block_.room) [[unlikely]] {
            grow(block_.room == 0 ? response_room : 2 * block_.room);
        }
        HeaderField* line = block_.lines + size_;
        if (size_ == block_.made) {
            ::new (static_cast<void*>(line)) HeaderField();
            ++block_.made;
        }
        return *line;
    }
    // Makes room for `room` lines, keeping the ones there are.
    void grow(std::size_t room);
    // Lets go of the lines from `n` on: they stay made, without their long texts.
    void shrink_to(std::size_t n) noexcept;
    // Hands the block back (to the thread's kept blocks when it is of a kept size).
    void release() noexcept;

    detail::FieldBlock block_;
    std::uint32_t size_ = 0;
};

inline bool operator==(const HeaderField& a, const HeaderField& b) {
    return a.name == b.name && a.value == b.value;
}

}  // namespace tarvex::http
