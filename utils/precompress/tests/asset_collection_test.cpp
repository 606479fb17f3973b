/*
 * Exercises how assets are picked for compression: splitting off extensions, leaving out names,
 * walking trees, removing leftover temporaries, and repairing ill-formed UTF-8. The name and text
 * tests loop over tables of plain strings with their expected results. The walking tests fill a
 * TempTree, run the collection on it and look at the returned paths, the reported skips or the
 * files left on disk. Where listing order does not matter they compare sets of names relative to
 * the root; one test checks the order itself.
 */
#include "utils/precompress/asset_collection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/precompress/side_file_writer.hpp"
#include "utils/precompress/tests/test_tree.hpp"
#include "utils/precompress/text_form.hpp"

namespace tarvex::precompress {
namespace {

using testing::TempTree;

TEST(ExtensionTest, TakesThePartAfterTheLastDotUnlessTheDotLeads) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"app.js", "js"},
        {"archive.tar.gz", "gz"},
        {"photo.JPG", "JPG"},
        {"data.", ""},
        {".gz", std::nullopt},
        {".htaccess", std::nullopt},
        {"README", std::nullopt},
        {"odd.\xff\xfe", std::nullopt},  // not UTF-8: treated as having none
        {"music.caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [name, expected] : cases) {
        const auto got = extension_of(name);
        // An empty extension and no extension are different results: "data." must give an engaged
        // optional holding "", while "README" must give nullopt.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, expected) << name;
    }
}

// Only the last extension counts, and a leading dot starts none, so "app.js.gz" is skipped while a
// file named just ".gz" is not.
TEST(ExtensionTest, SkipsSideFilesAndAlreadyCompressedFormatsCaseSensitively) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"app.js", false},
        {"logo.png", true},
        {"app.js.gz", true},
        {"bundle.deflate", true},
        {"x.br", true},
        {"x.zst", true},
        {"photo.JPG", false},
        {".gz", false},
        {"data.", false},
        {"notes.txt", false},
        {"ext.vbox-extpack", true},
        {"docs.old", false},
        {"images.zip", true},
        {"a.7z", true},
        {"a.xps", true},
    };
    for (const auto& [name, skipped] : cases) {
        EXPECT_EQ(is_skipped_name(name), skipped) << name;
    }
}

TEST(ExtensionTest, NonCompressibleListIsSortedAndUnique) {
    EXPECT_TRUE(
        std::is_sorted(NON_COMPRESSIBLE_EXTENSIONS.begin(), NON_COMPRESSIBLE_EXTENSIONS.end()));
    // adjacent_find sees only neighbouring duplicates, so this proves uniqueness only together
    // with the sorted order checked above.
    EXPECT_EQ(
        std::adjacent_find(NON_COMPRESSIBLE_EXTENSIONS.begin(), NON_COMPRESSIBLE_EXTENSIONS.end()),
        NON_COMPRESSIBLE_EXTENSIONS.end());
    EXPECT_TRUE(is_skipped_name("x.deflate"));  // a side file, though not in the list
    EXPECT_EQ(std::count(NON_COMPRESSIBLE_EXTENSIONS.begin(), NON_COMPRESSIBLE_EXTENSIONS.end(),
                         "deflate"),
              0);
}

// lexically_relative works on the text of the paths and resolves no links, so a file reached
// through a link keeps the link's name. The set drops order and duplicates; a test that cares
// about either must check it separately.
std::set<std::string> relative_names(const std::vector<std::filesystem::path>& paths,
                                     const std::filesystem::path& root) {
    std::set<std::string> out;
    for (const auto& path : paths) {
        out.insert(path.lexically_relative(root).string());
    }
    return out;
}

// Holds its own copy of the reason, because the callback receives only a string_view that need not
// outlive the call.
struct Skip {
    std::filesystem::path path;
    std::string reason;
};

// Skips are kept apart from the result because a skipped entry does not make the collection fail:
// a test can see a successful result and reports side by side.
struct Collected {
    Result<std::vector<std::filesystem::path>> result;
    std::vector<Skip> skips;
};

Collected collect(const std::filesystem::path& path) {
    Collected out{{}, {}};
    // The callback appends to out.skips while the walk is running; the placeholder in out.result
    // is replaced once the walk returns.
    out.result =
        collect_asset_paths(path, [&](const std::filesystem::path& p, std::string_view reason) {
            out.skips.push_back({p, std::string(reason)});
        });
    return out;
}

// Of the eleven files, six remain. "inner.txt" would pass by its own name but is lost because its
// directory "images.zip" is skipped, whereas the dot in "docs.old" does no harm.
TEST(CollectAssetPathsTest, LeavesOutSkippedNamesAndDoesNotEnterSkippedDirectories) {
    TempTree tree;
    for (const char* name :
         {"app.js", "logo.png", "app.js.gz", ".gz", "data.", "notes.txt", "photo.JPG",
          "archive.tar.gz", "bundle.deflate", "images.zip/inner.txt", "docs.old/readme.txt"}) {
        tree.file(name);
    }
    tree.directory("empty");
    const auto got = collect(tree.root());
    ASSERT_TRUE(got.result) << got.result.error().message();
    EXPECT_EQ(relative_names(*got.result, tree.root()),
              (std::set<std::string>{"app.js", ".gz", "data.", "notes.txt", "photo.JPG",
                                     "docs.old/readme.txt"}));
    // A path returned twice would collapse in the set above, so the count is checked on the
    // vector.
    EXPECT_EQ(got.result->size(), 6U);
    // Leaving an entry out because of its name is routine and must not reach the skip callback.
    EXPECT_TRUE(got.skips.empty());
}

TEST(CollectAssetPathsTest, IsDepthFirstInListingOrderWithPathsBuiltFromTheArgument) {
    TempTree tree;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "sub/one.txt", "sub/two.txt",
                             "sub/deeper/three.txt", "z.txt"}) {
        tree.file(name);
    }
    // The argument is kept as written (here relative to the current directory, with a
    // trailing separator), not made absolute.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    const auto got = collect("./");
    // The working directory belongs to the whole process, and a failing ASSERT returns from the
    // test at once, so it is restored before the first check.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(got.result);

    // Expected: each directory's entries in the order the system lists them, a
    // subdirectory's files standing where the subdirectory was met.
    std::vector<std::filesystem::path> expected;
    // `dir` is the directory that is opened and `shown` the spelling expected in the result; they
    // differ because the working directory is already changed back. For "sub/one.txt" the expected
    // path is "./sub/one.txt". A std::function lets the lambda call itself.
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> list =
        [&](const std::filesystem::path& dir, const std::filesystem::path& shown) {
            // The iteration order is unspecified, so the expected list is taken from the same
            // unchanged tree instead of being written out.
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                const auto name = entry.path().filename();
                if (entry.is_directory()) {
                    list(entry.path(), shown / name);
                } else {
                    expected.push_back(shown / name);
                }
            }
        };
    list(tree.root(), "./");
    EXPECT_EQ(*got.result, expected);
    // With start position 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(got.result->front().string().rfind("./", 0), 0U);
}

TEST(CollectAssetPathsTest, ArgumentsThatAreFilesOrMissingOrEmpty) {
    TempTree tree;
    const auto png = tree.file("photo.png");
    const auto one = collect(png);
    ASSERT_TRUE(one.result);
    // A file named directly is returned even though a walk would leave out its "png" extension.
    EXPECT_EQ(*one.result, std::vector<std::filesystem::path>{png});

    const auto missing = collect(tree.root() / "nothing-here");
    ASSERT_FALSE(missing.result);
    EXPECT_EQ(missing.result.error().message(), "Invalid path");

    // An empty directory is a success with no paths, unlike a missing one, which is an error.
    const auto empty = collect(tree.directory("empty"));
    ASSERT_TRUE(empty.result);
    EXPECT_TRUE(empty.result->empty());
}

// Links keep their own names in the result, so "real.css" and "alias.css" both appear although
// they are one file. The linked directory lies in a second tree, so following it does not lead
// back to an ancestor.
TEST(CollectAssetPathsTest, FollowsLinksAndSkipsDanglingOnesSilently) {
    TempTree outside;
    outside.file("lib/shared.js");
    TempTree tree;
    const auto target = tree.file("real.css");
    std::filesystem::create_directory_symlink(outside.root() / "lib", tree.root() / "linked");
    std::filesystem::create_symlink(target, tree.root() / "alias.css");
    std::filesystem::create_symlink(tree.root() / "gone", tree.root() / "dangling.js");

    const auto got = collect(tree.root());
    ASSERT_TRUE(got.result);
    EXPECT_EQ(relative_names(*got.result, tree.root()),
              (std::set<std::string>{"real.css", "alias.css", "linked/shared.js"}));
    EXPECT_TRUE(got.skips.empty());
}

TEST(CollectAssetPathsTest, ReportsAndSkipsWhatCannotBeCompressedSafely) {
    TempTree tree;
    tree.file("sub/page.html");
    // The pipe has no writer, so an ordinary blocking open for reading would hang the test here.
    ASSERT_EQ(::mkfifo((tree.root() / "sub/pipe").c_str(), 0600), 0);
    // A link back to an ancestor would otherwise be walked until the path is too long.
    std::filesystem::create_directory_symlink("..", tree.root() / "sub/up");

    const auto got = collect(tree.root());
    ASSERT_TRUE(got.result) << got.result.error().message();
    EXPECT_EQ(relative_names(*got.result, tree.root()), (std::set<std::string>{"sub/page.html"}));
    std::set<std::string> skipped;
    for (const auto& skip : got.skips) {
        skipped.insert(skip.path.lexically_relative(tree.root()).string() + ": " + skip.reason);
    }
    EXPECT_EQ(skipped,
              (std::set<std::string>{"sub/pipe: not a regular file",
                                     "sub/up: link back to a directory that is being walked"}));

    // A pipe named directly is skipped too, not read.
    const auto direct = collect(tree.root() / "sub/pipe");
    ASSERT_TRUE(direct.result);
    EXPECT_TRUE(direct.result->empty());
    EXPECT_EQ(direct.skips.size(), 1U);
}

// A process number above the system's largest names no process.
std::string gone_pid() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    // If the file cannot be opened, the extraction leaves this value untouched and it serves as
    // the limit. A limit of 32768 gives "32769".
    long long max = 4194304;
    in >> max;
    return std::to_string(max + 1);
}

// The names kept despite a vanished process each break one part of the pattern: an unknown suffix,
// no counter after the process number, no leading dot, or a remainder such as ".gz.gz" that is not
// exactly one suffix.
TEST(CollectAssetPathsTest, RemovesTemporariesThatKilledRunsLeft) {
    TempTree tree;
    tree.file("a.js", "alert(1)");
    const std::string gone = gone_pid();
    const std::string own = std::to_string(::getpid());
    // name, whether a walk removes it
    const std::vector<std::pair<std::string, bool>> cases = {
        {".a.js.tmp-" + gone + "-0.gz", true},
        {"sub/.a.js.tmp-" + gone + "-17.zst", true},
        {".a.js.tmp-" + gone + "-3.deflate", true},
        {".a.js.tmp-" + own + "-0.gz", false},  // a run that is still going: this one
        {".a.js.tmp-1-0.br", false},            // a process that exists
        {".a.js.tmp-" + gone + "-0.txt", false},
        {".a.js.tmp-" + gone + ".gz", false},
        {".a.js.tmp-x-0.gz", false},
        {"a.js.tmp-" + gone + "-0.gz", false},
        {".a.js.tmp-" + gone + "-0.gz.gz", false},
    };
    for (const auto& [name, removed] : cases) {
        tree.file(name);
    }
    // The removal is a side effect of the walk and needs no skip callback.
    ASSERT_TRUE(collect_asset_paths(tree.root()));
    for (const auto& [name, removed] : cases) {
        EXPECT_EQ(std::filesystem::exists(tree.root() / name), !removed) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(tree.root() / "a.js"));
}

// Each byte that cannot belong to a sequence becomes its own U+FFFD, but a truncated, so far valid
// prefix becomes a single one: e2 82 gives one, ed a0 80 gives three. The literals around "b" are
// split because a hex escape would otherwise take the letter as another digit.
TEST(TextFormTest, ReplacesIllFormedSequencesAndKeepsTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain/app.js", "plain/app.js"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"\xe2\x82", "\xef\xbf\xbd"},                              // truncated sequence
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong '/'
        {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(lossy_utf8(input), expected);
        // Repair changes ill-formed input and leaves valid input alone, so equality with the
        // expected text doubles as the expected validity.
        EXPECT_EQ(is_valid_utf8(input), input == expected);
    }
}

}  // namespace
}  // namespace tarvex::precompress
