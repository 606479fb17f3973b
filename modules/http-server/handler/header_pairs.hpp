#pragma once

// The header lines an access-log record keeps: every name and value copied into one text
// buffer, and the usual number of lines held inline, so a record's headers cost one
// allocation instead of two per header line.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace tarvex::http_server {

class HeaderPairs {
  public:
    using value_type = std::pair<std::string_view, std::string_view>;

    HeaderPairs() = default;
    HeaderPairs(std::initializer_list<value_type> pairs) {
        std::size_t bytes = 0;
        for (const auto& [name, value] : pairs)
            bytes += name.size() + value.size();
        reserve(pairs.size(), bytes);
        for (const auto& [name, value] : pairs)
            add(name, value);
    }

    void reserve(std::size_t lines, std::size_t bytes) {
        lines_.reserve(lines);
        text_.reserve(bytes);
    }
    void add(std::string_view name, std::string_view value) {
        lines_.push_back({static_cast<std::uint32_t>(text_.size()),
                          static_cast<std::uint32_t>(name.size()),
                          static_cast<std::uint32_t>(value.size())});
        text_.append(name);
        text_.append(value);
    }

    // Replaces the lines with the fields (objects with `name` and `value`) whose value `keep`
    // accepts. The text is sized once for all of them and written in place, the fields
    // counted first: a record copies its headers this way on every request.
    template <typename Fields, typename Keep>
    void assign(const Fields& fields, Keep&& keep) {
        std::size_t lines = 0;
        std::size_t bytes = 0;
        for (const auto& field : fields) {
            ++lines;
            bytes += field.name.size() + field.value.size();
        }
        lines_.clear();
        lines_.reserve(lines);
        text_.resize(bytes);
        char* const out = text_.data();
        std::size_t offset = 0;
        for (const auto& field : fields) {
            if (!keep(field.value))
                continue;
            lines_.push_back({static_cast<std::uint32_t>(offset),
                              static_cast<std::uint32_t>(field.name.size()),
                              static_cast<std::uint32_t>(field.value.size())});
            std::memcpy(out + offset, field.name.data(), field.name.size());
            offset += field.name.size();
            std::memcpy(out + offset, field.value.data(), field.value.size());
            offset += field.value.size();
        }
        text_.resize(offset);
    }

    std::size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    value_type operator[](std::size_t i) const {
        const Line& line = lines_[i];
        const std::string_view text(text_);
        return {text.substr(line.offset, line.name_size),
                text.substr(line.offset + line.name_size, line.value_size)};
    }

    bool operator==(const HeaderPairs& other) const {
        if (size() != other.size())
            return false;
        for (std::size_t i = 0; i < size(); ++i)
            if ((*this)[i] != other[i])
                return false;
        return true;
    }

  private:
    struct Line {
        std::uint32_t offset;
        std::uint32_t name_size;
        std::uint32_t value_size;
    };
    std::string text_;
    boost::container::small_vector<Line, 12> lines_;
};

}  // namespace tarvex::http_server
