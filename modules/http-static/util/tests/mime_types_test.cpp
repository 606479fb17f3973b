/*
 * Tests the way from a file path to a media type: the extension is taken from the name, the
 * configured mime_type entries are searched layer by layer, and the built-in table answers when
 * none of them fits. The helpers at the top build configuration blocks in memory, so the cases
 * need no configuration text. Lookups with an empty configuration show the table alone, and the
 * last test shows which entry wins when several could.
 */
#include "modules/http-static/util/mime_types.hpp"

#include <gtest/gtest.h>

namespace tarvex::http_static {
namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

ServerConfigurationDirectiveEntry entry(std::vector<ServerConfigurationValue> args) {
    ServerConfigurationDirectiveEntry e;
    e.args = std::move(args);
    return e;
}

ServerConfigurationValue s(std::string text) {
    return ServerConfigurationValue::string(std::move(text));
}

// Keeps the entries in the order given, which matters because the first usable match in a block
// wins.
std::shared_ptr<const ServerConfigurationBlock> block(
    std::vector<ServerConfigurationDirectiveEntry> mime_types) {
    ServerConfigurationBlock b;
    b.directives_mut()["mime_type"] = std::move(mime_types);
    return std::make_shared<const ServerConfigurationBlock>(std::move(b));
}

// Pass the outermost block first and the innermost last; the lookup searches them from the end.
core::LayeredConfiguration layered(core::ConfigurationLayers layers) {
    return core::LayeredConfiguration(
        std::make_shared<const core::ConfigurationLayers>(std::move(layers)));
}

TEST(MimeTypes, Extensions) {
    struct Case {
        const char* path;
        std::optional<std::string> ext;
    };
    // A dot that opens the name starts no extension, so .htaccess has none, while a trailing dot
    // gives one that is present but empty. In "..x" the last dot is the second character, which
    // leaves "x".
    const Case cases[] = {
        {"/srv/a.tar.gz", "gz"},   {"/srv/.htaccess", std::nullopt},
        {"/srv/name.", ""},        {"/srv/LICENSE", std::nullopt},
        {"/srv/..", std::nullopt}, {"/srv/photo.JPG", "JPG"},
        {"/srv/..x", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
    }
}

TEST(MimeTypes, BuiltInTable) {
    const core::LayeredConfiguration none;
    struct Case {
        const char* path;
        std::optional<std::string> type;
    };
    // Case does not matter on this path, as INDEX.HTML and report.PDF show. Only the part after
    // the last dot counts, so a.tar.gz is looked up as gz.
    const Case cases[] = {
        {"/a/index.html", "text/html"},
        {"/a/INDEX.HTML", "text/html"},
        {"/a/app.js", "text/javascript"},
        {"/a/app.mjs", "text/javascript"},
        {"/a/x.cjs", "application/node"},
        {"/a/site.webmanifest", "application/manifest+json"},
        {"/a/report.PDF", "application/pdf"},
        {"/a/a.tar.gz", "application/gzip"},
        {"/a/f.ts", "video/mp2t"},
        {"/a/i.bmp", "image/x-ms-bmp"},
        {"/a/s.rs", "application/rls-services+xml"},
        {"/a/w.wasm", "application/wasm"},
        {"/a/f.woff2", "font/woff2"},
        {"/a/d.xml", "text/xml"},
        {"/a/setup.exe", "application/x-msdownload"},
        {"/a/x.flac", "audio/x-flac"},
        {"/a/LICENSE", std::nullopt},
        {"/a/a.tgz", std::nullopt},
        {"/a/a.br", std::nullopt},
        {"/a/a.zst", std::nullopt},
        {"/a/a.py", std::nullopt},
        {"/a/a.go", std::nullopt},
        {"/a/a.tsx", std::nullopt},
        {"/a/a.rb", std::nullopt},
        {"/a/name.", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lookup_media_type(c.path, none), c.type) << c.path;
    }
}

// Every row of the table is found under its own extension, and nothing is found under a text
// that is no row's (a prefix, a longer name, another case).
TEST(MimeTypes, EveryRowOfTheTableIsFound) {
    struct Row {
        std::string_view extension;
        std::string_view type;
    };
    // The rows come from the included table, so a row added there is tested without a change here.
    // Two rows with one extension but different types would fail, since a lookup returns a single
    // type.
    static constexpr Row rows[] = {
#include "modules/http-static/util/mime_table.inc"
    };
    for (const Row& row : rows) {
        EXPECT_EQ(builtin_media_type(row.extension), row.type) << row.extension;
    }
    // This lookup is exact: "HTML" misses here although lookup_media_type finds INDEX.HTML, so the
    // case has to be folded before the table is asked.
    for (std::string_view missing : {"", "htm5", "HTML", "jsxx", "x", "webmanifests", "tar.gz"}) {
        EXPECT_EQ(builtin_media_type(missing), std::nullopt) << missing;
    }
}

TEST(MimeTypes, MappingsInnermostFirstExactCaseWithOrWithoutDot) {
    auto outer = block({entry({s("js"), s("application/x-outer")}),
                        entry({s(".PDF"), s("application/x-upper-pdf")})});
    auto inner = block({entry({s("js"), s("application/x-inner")}),
                        entry({s("js"), s("application/x-second")}),
                        entry({s("pdf")}),  // too few arguments: skipped
                        entry({s(""), s("text/x-no-extension")}),
                        entry({s(".txt"), s("bad\ntype")}), entry({s("txt"), s("text/x-good")})});
    // The inner block is searched first, so js gives x-inner, ahead of x-second in the same block
    // and x-outer outside. report.PDF matches the outer ".PDF" by exact case. report.pdf meets
    // only the inner entry that lacks a type, so the table answers.
    const auto config = layered({outer, inner});
    EXPECT_EQ(lookup_media_type("/a/app.js", config), "application/x-inner");
    EXPECT_EQ(lookup_media_type("/a/report.PDF", config), "application/x-upper-pdf");
    EXPECT_EQ(lookup_media_type("/a/report.pdf", config), "application/pdf");
    EXPECT_EQ(lookup_media_type("/a/LICENSE", config), "text/x-no-extension");
    // A newline makes the first type unusable. The search then goes on to the next entry instead
    // of giving up.
    EXPECT_EQ(lookup_media_type("/a/notes.txt", config), "text/x-good");
    EXPECT_EQ(lookup_media_type("/a/page.html", config), "text/html");

    const auto only_outer = layered({outer});
    EXPECT_EQ(lookup_media_type("/a/app.js", only_outer), "application/x-outer");
    // Once the optional leading dot is dropped nothing is left of ".", and that matches a name
    // without an extension.
    const auto lone_dot = layered({block({entry({s("."), s("text/x-dot")})})});
    EXPECT_EQ(lookup_media_type("/a/LICENSE", lone_dot), "text/x-dot");
    // 0x7f is a control character, so this type is refused as well, and with no other entry the
    // table decides.
    const auto bad_only = layered({block({entry({s("txt"), s("a\x7f")})})});
    EXPECT_EQ(lookup_media_type("/a/notes.txt", bad_only), "text/plain");
}

}  // namespace
}  // namespace tarvex::http_static
