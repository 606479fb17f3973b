// tarvex-precompress reads the names of every entry under the trees it is given: whatever a
// name holds, the extension checks and the display form must not crash, a name taken for a
// temporary file that a killed run left (which the walk deletes) must be one the walk skips
// anyway, and the display form must be UTF-8 that keeps a UTF-8 name unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/precompress/asset_collection.hpp"
#include "utils/precompress/side_file_writer.hpp"
#include "utils/precompress/text_form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex::precompress;
    // A directory entry's name holds neither a '/' nor a NUL.
    std::string name(reinterpret_cast<const char*>(data), size);
    std::erase_if(name, [](char c) { return c == '/' || c == '\0'; });

    const bool skipped = is_skipped_name(name);
    if (is_stale_temporary(name) && (!skipped || !name.starts_with('.'))) {
        std::abort();
    }
    if (const auto extension = extension_of(name)) {
        if (extension->find('.') != std::string_view::npos || name.size() < extension->size() + 2 ||
            !name.ends_with(*extension) || name[name.size() - extension->size() - 1] != '.') {
            std::abort();
        }
    }
    const std::string shown = lossy_utf8(name);
    if (!is_valid_utf8(shown) || (is_valid_utf8(name) && shown != name)) {
        std::abort();
    }
    return 0;
}
