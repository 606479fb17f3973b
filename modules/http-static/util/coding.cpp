/*
 * Maps each coding to its fixed texts through switches and searches the extension texts for the
 * way back. The views returned point at string literals, so callers may keep them.
 */
#include "modules/http-static/util/coding.hpp"

namespace tarvex::http_static {

std::string_view coding_name(Coding coding) noexcept {
    switch (coding) {
        case Coding::Zstd:
            return "zstd";
        case Coding::Br:
            return "br";
        case Coding::Gzip:
            return "gzip";
        case Coding::Deflate:
            return "deflate";
        case Coding::Identity:
            // Identity shares the final return with values outside the enum.
            break;
    }
    return "identity";
}

std::string_view coding_extension(Coding coding) noexcept {
    switch (coding) {
        case Coding::Zstd:
            return "zst";
        case Coding::Br:
            return "br";
        case Coding::Gzip:
            return "gz";
        case Coding::Deflate:
            return "deflate";
        case Coding::Identity:
            break;
    }
    return "";
}

std::string_view coding_etag_suffix(Coding coding) noexcept {
    switch (coding) {
        case Coding::Zstd:
            return "-zstd";
        case Coding::Br:
            return "-br";
        case Coding::Gzip:
            return "-gzip";
        case Coding::Deflate:
            return "-deflate";
        case Coding::Identity:
            break;
    }
    return "";
}

// Expects the extension without its dot and in the exact case: "gz" gives Gzip, ".gz" gives
// nothing.
std::optional<Coding> coding_from_extension(std::string_view extension) noexcept {
    for (Coding coding : coding_preference) {
        // Identity has the empty extension, so without this test a file with no extension would
        // match it.
        if (coding != Coding::Identity && coding_extension(coding) == extension)
            return coding;
    }
    return std::nullopt;
}

}  // namespace tarvex::http_static
