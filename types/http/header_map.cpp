#include "types/http/header_map.hpp"

#include <cstdint>
#include <cstring>

#include <algorithm>

namespace tarvex::http {

namespace {
constexpr unsigned char ascii_lower(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) !=
            ascii_lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

namespace {

// Whether any of the eight bytes of `word` is a control byte (below 0x20, or 0x7F) or, with
// `high`, has its top bit set. Header values are checked for every response, so they are read a
// word at a time.
constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t tops = 0x8080808080808080ull;

bool word_has_special(std::uint64_t word, bool high) noexcept {
    std::uint64_t below_space = (word - ones * 0x20) & ~word & tops;
    std::uint64_t x = word ^ (ones * 0x7F);
    std::uint64_t del = (x - ones) & ~x & tops;
    return (below_space | del | (high ? (word & tops) : 0)) != 0;
}

// The length of the prefix of `value` that is made of whole words free of special bytes.
std::size_t plain_prefix(std::string_view value, bool high) noexcept {
    std::size_t at = 0;
    while (at + 8 <= value.size()) {
        std::uint64_t word;
        std::memcpy(&word, value.data() + at, 8);
        if (word_has_special(word, high))
            break;
        at += 8;
    }
    return at;
}

}  // namespace

bool is_text_header_value(std::string_view value) noexcept {
    value.remove_prefix(plain_prefix(value, true));
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

bool is_writable_header_value(std::string_view value) noexcept {
    value.remove_prefix(plain_prefix(value, false));
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

void HeaderMap::append(std::string name, std::string value) {
    fields_.push_back(HeaderField{std::move(name), std::move(value)});
}

void HeaderMap::set(std::string_view name, std::string value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const HeaderField& f) { return iequals(f.name, name); });
    if (first == fields_.end()) {
        fields_.push_back(HeaderField{std::string(name), std::move(value)});
        return;
    }
    first->value = std::move(value);
    auto rest = std::remove_if(std::next(first), fields_.end(),
                               [&](const HeaderField& f) { return iequals(f.name, name); });
    fields_.erase(rest, fields_.end());
}

std::size_t HeaderMap::erase(std::string_view name) {
    const auto before = fields_.size();
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const HeaderField& f) { return iequals(f.name, name); }),
                  fields_.end());
    return before - fields_.size();
}

const HeaderField* HeaderMap::find_field(std::string_view name) const noexcept {
    for (const HeaderField& field : fields_) {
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
        std::count_if(fields_.begin(), fields_.end(),
                      [&](const HeaderField& f) { return iequals(f.name, name); }));
}

}  // namespace tarvex::http
