/*
 * Checks how a request for an open file becomes an answer: plain, conditional, partial, compressed
 * on the fly or taken from a compressed side file. Each test writes files, builds a file context
 * with method, headers and configuration, runs the stage and reads the response left in that
 * context. `respond` is for complete responses and `error_answer` for built-in errors; both expect
 * the stage to stop and the request to be back in the context. Header lists are compared in order,
 * so a change in the order of fields fails these tests too. Validators are predictable because the
 * fixture fixes the tag material and the tests read the modification time from the file.
 */
#include "modules/http-static/stages/static_file_stage.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include "modules/http-static/stages/tests/stage_fixture.hpp"
#include "platform/http_date.hpp"

namespace tarvex::http_static {
namespace {

using testing::b;
using testing::BlockBuilder;
using testing::header_lines;
using testing::s;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The Vary line with default settings, in the form `header_lines` gives. Tests that switch off
// tags or compression spell out their shorter lists.
constexpr std::string_view vary_all =
    "vary: Accept-Encoding, If-Match, If-Modified-Since, If-None-Match, If-Range, "
    "If-Unmodified-Since, Range";

// Repeated text that compresses well, cut to exactly `n` bytes, so that sizes next to the
// compression threshold can be hit.
std::string text_of_size(std::size_t n) {
    std::string out;
    while (out.size() < n)
        out += "body { color: red; } /* padding */\n";
    out.resize(n);
    return out;
}

std::string gunzip(const std::string& data) {
    // For `inflateInit2`, 15 is the largest window and the added 16 accepts the gzip format alone,
    // so a bare zlib stream fails here.
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    // The whole input is unpacked in one call, which needs a buffer large enough for the result:
    // up to 1 MiB of text fits.
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer to the bytes really produced; otherwise the result would end in NUL bytes.
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

class StaticFileStageTest : public testing::StageTest {
  protected:
    // For tests that add more directives: passing a configuration replaces the fixture's default
    // one, which holds `root`.
    BlockBuilder with_root() { return BlockBuilder().add("root", {s(root.string())}); }

    core::StageResult run_stage(http::HttpFileContext& context) {
        return testing::run(stage.run(context));
    }
    // Runs the stage and returns the complete response it left.
    http::HttpResponseMessage respond(http::HttpFileContext& context) {
        // The message is moved out of the context, while attributes and log fields stay there for
        // the test to look at afterwards.
        auto result = run_stage(context);
        EXPECT_TRUE(result && *result == core::StageControl::Stop);
        EXPECT_TRUE(context.http.request) << "the request goes back to the context";
        EXPECT_TRUE(context.http.response && context.http.response->as_custom());
        return std::move(*context.http.response->as_custom());
    }
    // The counterpart of `respond` for statuses such as 405, 412 and 416, which the stage leaves
    // as a built-in error with optional headers instead of a complete response.
    http::BuiltinError error_answer(http::HttpFileContext& context) {
        auto result = run_stage(context);
        EXPECT_TRUE(result && *result == core::StageControl::Stop);
        EXPECT_TRUE(context.http.request);
        EXPECT_TRUE(context.http.response && context.http.response->as_builtin_error());
        return std::move(*context.http.response->as_builtin_error());
    }
    std::string last_modified_of(const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // HTTP dates have whole seconds, so the fraction of the file's time is dropped.
        return platform::format_http_date(st.st_mtim.tv_sec);
    }

    StaticFileStage stage;
};

// The answer given without a coroutine is the coroutine's own, whatever it is; only the search
// for side files needs the coroutine.
TEST_F(StaticFileStageTest, TheAnswerWithoutWaitingIsTheSameAsRunsAnswer) {
    const std::string content = text_of_size(3000);
    write("site.css", content);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string method;
        Fields headers;
    };
    // Covers the main kinds of answer: full, bodiless, refused method, one range, several ranges,
    // a range past the 3000 bytes, not modified, failed precondition and coding on the fly. The
    // date in 2094 lies after the file's modification time, so that request is answered as not
    // modified.
    const Case cases[] = {
        {"GET", {}},
        {"HEAD", {}},
        {"POST", {}},
        {"OPTIONS", {}},
        {"DELETE", {}},
        {"GET", {{"Range", "bytes=10-20"}}},
        {"GET", {{"Range", "bytes=0-1,5-9"}}},
        {"GET", {{"Range", "bytes=5000-"}}},
        {"GET", {{"If-None-Match", "W/\"0123456789abcdef\""}}},
        {"GET", {{"If-Match", "\"nope\""}}},
        {"GET", {{"If-Modified-Since", "Sun, 06 Nov 2094 08:49:37 GMT"}}},
        {"GET", {{"Accept-Encoding", "gzip"}}},
    };
    // A flat form of either kind of response, so that two answers can be compared field by field.
    struct Answer {
        std::vector<std::string> lines;
        std::string body;
        std::optional<std::uint16_t> error;
    };
    auto answer_of = [](http::HttpFileContext& context, const core::StageResult& result) {
        Answer out;
        EXPECT_TRUE(result && *result == core::StageControl::Stop);
        if (auto* custom = context.http.response->as_custom()) {
            out.lines = header_lines(custom->headers);
            // The status travels as one more line, so comparing `lines` covers it too.
            out.lines.push_back("status " + std::to_string(custom->status));
            out.body = testing::drain(custom->body);
            // A multipart boundary is drawn anew for every answer.
            if (auto type = custom->headers.find("content-type")) {
                // Without masking, two correct multipart answers would differ. The 9 skips
                // "boundary=", and the value is then replaced by "B" in the header lines and in
                // the body.
                if (auto at = type->find("boundary="); at != std::string_view::npos) {
                    const std::string boundary(type->substr(at + 9));
                    auto mask = [&](std::string& text) {
                        for (auto pos = text.find(boundary); pos != std::string::npos;
                             pos = text.find(boundary, pos))
                            text.replace(pos, boundary.size(), "B");
                    };
                    for (std::string& line : out.lines)
                        mask(line);
                    mask(out.body);
                }
            }
        } else if (auto* error = context.http.response->as_builtin_error()) {
            out.error = error->status;
            if (error->headers)
                out.lines = header_lines(*error->headers);
        }
        return out;
    };
    for (const Case& c : cases) {
        // Each way gets its own context, because a run leaves its response in the context and the
        // body is read from there.
        auto now_context = file_context("site.css", c.method, c.headers);
        auto now = stage.run_now(now_context);
        // `run_now` gives an empty optional when it cannot answer without the coroutine.
        ASSERT_TRUE(now) << c.method;
        const Answer without = answer_of(now_context, *now);
        auto run_context = file_context("site.css", c.method, c.headers);
        const Answer with = answer_of(run_context, run_stage(run_context));
        EXPECT_EQ(without.lines, with.lines) << c.method;
        EXPECT_EQ(without.body, with.body) << c.method;
        EXPECT_EQ(without.error, with.error) << c.method;
    }
    // Side files are opened on the pool: that answer waits for the coroutine.
    auto side = file_context("site.css", "GET", {{"Accept-Encoding", "gzip"}},
                             {with_root().add("precompressed", {b(true)})});
    // Nothing may be left behind when the direct way declines, so that the coroutine can still be
    // run on the same context.
    EXPECT_FALSE(stage.run_now(side));
    EXPECT_FALSE(side.http.response);
}

TEST_F(StaticFileStageTest, PassesOverWhatIsNotItsBusiness) {
    write("a.txt", "hello");
    std::filesystem::create_directory(root / "dir");
    {
        // Without a `root` directive the stage lets the pipeline go on, with the request and the
        // open file still in the context for a later stage.
        auto context = file_context("a.txt", "GET", {}, {BlockBuilder().add("etag")});
        EXPECT_EQ(*run_stage(context), core::StageControl::Continue) << "no root";
        EXPECT_TRUE(context.http.request && context.file.file());
    }
    {
        // Both layers have `root`, but neither gives it a value, which counts the same as having
        // none.
        auto context = file_context("a.txt", "GET", {},
                                    {BlockBuilder().add("root"), BlockBuilder().add("root", {})});
        EXPECT_EQ(*run_stage(context), core::StageControl::Continue) << "root without argument";
    }
    {
        auto context = file_context("dir");
        EXPECT_EQ(*run_stage(context), core::StageControl::Continue) << "a directory";
        EXPECT_TRUE(context.http.request && context.file.file() && !context.http.response);
    }
    {
        // The path info says that the request goes on beyond the file's name, so the stage leaves
        // the file alone.
        auto context = file_context("a.txt");
        context.path_info = "/extra";
        EXPECT_EQ(*run_stage(context), core::StageControl::Continue) << "path info";
        EXPECT_TRUE(context.http.request && context.file.file() && !context.http.response);
    }
}

TEST_F(StaticFileStageTest, OptionsAndDisallowedMethodsComeFirst) {
    write("a.txt", "hello");
    // Either header would change a GET: a byte above ASCII in If-Match gives 400 and the range
    // gives 206. The plain 204 shows that the method is looked at first.
    auto options = file_context("a.txt", "OPTIONS", {{"If-Match", "\x80"}, {"Range", "bytes=0-1"}});
    auto response = respond(options);
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(header_lines(response.headers),
              std::vector<std::string>{"allow: GET, HEAD, POST, OPTIONS"});
    EXPECT_TRUE(response.body.is_empty());

    auto put = file_context("a.txt", "PUT");
    auto error = error_answer(put);
    // The refusal carries the same Allow list as the OPTIONS answer.
    EXPECT_EQ(error.status, 405);
    ASSERT_TRUE(error.headers);
    EXPECT_EQ(header_lines(*error.headers),
              std::vector<std::string>{"allow: GET, HEAD, POST, OPTIONS"});
}

TEST_F(StaticFileStageTest, FullAnswerHeadersBodyAndDirectRegion) {
    const std::string content = text_of_size(1000);
    auto path = write("site.css", content);
    // POST is answered like GET, and HEAD has the same headers, including the length of 1000, but
    // no body.
    for (std::string method : {"GET", "POST", "HEAD"}) {
        auto context = file_context("site.css", method, {},
                                    {with_root().add("file_cache_control", {s("max-age=60")})});
        // Span attributes are recorded only for a request whose spans are exported.
        const bool spans = method != "POST";
        if (spans)
            testing::export_spans(context);
        auto response = respond(context);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(
            header_lines(response.headers),
            (std::vector<std::string>{
                "accept-ranges: bytes", "last-modified: " + last_modified_of(path),
                "etag: W/\"0123456789abcdef\"", std::string(vary_all), "content-type: text/css",
                "cache-control: max-age=60", "content-length: 1000"}))
            << method;
        if (method == "HEAD") {
            EXPECT_TRUE(response.body.is_empty());
            continue;
        }
        // The region describes the bytes to send from the file's descriptor. Asking for it does
        // not use up the body, which is still drained in full below.
        auto region = response.body.stream()->file_region();
        ASSERT_TRUE(region) << "a whole plain file may be sent directly";
        EXPECT_EQ(region->offset, 0u);
        EXPECT_EQ(region->length, 1000u);
        EXPECT_EQ(testing::drain(response.body), content);
        // Log fields likewise, for a request whose events go to a sink.
        const auto* fields = context.http.extensions.get<http::RequestLogFields>();
        if (!spans) {
            // Without an emitter the stage records neither log fields nor span attributes, so the
            // extensions hold neither type.
            EXPECT_FALSE(fields) << "nothing reads the fields of a request without sinks";
            EXPECT_FALSE(context.http.extensions.contains<http::RequestAttributes>());
            continue;
        }
        ASSERT_TRUE(fields);
        EXPECT_EQ(std::get<std::string>(fields->at("tarvex.static.file_path")), path.string());
        auto& attributes = http::request_attributes_mut(context.http);
        EXPECT_EQ(std::get<std::string>(attributes.at("tarvex.static.file_path")), path.string());
        EXPECT_EQ(std::get<bool>(attributes.at("tarvex.static.precompressed")), false);
        EXPECT_EQ(std::get<std::int64_t>(attributes.at("http.response.status_code")), 200);
    }
}

// Log fields go only into the access-log record: a request whose sinks take spans but no such
// records keeps none, while its span attributes are still recorded.
TEST_F(StaticFileStageTest, LogFieldsOnlyWhenASinkTakesAccessLogs) {
    auto path = write("logged.txt", "x");
    for (const bool access_logs : {true, false}) {
        auto context = file_context("logged.txt", "GET", {}, {with_root()});
        // The sink takes spans in both rounds, so the attributes below are expected each time,
        // while the log fields follow `access_logs`.
        testing::export_spans(context, access_logs);
        EXPECT_EQ(respond(context).status, 200);
        const auto* fields = context.http.extensions.get<http::RequestLogFields>();
        EXPECT_EQ(fields != nullptr, access_logs);
        if (fields != nullptr) {
            EXPECT_EQ(std::get<std::string>(fields->at("tarvex.static.file_path")), path.string());
        }
        const auto* attributes = context.http.extensions.get<http::RequestAttributes>();
        ASSERT_TRUE(attributes) << access_logs;
        EXPECT_EQ(std::get<std::string>(attributes->at("tarvex.static.file_path")), path.string());
    }
}

// The length is written in decimal whatever its number of digits; a HEAD answer takes it from
// the file's status alone, so any size can be tried on a small file.
TEST_F(StaticFileStageTest, ContentLengthHasEveryDigit) {
    write("sized.bin", "x");
    // The sizes cover one digit, both sides of a new digit (99 and 100), zeros inside and at the
    // end, and the largest 64-bit value with its 20 digits.
    for (const std::uint64_t size :
         {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{10}, std::uint64_t{99},
          std::uint64_t{100}, std::uint64_t{909}, std::uint64_t{1000}, std::uint64_t{65536},
          std::uint64_t{1234567}, std::uint64_t{10000000000}, UINT64_MAX}) {
        auto context = file_context("sized.bin", "HEAD");
        // Set after the file was opened: the stage takes the size from the context's metadata and
        // does not ask the file system again.
        context.metadata.size = size;
        auto response = respond(context);
        EXPECT_EQ(response.status, 200) << size;
        EXPECT_EQ(response.headers.find("content-length"), std::to_string(size));
    }
}

TEST_F(StaticFileStageTest, SettingsShapeTheAnswer) {
    auto path = write("page.txt", text_of_size(300));
    {
        // etag off: no tag, If-Match ignored, and a Vary without the tag fields.
        auto context = file_context("page.txt", "GET", {{"If-Match", "\"nope\""}},
                                    {with_root().add("etag", {b(false)})});
        auto response = respond(context);
        EXPECT_EQ(response.status, 200);
        EXPECT_FALSE(response.headers.contains("etag"));
        EXPECT_EQ(response.headers.find("vary"),
                  "Accept-Encoding, If-Modified-Since, If-Range, If-Unmodified-Since, Range");
    }
    {
        // An unusable Cache-Control value is sent empty; compressed false leaves one Vary form.
        auto context = file_context(
            "page.txt", "GET", {{"Accept-Encoding", "gzip"}},
            {with_root().add("compressed", {b(false)}),
             BlockBuilder().add("compressed").add("file_cache_control", {s("a\r\nb")})});
        auto response = respond(context);
        EXPECT_EQ(response.headers.find("cache-control"), "");
        EXPECT_FALSE(response.headers.contains("content-encoding"))
            << "a bare compressed does not undo an outer false";
        EXPECT_EQ(response.headers.find("vary"),
                  "If-Match, If-Modified-Since, If-None-Match, If-Range, If-Unmodified-Since, "
                  "Range");
    }
    {
        // False leaves the field out altogether, unlike the unusable value above, which is sent
        // empty.
        auto context = file_context("page.txt", "GET", {},
                                    {with_root().add("file_cache_control", {b(false)})});
        EXPECT_FALSE(respond(context).headers.contains("cache-control"));
    }
}

TEST_F(StaticFileStageTest, ConditionalAnswers) {
    auto path = write("a.js", text_of_size(400));
    const std::string modified = last_modified_of(path);
    {
        // The tag matches by its base, whatever coding suffix it carries. The answer names the
        // coding in the form for on-the-fly output: "-precompress-gzip" comes in and "-gzip" goes
        // out.
        auto context = file_context("a.js", "GET",
                                    {{"If-None-Match", "W/\"0123456789abcdef-precompress-gzip\""}});
        auto response = respond(context);
        EXPECT_EQ(response.status, 304);
        EXPECT_EQ(
            header_lines(response.headers),
            (std::vector<std::string>{"etag: W/\"0123456789abcdef-gzip\"", std::string(vary_all)}));
        EXPECT_TRUE(response.body.is_empty());
    }
    {
        // A time equal to the file's own counts as not modified. This 304 carries Last-Modified
        // and no tag, and Vary comes first.
        auto context = file_context("a.js", "HEAD", {{"If-Modified-Since", modified}});
        auto response = respond(context);
        EXPECT_EQ(response.status, 304);
        EXPECT_EQ(header_lines(response.headers),
                  (std::vector<std::string>{std::string(vary_all), "last-modified: " + modified}));
    }
    {
        // "*" matches whatever file is there. A plain GET would get 304 for it, but together with
        // a Range the answer is 412.
        auto context =
            file_context("a.js", "GET", {{"If-None-Match", "*"}, {"Range", "bytes=0-9"}});
        auto error = error_answer(context);
        EXPECT_EQ(error.status, 412);
        EXPECT_EQ(header_lines(*error.headers), std::vector<std::string>{std::string(vary_all)})
            << "no ETag when the request has a Range";
    }
    {
        // For a POST a matching If-None-Match is a failed precondition, not a 304, and without a
        // Range the tag is included.
        auto context = file_context("a.js", "POST", {{"If-None-Match", "*"}});
        auto error = error_answer(context);
        EXPECT_EQ(error.status, 412);
        EXPECT_EQ(
            header_lines(*error.headers),
            (std::vector<std::string>{"etag: W/\"0123456789abcdef\"", std::string(vary_all)}));
    }
    {
        // Bytes outside ASCII in If-Match make the request a bad one; they are not treated as a
        // tag that fails to match.
        auto context = file_context("a.js", "GET", {{"If-Match", "caf\xc3\xa9"}});
        EXPECT_EQ(error_answer(context).status, 400);
    }
    {
        // One second before the file's time is the smallest step an HTTP date can show, so this
        // tests the edge: the file counts as modified since then.
        const std::string earlier =
            platform::format_http_date(*platform::parse_http_date(modified) - 1);
        auto context = file_context("a.js", "GET", {{"If-Unmodified-Since", earlier}});
        auto error = error_answer(context);
        EXPECT_EQ(error.status, 412);
        EXPECT_EQ(header_lines(*error.headers),
                  (std::vector<std::string>{"last-modified: " + modified, std::string(vary_all)}));
    }
}

// The fields that shape an answer are found whatever the case of their names; others that merely
// look like them change nothing.
TEST_F(StaticFileStageTest, FieldNamesAreMatchedWithoutRegardToCase) {
    auto path = write("a.txt", text_of_size(400));
    const std::string modified = last_modified_of(path);
    // In the fifth case the first Range field, bytes=0-4, wins over the later one. The sixth has
    // names that are a prefix of, longer than or an extension of the real ones, and gets the full
    // answer.
    const struct {
        Headers headers;
        std::uint16_t status;
    } cases[] = {
        {{{"IF-NONE-MATCH", "*"}}, 304},
        {{{"iF-mOdIfIeD-sInCe", modified}}, 304},
        {{{"If-Match", "\"other\""}}, 412},
        {{{"RANGE", "bytes=0-4"}}, 206},
        {{{"Accept", "*/*"}, {"rAnGe", "bytes=0-4"}, {"Range", "bytes=5-9"}}, 206},
        {{{"If-", "*"}, {"X-If-None-Match", "*"}, {"Ranges", "bytes=0-4"}}, 200},
    };
    for (const auto& c : cases) {
        auto context = file_context("a.txt", "GET", c.headers);
        // Run directly, since the table mixes complete responses with built-in errors and the two
        // helpers each accept one kind.
        auto result = run_stage(context);
        ASSERT_TRUE(result && *result == core::StageControl::Stop);
        const http::HttpResponse& response = *context.http.response;
        const std::uint16_t status = response.as_custom() ? response.as_custom()->status
                                                          : response.as_builtin_error()->status;
        EXPECT_EQ(status, c.status) << c.headers.back().first;
        if (c.status == 206) {
            EXPECT_EQ(response.as_custom()->headers.find("content-range"), "bytes 0-4/400")
                << "the first Range field counts";
        }
    }
}

// One configuration serving one file after another: each answer has its own file's type, also
// when a name comes back.
TEST_F(StaticFileStageTest, EveryFileHasItsOwnType) {
    // "a.css" and "b.txt" come back after other files, "c" has no extension and so no type, and
    // "d.CSS" shows that the type lookup ignores case.
    const struct {
        const char* name;
        std::optional<std::string_view> type;
    } cases[] = {{"a.css", "text/css"}, {"b.txt", "text/plain"}, {"c", std::nullopt},
                 {"a.css", "text/css"}, {"d.CSS", "text/css"},   {"b.txt", "text/plain"}};
    for (const auto& c : cases)
        write(c.name, text_of_size(300));
    // One configuration object is given to each context in the loop, so a type remembered along
    // with it for one file would show up in the answer for the next.
    const core::LayeredConfiguration configuration = file_context("a.css").http.configuration;
    for (const auto& c : cases) {
        auto context = file_context(c.name);
        context.http.configuration = configuration;
        EXPECT_EQ(respond(context).headers.find("content-type"), c.type) << c.name;
    }
}

TEST_F(StaticFileStageTest, RangesAreServedUncoded) {
    // Neighbouring bytes differ, so a range that starts one byte off gives other text; a file of
    // one repeated letter would hide that.
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content.push_back(static_cast<char>('a' + i % 26));
    auto path = write("thousand.txt", content);
    const std::string modified = last_modified_of(path);
    {
        // The optional lets the test destroy the context early. The range end, 5000, is cut to the
        // last byte, 999, which leaves 500 bytes, and Accept-Encoding has no effect on a range.
        std::optional<http::HttpFileContext> context(file_context(
            "thousand.txt", "GET", {{"Range", "bytes=500-5000"}, {"Accept-Encoding", "gzip"}}));
        auto response = respond(*context);
        EXPECT_EQ(response.status, 206);
        EXPECT_EQ(
            header_lines(response.headers),
            (std::vector<std::string>{"content-length: 500", "content-range: bytes 500-999/1000",
                                      "last-modified: " + modified, "content-type: text/plain",
                                      std::string(vary_all)}));
        // A single plain range may be sent directly: the span, from a descriptor that the
        // body keeps open after the stage's context is gone.
        context.reset();
        auto region = response.body.stream()->file_region();
        ASSERT_TRUE(region);
        EXPECT_EQ(region->offset, 500u);
        EXPECT_EQ(region->length, 500u);
        std::string direct(500, '\0');
        // `pread` takes its own offset and does not move the file position, so the body can still
        // be drained afterwards.
        ASSERT_EQ(::pread(region->fd, direct.data(), direct.size(), 500), 500);
        EXPECT_EQ(direct, content.substr(500));
        EXPECT_EQ(testing::drain(response.body), content.substr(500));
    }
    {
        // A HEAD request honours the range as well: status and length are those of the ten bytes,
        // without a body.
        auto context = file_context("thousand.txt", "HEAD", {{"Range", "bytes=0-9"}});
        auto response = respond(context);
        EXPECT_EQ(response.status, 206);
        EXPECT_EQ(response.headers.find("content-length"), "10");
        EXPECT_TRUE(response.body.is_empty());
    }
    {
        // The ranges are sorted, and 2-3 disappears into 0-4, so three requested ranges give two
        // parts: 0-4 first, then 20-29.
        auto context = file_context("thousand.txt", "GET", {{"Range", "bytes=20-29,0-4,2-3"}});
        auto response = respond(context);
        EXPECT_EQ(response.status, 206);
        const std::string type(*response.headers.find("content-type"));
        // The first 31 characters are the fixed part of the type, and the rest is the boundary. It
        // has to be read from the answer because it is new each time.
        ASSERT_EQ(type.substr(0, 31), "multipart/byteranges; boundary=");
        const std::string boundary = type.substr(31);
        EXPECT_EQ(boundary.size(), 24u);
        EXPECT_FALSE(response.body.stream()->file_region()) << "parts carry heads between spans";
        EXPECT_FALSE(response.headers.contains("content-length"));
        // The first delimiter has no line break before it, the later ones do, and the last ends in
        // two more dashes. Type and range stand in the head of each part.
        EXPECT_EQ(testing::drain(response.body),
                  "--" + boundary +
                      "\r\ncontent-range: bytes 0-4/1000\r\ncontent-type: text/plain\r\n\r\n" +
                      content.substr(0, 5) + "\r\n--" + boundary +
                      "\r\ncontent-range: bytes 20-29/1000\r\ncontent-type: text/plain\r\n\r\n" +
                      content.substr(20, 10) + "\r\n--" + boundary + "--\r\n");
    }
    // Ranges that can be read but not served: a start just past the last byte 999, a suffix of no
    // bytes, a list with one range outside the file, and an end before its start. The outside
    // range spoils the whole list, although 0-1 exists.
    for (std::string value : {"bytes=1000-", "bytes=-0", "bytes=0-1,2000-3000", "bytes=5-3"}) {
        auto context = file_context("thousand.txt", "GET", {{"Range", value}});
        auto error = error_answer(context);
        EXPECT_EQ(error.status, 416) << value;
        EXPECT_EQ(header_lines(*error.headers),
                  (std::vector<std::string>{"content-range: bytes */1000", std::string(vary_all)}));
    }
    // A header that cannot be parsed is ignored and the full file is sent, in contrast to the 416
    // above. A trailing comma or a space before the equals sign is enough.
    for (std::string value : {"bytes=0-1,abc", "bytes = 0-1", "bytes=0-1,"}) {
        auto context = file_context("thousand.txt", "GET", {{"Range", value}});
        EXPECT_EQ(respond(context).status, 200) << value;
    }
    {
        // The tag is the file's own, yet the range is not applied: the full file is sent instead.
        auto context =
            file_context("thousand.txt", "GET",
                         {{"Range", "bytes=0-9"}, {"If-Range", "W/\"0123456789abcdef\""}});
        EXPECT_EQ(respond(context).status, 200) << "an entity tag in If-Range never matches";
    }
    {
        // The date equals the file's modification time, so the range is applied.
        auto context =
            file_context("thousand.txt", "GET", {{"Range", "bytes=0-9"}, {"If-Range", modified}});
        EXPECT_EQ(respond(context).status, 206);
    }
    write("empty.txt", "");
    // An empty file has no first byte, so even a range starting at 0 cannot be served.
    auto context = file_context("empty.txt", "GET", {{"Range", "bytes=0-"}});
    auto error = error_answer(context);
    EXPECT_EQ(error.status, 416);
    EXPECT_EQ(error.headers->find("content-range"), "bytes */0");
}

TEST_F(StaticFileStageTest, OnTheFlyCodingAndItsThreshold) {
    // The two sizes lie on both sides of the threshold: 256 bytes are sent plain, 257 are
    // compressed.
    write("small.js", text_of_size(256));
    const std::string content = text_of_size(257);
    write("big.js", content);
    {
        auto context = file_context("small.js", "GET", {{"Accept-Encoding", "gzip"}},
                                    {with_root().add("precompressed")});
        // The side file exists before the stage runs and `precompressed` is on, yet the size
        // threshold keeps it from being used as well.
        write("small.js.gz", "never served");
        auto response = respond(context);
        EXPECT_FALSE(response.headers.contains("content-encoding"));
        EXPECT_EQ(response.headers.find("content-length"), "256");
    }
    {
        auto context = file_context("big.js", "GET", {{"Accept-Encoding", "gzip"}});
        auto response = respond(context);
        EXPECT_EQ(response.headers.find("content-encoding"), "gzip");
        // The compressed size is not known when the headers are built, so no length is sent.
        EXPECT_FALSE(response.headers.contains("content-length"));
        EXPECT_EQ(response.headers.find("etag"), "W/\"0123456789abcdef-gzip\"");
        EXPECT_FALSE(response.body.stream()->file_region()) << "a coded body is not the file";
        EXPECT_EQ(gunzip(testing::drain(response.body)), content);
    }
    {
        // HEAD names the coding a GET would get, without a body or a length.
        auto context = file_context("big.js", "HEAD", {{"Accept-Encoding", "br"}});
        auto response = respond(context);
        EXPECT_EQ(response.headers.find("content-encoding"), "br");
        EXPECT_FALSE(response.headers.contains("content-length"));
        EXPECT_TRUE(response.body.is_empty());
    }
    write("photo.jpg", text_of_size(1000));
    write("photo.JPG", text_of_size(1000));
    // The list of extensions left uncompressed is matched by case: "jpg" is sent plain, while
    // "JPG" is compressed like other files.
    for (auto [name, coded] : {std::pair{"photo.jpg", false}, std::pair{"photo.JPG", true}}) {
        auto context = file_context(name, "GET", {{"Accept-Encoding", "gzip"}});
        EXPECT_EQ(respond(context).headers.contains("content-encoding"), coded) << name;
    }
}

TEST_F(StaticFileStageTest, SideFilesInWalkOrder) {
    const std::string content = text_of_size(2000);
    auto path = write("app.js", content);
    write("app.js.gz", "GZIP SIDE FILE");
    write("app.js.zst", "ZSTD SIDE FILE");
    // A directory under a side file's name covers the case where the name exists but is not a
    // regular file.
    std::filesystem::create_directory(root / "app.js.deflate");
    struct Case {
        std::string accept;
        std::optional<std::string> encoding;
        std::string body_start;
    };
    // The client's order and weights are weighed against the files there are. "gzip, br" falls to
    // gzip because no br file exists, "*" takes zstd before gzip, and q=1.0 puts gzip before zstd.
    // When just a missing coding is accepted, the plain file is sent and not compressed on the
    // fly.
    const Case cases[] = {
        {"gzip, br", "gzip", "GZIP SIDE FILE"},  // br is missing
        {"*", "zstd", "ZSTD SIDE FILE"},
        {"gzip;q=1.0, zstd;q=0.5", "gzip", "GZIP SIDE FILE"},
        {"br, identity", std::nullopt, content.substr(0, 20)},  // plain, not coded on the fly
        {"deflate", "deflate", ""},                             // the side "file" is a directory
    };
    for (const Case& c : cases) {
        auto context = file_context("app.js", "GET", {{"Accept-Encoding", c.accept}},
                                    {with_root().add("precompressed", {b(true)})});
        testing::export_spans(context);
        auto response = respond(context);
        EXPECT_EQ(response.headers.find("content-encoding"),
                  c.encoding ? std::optional<std::string_view>(*c.encoding) : std::nullopt)
            << c.accept;
        const std::string body = testing::drain(response.body);
        // For "deflate" just the coding is checked; its body is drained but not compared.
        if (!c.body_start.empty()) {
            EXPECT_EQ(body.substr(0, c.body_start.size()), c.body_start) << c.accept;
        }
        // The cases with a real side file. Its length, 14, is known in advance, unlike that of a
        // body compressed on the fly, and the tag's "-precompress-" part keeps the two forms
        // apart.
        if (c.encoding && c.body_start.find("SIDE") != std::string::npos) {
            EXPECT_EQ(response.headers.find("content-length"), "14");
            EXPECT_EQ(response.headers.find("etag"),
                      "W/\"0123456789abcdef-precompress-" + *c.encoding + "\"");
            auto& attributes = http::request_attributes_mut(context.http);
            EXPECT_EQ(std::get<bool>(attributes.at("tarvex.static.precompressed")), true);
            // The file's suffix differs from the coding's name: gzip is stored as "gz" and zstd as
            // "zst".
            EXPECT_EQ(std::get<std::string>(attributes.at("tarvex.static.file_path_precompressed")),
                      path.string() + "." + (*c.encoding == "gzip" ? "gz" : "zst"));
        }
    }
    // compressed false turns side files off too.
    auto context = file_context("app.js", "GET", {{"Accept-Encoding", "gzip"}},
                                {with_root().add("precompressed").add("compressed", {b(false)})});
    EXPECT_FALSE(respond(context).headers.contains("content-encoding"));
}

TEST_F(StaticFileStageTest, MimeTypesAndOldBrowsers) {
    write("LICENSE", text_of_size(300));
    write("index.html", text_of_size(300));
    {
        // A name without an extension has no known type, so the field is left out rather than
        // filled with a general one.
        auto context = file_context("LICENSE");
        EXPECT_FALSE(respond(context).headers.contains("content-type"));
    }
    {
        // `mime_type` takes an extension and a type; this entry gives the extensionless name a
        // type.
        auto context = file_context("LICENSE", "GET", {},
                                    {with_root().add("mime_type", {s(""), s("text/plain")})});
        EXPECT_EQ(respond(context).headers.find("content-type"), "text/plain");
    }
    {
        // At 300 bytes the page is above the threshold and gzip is accepted, so it is the
        // User-Agent that prevents the coding. Vary still begins with Accept-Encoding, as it does
        // for other clients.
        auto context = file_context("index.html", "GET",
                                    {{"Accept-Encoding", "gzip"}, {"User-Agent", "Mozilla/4.76"}});
        auto response = respond(context);
        EXPECT_FALSE(response.headers.contains("content-encoding"));
        EXPECT_EQ(response.headers.find("vary")->substr(0, 15), "Accept-Encoding");
    }
}

}  // namespace
}  // namespace tarvex::http_static
