/*
 * Answers the header questions of response compression and makes the two header edits that need
 * parsing. Comma-separated values are scanned in place as string views, each element trimmed and
 * compared without regard to case, while media types are looked up exactly. The functions keep no
 * state and do not call each other, so the caller chooses the order. A returned media type is a
 * view into the caller's header value and lasts only as long as that value does.
 */
#include "modules/http-compression/stages/compression_headers.hpp"

#include <algorithm>

namespace tarvex::http_compression {

// Keep the entries in byte order, since the lookup is a binary search and a misplaced entry can
// hide itself or others. The count is repeated in the header: too many entries fail to compile,
// but too few leave empty views at the end, which break the order.
const std::array<std::string_view, 75> NON_COMPRESSIBLE_MIME_TYPES = {
    "application/bdoc",
    "application/brotli",
    "application/epub+zip",
    "application/gzip",
    "application/java-archive",
    "application/java-serialized-object",
    "application/msword",
    "application/ogg",
    "application/pdf",
    "application/pgp-encrypted",
    "application/ubjson",
    "application/vnd.adobe.air-application-installer-package+zip",
    "application/vnd.adobe.flash.movie",
    "application/vnd.android.package-archive",
    "application/vnd.apple.pkpass",
    "application/vnd.google-apps.document",
    "application/vnd.google-apps.presentation",
    "application/vnd.google-apps.spreadsheet",
    "application/vnd.google-earth.kmz",
    "application/vnd.ms-excel",
    "application/vnd.ms-outlook",
    "application/vnd.ms-powerpoint",
    "application/vnd.ms-xpsdocument",
    "application/vnd.oasis.opendocument.graphics",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/x-7z-compressed",
    "application/x-arj",
    "application/x-bzip",
    "application/x-bzip2",
    "application/x-dvi",
    "application/x-java",
    "application/x-java-jnlp-file",
    "application/x-latex",
    "application/x-pkcs12",
    "application/x-stuffit",
    "application/x-virtualbox-vbox-extpack",
    "application/x-xpinstall",
    "application/zip",
    "application/zstd",
    "audio/basic",
    "audio/mp4",
    "audio/mpeg",
    "audio/ogg",
    "audio/wav",
    "audio/webm",
    "audio/x-caf",
    "image/apng",
    "image/avif",
    "image/gif",
    "image/jp2",
    "image/jpeg",
    "image/jpm",
    "image/jpx",
    "image/png",
    "image/tiff",
    "model/iges",
    "model/mesh",
    "model/vnd.usdz+zip",
    "model/vrml",
    "model/x3d+binary",
    "model/x3d+vrml",
    "video/jpm",
    "video/mp4",
    "video/mpeg",
    "video/ogg",
    "video/quicktime",
    "video/webm",
    "video/x-flv",
    "video/x-matroska",
    "video/x-ms-wmv",
};

namespace {

// Strips spaces and tabs only, and returns an empty view when nothing else is there.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// etagc: "!" or 0x23 to 0x7E or 0x80 and up; no quote, no control byte, no blank.
bool is_etag_char(unsigned char c) noexcept {
    return c == 0x21 || (c >= 0x23 && c != 0x7F);
}

}  // namespace

bool is_non_compressible_mime_type(std::string_view type) noexcept {
    return std::binary_search(NON_COMPRESSIBLE_MIME_TYPES.begin(),
                              NON_COMPRESSIBLE_MIME_TYPES.end(), type);
}

std::optional<std::string_view> media_type_of(std::string_view content_type) noexcept {
    if (!http::is_text_header_value(content_type))
        return std::nullopt;
    // Without a ";" find gives npos and substr takes the whole value. " image/png ; q=1" is cut to
    // " image/png " and trimmed to "image/png".
    return trim(content_type.substr(0, content_type.find(';')));
}

void add_vary_accept_encoding(http::HeaderMap& headers) {
    const std::optional<std::string_view> first = headers.find("vary");
    if (!first) {
        headers.append("Vary", "Accept-Encoding");
        return;
    }
    const std::string_view value = *first;
    if (!http::is_text_header_value(value))
        return;
    std::size_t start = 0;
    // The bound is inclusive so that an empty element after a trailing comma is still a valid
    // substr. The last element sets comma to the size and start to one past it, which ends the
    // loop: "origin" has size 6, so start becomes 7.
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos)
            comma = value.size();
        if (http::iequals(trim(value.substr(start, comma - start)), "accept-encoding"))
            return;
        start = comma + 1;
    }
    // The earlier find guarantees that this pointer is not null. The append may move the text that
    // `value` views, so it has to come last.
    headers.find_value_mut("vary")->append(", Accept-Encoding");
}

std::optional<std::string> coded_entity_tag(std::string_view etag, std::string_view suffix) {
    std::string_view prefix;
    std::string_view rest = etag;
    // The weak prefix is matched by case: w/"x" keeps its "w" in rest and fails the quote check
    // below.
    if (rest.size() >= 2 && rest.substr(0, 2) == "W/") {
        prefix = rest.substr(0, 2);
        rest.remove_prefix(2);
    }
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    // An empty tag of two quotes is accepted.
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"')
        return std::nullopt;
    const std::string_view opaque = rest.substr(1, rest.size() - 2);
    for (char c : opaque) {
        if (!is_etag_char(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    std::string out;
    // This is the exact final length: W/"x1" has 6 characters and "-dynamic-br" 11, which gives
    // the 17 of W/"x1-dynamic-br".
    out.reserve(etag.size() + suffix.size());
    out.append(prefix).append("\"").append(opaque).append(suffix).append("\"");
    return out;
}

bool has_no_transform(const http::HeaderMap& headers) noexcept {
    bool found = false;
    // Returning false from the callback stops the walk over the Cache-Control lines, and returning
    // true goes on to the next. Elements are split as in the Vary scan, so "public, No-Transform"
    // matches on its second one.
    headers.for_each_value("cache-control", [&found](std::string_view value) {
        std::size_t start = 0;
        while (start <= value.size()) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string_view::npos)
                comma = value.size();
            if (http::iequals(trim(value.substr(start, comma - start)), "no-transform")) {
                found = true;
                return false;
            }
            start = comma + 1;
        }
        return true;
    });
    return found;
}

}  // namespace tarvex::http_compression
