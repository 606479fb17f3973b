#pragma once

// A span's key: its identity in the process, by which its end, its children and its steps name
// it. The server numbers its spans "{kind}:{n}" from 64-bit sequences, and every such key lies
// inline, so making, copying and keeping one never allocates, however large its number has
// grown. A longer text (the key a stage step's event form derives from its parent's and the
// stage's name) is kept on the heap.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace tarvex::observability {

class SpanKey {
  public:
    // "error-pipeline", the longest kind the server numbers, its ':' and the 20 digits of a
    // 64-bit number.
    static constexpr std::size_t kInline = 39;

    SpanKey() noexcept = default;
    SpanKey(std::string_view text) { assign(text); }                       // NOLINT: keys are texts
    SpanKey(const char* text) : SpanKey(std::string_view(text)) {}         // NOLINT
    SpanKey(const std::string& text) : SpanKey(std::string_view(text)) {}  // NOLINT

    void assign(std::string_view text) {
        if (text.size() <= kInline) {
            if (!text.empty())
                std::memcpy(inline_, text.data(), text.size());
            size_ = static_cast<std::uint8_t>(text.size());
            long_.clear();
        } else {
            long_.assign(text);
            size_ = kLong;
        }
    }
    SpanKey& append(std::string_view text) {
        const std::string_view now = view();
        if (now.size() + text.size() <= kInline) {
            if (!text.empty())
                std::memcpy(inline_ + size_, text.data(), text.size());
            size_ = static_cast<std::uint8_t>(now.size() + text.size());
        } else {
            if (size_ != kLong) {
                long_.assign(now);
                size_ = kLong;
            }
            long_.append(text);
        }
        return *this;
    }
    // The text of "{kind}:" and the digits, which together fit inline.
    static SpanKey numbered(std::string_view kind, std::string_view digits) noexcept {
        SpanKey key;
        std::memcpy(key.inline_, kind.data(), kind.size());
        key.inline_[kind.size()] = ':';
        std::memcpy(key.inline_ + kind.size() + 1, digits.data(), digits.size());
        key.size_ = static_cast<std::uint8_t>(kind.size() + 1 + digits.size());
        return key;
    }

    std::string_view view() const noexcept {
        return size_ == kLong ? std::string_view(long_) : std::string_view(inline_, size_);
    }
    operator std::string_view() const noexcept { return view(); }  // NOLINT
    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return size_ == 0; }
    // True for a key held inline (every numbered key): it owns no heap block.
    bool is_inline() const noexcept { return size_ != kLong; }

    friend bool operator==(const SpanKey& a, std::string_view b) noexcept { return a.view() == b; }
    friend std::string operator+(std::string text, const SpanKey& key) {
        return std::move(text.append(key.view()));
    }
    friend std::ostream& operator<<(std::ostream& out, const SpanKey& key) {
        return out << key.view();
    }

  private:
    static constexpr std::uint8_t kLong = 0xff;
    static_assert(kInline < kLong);

    char inline_[kInline]{};
    std::uint8_t size_ = 0;  // kLong: the text is long_
    std::string long_;
};

}  // namespace tarvex::observability
