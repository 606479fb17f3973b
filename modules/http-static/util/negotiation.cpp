/*
 * Chooses the coding of a static file's response and the side files to try for it. The old-browser
 * rule and a readable Accept-Encoding come first; failing either leaves the default result,
 * identity with no candidates. The field then becomes groups of codings, walked in group order
 * with the server's preference deciding inside a group.
 */
#include "modules/http-static/util/negotiation.hpp"

#include <algorithm>

#include "types/http/accept_encoding.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::http_static {

// The binary search below needs ascending byte order, so a new entry goes in its sorted place
// ("mp4v" before "mpe", as '4' sorts before 'e'). The count must match: one too large would leave
// empty strings at the end and break the order.
const std::array<std::string_view, 123> NON_COMPRESSIBLE_EXTENSIONS = {
    "7z",   "air",   "amlx", "apk",    "apng",    "appinstaller", "appx",         "appxbundle",
    "arj",  "au",    "avif", "bdoc",   "boz",     "br",           "bz",           "bz2",
    "caf",  "class", "doc",  "docx",   "dot",     "dvi",          "ear",          "epub",
    "flv",  "gdoc",  "gif",  "gsheet", "gslides", "gz",           "iges",         "igs",
    "jar",  "jnlp",  "jp2",  "jpe",    "jpeg",    "jpf",          "jpg",          "jpg2",
    "jpgm", "jpm",   "jpx",  "kmz",    "latex",   "m1v",          "m2a",          "m2v",
    "m3a",  "m4a",   "mesh", "mk3d",   "mks",     "mkv",          "mov",          "mp2",
    "mp2a", "mp3",   "mp4",  "mp4a",   "mp4v",    "mpe",          "mpeg",         "mpg",
    "mpg4", "mpga",  "msg",  "msh",    "msix",    "msixbundle",   "odg",          "odp",
    "ods",  "odt",   "oga",  "ogg",    "ogv",     "ogx",          "opus",         "p12",
    "pdf",  "pfx",   "pgp",  "pkpass", "png",     "pot",          "pps",          "ppt",
    "pptx", "qt",    "ser",  "silo",   "sit",     "snd",          "spx",          "stpxz",
    "stpz", "swf",   "tif",  "tiff",   "ubj",     "usdz",         "vbox-extpack", "vrml",
    "war",  "wav",   "weba", "webm",   "wmv",     "wrl",          "x3dbz",        "x3dvz",
    "xla",  "xlc",   "xlm",  "xls",    "xlsx",    "xlt",          "xlw",          "xpi",
    "xps",  "zip",   "zst",
};

bool is_non_compressible_extension(std::string_view extension) noexcept {
    return std::binary_search(NON_COMPRESSIBLE_EXTENSIONS.begin(),
                              NON_COMPRESSIBLE_EXTENSIONS.end(), extension);
}

bool is_old_msie(std::string_view user_agent) noexcept {
    return user_agent.find(" MSIE ") != std::string_view::npos;
}

namespace {

// Whether the old-browser rule lets anything be negotiated.
bool old_browser_allows(std::optional<std::string_view> user_agent,
                        std::optional<std::string_view> media_type) {
    // A value that is not text is treated as an absent User-Agent.
    if (user_agent && !http::is_text_header_value(*user_agent))
        user_agent.reset();
    return !http::excluded_by_user_agent(user_agent, media_type);
}

}  // namespace

Negotiation negotiate_coding(const NegotiationInput& input) {
    Negotiation out;
    if (!old_browser_allows(input.user_agent, input.media_type))
        return out;
    if (!input.accept_encoding || !http::is_text_header_value(*input.accept_encoding))
        return out;

    http::AcceptEncodingGroups groups;
    // Only a field that is exactly the asterisk comes here; one that lists it beside other codings
    // goes to the parser.
    if (*input.accept_encoding == "*") {
        http::AcceptEncodingGroup all;
        for (Coding c : coding_preference)
            all.codings.push_back(coding_name(c));
        std::sort(all.codings.begin(), all.codings.end());
        groups.push_back(std::move(all));
    } else {
        auto parsed = http::parse_accept_encoding(*input.accept_encoding);
        if (!parsed)
            return out;
        groups = std::move(*parsed);
    }

    bool chosen = false;
    for (const http::AcceptEncodingGroup& group : groups) {
        if (!(group.weight > 0))
            continue;  // weight 0 means "not acceptable"
        // Of two codings in one group, the one earlier in coding_preference wins, whatever their
        // order in the field.
        for (Coding c : coding_preference) {
            if (!group.contains(coding_name(c)))
                continue;
            // The first match fixes the coding. Without side files the walk stops here and the
            // list stays empty; with them it goes on, and this coding also heads the list.
            if (!chosen) {
                out.coding = c;
                chosen = true;
                if (!input.precompressed_on)
                    return out;
            }
            out.side_candidates.push_back(c);
        }
    }
    return out;
}

}  // namespace tarvex::http_static
