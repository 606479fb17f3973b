/*
 * Models a configuration as a tree of blocks. The root holds one global block and lists of ports
 * under string keys, a port pairs host filters with blocks, and nesting recurses because a
 * directive entry can hold a child block. Copying a block shares its directive map, so writes must
 * go through directives_mut(). Equality compares contents, source spans included, so the same
 * directive read from another line is unequal.
 */
#pragma once

// The in-memory form of one loaded configuration. Plain data: every adapter produces it, the
// validation pass and every module loader read it. Nothing here knows the native syntax.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tarvex::core {

struct ServerConfigurationSpan {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::optional<std::string> file;

    bool operator==(const ServerConfigurationSpan&) const = default;
};

struct InterpolationPart {
    enum class Kind : std::uint8_t { String, Variable };
    Kind kind = Kind::String;
    std::string text;

    static InterpolationPart literal(std::string t) { return {Kind::String, std::move(t)}; }
    static InterpolationPart variable(std::string t) { return {Kind::Variable, std::move(t)}; }
    bool operator==(const InterpolationPart&) const = default;
};

// One directive argument: a tagged union with the variants String, Number, Float, Boolean and
// InterpolatedString, in that order, each with the span of the value itself.
struct ServerConfigurationValue {
    using InterpolatedParts = std::vector<InterpolationPart>;
    // kind() casts the variant's index to this enum, so the enumerators must keep the order of the
    // alternatives: a double is index 2 and reads as Float.
    enum class Kind : std::uint8_t { String, Number, Float, Boolean, InterpolatedString };

    std::variant<std::string, std::int64_t, double, bool, InterpolatedParts> value;
    std::optional<ServerConfigurationSpan> span;

    // If a throwing assignment leaves the variant valueless, index() is variant_npos, which casts
    // to 255, and the is_ tests below all answer false.
    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_number() const noexcept { return kind() == Kind::Number; }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    bool is_boolean() const noexcept { return kind() == Kind::Boolean; }
    bool is_interpolated() const noexcept { return kind() == Kind::InterpolatedString; }

    // The accessors convert nothing: as_float() on a Number returns null. The pointer aims into
    // this value and is valid only while the alternative stays.
    const std::string* as_string() const noexcept { return std::get_if<std::string>(&value); }
    const std::int64_t* as_number() const noexcept { return std::get_if<std::int64_t>(&value); }
    const double* as_float() const noexcept { return std::get_if<double>(&value); }
    const bool* as_boolean() const noexcept { return std::get_if<bool>(&value); }
    const InterpolatedParts* as_interpolated() const noexcept {
        return std::get_if<InterpolatedParts>(&value);
    }

    static ServerConfigurationValue string(std::string s,
                                           std::optional<ServerConfigurationSpan> sp = {}) {
        return {std::move(s), std::move(sp)};
    }
    static ServerConfigurationValue number(std::int64_t n,
                                           std::optional<ServerConfigurationSpan> sp = {}) {
        return {n, std::move(sp)};
    }
    static ServerConfigurationValue floating(double f,
                                             std::optional<ServerConfigurationSpan> sp = {}) {
        return {f, std::move(sp)};
    }
    static ServerConfigurationValue boolean(bool b,
                                            std::optional<ServerConfigurationSpan> sp = {}) {
        return {b, std::move(sp)};
    }
    static ServerConfigurationValue interpolated(InterpolatedParts p,
                                                 std::optional<ServerConfigurationSpan> sp = {}) {
        return {std::move(p), std::move(sp)};
    }

    // Number 1 and Float 1.0 differ because their alternatives do, and a NaN Float is unequal even
    // to itself.
    bool operator==(const ServerConfigurationValue&) const = default;
};

struct MatcherOperand {
    enum class Kind : std::uint8_t { Identifier, String, Integer, Float };
    // A type of its own, because with two plain std::string alternatives the variant could not be
    // accessed by type.
    struct Identifier {
        std::string name;
        bool operator==(const Identifier&) const = default;
    };
    std::variant<Identifier, std::string, std::int64_t, double> value;

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    bool operator==(const MatcherOperand&) const = default;
};

enum class MatcherOperator : std::uint8_t { Eq, NotEq, Regex, NotRegex, In };

struct ServerConfigurationMatcherExpr {
    MatcherOperand left;
    MatcherOperand right;
    MatcherOperator op = MatcherOperator::Eq;
    bool operator==(const ServerConfigurationMatcherExpr&) const = default;
};

struct ServerConfigurationMatcher {
    std::vector<ServerConfigurationMatcherExpr> exprs;
    std::optional<ServerConfigurationSpan> span;
    bool operator==(const ServerConfigurationMatcher&) const = default;
};

// Breaks a cycle: a block's map holds vectors of entries, and an entry holds an optional block by
// value. std::optional needs a complete type while std::vector can be named with an incomplete
// one, so the block comes first.
struct ServerConfigurationDirectiveEntry;

// Transparent hashing so that lookups by string_view allocate nothing. One fixed, unseeded
// function for every block. Directive names are short and looked up many times per request, so
// it takes eight bytes a step and mixes once at the end.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull;
        constexpr std::uint64_t k2 = 0xBF58476D1CE4E5B9ull;
        const char* p = s.data();
        std::size_t n = s.size();
        // The length goes into the seed because short tails can coincide: "a", "aa" and "aaa" all
        // give the tail 0x616161 and differ only here.
        std::uint64_t h = k1 ^ (static_cast<std::uint64_t>(n) * k2);
        while (n >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            h = (h ^ word) * k2;
            h ^= h >> 31;
            p += 8;
            n -= 8;
        }
        std::uint64_t tail = 0;
        if (n >= 4) {
            std::uint32_t low;
            std::uint32_t high;
            // The two reads overlap to cover 4 to 7 bytes without a loop: for n = 5 they take
            // bytes 0 to 3 and 1 to 4.
            std::memcpy(&low, p, 4);
            std::memcpy(&high, p + n - 4, 4);
            tail = (static_cast<std::uint64_t>(high) << 32) | low;
        } else if (n > 0) {
            // First, middle and last byte cover every length from 1 to 3: n = 2 reads positions 0,
            // 1, 1. The unsigned casts keep bytes from 0x80 up from sign-extending over the
            // others.
            tail = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
                   (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
                   static_cast<unsigned char>(p[n - 1]);
        }
        h = (h ^ tail) * k1;
        h ^= h >> 29;
        h *= k2;
        h ^= h >> 32;
        return static_cast<std::size_t>(h);
    }
};
struct StringEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

using DirectiveMap = std::unordered_map<std::string, std::vector<ServerConfigurationDirectiveEntry>,
                                        StringHash, StringEq>;
using MatcherMap = std::unordered_map<std::string, ServerConfigurationMatcher, StringHash, StringEq>;

struct ServerConfigurationBlock {
    // Shared between copies of the block and every layer built from it; change through
    // directives_mut(), which copies the map first when someone else holds it.
    std::shared_ptr<const DirectiveMap> directives = std::make_shared<const DirectiveMap>();
    MatcherMap matchers;
    std::optional<ServerConfigurationSpan> span;

    // Call it again after the block has been copied: a reference obtained earlier would then write
    // into the map both copies share. The map copy it makes is shallow for nested blocks, whose
    // own maps stay shared, so changing a child needs directives_mut() on that child too.
    DirectiveMap& directives_mut();

    // Returns null for an absent name, otherwise a pointer into the shared map. A moved-from block
    // has a null map and must be assigned to before any lookup.
    const std::vector<ServerConfigurationDirectiveEntry>* find(std::string_view name) const {
        auto it = directives->find(name);
        return it == directives->end() ? nullptr : &it->second;
    }
    bool has(std::string_view name) const { return directives->find(name) != directives->end(); }

    bool operator==(const ServerConfigurationBlock& other) const;
};

// The map keeps a vector of these per name, so a repeated directive keeps each occurrence. An
// entry without children is unequal to one with an empty block.
struct ServerConfigurationDirectiveEntry {
    std::vector<ServerConfigurationValue> args;
    std::optional<ServerConfigurationBlock> children;
    std::optional<ServerConfigurationSpan> span;

    bool operator==(const ServerConfigurationDirectiveEntry&) const = default;
};

inline bool ServerConfigurationBlock::operator==(const ServerConfigurationBlock& other) const {
    // The pointer test spares blocks that share a map the deep walk through nested entries. It
    // also means that a shared map holding a NaN argument equals itself, while a separate copy of
    // it does not.
    return (directives == other.directives || *directives == *other.directives) &&
           matchers == other.matchers && span == other.span;
}

struct ServerConfigurationHostFilters {
    std::optional<boost::asio::ip::address> ip;
    std::optional<std::string> host;
    bool operator==(const ServerConfigurationHostFilters&) const = default;
};

struct ServerConfigurationPort {
    std::optional<std::uint16_t> port;
    // A vector, so order and repeated filters are kept, and equality depends on the order.
    std::vector<std::pair<ServerConfigurationHostFilters, ServerConfigurationBlock>> hosts;
    bool operator==(const ServerConfigurationPort&) const = default;
};

struct ServerConfiguration {
    std::shared_ptr<const ServerConfigurationBlock> global_config =
        std::make_shared<const ServerConfigurationBlock>();
    // std::map<std::string> orders keys by bytes, a prefix before its extensions.
    std::map<std::string, std::vector<ServerConfigurationPort>> ports;

    // Written out because a defaulted comparison would compare the global_config pointers, making
    // two separately loaded but identical configurations unequal. The pointer must not be null.
    bool operator==(const ServerConfiguration& other) const {
        return *global_config == *other.global_config && ports == other.ports;
    }
};

}  // namespace tarvex::core
