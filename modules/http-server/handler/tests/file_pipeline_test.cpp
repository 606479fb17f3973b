#include "modules/http-server/handler/file_pipeline.hpp"
#include "modules/http-server/handler/pipeline.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/runtime.hpp"
#include "modules/http-server/handler/tests/handler_fixture.hpp"
#include "types/http/request_variables.hpp"

namespace tarvex::http_server {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedStage;
using FileStage = ScriptedStage<http::HttpFileContext>;

class FilePipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvex-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        write("index.html", "root index");
        fs::create_directories(root_ / "docs");
        write("docs/index.htm", "docs index");
        write("script.php", "<?php");
        fs::create_directories(root_ / "a b");
        fs::create_directories(root_ / "empty");
        write("secret.txt", "s");
        fs::create_symlink(root_ / "secret.txt", root_ / "link.txt");
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& name, const std::string& content) {
        std::ofstream(root_ / name) << content;
    }

    // A request for /secret.txt under the test's root.
    http::HttpContext secret_file_context() const {
        http::HttpContext context;
        http::HttpRequest request;
        request.uri = *http::Uri::parse("/secret.txt");
        context.request = std::move(request);
        context.configuration =
            testing::layers({testing::host_block("root \"" + root_.string() + "\"\n")});
        return context;
    }

    struct Outcome {
        tl::expected<void, FilePipelineError> result;
        http::HttpContext context;
        std::vector<std::string> seen;  // path, path info, material of the file stage's call
    };

    Outcome run(std::string_view target, std::string extra_config = "", bool with_root = true) {
        std::vector<std::string> log;
        std::vector<std::string> seen;
        auto stage = std::make_shared<FileStage>(
            "probe", log, [&seen](http::HttpFileContext& c) -> core::StageResult {
                seen.push_back(c.path().string());
                seen.push_back(c.path_info.value_or("-"));
                seen.push_back(std::string(c.validator_material.view()));
                auto info = http::resolve_request_variable(c.http, "request.path_info");
                seen.push_back(info ? std::string(info->view()) : "<none>");
                return core::StageControl::Continue;
            });
        FileStages stages{stage};
        http::HttpContext context;
        http::HttpRequest request;
        request.uri = *http::Uri::parse(target);
        context.request = std::move(request);
        std::string config = extra_config;
        if (with_root) {
            config = "root \"" + root_.string() + "\"\n" + config;
        }
        context.configuration = testing::layers({testing::host_block(config)});
        auto result =
            testing::run(run_file_pipeline(context, stages, std::nullopt, std::nullopt, nullptr));
        return {std::move(result), std::move(context), std::move(seen)};
    }

    fs::path root_;
};

std::optional<std::string> redirect_of(const http::HttpContext& context) {
    if (!context.response || !context.response->as_custom()) {
        return std::nullopt;
    }
    const auto* response = context.response->as_custom();
    EXPECT_EQ(response->status, 301);
    auto location = response->headers.find("location");
    return location ? std::optional<std::string>(std::string(*location)) : std::nullopt;
}

TEST_F(FilePipelineTest, ResolvesFilesIndexesAndPathInfo) {
    struct Case {
        std::string target;
        std::string path;  // relative to the root
        std::string path_info;
    };
    const Case cases[] = {
        {"/", "index.html", "-"},
        {"/docs/", "docs/index.htm", "-"},
        {"/script.php/extra/more/", "script.php", "/extra/more/"},
        {"/script.php/x", "script.php", "/x"},
        {"/empty/", "empty", "-"},
    };
    for (const Case& c : cases) {
        auto out = run(c.target);
        ASSERT_TRUE(out.result) << c.target;
        ASSERT_EQ(out.seen.size(), 4u) << c.target;
        EXPECT_EQ(fs::path(out.seen[0]), root_ / c.path) << c.target;
        EXPECT_EQ(out.seen[1], c.path_info) << c.target;
        EXPECT_EQ(out.seen[2].size(), 16u);
        EXPECT_EQ(out.seen[3], c.path_info == "-" ? "" : c.path_info) << c.target;
    }
}

TEST_F(FilePipelineTest, EscapesAndBytesAboveAsciiAnywhereInThePath) {
    write("docs/caf\xC3\xA9-notes.txt", "n");
    write("docs/100%-sure.txt", "s");
    struct Case {
        std::string target;
        std::string path;  // relative to the root; empty: refused as a bad request
    };
    const Case cases[] = {
        {"/docs/caf%C3%A9-notes.txt", "docs/caf\xC3\xA9-notes.txt"},
        {"/docs/caf\xC3\xA9-notes.txt", "docs/caf\xC3\xA9-notes.txt"},
        {"/docs/caf\xC3%A9-notes.txt", "docs/caf\xC3\xA9-notes.txt"},
        {"/docs/100%-sure.txt", "docs/100%-sure.txt"},  // not an escape: kept as it is
        {"/docs/longer-name%C3", ""},
        {"/docs/longer-name\xC3", ""},
        {"/docs/longer-name\xC3(x", ""},
        {"/docs/caf\xED\xA0\x80.txt", ""},  // a surrogate's encoding
        {"/docs/longer-name%FFx", ""},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {  // opened, then from the cache
            auto out = run(c.target);
            if (c.path.empty()) {
                ASSERT_FALSE(out.result) << c.target;
                EXPECT_EQ(out.result.error().kind, FilePipelineError::Kind::BadRequest);
                EXPECT_EQ(out.result.error().message, c.target);  // raw when it does not decode
                EXPECT_TRUE(out.seen.empty());
                continue;
            }
            ASSERT_TRUE(out.result) << c.target;
            ASSERT_EQ(out.seen.size(), 4u) << c.target;
            EXPECT_EQ(fs::path(out.seen[0]), root_ / c.path) << c.target;
        }
    }
}

TEST_F(FilePipelineTest, PathTextIsTheRootJoinedWithTheSegmentsOpenedOrCached) {
    // Written as the root is written; the second request of each is served from the cache of
    // open files and must name the file the same way.
    for (const std::string& root : {root_.string(), root_.string() + "/", root_.string() + "//"}) {
        const std::string config = "root \"" + root + "\"\n";
        const std::string expected = (fs::path(root) / "docs" / "index.htm").string();
        for (int round = 0; round < 2; ++round) {
            auto out = run("/docs//./index.htm", config, false);
            ASSERT_TRUE(out.result) << root;
            ASSERT_EQ(out.seen.size(), 4u) << root;
            EXPECT_EQ(out.seen[0], expected) << root << " round " << round;
        }
    }
}

// The resolution's span names the request's path, the root and the file it found, opened or
// from the cache, with bytes above ASCII as they are.
TEST_F(FilePipelineTest, TheResolutionSpanNamesItsPaths) {
    write("docs/caf\xC3\xA9-notes-of-a-longer-name.txt", "n");
    struct Case {
        std::string target;
        std::string request_path;
        std::string outcome;
        std::optional<std::string> resolved;  // relative to the root
    };
    const Case cases[] = {
        {"/secret.txt", "/secret.txt", "resolved", "secret.txt"},
        {"/docs/caf%C3%A9-notes-of-a-longer-name.txt",
         "/docs/caf\xC3\xA9-notes-of-a-longer-name.txt", "resolved",
         "docs/caf\xC3\xA9-notes-of-a-longer-name.txt"},
        {"/docs/", "/docs/", "resolved", "docs/index.htm"},
        {"/none-of-these.txt", "/none-of-these.txt", "not_found", std::nullopt},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {  // opened, then from the cache
            auto telemetry = testing::make_telemetry();
            http::HttpContext context;
            http::HttpRequest request;
            request.uri = *http::Uri::parse(c.target);
            context.request = std::move(request);
            context.emitter = telemetry.emitter;
            context.configuration =
                testing::layers({testing::host_block("root \"" + root_.string() + "\"\n")});
            const std::optional<observability::SpanKey> key = "pipeline:5";
            const FileStages no_stages;
            ASSERT_TRUE(
                testing::run(run_file_pipeline(context, no_stages, std::nullopt, key, nullptr)))
                << c.target;
            const observability::SpanStartEvent* start = nullptr;
            const observability::SpanEndEvent* end = nullptr;
            for (const auto* s : telemetry.sink->all<observability::SpanStartEvent>()) {
                if (s->name.view() == "tarvex.pipeline.file_resolve") {
                    start = s;
                }
            }
            for (const auto* e : telemetry.sink->all<observability::SpanEndEvent>()) {
                if (e->name.view() == "tarvex.pipeline.file_resolve") {
                    end = e;
                }
            }
            ASSERT_NE(start, nullptr) << c.target;
            ASSERT_NE(end, nullptr) << c.target;
            EXPECT_EQ(start->key, "pipeline:5:tarvex.pipeline.file_resolve");
            EXPECT_EQ(testing::attribute(start->attributes, "tarvex.file_resolve.request_path"),
                      c.request_path);
            EXPECT_EQ(testing::attribute(start->attributes, "tarvex.file_resolve.root_path"),
                      root_.string());
            EXPECT_EQ(testing::attribute(end->attributes, "tarvex.file_resolve.outcome"),
                      c.outcome);
            const auto resolved =
                testing::attribute(end->attributes, "tarvex.file_resolve.resolved_path");
            if (c.resolved) {
                EXPECT_EQ(resolved, (root_ / *c.resolved).string()) << c.target;
            } else {
                EXPECT_FALSE(resolved) << c.target;
            }
            EXPECT_FALSE(end->status) << c.target;
        }
    }
}

TEST_F(FilePipelineTest, DirectoriesWithoutSlashRedirect) {
    EXPECT_EQ(redirect_of(run("/docs?x=1").context), "/docs/?x=1");
    EXPECT_EQ(redirect_of(run("/a%20b").context), "/a%20b/");
    EXPECT_EQ(redirect_of(run("/%2Fdocs").context), "/%2Fdocs/");
    // Switched off, the index file goes to the file stages.
    auto off = run("/docs", "trailing_slash_redirect false\n");
    ASSERT_TRUE(off.result);
    EXPECT_FALSE(off.context.response.has_value());
    ASSERT_EQ(off.seen.size(), 4u);
    EXPECT_EQ(fs::path(off.seen[0]), root_ / "docs/index.htm");
}

TEST_F(FilePipelineTest, RedirectKeepsTheLocationPrefixOfTheReceivedUri) {
    std::vector<std::string> log;
    http::HttpContext context;
    http::HttpRequest request;
    request.uri = *http::Uri::parse("/sub?q");  // /site/sub?q after the location /site was stripped
    context.request = std::move(request);
    context.received_uri = *http::Uri::parse("/site/sub?q");
    context.extensions.insert(LocationPrefixStripped{"/site", *http::Uri::parse("/sub?q")});
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "other");
    context.configuration =
        testing::layers({testing::host_block("root \"" + root_.string() + "\"")});
    auto result = testing::run(run_file_pipeline(context, {}, std::nullopt, std::nullopt, nullptr));
    ASSERT_TRUE(result);
    EXPECT_EQ(redirect_of(context), "/site/sub/?q");
    // After a rewrite below the location: the rewritten path, under the prefix again.
    context.response.reset();
    context.request->uri = *http::Uri::parse("/other");
    result = testing::run(run_file_pipeline(context, {}, std::nullopt, std::nullopt, nullptr));
    ASSERT_TRUE(result);
    EXPECT_EQ(redirect_of(context), "/site/other/");
}

TEST_F(FilePipelineTest, RefusalsAndTheirKinds) {
    using Kind = FilePipelineError::Kind;
    struct Case {
        std::string target;
        Kind kind;
        bool last_candidate;
    };
    const Case cases[] = {
        {"/a/%2E%2E/secret.txt", Kind::Forbidden, false},
        {"/c:/x", Kind::Forbidden, false},
        {"//server/share", Kind::Forbidden, false},
        {"/link.txt", Kind::Forbidden, true},
        {"/x%C3", Kind::BadRequest, false},
        {"/a%00b", Kind::BadRequest, false},
        {"/a%09b", Kind::BadRequest, false},
        {"/a%5C..%5Csecret.txt", Kind::Forbidden, false},   // a backslash separates too
        {"/x/a%7Fb:c", Kind::Forbidden, false},             // a colon outweighs a control byte
        {"/a%01b/../secret.txt", Kind::BadRequest, false},  // the first refused segment counts
        {"/../a%01b", Kind::Forbidden, false},
        {"/a%7F", Kind::BadRequest, false},
    };
    for (const Case& c : cases) {
        auto out = run(c.target);
        ASSERT_FALSE(out.result) << c.target;
        EXPECT_EQ(out.result.error().kind, c.kind) << c.target;
        EXPECT_EQ(out.result.error().last_candidate.has_value(), c.last_candidate) << c.target;
        if (c.kind == Kind::BadRequest && c.target == "/x%C3") {
            EXPECT_EQ(out.result.error().message, "/x%C3");  // raw when it does not decode
        }
        EXPECT_TRUE(out.seen.empty());
    }
    // Forbidden outcomes are recorded as log fields.
    auto denied = run("/link.txt");
    auto* fields = denied.context.extensions.get<http::RequestLogFields>();
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(std::get<std::string>(fields->at("tarvex.file_resolve.outcome")), "forbidden");
    // With links allowed the same file is served.
    auto allowed = run("/link.txt", "disable_symlinks false\n");
    ASSERT_TRUE(allowed.result);
    EXPECT_EQ(allowed.seen.size(), 4u);
}

TEST_F(FilePipelineTest, NothingToDoWithoutRootOrFile) {
    auto no_root = run("/index.html", "", false);
    EXPECT_TRUE(no_root.result);
    EXPECT_TRUE(no_root.seen.empty());
    // Decoding is checked before the root lookup.
    auto undecodable = run("/x%C3", "", false);
    ASSERT_FALSE(undecodable.result);
    EXPECT_EQ(undecodable.result.error().kind, FilePipelineError::Kind::BadRequest);
    auto missing = run("/nothing-here");
    EXPECT_TRUE(missing.result);
    EXPECT_TRUE(missing.seen.empty());
    EXPECT_FALSE(missing.context.response.has_value());
}

TEST_F(FilePipelineTest, DirectiveErrorsAreIoFailures) {
    auto bad = run("/", "disable_symlinks maybe\n");
    ASSERT_FALSE(bad.result);
    EXPECT_EQ(bad.result.error().kind, FilePipelineError::Kind::Io);
    EXPECT_EQ(bad.result.error().message,
              "invalid disable_symlinks value: 'maybe'. Expected 'false', 'true', or "
              "'if_not_owner'");
    EXPECT_TRUE(run("/", "disable_symlinks IF_NOT_OWNER\n").result);
}

TEST_F(FilePipelineTest, IndexListsFromSeveralLayers) {
    write("docs/c.html", "c");
    std::vector<std::string> log;
    http::HttpContext context;
    http::HttpRequest request;
    request.uri = *http::Uri::parse("/docs/");
    context.request = std::move(request);
    context.configuration =
        testing::layers({testing::host_block("root \"" + root_.string() + "\"\nindex c.html\n"),
                         testing::host_block("index a.html b.html\n")});
    std::string chosen;
    auto stage = std::make_shared<FileStage>("probe", log, [&](http::HttpFileContext& c) {
        chosen = c.path().filename().string();
        return core::StageResult(core::StageControl::Continue);
    });
    ASSERT_TRUE(testing::run(
        run_file_pipeline(context, FileStages{stage}, std::nullopt, std::nullopt, nullptr)));
    EXPECT_EQ(chosen, "c.html");
}

// What the file stages were handed for a target: the bytes behind the descriptor and the
// validator material.
struct Served {
    std::string content;
    std::string material;
    std::optional<std::string> held;  // the bytes the descriptor carries in memory
};

class ServedFilesTest : public FilePipelineTest {
  protected:
    std::optional<Served> serve(std::string_view target, http::ReceiveStamp received = {}) {
        std::vector<std::string> log;
        std::optional<Served> served;
        auto stage = std::make_shared<FileStage>(
            "probe", log, [&served](http::HttpFileContext& c) -> core::StageResult {
                std::string bytes(4096, '\0');
                const ssize_t n =
                    ::pread(c.file.file()->native_handle(), bytes.data(), bytes.size(), 0);
                bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                const std::string* held = c.file.content();
                served = Served{bytes, std::string(c.validator_material.view()),
                                held ? std::optional<std::string>(*held) : std::nullopt};
                return core::StageControl::Continue;
            });
        http::HttpContext context;
        http::HttpRequest request;
        request.uri = *http::Uri::parse(target);
        request.received = received;
        context.request = std::move(request);
        // One configuration per root, as a server holds it: its settings are derived once,
        // and whatever the pipeline keeps of the last request under them is put to use.
        const std::string root = root_.string() + root_suffix;
        auto held = configurations_.find(root);
        if (held == configurations_.end()) {
            held = configurations_
                       .emplace(root,
                                testing::layers({testing::host_block("root \"" + root + "\"\n")}))
                       .first;
        }
        context.configuration = held->second;
        auto result = testing::run(
            run_file_pipeline(context, FileStages{stage}, std::nullopt, std::nullopt, nullptr));
        EXPECT_TRUE(result) << target;
        return served;
    }

    // Appended to the root as the configuration writes it.
    std::string root_suffix;
    std::map<std::string, core::LayeredConfiguration> configurations_;

    void replace(const std::string& name, const std::string& content) {
        write(name + ".new", content);
        fs::rename(root_ / (name + ".new"), root_ / name);
    }
};

// Files served again come from the thread's open copies, which must never outlive a change of
// the file on disk, and must not leave a descriptor behind per request.
TEST_F(ServedFilesTest, RepeatedRequestsSeeEveryChangeOfTheFile) {
    write("page.txt", "first");
    const std::size_t parked = http::parked_file_count();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(serve("/page.txt")->content, "first");
    }
    const std::string first_material = serve("/page.txt")->material;
    EXPECT_EQ(http::parked_file_count(), parked) << "served files are closed, not parked";

    replace("page.txt", "second version");  // a deploy renaming a new file into place
    auto renamed = serve("/page.txt");
    EXPECT_EQ(renamed->content, "second version");
    EXPECT_NE(renamed->material, first_material);

    write("page.txt", "third version!");  // rewritten in place, size changed
    EXPECT_EQ(serve("/page.txt")->content, "third version!");

    fs::remove(root_ / "page.txt");
    EXPECT_FALSE(serve("/page.txt")) << "a deleted file is not served from its open copy";

    // An index file and a path with path info are cached under the file they resolved to.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(serve("/")->content, "root index");
        EXPECT_EQ(serve("/docs/")->content, "docs index");
        auto out = run("/script.php/extra");
        ASSERT_EQ(out.seen.size(), 4u);
        EXPECT_EQ(out.seen[1], "/extra");
    }
}

// Small files are held in memory once their status has settled, and never past a change: a
// rewrite that keeps the size and puts the modification time back is told by the status change
// time alone.
TEST_F(ServedFilesTest, SmallFilesAreHeldInMemoryOnlyWhileUnchanged) {
    write("fresh.txt", "just written");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(serve("/fresh.txt")->held) << "a file changed a moment ago is read anew";
    }

    detail::set_content_settle_time_for_testing(std::chrono::nanoseconds(0));
    struct Reset {
        ~Reset() { detail::set_content_settle_time_for_testing(std::chrono::seconds(1)); }
    } reset;
    write("held.txt", "first bytes");
    EXPECT_FALSE(serve("/held.txt")->held) << "opened, not yet reused";
    EXPECT_EQ(serve("/held.txt")->held, "first bytes");

    const auto modified = fs::last_write_time(root_ / "held.txt");
    // Past the file system's clock tick, which the settle time covers outside this test.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    write("held.txt", "other bytes");  // same size, same inode
    fs::last_write_time(root_ / "held.txt", modified);
    for (int i = 0; i < 2; ++i) {
        auto served = serve("/held.txt");
        EXPECT_EQ(served->content, "other bytes");
        EXPECT_EQ(served->held.value_or("other bytes"), "other bytes");
    }
    EXPECT_EQ(serve("/held.txt")->held, "other bytes");

    write("large.bin", std::string(64 * 1024, 'x'));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(serve("/large.bin")->held);
    }
    write("empty.txt", "");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(serve("/empty.txt")->held);
    }
}

// A file first looked up before it settled is held in memory once it has, even when nothing
// changes and so nothing makes the path be looked up again.
TEST_F(ServedFilesTest, AFileIsHeldInMemoryOnceItSettles) {
    detail::set_content_settle_time_for_testing(std::chrono::milliseconds(200));
    struct Reset {
        ~Reset() { detail::set_content_settle_time_for_testing(std::chrono::seconds(1)); }
    } reset;
    write("settling.txt", "settling bytes");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(serve("/settling.txt")->held) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(serve("/settling.txt")->held, "settling bytes");
}

// A request must see every change made before it arrived, and nothing more: requests that had
// arrived when the cached file's path was last looked up reuse that lookup, later ones (and
// requests of unknown arrival) look it up again.
TEST_F(ServedFilesTest, RequestsThatArrivedBeforeALookupShareIt) {
    write("batch.txt", "first");
    http::count_socket_read();
    const http::ReceiveStamp batch = http::current_receive_stamp();
    http::ReceiveStamp other_thread;
    std::thread([&] {
        for (int i = 0; i < 1000; ++i) {
            http::count_socket_read();
        }
        other_thread = http::current_receive_stamp();
    }).join();

    struct Step {
        const char* replace_with;  // before the request, when set
        bool count_read;           // a read is counted before the request, which it then arrived by
        std::optional<http::ReceiveStamp> received;  // the count at the read, when not set
        const char* expected;
    };
    const Step steps[] = {
        {nullptr, false, batch, "first"},   // opened
        {nullptr, false, batch, "first"},   // looked up for this batch
        {"second", false, batch, "first"},  // arrived before the change: the lookup stands
        {nullptr, false, http::ReceiveStamp{}, "second"},  // unknown arrival: looked up
        {nullptr, false, batch, "second"},       // the entry opened anew was never looked up
        {"third", true, std::nullopt, "third"},  // a later read: looked up again
        {nullptr, false, std::nullopt, "third"},
        {"fourth", false, other_thread, "fourth"},  // another thread's count says nothing here
    };
    for (const Step& step : steps) {
        if (step.replace_with != nullptr) {
            replace("batch.txt", step.replace_with);
        }
        if (step.count_read) {
            http::count_socket_read();
        }
        const http::ReceiveStamp received = step.received.value_or(http::current_receive_stamp());
        auto served = serve("/batch.txt", received);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->content, step.expected);
    }
}

TEST_F(ServedFilesTest, ALinkSwappedInForACachedFileIsRefused) {
    write("real.txt", "real");
    EXPECT_EQ(serve("/real.txt")->content, "real");
    EXPECT_EQ(serve("/real.txt")->content, "real");
    fs::remove(root_ / "real.txt");
    fs::create_symlink(root_ / "secret.txt", root_ / "real.txt");
    auto out = run("/real.txt");
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind, FilePipelineError::Kind::Forbidden);
}

// Where links are denied, a file reached below a linked directory is refused under the outer
// root even after an inner root (the link itself is not examined there) served it.
TEST_F(ServedFilesTest, AFileCachedUnderOneRootIsCheckedAgainUnderAnother) {
    fs::create_directories(root_ / "real");
    write("real/inner.txt", "inner");
    fs::create_directory_symlink(root_ / "real", root_ / "linked");
    auto run_under = [&](const fs::path& root, std::string_view target) {
        std::vector<std::string> log;
        int seen = 0;
        auto stage = std::make_shared<FileStage>("probe", log, [&seen](http::HttpFileContext&) {
            ++seen;
            return core::StageResult(core::StageControl::Continue);
        });
        http::HttpContext context;
        http::HttpRequest request;
        request.uri = *http::Uri::parse(target);
        context.request = std::move(request);
        context.configuration =
            testing::layers({testing::host_block("root \"" + root.string() + "\"\n")});
        auto result = testing::run(
            run_file_pipeline(context, FileStages{stage}, std::nullopt, std::nullopt, nullptr));
        return std::make_pair(std::move(result), seen);
    };
    for (int i = 0; i < 2; ++i) {
        auto inner = run_under(root_ / "linked", "/inner.txt");
        ASSERT_TRUE(inner.first);
        EXPECT_EQ(inner.second, 1);
    }
    auto outer = run_under(root_, "/linked/inner.txt");
    ASSERT_FALSE(outer.first);
    EXPECT_EQ(outer.first.error().kind, FilePipelineError::Kind::Forbidden);
}

// Once a file has been served, serving it again needs no blocking-pool trip: with the pool
// stopped (in a child process, it cannot be restarted) the request still resolves.
TEST_F(ServedFilesTest, ARepeatedRequestNeedsNoBlockingPool) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write("again.txt", "again");
    write("docs/deeper.txt", "deeper");
    // The root as written, with a separator at its end, and with two.
    const std::string suffixes[] = {"", "/", "//"};
    EXPECT_EXIT(
        {
            for (const std::string& suffix : suffixes) {
                root_suffix = suffix;
                for (int i = 0; i < 3; ++i) {
                    serve("/again.txt");
                    serve("/docs//./deeper.txt");
                    serve("/");
                }
            }
            core::blocking_pool().stop();
            bool all = true;
            for (const std::string& suffix : suffixes) {
                root_suffix = suffix;
                auto file = serve("/again.txt");
                auto deeper = serve("/docs/deeper.txt");
                auto index = serve("/");
                all = all && file && file->content == "again" && deeper &&
                      deeper->content == "deeper" && index && index->content == "root index";
            }
            fs::remove_all(root_);
            std::exit(all ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ValidatorMaterial, DependsOnPathSizeAndWholeSeconds) {
    using namespace std::chrono;
    const auto t = system_clock::time_point(seconds(1700000000));
    const std::string base = compute_validator_material("/srv/a/b.txt", 10, t);
    EXPECT_EQ(base.size(), 16u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(compute_validator_material("/srv/a/b.txt", 10, t), base);
    EXPECT_EQ(compute_validator_material("/srv//a/./b.txt", 10, t), base);
    EXPECT_EQ(compute_validator_material("\\srv\\a\\b.txt", 10, t), base);
    EXPECT_EQ(compute_validator_material("/srv/a/b.txt", 10, t + milliseconds(900)), base);
    EXPECT_NE(compute_validator_material("/srv/a/b.txt", 11, t), base);
    EXPECT_NE(compute_validator_material("/srv/a/b.txt", 10, t + seconds(1)), base);
    EXPECT_NE(compute_validator_material("/srv/A/b.txt", 10, t), base);
    EXPECT_NE(compute_validator_material("/ab/c", 10, t),
              compute_validator_material("/a/bc", 10, t));
    const auto before_1970 = system_clock::time_point(seconds(-5));
    EXPECT_EQ(compute_validator_material("/x", 1, before_1970),
              compute_validator_material("/x", 1, system_clock::time_point(seconds(0))));
}

// The outcome of file stages that should fail with `failure` when it is given, succeed otherwise.
void expect_stage_outcome(const tl::expected<void, FilePipelineError>& result,
                          const std::optional<std::string>& failure, const std::string& what) {
    if (failure) {
        ASSERT_FALSE(result) << what;
        EXPECT_EQ(result.error().kind, FilePipelineError::Kind::Pipeline) << what;
        EXPECT_EQ(result.error().message, *failure) << what;
    } else {
        EXPECT_TRUE(result) << what;
    }
}

// A file stage that throws fails the file stages with the exception's text, traced or not; a
// cancellation goes on unwinding. The request's context stays with the caller either way.
TEST_F(FilePipelineTest, AStageThatThrowsFailsTheFileStages) {
    const boost::system::system_error reset(boost::asio::error::connection_reset);
    const boost::system::system_error aborted(boost::asio::error::operation_aborted);
    struct Case {
        std::string what;
        std::function<void()> toss;
        bool traced;
        std::optional<std::string> message;  // none: thrown on
    };
    const Case cases[] = {
        {"an error", [] { throw std::runtime_error("boom"); }, false, "pipeline error: boom"},
        {"an error, traced", [] { throw std::runtime_error("boom"); }, true,
         "pipeline error: boom"},
        {"a system error", [&] { throw reset; }, false,
         std::string("pipeline error: ") + reset.what()},
        {"a cancellation", [&] { throw aborted; }, false, std::nullopt},
        {"a cancellation, traced", [&] { throw aborted; }, true, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        auto stage = std::make_shared<FileStage>("thrower", log,
                                                 [&c](http::HttpFileContext&) -> core::StageResult {
                                                     c.toss();
                                                     return core::StageControl::Continue;
                                                 });
        http::HttpContext context = secret_file_context();
        context.emitter = testing::make_telemetry(c.traced).emitter;
        const FileStages stages{stage};
        // In one expression: the coroutine refers to its arguments.
        auto run_pipeline = [&] {
            return testing::run(
                run_file_pipeline(context, stages, std::nullopt, std::nullopt, nullptr));
        };
        if (c.message) {
            auto result = run_pipeline();
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().kind, FilePipelineError::Kind::Pipeline) << c.what;
            EXPECT_EQ(result.error().message, *c.message) << c.what;
        } else {
            EXPECT_THROW(run_pipeline(), boost::system::system_error) << c.what;
        }
        EXPECT_EQ(log, std::vector<std::string>{"thrower"}) << c.what;
        ASSERT_TRUE(context.request) << c.what;
        EXPECT_EQ(context.request->uri.path(), "/secret.txt") << c.what;
    }
}

// The file stages run in order until one stops or fails; the ones that ran (the stopping one
// included) see the inverse pass, last first, unless a stage failed.
TEST_F(FilePipelineTest, FileStagesRunUntilOneStopsAndTheOnesThatRanGoBack) {
    using Result = core::StageResult;
    struct Case {
        std::string what;
        Result second;
        std::vector<std::string> log;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"all continue",
         core::StageControl::Continue,
         {"a", "b", "c", "c.inverse", "b.inverse", "a.inverse"},
         std::nullopt},
        {"the second stops",
         core::StageControl::Stop,
         {"a", "b", "b.inverse", "a.inverse"},
         std::nullopt},
        {"the second fails", core::pipeline_failed("no"), {"a", "b"}, "pipeline error: no"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        auto plain = [](std::string name, std::vector<std::string>& log) {
            return std::make_shared<FileStage>(std::move(name), log);
        };
        const Result second = c.second;
        const FileStages stages{plain("a", log),
                                std::make_shared<FileStage>(
                                    "b", log, [second](http::HttpFileContext&) { return second; }),
                                plain("c", log)};
        http::HttpContext context = secret_file_context();
        auto result =
            testing::run(run_file_pipeline(context, stages, std::nullopt, std::nullopt, nullptr));
        EXPECT_EQ(log, c.log) << c.what;
        expect_stage_outcome(result, c.failure, c.what);
    }
}

// The file stages' steps follow each other: each begins at the instant the one before it ended,
// the inverse pass's first as the forward pass's last ended, since nothing runs between them.
TEST_F(FilePipelineTest, FileStageStepsShareTheInstantsBetweenThem) {
    std::vector<std::string> log;
    const FileStages stages{std::make_shared<FileStage>("a", log),
                            std::make_shared<FileStage>("b", log)};
    auto telemetry = testing::make_telemetry();
    http::HttpContext context = secret_file_context();
    context.emitter = telemetry.emitter;
    const std::optional<observability::SpanKey> key = "pipeline:7";
    ASSERT_TRUE(testing::run(run_file_pipeline(context, stages, std::nullopt, key, nullptr)));
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> times;
    std::map<std::string, std::string> names;  // by key
    for (const auto& event : telemetry.sink->events) {
        if (const auto* s = event.get<observability::SpanStartEvent>()) {
            names[std::string(s->key)] = std::string(s->name.view());
            times[names[std::string(s->key)]].first = s->time_unix_nano;
        } else if (const auto* e = event.get<observability::SpanEndEvent>()) {
            times[names.at(std::string(e->key))].second = e->time_unix_nano;
        }
    }
    ASSERT_EQ(times.size(), 5u);
    for (const auto& [name, span] : times) {
        EXPECT_NE(span.first, 0u) << name;
        EXPECT_LE(span.first, span.second) << name;
    }
    EXPECT_GE(times["tarvex.stage.a"].first, times["tarvex.pipeline.file_resolve"].second);
    EXPECT_EQ(times["tarvex.stage.b"].first, times["tarvex.stage.a"].second);
    EXPECT_EQ(times["tarvex.stage.b.inverse"].first, times["tarvex.stage.b"].second);
    EXPECT_EQ(times["tarvex.stage.a.inverse"].first, times["tarvex.stage.b.inverse"].second);
}

// A stage that answers at once (run_now) unless told to wait, and may have an inverse pass.
class AtOnceStage final : public core::FileStage {
  public:
    AtOnceStage(std::string name, std::vector<std::string>& log,
                std::optional<core::StageResult> at_once, bool inverse = false)
        : name_(std::move(name)), log_(log), at_once_(std::move(at_once)), inverse_(inverse) {}

    std::string_view name() const override { return name_; }
    std::vector<core::StageConstraint> constraints() const override { return {}; }
    std::optional<core::StageResult> run_now(http::HttpFileContext& context) override {
        if (!at_once_) {
            return std::nullopt;
        }
        log_.push_back(name_ + ".now " + context.path().filename().string());
        return at_once_;
    }
    boost::asio::awaitable<core::StageResult> run(http::HttpFileContext& context) override {
        log_.push_back(name_ + " " + context.path().filename().string());
        co_return at_once_.value_or(core::StageControl::Continue);
    }
    boost::asio::awaitable<core::InverseResult> run_inverse(http::HttpFileContext&) override {
        log_.push_back(name_ + ".inverse");
        co_return core::InverseResult{};
    }
    bool has_inverse() const override { return inverse_; }

  private:
    std::string name_;
    std::vector<std::string>& log_;
    std::optional<core::StageResult> at_once_;
    bool inverse_;
};

// Starting the pipeline serves a file reused from the cache with no coroutine when every stage
// answers at once, and otherwise leaves what remains to await, with the same effects.
TEST_F(FilePipelineTest, StartingServesACachedFileAtOnceOrLeavesTheRestToAwait) {
    using Result = std::optional<core::StageResult>;
    const Result stop = core::StageResult(core::StageControl::Stop);
    const Result go_on = core::StageResult(core::StageControl::Continue);
    const Result fail = core::StageResult(core::pipeline_failed("no"));
    struct Case {
        std::string what;
        Result first, second;
        bool first_inverse;
        bool at_once;  // for the file reused from the cache
        std::vector<std::string> log;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"both at once", go_on, stop, false, true, {"a.now secret.txt", "b.now secret.txt"}, {}},
        {"the second waits",
         go_on,
         std::nullopt,
         false,
         false,
         {"a.now secret.txt", "b secret.txt"},
         {}},
        {"the first waits",
         std::nullopt,
         stop,
         false,
         false,
         {"a secret.txt", "b.now secret.txt"},
         {}},
        {"an inverse pass",
         go_on,
         stop,
         true,
         false,
         {"a.now secret.txt", "b.now secret.txt", "a.inverse"},
         {}},
        {"the first fails", fail, stop, true, true, {"a.now secret.txt"}, "pipeline error: no"},
    };
    // What is left to await refers to these.
    const std::optional<observability::SpanKey> no_span;
    const observability::SharedControlPlaneMetadata no_plane;
    // Held, as a server holds it, and with requests that arrived before the last lookup: once
    // the file is cached and checked, it is reused at once.
    const http::HttpContext model = secret_file_context();
    http::count_socket_read();
    auto start_with = [&](const FileStages& stages, http::HttpContext& context) {
        http::HttpRequest request;
        request.uri = model.request->uri;
        request.received = http::current_receive_stamp();
        context.request = std::move(request);
        context.configuration = model.configuration;
        return start_file_pipeline(context, stages, no_span, no_plane);
    };
    {
        std::vector<std::string> log;
        const FileStages stages{std::make_shared<AtOnceStage>("a", log, stop)};
        int awaited = 0;
        for (; awaited < 4; ++awaited) {
            http::HttpContext context;
            FilePipelineStart start = start_with(stages, context);
            if (start.ready) {
                break;
            }
            EXPECT_TRUE(testing::run(std::move(*start.rest)));
        }
        // Opened, then checked on the pool unless the thread knows the file system already.
        EXPECT_GE(awaited, 1);
        ASSERT_LE(awaited, 2);
    }
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {
            std::vector<std::string> log;
            const FileStages stages{
                std::make_shared<AtOnceStage>("a", log, c.first, c.first_inverse),
                std::make_shared<AtOnceStage>("b", log, c.second)};
            http::HttpContext context;
            FilePipelineStart start = start_with(stages, context);
            ASSERT_NE(start.ready.has_value(), start.rest.has_value()) << c.what;
            EXPECT_EQ(start.ready.has_value(), c.at_once) << c.what << round;
            auto result =
                start.ready ? std::move(*start.ready) : testing::run(std::move(*start.rest));
            EXPECT_EQ(log, c.log) << c.what << round;
            expect_stage_outcome(result, c.failure, c.what);
            EXPECT_TRUE(context.path_info && context.path_info->empty()) << c.what;
        }
    }
    // Nothing to do without a root, and the coroutine's refusals are its own.
    std::vector<std::string> log;
    const FileStages stages{std::make_shared<AtOnceStage>("a", log, stop)};
    auto outcome = [&](std::string_view target, bool with_root) {
        http::HttpContext context;
        http::HttpRequest request;
        request.uri = *http::Uri::parse(target);
        context.request = std::move(request);
        context.configuration = testing::layers({testing::host_block(
            with_root ? "root \"" + root_.string() + "\"\n" : std::string("compressed false\n"))});
        FilePipelineStart start = start_file_pipeline(context, stages, no_span, no_plane);
        return start.ready ? std::move(*start.ready) : testing::run(std::move(*start.rest));
    };
    EXPECT_TRUE(outcome("/secret.txt", false));
    EXPECT_EQ(outcome("/../secret.txt", true).error().kind, FilePipelineError::Kind::Forbidden);
    EXPECT_EQ(outcome("/x%C3", true).error().kind, FilePipelineError::Kind::BadRequest);
    EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace tarvex::http_server
