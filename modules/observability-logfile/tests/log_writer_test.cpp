/*
 * Tests the way of a record from configuration to file: resolving the path, formatting and
 * prefixing the line, rotating, and draining the queue on cancel, plus the validator of the block.
 * EchoFormatter keeps the expected text short, so that what the writer adds stands out.
 * WriterFixture passes events straight to the writer's handle(), without queue or thread; one test
 * runs the writer's loop on a thread of its own. Files land in a temporary directory that is
 * removed with its TempDir, and a test has to flush or join before it reads them back, unless it
 * polls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/server_counters.hpp"
#include "modules/observability-logfile/log_file_writer.hpp"
#include "modules/observability-logfile/log_path.hpp"
#include "modules/observability-logfile/logfile_validator.hpp"
#include "types/observability/log_formatter.hpp"
#include "types/observability/tests/access_log_fixture.hpp"
#include "types/observability/tests/config_fixture.hpp"

namespace tarvex::logfile {
namespace {

namespace obs = observability;
using namespace obs::testing;
using core::InterpolationPart;

core::ServerConfigurationValue interpolated(std::vector<InterpolationPart> parts) {
    return core::ServerConfigurationValue::interpolated(std::move(parts));
}
InterpolationPart lit(std::string t) {
    return InterpolationPart::literal(std::move(t));
}
InterpolationPart var(std::string t) {
    return InterpolationPart::variable(std::move(t));
}

// A value taken from a record may fill part of a path segment but must not change the folder
// structure. Slashes, backslashes and control characters in it become underscores, and a segment
// it helps to build is refused when it ends up empty, "." or "..". Literal text and environment
// values are exempt: "/l/../" and the slashes of LOGFILE_TEST_DIR stay as they are.
TEST(LogPath, ResolvesAndGuardsRecordValues) {
    ::setenv("LOGFILE_TEST_DIR", "/var/log/a/b", 1);
    ::unsetenv("LOGFILE_TEST_UNSET");
    // The explicit length 7 in the last value keeps the embedded NUL, at which a plain C string
    // would end. With backslash, NUL and newline each replaced, it resolves to "a_b_c_d".
    std::map<std::string, std::string> attributes = {
        {"accesslog.header_host", "h.test"},
        {"accesslog.dots", ".."},
        {"accesslog.dot", "."},
        {"accesslog.empty", ""},
        {"accesslog.slashes", "a/../../x"},
        {"accesslog.odd", std::string("a\\b\0c\nd", 7)},
    };
    // Stands in for the fields of a record. A name it does not know gives nullopt, which leaves
    // the placeholder in the path as `{{name}}`; an empty value is different and can get the path
    // refused.
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        auto it = attributes.find(std::string(name));
        if (it == attributes.end())
            return std::nullopt;
        return it->second;
    };
    using O = ResolvedLogPath::Outcome;
    struct Case {
        core::ServerConfigurationValue value;
        O outcome;
        std::string path;
    };
    // The two cases with ".." side by side show that the whole segment counts: followed by ".log"
    // it makes the ordinary name "...log", while alone it is refused. A plain string is not
    // interpolated at all, so its braces stay, and a number gives no path.
    const std::vector<Case> cases = {
        {str("/plain/{{not}}.log"), O::Path, "/plain/{{not}}.log"},
        {num(5), O::NoPath, ""},
        {interpolated({lit("/l/"), var("accesslog.header_host"), lit(".log")}), O::Path,
         "/l/h.test.log"},
        {interpolated({lit("/l/"), var("accesslog.nosuch"), lit(".log")}), O::Path,
         "/l/{{accesslog.nosuch}}.log"},
        {interpolated({var("env.LOGFILE_TEST_DIR"), lit("/x.log")}), O::Path, "/var/log/a/b/x.log"},
        {interpolated({lit("/l/"), var("env.LOGFILE_TEST_UNSET")}), O::Path,
         "/l/{{env.LOGFILE_TEST_UNSET}}"},
        {interpolated({lit("/l/"), var("accesslog.slashes"), lit(".log")}), O::Path,
         "/l/a_.._.._x.log"},
        {interpolated({lit("/l/"), var("accesslog.odd")}), O::Path, "/l/a_b_c_d"},
        {interpolated({lit("/l/"), var("accesslog.dots"), lit(".log")}), O::Path, "/l/...log"},
        {interpolated({lit("/l/"), var("accesslog.dots")}), O::Refused, "/l/.."},
        {interpolated({lit("/l/"), var("accesslog.dots"), lit("/a.log")}), O::Refused,
         "/l/../a.log"},
        {interpolated({lit("/l/"), var("accesslog.dot"), lit("/a.log")}), O::Refused, "/l/./a.log"},
        {interpolated({var("accesslog.empty"), lit("/etc/x")}), O::Refused, "/etc/x"},
        {interpolated({lit("/l/"), var("accesslog.empty"), lit("/a.log")}), O::Refused,
         "/l//a.log"},
        {interpolated({lit("/l/../"), var("accesslog.header_host")}), O::Path, "/l/../h.test"},
    };
    for (const Case& c : cases) {
        ResolvedLogPath got = resolve_log_path(c.value, lookup);
        EXPECT_EQ(got.outcome, c.outcome) << c.path;
        // A refused path is compared too, since the result still carries the text that was
        // refused.
        if (c.outcome != O::NoPath) {
            EXPECT_EQ(got.path, c.path);
        }
    }
}

// A format for the tests: access records as the value of their "method" field, application
// records as their message.
class EchoFormatter final : public obs::LogFormatter {
  public:
    std::string_view name() const override { return "echo"; }
    Result<void> format(obs::LogFormatContext& context) const override {
        // log() is null for an access record, and this is how the two kinds are told apart; the
        // code below relies on access_log() being set then.
        if (const auto* log = context.log()) {
            context.output = log->message;
            return {};
        }
        // The fields of an access record are reached through a visitor, so this one keeps the
        // single value wanted and ignores the rest. Without a "method" field the output is empty.
        struct Method final : obs::AccessLogFieldVisitor {
            std::string value;
            void record_str(std::string_view n, std::string_view v) override {
                if (n == "method")
                    value = v;
            }
            void record_u64(std::string_view, std::uint64_t) override {}
            void record_f64(std::string_view, double) override {}
            void record_bool(std::string_view, bool) override {}
        } method;
        context.access_log()->visit(method);
        context.output = method.value;
        return {};
    }
};

class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/logfile-writer-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// A file that does not exist reads as empty, which the polling loop in the run test depends on.
std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The member order matters: the writer is built from the queue and the registries, so both have to
// be declared before it.
struct WriterFixture {
    core::TypedRegistriesHandle registries = std::make_shared<core::TypedRegistries>();
    std::shared_ptr<obs::ObservabilityQueue> queue = std::make_shared<obs::ObservabilityQueue>(16);
    LogFileWriter writer{queue, core::CancellationToken::create(), registries};

    WriterFixture() {
        // The formats are registered after the writer was built. It sees them all the same,
        // because it shares the registries through the handle. One formatter object serves both
        // categories.
        auto echo = std::make_shared<EchoFormatter>();
        core::register_provider<obs::AccessLogFormatRegistry>(
            *registries, "text", [echo]() -> std::shared_ptr<obs::LogFormatter> { return echo; });
        core::register_provider<obs::ApplicationLogFormatRegistry>(
            *registries, "text", [echo]() -> std::shared_ptr<obs::LogFormatter> { return echo; });
    }

    // Handles the event on the calling thread, so its line is in the table's buffer on return and
    // a flush() is enough to see it in the file.
    void handle(obs::ObservabilityEvent event, core::ServerConfigurationBlock block,
                obs::SharedControlPlaneMetadata metadata = nullptr) {
        writer.handle({std::make_shared<const obs::ObservabilityEvent>(std::move(event)),
                       std::make_shared<const obs::ObservabilityBlockConfig>(
                           obs::ObservabilityBlockConfig{std::move(block)}),
                       std::move(metadata)});
    }
};

// Log fields take precedence over the metadata for the prefix in brackets. A field map that is
// present but empty still counts, so the fourth record gets no prefix although metadata is given.
// Keys come out sorted: "zone, app" is written as "app=web zone=eu".
TEST(LogFileWriter, AccessPrefixFromLogFieldsElseMetadata) {
    TempDir dir;
    WriterFixture f;
    auto metadata = std::make_shared<const obs::ControlPlaneMetadata>(
        obs::ControlPlaneMetadata{{"zone", "eu"}, {"app", "web"}});
    auto plain = sample_access_entry();
    auto with_fields = sample_access_entry();
    with_fields->log_field_map =
        std::make_shared<const obs::LogFieldMap>(obs::LogFieldMap{{"user", "u1"}, {"a", "1"}});
    auto empty_fields = sample_access_entry();
    empty_fields->log_field_map = std::make_shared<const obs::LogFieldMap>();
    auto conf = block({{"access_log", {entry({str(dir / "a.log")})}}});
    f.handle(obs::AccessLogEvent{plain}, conf);
    f.handle(obs::AccessLogEvent{plain}, conf, metadata);
    f.handle(obs::AccessLogEvent{with_fields}, conf, metadata);
    f.handle(obs::AccessLogEvent{empty_fields}, conf, metadata);
    // Records the block cannot place, or whose format nobody registered, give nothing.
    f.handle(obs::AccessLogEvent{plain}, block({{"access_log", {entry({})}}}));
    // Points at the same file as the good records, so a line written in spite of the unknown
    // format would show up in the comparison below.
    f.handle(obs::AccessLogEvent{plain}, block({{"access_log", {entry({str(dir / "a.log")})}},
                                                {"format", {entry({str("yaml")})}}}));
    // An application record needs `error_log`, which this block lacks; it must not fall back to
    // the access log's file.
    f.handle(obs::LogEvent{}, conf);
    ASSERT_TRUE(f.writer.flush());
    EXPECT_EQ(read_file(dir / "a.log"), "GET\n[app=web zone=eu] GET\n[a=1 user=u1] GET\nGET\n");
}

TEST(LogFileWriter, ApplicationLinesIndentContinuationsAndUseTheirOwnRotation) {
    TempDir dir;
    WriterFixture f;
    obs::LogEvent two_lines;
    two_lines.message = "first\nsecond\nthird";
    two_lines.level = obs::log_level::Error;
    // Joining the directory with an empty name leaves a trailing slash, so the path becomes the
    // directory, a slash and "ERROR.log".
    auto conf = block(
        {{"error_log", {entry({interpolated({lit(dir / ""), var("log.level"), lit(".log")})})}},
         {"error_log_rotate_size", {entry({num(1)})}}});
    f.handle(two_lines, conf);
    // The first record takes 23 bytes, which is over the size of 1, so the second one moves it to
    // "ERROR.log.1" and starts a new file. Its three lines stay together because rotation works on
    // whole records.
    f.handle(two_lines, conf);
    ASSERT_TRUE(f.writer.flush());
    EXPECT_EQ(read_file(dir / "ERROR.log"), "first\n  second\n  third\n");
    EXPECT_EQ(read_file(dir / "ERROR.log.1"), "first\n  second\n  third\n");
}

TEST(LogFileWriter, RefusedPathsAreDroppedAndCounted) {
    TempDir dir;
    WriterFixture f;
    auto entry_with_host = sample_access_entry();
    entry_with_host->add("header_host", std::string(".."));
    auto conf = block(
        {{"access_log",
          {entry({interpolated({lit(dir / ""), var("accesslog.header_host"), lit("/x.log")})})}}});
    // The counter is shared by the whole process, so the test compares against its earlier value
    // and not against zero.
    auto before = core::server_counters().events_dropped.load();
    f.handle(obs::AccessLogEvent{entry_with_host}, conf);
    EXPECT_EQ(core::server_counters().events_dropped.load(), before + 1);
    // This is where the record would have landed had ".." been taken as a folder name: one level
    // above the temporary directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "../x.log"));
    EXPECT_EQ(f.writer.table().open_files(), 0u);
}

TEST(LogFileWriter, RunWritesWithinTheFlushPeriodAndDrainsOnCancel) {
    TempDir dir;
    auto registries = std::make_shared<core::TypedRegistries>();
    auto echo = std::make_shared<EchoFormatter>();
    core::register_provider<obs::AccessLogFormatRegistry>(
        *registries, "text", [echo]() -> std::shared_ptr<obs::LogFormatter> { return echo; });
    auto queue = std::make_shared<obs::ObservabilityQueue>(64);
    auto token = core::CancellationToken::create();
    auto block_config = std::make_shared<const obs::ObservabilityBlockConfig>(
        obs::ObservabilityBlockConfig{block({{"access_log", {entry({str(dir / "a.log")})}}})});
    auto event =
        std::make_shared<const obs::ObservabilityEvent>(obs::AccessLogEvent{sample_access_entry()});
    // The writer lives inside the thread, so its destructor has run too by the time join()
    // returns.
    std::thread thread([&] { LogFileWriter(queue, token, registries).run(); });
    obs::enqueue_event(*queue, event, block_config, nullptr, "file");
    // Polls for up to about 500 ms, 100 rounds of 5 ms. The token is not cancelled yet, so a line
    // seen here came from the regular flush and not from the final drain.
    for (int i = 0; i < 100 && read_file(dir / "a.log").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(read_file(dir / "a.log"), "GET\n");
    // Ten events fit into the queue of 64, so none is lost for lack of room and the count at the
    // end is exact.
    for (int i = 0; i < 10; ++i)
        obs::enqueue_event(*queue, event, block_config, nullptr, "file");
    // Cancelled right after queuing, so events may still be waiting; run() has to write them
    // before it returns.
    token->cancel();
    thread.join();
    // One line from before and ten from the drain, each "GET" and a newline: 11 times 4 is 44
    // bytes.
    EXPECT_EQ(read_file(dir / "a.log").size(), 11 * 4u);
}

TEST(LogFileValidator, ChecksShapesAndClaimsItsDirectives) {
    struct Case {
        core::ServerConfigurationBlock block;
        std::optional<std::string> error;
    };
    // The last block passes although it looks odd: a directive may be repeated or come without an
    // argument, and only the kind of a number is checked, so 0 and -1 are accepted. A fraction
    // such as 1.5 does not count as a number here.
    const std::vector<Case> cases = {
        {block({{"access_log", {entry({str("a"), str("b")})}}}),
         "Invalid directive 'access_log': expected 1 argument(s), got 2"},
        {block({{"access_log", {entry({num(1)})}}}),
         "Invalid directive: argument type mismatch at position 0"},
        {block({{"error_log_rotate_keep", {entry({str("3")})}}}),
         "Invalid directive: argument type mismatch at position 0"},
        {block({{"access_log_rotate_size", {entry({flt(1.5)})}}}),
         "Invalid directive: argument type mismatch at position 0"},
        {block({{"access_log", {entry({}), entry({str("a")}), entry({str("b")})}},
                {"access_log_rotate_size", {entry({num(0)})}},
                {"access_log_rotate_keep", {entry({num(-1)})}}}),
         std::nullopt},
    };
    // Accepts any block, so that the format checks pass and the outcome depends on the directives
    // under test.
    struct Accepting final : core::ProviderValidator {
        core::ValidationResult validate(const core::ServerConfigurationBlock&,
                                        core::ValidationContext&) const override {
            return {};
        }
    };
    // Keyed by provider name and category. Only "text" is registered, which is what makes "yaml"
    // unknown at the end of the test.
    auto validators = std::make_shared<core::ProviderValidators>();
    (*validators)[{"text", "logformat"}] = std::make_shared<Accepting>();
    (*validators)[{"text", "logformat_application"}] = std::make_shared<Accepting>();
    for (const Case& c : cases) {
        // A new context for each case, because validation records the handled directives in it and
        // they would otherwise carry over.
        core::ValidationContext context;
        context.provider_validators = validators;
        auto result = validate_logfile_block(c.block, context);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, *c.error);
        } else {
            EXPECT_TRUE(result);
            // Directives have to be marked as handled even when the block leaves them out, as it
            // does with both formats here.
            EXPECT_TRUE(context.is_handled("access_log_rotate_keep"));
            EXPECT_TRUE(context.is_handled("format"));
            EXPECT_TRUE(context.is_handled("error_format"));
        }
    }
    core::ValidationContext context;
    context.provider_validators = validators;
    // `format` is absent and passes as "text", so the error can only come from `error_format`; the
    // message names the category and not the directive.
    auto unknown =
        validate_logfile_block(block({{"error_format", {entry({str("yaml")})}}}), context);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "`logformat_application` provider not found: yaml");
}

}  // namespace
}  // namespace tarvex::logfile
