/*
 * Runs the directory listing stage against real files under a temporary-style root and checks both
 * its control result and what it leaves in the context. Each case writes files, builds a context
 * from a path, method and config blocks, runs the stage, then reads the response. Continue must
 * leave the request and open file in place, while Stop must come with a response. The last test
 * calls the text helper directly and needs no files.
 */
#include "modules/http-static/stages/directory_listing_stage.hpp"

#include "modules/http-static/stages/tests/stage_fixture.hpp"

namespace tarvex::http_static {
namespace {

using testing::b;
using testing::BlockBuilder;
using testing::header_lines;
using testing::s;

class DirectoryListingStageTest : public testing::StageTest {
  protected:
    // Returned by value, so a case can add its own directives without changing another case's
    // config.
    BlockBuilder with_root() { return BlockBuilder().add("root", {s(root.string())}); }
    core::StageResult run_stage(http::HttpFileContext& context) {
        return testing::run(stage.run(context));
    }
    DirectoryListingStage stage;
};

TEST_F(DirectoryListingStageTest, LeavesFilesAndPathInfoAlone) {
    write("docs/a.txt", "a");
    auto file = file_context("docs/a.txt", "GET", {}, {with_root().add("directory_listing")});
    EXPECT_EQ(*run_stage(file), core::StageControl::Continue);
    // Listing is switched on here, so it is the regular file that makes the stage pass. Request
    // and file must survive for a later stage to answer from.
    EXPECT_TRUE(file.http.request && file.file.file() && !file.http.response);

    auto with_info = file_context("docs", "GET", {}, {with_root().add("directory_listing")});
    with_info.path_info = "/more";
    EXPECT_EQ(*run_stage(with_info), core::StageControl::Continue);
    EXPECT_TRUE(with_info.http.request && with_info.file.file() && !with_info.http.response);
}

TEST_F(DirectoryListingStageTest, MethodsAndTheSwitch) {
    write("docs/a.txt", "a");
    struct Case {
        std::string method;
        std::vector<BlockBuilder> config;
        std::uint16_t status;
        bool builtin;
    };
    // OPTIONS and DELETE are answered from the method even with listing unset. For GET, an unset
    // or false directive gives 403, and the directive without an argument counts as on, as the
    // last row shows with POST.
    const Case cases[] = {
        {"OPTIONS", {with_root()}, 204, false},
        {"DELETE", {with_root()}, 405, true},
        {"GET", {with_root()}, 403, true},
        {"GET", {with_root().add("directory_listing", {b(false)})}, 403, true},
        {"GET", {with_root().add("directory_listing", {b(true)})}, 200, false},
        {"POST", {with_root().add("directory_listing")}, 200, false},
    };
    for (const Case& c : cases) {
        auto context = file_context("docs", c.method, {}, c.config);
        testing::export_spans(context);
        ASSERT_EQ(*run_stage(context), core::StageControl::Stop) << c.method;
        ASSERT_TRUE(context.http.request && context.http.response);
        auto& response = *context.http.response;
        if (c.builtin) {
            ASSERT_TRUE(response.as_builtin_error()) << c.method;
            EXPECT_EQ(response.as_builtin_error()->status, c.status) << c.method;
            if (c.status == 405) {
                EXPECT_EQ(response.as_builtin_error()->headers->find("allow"),
                          "GET, HEAD, POST, OPTIONS");
            }
        } else {
            ASSERT_TRUE(response.as_custom()) << c.method;
            EXPECT_EQ(response.as_custom()->status, c.status) << c.method;
        }
        EXPECT_EQ(std::get<std::string>(
                      http::request_attributes_mut(context.http).at("tarvex.static.dir_path")),
                  (root / "docs").string());
    }
}

TEST_F(DirectoryListingStageTest, ListsVisibleEntriesSortedWithTheDescription) {
    write("docs/b.txt", "bb");
    write("docs/a b.txt", "a");
    write("docs/.hidden", "x");
    write("docs/Z.md", "z");
    std::filesystem::create_directory(root / "docs" / "img");
    write("docs/.maindesc", "About <these> files");
    auto config = std::vector<BlockBuilder>{with_root().add("directory_listing")};

    auto get = file_context("docs", "GET", {}, config);
    // The query is there to show that the title carries only the path, "/docs/".
    get.http.received_uri = *http::Uri::parse("/docs/?sort=name");
    ASSERT_EQ(*run_stage(get), core::StageControl::Stop);
    auto& response = *get.http.response->as_custom();
    EXPECT_EQ(response.status, 200);
    // Drained first, because the expected content-length is the size of the page actually
    // produced.
    const std::string page = testing::drain(response.body);
    EXPECT_EQ(header_lines(response.headers),
              (std::vector<std::string>{"content-type: text/html",
                                        "content-length: " + std::to_string(page.size())}));
    EXPECT_NE(page.find("<title>Directory: /docs/</title>"), std::string::npos);
    EXPECT_EQ(page.find(".hidden"), std::string::npos);
    EXPECT_EQ(page.find("maindesc"), std::string::npos);
    // The angle brackets tie each match to a whole link text: a bare "b.txt" would also be found
    // inside "a b.txt". The order is by byte, so "Z" (0x5A) precedes "a" (0x61), and the directory
    // "img" follows "b.txt" instead of leading the list.
    const auto z = page.find(">Z.md<"), a = page.find(">a b.txt<"), bb = page.find(">b.txt<"),
               img = page.find("href=\"/docs/img/\"");
    ASSERT_NE(z, std::string::npos);
    EXPECT_LT(z, a);
    EXPECT_LT(a, bb);
    EXPECT_LT(bb, img);
    EXPECT_NE(page.find("<pre class=\"directory-description\">About &lt;these&gt; files</pre>"),
              std::string::npos);

    // HEAD must announce the length GET would send, with no body. The URI is repeated because the
    // path is part of the page and so affects its size.
    auto head = file_context("docs", "HEAD", {}, config);
    head.http.received_uri = *http::Uri::parse("/docs/?sort=name");
    ASSERT_EQ(*run_stage(head), core::StageControl::Stop);
    auto& head_response = *head.http.response->as_custom();
    EXPECT_EQ(head_response.headers.find("content-length"), std::to_string(page.size()));
    EXPECT_TRUE(head_response.body.is_empty());
}

TEST_F(DirectoryListingStageTest, DescriptionMustBeUtf8) {
    // 0xE9 opens a three-byte sequence that never continues, so the text is invalid. The
    // description is then left out whole, not repaired, and the page is still served. As the
    // description file is not listed, the directory counts as empty.
    write("empty/.maindesc", "caf\xe9");
    auto context = file_context("empty", "GET", {}, {with_root().add("directory_listing")});
    ASSERT_EQ(*run_stage(context), core::StageControl::Stop);
    const std::string page = testing::drain(context.http.response->as_custom()->body);
    EXPECT_EQ(page.find("directory-description\">"), std::string::npos);
    EXPECT_NE(page.find("No files found"), std::string::npos);
}

TEST(DirectoryListingText, LossyUtf8) {
    EXPECT_EQ(lossy_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
    EXPECT_EQ(lossy_utf8("a\xffz"), "a\xef\xbf\xbdz");
    // An encoded surrogate, U+D800, is invalid in UTF-8, and each of its three bytes becomes its
    // own U+FFFD. The truncated sequence below likewise gives two, one per byte.
    EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace tarvex::http_static
