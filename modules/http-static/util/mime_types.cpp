/*
 * Resolves a path to a media type by cutting out its extension, scanning the configured mappings
 * in order and falling back to a compiled-in table. The table's order and key length are checked
 * at compile time, and a hash index over it is built on the first lookup and only read afterwards.
 * Results travel as views into the configuration or the table; lookup_media_type() alone copies
 * the type into a string of its own.
 */
#include "modules/http-static/util/mime_types.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::http_static {

namespace {

struct MimeRow {
    std::string_view extension;
    std::string_view type;
};

constexpr MimeRow mime_table[] = {
#include "modules/http-static/util/mime_table.inc"
};

// The comparison is strict, so equal neighbours fail too. Hashing does not need the order; sorting
// is what brings duplicates side by side, and of two equal keys the index would only ever find the
// first.
constexpr bool table_sorted() {
    for (std::size_t i = 1; i < std::size(mime_table); ++i) {
        if (!(mime_table[i - 1].extension < mime_table[i].extension))
            return false;
    }
    return true;
}
static_assert(table_sorted(), "the media-type table must be sorted and free of duplicates");

// Ties the table to the `lowered` buffer in media_type_for_extension(): a longer key has to fail
// the build, since the lookup rejects longer extensions unseen.
constexpr std::size_t longest_key = [] {
    std::size_t longest = 0;
    for (const MimeRow& row : mime_table)
        longest = std::max(longest, row.extension.size());
    return longest;
}();
static_assert(longest_key <= 32, "lookup_media_type lower-cases extensions into 32 bytes");

}  // namespace

// "a/b.tar.gz" gives "gz" and "notes." gives the empty text, which is not the same as none.
std::optional<std::string_view> file_extension_view(const std::filesystem::path& path) noexcept {
    const std::string_view text = path.native();
    // The last component: a trailing separator leaves none (as path::filename() does).
    const std::size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    // ".." needs its own test because its last dot is at position 1; "." is caught below, where
    // the dot is at 0.
    if (name.empty() || name == "..")
        return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<std::string> file_extension(const std::filesystem::path& path) {
    auto ext = file_extension_view(path);
    return ext ? std::optional<std::string>(std::string(*ext)) : std::nullopt;
}

namespace {

// Open addressing over a power-of-two table at most half full, hashed with FNV-1a: an extension
// is a few bytes, so the lookup costs little more than one comparison.
std::uint64_t extension_hash(std::string_view extension) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : extension) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    // Slots are picked from the low bits alone, so higher bits are folded down into them.
    return h ^ (h >> 29);
}

// The smallest power of two that is at least twice the row count: 1000 rows would give 2048 slots.
// The power of two lets a mask replace the modulo.
constexpr std::size_t slot_count = [] {
    std::size_t n = 1;
    while (n < 2 * std::size(mime_table))
        n *= 2;
    return n;
}();

struct BuiltinIndex {
    // 1 + the row's index; 0 for an empty slot.
    std::array<std::uint16_t, slot_count> slots{};

    BuiltinIndex() {
        static_assert(std::size(mime_table) < 0xFFFF, "rows are numbered in 16 bits");
        for (std::size_t row = 0; row < std::size(mime_table); ++row) {
            // On a collision the row takes the next free slot, wrapping at the end of the array.
            // builtin_media_type() has to probe in the same order to find it.
            std::size_t slot = extension_hash(mime_table[row].extension) & (slot_count - 1);
            while (slots[slot] != 0)
                slot = (slot + 1) & (slot_count - 1);
            slots[slot] = static_cast<std::uint16_t>(row + 1);
        }
    }
};

}  // namespace

std::optional<std::string_view> builtin_media_type(std::string_view extension) noexcept {
    static const BuiltinIndex index;
    // No bound is needed: at least half of the slots are empty, so a probe for an unknown
    // extension meets one and stops. The comparison is exact, so the caller lower-cases first.
    for (std::size_t slot = extension_hash(extension) & (slot_count - 1);;
         slot = (slot + 1) & (slot_count - 1)) {
        const std::uint16_t row = index.slots[slot];
        if (row == 0)
            return std::nullopt;
        if (mime_table[row - 1].extension == extension)
            return mime_table[row - 1].type;
    }
}

MimeMappings MimeMappings::derive(const core::LayeredConfiguration& configuration) {
    MimeMappings out;
    core::for_each_directive_entry(
        configuration, "mime_type", [&](const core::ServerConfigurationDirectiveEntry& entry) {
            // Entries with too few arguments, or with arguments that are not strings, are passed
            // over without a message.
            if (entry.args.size() < 2)
                return;
            const std::string* key = entry.args[0].as_string();
            const std::string* type = entry.args[1].as_string();
            if (key == nullptr || type == nullptr)
                return;
            // The header check runs once here and its result is kept; the warning waits until a
            // request actually meets the mapping.
            out.mappings.push_back({*key, *type, http::is_writable_header_value(*type)});
        });
    return out;
}

std::optional<std::string_view> media_type_for_extension(std::string_view ext,
                                                         const MimeMappings& mime) {
    for (const MimeMappings::Mapping& mapping : mime.mappings) {
        const std::string_view k = mapping.key;
        // Keys "html" and ".html" both match the extension "html". For a file without an extension
        // `ext` is empty, and the keys "" and "." match it.
        const bool matches = k == ext || (!k.empty() && k.front() == '.' && k.substr(1) == ext);
        if (!matches)
            continue;
        if (!mapping.writable) {
            core::log_message(
                core::LogLevel::Warn,
                fmt::format("Ignoring `mime_type` mapping for `.{}`: the value is not a valid "
                            "HTTP header value",
                            ext));
            // The search goes on, so a later mapping or the table can still supply a type.
            continue;
        }
        return mapping.type;
    }

    // Leading dots are skipped for the table only. An extension that is empty or all dots ends
    // here with no type.
    const std::size_t first = ext.find_first_not_of('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::string_view bare = ext.substr(first);
    // Lower-cased on the stack: no key of the table is longer than the buffer, so a longer
    // extension cannot match anyway.
    char lowered[32];
    if (bare.size() > sizeof lowered)
        return std::nullopt;
    // Only ASCII letters are changed, whatever the locale. The mappings above were compared with
    // the original spelling, so a key "HTML" does not match "html".
    std::transform(bare.begin(), bare.end(), lowered, [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return builtin_media_type(std::string_view(lowered, bare.size()));
}

std::optional<std::string_view> media_type_view(const std::filesystem::path& path,
                                                const core::LayeredConfiguration& configuration) {
    // A missing extension becomes the empty text, so that mappings for it still get their turn.
    return media_type_for_extension(file_extension_view(path).value_or(std::string_view()),
                                    *core::settings_for<MimeMappings>(configuration));
}

std::optional<std::string> lookup_media_type(const std::filesystem::path& path,
                                             const core::LayeredConfiguration& configuration) {
    if (auto type = media_type_view(path, configuration))
        return std::string(*type);
    return std::nullopt;
}

}  // namespace tarvex::http_static
