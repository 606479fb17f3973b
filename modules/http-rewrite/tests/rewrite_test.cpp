/*
 * Tests the URL text functions, the file type cache and the rewrite stage. Two of the cache tests
 * pass their own time points to `store` and `fresh`, so ages are exact and nothing sleeps. The
 * stage tests build a `StageFixture` from configuration text and a request target, run the stage
 * on its context, then read the URI, the request extensions and, where they matter, the response
 * and the events caught in `f.sink`. Tests that need real files make them in a temporary directory
 * named after the process id.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "modules/http-rewrite/file_type_cache.hpp"
#include "modules/http-rewrite/rewrite_stage.hpp"
#include "tests/support/stage_fixture.hpp"
#include "modules/http-rewrite/url_paths.hpp"

namespace tarvex::http_rewrite {
namespace {

using testing::StageFixture;
namespace obs = observability;
using namespace std::chrono_literals;

TEST(UrlPaths, CollapseSlashes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"//a///b?u=x://y", "/a/b?u=x:/y"}, {"/a/b", "/a/b"}, {"////", "/"}, {"", ""}};
    for (const Case& c : cases) {
        std::string url = c.in;
        collapse_slashes(url);
        EXPECT_EQ(url, c.out) << c.in;
    }
}

// An empty segment counts as a segment: in "/a//../b" the ".." removes the empty one and "a"
// stays. Three dots, or dots followed by other text, are ordinary names. The cases without a
// result have a ".." that finds nothing left to remove; in "/a/../.." it is the second one.
TEST(UrlPaths, RemoveDotSegments) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/./b/.", "/a/b/"},
        {"/a/b/..", "/a/"},
        {"/a/%2e%2E/b", "/b"},
        {"/a/.%2e/b?x=/../..", "/b?x=/../.."},  // the query is left alone
        {"/a//../b", "/a/b"},
        {"/...", "/..."},
        {"/a/..b/c", "/a/..b/c"},
        {"/", "/"},
        {"/..", std::nullopt},
        {"/a/../..", std::nullopt},
        {"/files/../../etc/passwd", std::nullopt},
        {"/%2E%2e/x", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remove_dot_segments(c.in), c.out) << c.in;
    }
    EXPECT_TRUE(has_parent_segment("a/../b"));
    EXPECT_TRUE(has_parent_segment(".."));
    EXPECT_FALSE(has_parent_segment("a/..b/c."));
}

// An entry is fresh while it is less than 100 ms old, so 99 ms hits and 100 ms misses. Doubled
// slashes, "." segments and a trailing slash do not make a different key.
TEST(FileTypeCache, FreshnessAndKeys) {
    FileTypeCache cache;
    const auto t0 = FileTypeCache::Clock::now();
    cache.store("/srv/www/a.css", true, false, t0);
    EXPECT_EQ(cache.fresh("/srv//www/./a.css", t0 + 99ms)->is_file, true);  // one key
    EXPECT_FALSE(cache.fresh("/srv/www/a.css", t0 + 100ms));                // stale
    EXPECT_TRUE(cache.fresh("/srv/www/a.css", t0 - 1s));  // a clock going back counts as 0
    EXPECT_EQ(cache.size(), 1u);                          // a stale entry stays until a sweep
    cache.store("/srv/www/docs/", false, true, t0);
    auto dir = cache.fresh("/srv/www/docs", t0);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->is_file, false);
    EXPECT_TRUE(dir->is_directory);
}

TEST(FileTypeCache, SweepsOnlyAboveTheThreshold) {
    FileTypeCache cache;
    const auto old = FileTypeCache::Clock::now();
    // At `now` the old entries are exactly 100 ms old and so all stale, while the two new ones
    // have age 0.
    const auto now = old + 100ms;
    for (std::size_t i = 0; i < FileTypeCache::sweep_threshold; ++i) {
        cache.store("/old/" + std::to_string(i), true, false, old);
    }
    cache.store("/new/a", true, false, now);  // 10000 stored: no sweep
    EXPECT_EQ(cache.size(), FileTypeCache::sweep_threshold + 1);
    cache.store("/new/b", true, false, now);  // 10001: every stale entry goes first
    EXPECT_EQ(cache.size(), 2u);
}

TEST(FileTypeCache, QueriesFollowLinks) {
    auto root =
        std::filesystem::temp_directory_path() / ("tarvex-ftc-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "dir");
    std::ofstream(root / "file") << "x";
    std::filesystem::create_directory_symlink(root / "dir", root / "link");
    auto link = query_file_metadata((root / "link").string());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->is_file, false);
    EXPECT_TRUE(link->is_directory);
    EXPECT_EQ(query_file_metadata((root / "file").string())->is_file, true);
    EXPECT_FALSE(query_file_metadata((root / "missing").string()));

    // A missing path is queried every time and never stored.
    boost::asio::io_context io(1);
    // Runs one lookup to its end on this thread, so the future is ready when `get` is called.
    // `restart` is needed because an `io_context` that ran out of work stays stopped, and a later
    // `run` would return at once.
    auto lookup = [&](std::string path) {
        auto f = boost::asio::co_spawn(
            io,
            [path]() -> boost::asio::awaitable<FileType> {
                co_return co_await lookup_file_type(path);
            },
            boost::asio::use_future);
        io.restart();
        io.run();
        return f.get();
    };
    // The cache is shared beyond this test, so sizes are compared with the count taken here, not
    // with zero.
    const std::size_t before = file_type_cache().size();
    EXPECT_FALSE(lookup((root / "missing").string()).is_file);
    EXPECT_EQ(file_type_cache().size(), before);
    EXPECT_EQ(lookup((root / "file").string()).is_file, true);
    EXPECT_EQ(file_type_cache().size(), before + 1);
    // The file goes while its entry is cached: the next lookup can still say true only because it
    // comes within 100 ms of the one that stored it.
    std::filesystem::remove(root / "file");
    EXPECT_EQ(lookup((root / "file").string()).is_file, true);  // still fresh in the cache
    std::filesystem::remove_all(root);
}

// ---- the stage ----------------------------------------------------------------------------

core::StageResult run_now(RewriteStage& stage, StageFixture& f) {
    // An empty result means that the stage would have to wait; the fixture then runs the whole
    // coroutine instead.
    auto now = stage.run_now(f.context);
    return now ? *now : f.run(stage);
}

// The second configuration text is the inner scope, so its rules are numbers 1 and 2 and the outer
// rule is 3. Rule 1 turns "/a" into "/b", rule 2 does not match, and rule 3 turns "/b" into "/c":
// three patterns, two matches. `rewrite_log` stands in the outer scope, yet the inner step is
// logged too.
TEST(RewriteStage, StepsAreReportedInRuleOrder) {
    StageFixture f(
        std::vector<std::string>{
            "rewrite_log\nrewrite \"^/b$\" \"/c\"",
            "rewrite \"^/a$\" \"/b\" {\n name \"first\"\n}\nrewrite \"^/x$\" \"/y\""},
        "http://example.com/a");
    RewriteStage stage;
    EXPECT_EQ(run_now(stage, f), core::StageResult(core::StageControl::Continue));
    EXPECT_EQ(f.context.request->uri.to_string(), "http://example.com/c");
    ASSERT_TRUE(f.context.received_uri);
    EXPECT_EQ(f.context.received_uri->to_string(), "http://example.com/a");

    const auto logs = f.sink->of<obs::LogEvent>();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0]->message, "URL rewritten from \"/a\" to \"/b\"");
    EXPECT_EQ(logs[1]->message, "URL rewritten from \"/b\" to \"/c\"");
    EXPECT_EQ(logs[0]->level, obs::log_level::Debug);
    EXPECT_EQ(logs[0]->target, "tarvex-rewrite");
    ASSERT_EQ(logs[0]->attributes.size(), 4u);
    EXPECT_EQ(std::get<std::int64_t>(logs[1]->attributes[2].value), 3);  // rule numbers from 1

    const auto metrics = f.sink->of<obs::MetricEvent>();
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[0]->name, "tarvex.rewrite.rewrites_applied");
    EXPECT_EQ(std::get<std::int64_t>(metrics[0]->attributes[0].value), 1);
    EXPECT_EQ(std::get<std::string>(metrics[0]->attributes[1].value), "first");

    auto& attributes = *f.context.extensions.get<http::RequestAttributes>();
    EXPECT_EQ(std::get<bool>(attributes.at("tarvex.rewrite.applied")), true);
    EXPECT_EQ(std::get<std::int64_t>(attributes.at("tarvex.rewrite.pattern_count")), 3);
    EXPECT_EQ(std::get<std::int64_t>(attributes.at("tarvex.rewrite.matched_rule_count")), 2);
    // The index and the name reported are those of the first rule that matched, not the last.
    EXPECT_EQ(std::get<std::int64_t>(attributes.at("tarvex.rewrite.rule_index")), 1);
    auto& fields = *f.context.extensions.get<http::RequestLogFields>();
    // `std::get` throws when the variant holds another type, so the unsigned type here and the
    // signed one above are part of what is tested.
    EXPECT_EQ(std::get<std::uint64_t>(fields.at("tarvex.rewrite.matched_rules")), 2u);
    EXPECT_EQ(std::get<std::string>(fields.at("tarvex.rewrite.rule_name")), "first");
}

// In the first case rule 1 gives "/b", then rule 2 gives "index.php", which has no leading slash.
// In the second `$1` is "/a", so the result "/x/../../a" climbs above the root. A failed pass must
// not show its earlier steps: the URI stays the old one, and the only metric is the one for the
// failing rule.
TEST(RewriteStage, InvalidResultsAnd400) {
    struct Case {
        std::string config;
        std::string target;
        std::int64_t rule;
    } cases[] = {
        {"rewrite \"^/a$\" \"/b\"\nrewrite \"^/b$\" \"index.php\"", "/a", 2},
        {"rewrite \"^(.*)$\" \"/x/../..$1\"", "/a", 1},
        {"rewrite \"^$\" \"\"", "localhost:80", 1},  // an authority-form target: empty URL
    };
    for (const Case& c : cases) {
        StageFixture f(c.config, c.target);
        RewriteStage stage;
        const std::string before = f.context.request->uri.to_string();
        EXPECT_EQ(run_now(stage, f), core::StageResult(core::StageControl::Stop)) << c.config;
        EXPECT_EQ(f.context.response->as_builtin_error()->status, 400);
        EXPECT_EQ(f.context.request->uri.to_string(), before);
        const auto metrics = f.sink->of<obs::MetricEvent>();
        ASSERT_EQ(metrics.size(), 1u);
        EXPECT_EQ(metrics[0]->name, "tarvex.rewrite.invalid");
        EXPECT_EQ(std::get<std::int64_t>(metrics[0]->attributes[0].value), c.rule);
        auto& attributes = *f.context.extensions.get<http::RequestAttributes>();
        EXPECT_EQ(std::get<bool>(attributes.at("tarvex.rewrite.applied")), false);
        EXPECT_TRUE(f.sink->of<obs::LogEvent>().empty());
    }
}

TEST(RewriteStage, NothingChangedLeavesTheRequestAlone) {
    StageFixture f(std::string("rewrite \"^/a$\" \"/a\" {\n last\n}\nrewrite \"^/z\" \"/y\""),
                   "//a?u=x://y");
    // A value is put here beforehand so that an overwrite would show; a pass that changes nothing
    // must keep it.
    f.context.received_uri = *http::Uri::parse("/kept");
    RewriteStage stage;
    EXPECT_EQ(run_now(stage, f), core::StageResult(core::StageControl::Continue));
    // The double slashes must survive: no rule changed the URL, so no tidied form may be written
    // back.
    EXPECT_EQ(f.context.request->uri.to_string(), "//a?u=x://y");
    EXPECT_EQ(f.context.received_uri->to_string(), "/kept");
    auto& attributes = *f.context.extensions.get<http::RequestAttributes>();
    EXPECT_EQ(std::get<std::int64_t>(attributes.at("tarvex.rewrite.pattern_count")), 2);
    EXPECT_FALSE(stage.is_applicable(nullptr));
}

TEST(RewriteStage, FileConditionsNeverLookOutsideTheRoot) {
    auto root =
        std::filesystem::temp_directory_path() / ("tarvex-rw-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "www");
    std::ofstream(root / "secret") << "x";
    // "/../secret" exists beside the root; the probe must not look there, so the rule applies.
    StageFixture f(std::string("root \"" + (root / "www").string() +
                               "\"\nrewrite \"^/(.*)$\" \"/index/$1\" {\n file false\n "
                               "allow_double_slashes\n}"),
                   "/a");
    // `$1` is "../secret", so the replacement gives "/index/../secret", and removing the dot
    // segments leaves "/secret", the value expected below.
    f.context.request->uri = *http::Uri::from_parts(std::nullopt, std::nullopt, "/../secret");
    RewriteStage stage;
    EXPECT_FALSE(stage.run_now(f.context));  // it has to wait for the file system
    EXPECT_EQ(f.run(stage), core::StageResult(core::StageControl::Continue));
    // Had the probe found the file, the rule would have been passed over and the URI kept.
    EXPECT_EQ(f.context.request->uri.to_string(), "/secret");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarvex::http_rewrite
