#pragma once

// The media type a static file is sent with: the `mime_type` mappings that apply to the
// request first, then the built-in table. An unknown extension has no type at all.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/layered_configuration.hpp"

namespace tarvex::http_static {

// The text after the last dot of the path's last component; none for a component without a
// dot, one whose only dot leads (".htaccess"), "..", and a path without a last component. A
// name ending in a dot has the empty extension.
std::optional<std::string> file_extension(const std::filesystem::path& path);
// The same, as a view into the path's own text (no copy).
std::optional<std::string_view> file_extension_view(const std::filesystem::path& path) noexcept;

// The built-in table, by lower-case extension without the dot.
std::optional<std::string_view> builtin_media_type(std::string_view extension) noexcept;

// The `mime_type` mappings of a configuration in lookup order; the texts point into the
// configuration.
struct MimeMappings {
    struct Mapping {
        std::string_view key;
        std::string_view type;
        bool writable = true;  // a type that is not a valid header value is skipped when met
    };
    std::vector<Mapping> mappings;

    static MimeMappings derive(const core::LayeredConfiguration& configuration);
};

// The type of a file whose extension (as file_extension_view finds it, the empty text for none)
// is `extension`, under `mappings` and then the table: as media_type_view.
std::optional<std::string_view> media_type_for_extension(std::string_view extension,
                                                         const MimeMappings& mappings);

// The mappings of every layer (innermost first, file order within a layer), compared with the
// extension exactly, written with or without its dot; then the table, with the extension lower
// cased. A matching mapping whose type is not a valid header value is skipped with a warning.
std::optional<std::string> lookup_media_type(const std::filesystem::path& path,
                                             const core::LayeredConfiguration& configuration);
// The same as a view into the configuration or the table: valid while the configuration is.
std::optional<std::string_view> media_type_view(const std::filesystem::path& path,
                                                const core::LayeredConfiguration& configuration);

}  // namespace tarvex::http_static
