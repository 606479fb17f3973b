/*
 * Checks the conversion from KDL text to native configuration text, stage by stage and as a whole:
 * reading nodes, expanding include patterns, loading, translating and printing. Reader tests
 * compare parsed trees as short strings built by show(). Whole conversions go through convert(),
 * or through converted() where success is expected and the output must also parse as a native
 * document. Tests that create files use the TempDir fixture, which makes a fresh directory the
 * current one, so relative include paths resolve inside it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "tarvexconf/document_printer.hpp"
#include "tarvexconf/parser.hpp"
#include "utils/kdl2tarvex/converter_program.hpp"
#include "utils/kdl2tarvex/glob.hpp"
#include "utils/kdl2tarvex/kdl.hpp"
#include "utils/kdl2tarvex/translator.hpp"

namespace tarvex::kdl2tarvex {
namespace {

// A compact text form of parsed nodes: name, entries (k=v for properties; s"..", i.., f..,
// b.., null), children in braces.
std::string show(const std::vector<KdlNode>& nodes);

// The leading letter keeps types apart in a comparison: the string "1" shows as s"1" and the
// integer 1 as i1, so a value read with the wrong type fails the test. Null is what remains once
// the other four alternatives are ruled out.
std::string show_value(const KdlValue& v) {
    if (v.is_string())
        return "s\"" + v.string() + "\"";
    if (v.is_integer())
        return "i" + std::to_string(v.integer());
    if (v.is_float()) {
        // A stream gives the short form the tables expect, f-2000 for -2e3 and finf for infinity;
        // std::to_string would append six decimals to finite values.
        std::ostringstream out;
        out << "f" << v.floating();
        return out.str();
    }
    if (v.is_bool())
        return v.boolean() ? "b1" : "b0";
    return "null";
}

// Calls itself for children, so a whole tree becomes one line. Strings are not escaped again: a
// line feed inside a value appears as a real line feed in the result.
std::string show(const std::vector<KdlNode>& nodes) {
    std::string out;
    for (const auto& node : nodes) {
        if (!out.empty())
            out += "; ";
        out += node.name;
        for (const auto& entry : node.entries) {
            out += " ";
            if (entry.name)
                out += *entry.name + "=";
            out += show_value(entry.value);
        }
        // Tests whether a children block exists, not whether it has nodes: "a {}" shows as "a {}",
        // while a bare "a" shows as "a".
        if (node.children)
            out += " {" + show(*node.children) + "}";
    }
    return out;
}

TEST(KdlReader, ReadsVersionTwoAndOne) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // Rows go through parse_kdl without naming a version, so both syntaxes share the table. In the
    // number row 0x1F is 31, 0o17 is 15 and 0b101 is 5; integers beyond 64 bits end at the nearest
    // signed limit. In the triple-quoted row the closing line is indented by four spaces, which
    // are taken off each line, so the line with six keeps two.
    const Case cases[] = {
        {"", ""},
        {"node", "node"},
        {"a 1 \"two\" three #true #false #null", "a i1 s\"two\" s\"three\" b1 b0 null"},
        {"a key=1 \"quoted key\"=x 2", "a key=i1 quoted key=s\"x\" i2"},
        {"a key = 1", "a key=i1"},
        {"a 0x1F 0o17 0b101 -5 +7 1_000", "a i31 i15 i5 i-5 i7 i1000"},
        {"a 1.5 -2e3 #inf", "a f1.5 f-2000 finf"},
        {"a 99999999999999999999999 -99999999999999999999999",
         "a i9223372036854775807 i-9223372036854775808"},
        {"a 0xFFFFFFFFFFFFFFFFFF", "a i9223372036854775807"},
        {"a \"tab\\there\\u{1F600}\\s\"", "a s\"tab\there\xF0\x9F\x98\x80 \""},
        {"a #\"raw \\n \"quote\"\"#", "a s\"raw \\n \"quote\"\""},
        {"a \"\"\"\n    line one\n      line two\n    \"\"\"", "a s\"line one\n  line two\""},
        {"a \"wrapped \\\n     text\"", "a s\"wrapped text\""},
        {"parent {\n  child 1; other\n}\nnext", "parent {child i1; other}; next"},
        {"/-skipped 1\nkept /-2 3 /-{ x }", "kept i3"},
        {"a 1 \\\n  2 // comment\nb /* inline */ 3", "a i1 i2; b i3"},
        {"(type)a (u8)1", "a i1"},
        {"a /* nested /* comment */ here */ 1", "a i1"},
        {"\xEF\xBB\xBFnode", "node"},
        // KDL 1: bare keywords, raw strings with r, escaped slash.
        {"a true false null r\"raw\\n\" \"x\\/y\"", "a b1 b0 null s\"raw\\n\" s\"x/y\""},
        {"a r#\"has \"quotes\"\"#", "a s\"has \"quotes\"\""},
        {"a \"line\nbreak\" key=\"v\"", "a s\"line\nbreak\" key=s\"v\""},
        {"/- kdl-version 1\na true", "a b1"},
        {"/- kdl-version 2\na #true", "a b1"},
    };
    for (const auto& c : cases) {
        auto nodes = parse_kdl(c.input);
        // The streamed operands are evaluated only when the assertion fails, so error() is not
        // called on a result that holds nodes.
        ASSERT_TRUE(nodes) << c.input << ": " << nodes.error();
        EXPECT_EQ(show(*nodes), c.expected) << c.input;
    }
}

TEST(KdlReader, RejectsMalformedInputWithThePositionAndTheVersionTwoError) {
    struct Case {
        const char* input;
        const char* error;
    };
    // Columns count from 1. An unterminated string or comment is reported where it opens, but a
    // missing '}' where the input ends: "  b" has three characters, hence column 4. For the bad
    // escape the column is that of the backslash, the eighth character of the line.
    const Case cases[] = {
        {"a \"open", "line 1, column 3: unterminated string"},
        {"a {\n  b", "line 2, column 4: expected '}' to close the children"},
        {"a }", "line 1, column 3: unexpected '}'"},
        {"a 1x", "line 1, column 3: invalid number"},
        {"a /* open", "line 1, column 3: unterminated block comment"},
        {"a \"bad \\q\"", "line 1, column 8: invalid escape"},
        {"a {} 1", "line 1, column 6: an entry cannot follow the children"},
        {"a \xFF", "line 1, column 3: invalid UTF-8"},
        {"a \"\x01\"", "line 1, column 4: a control character must be escaped"},
        // Valid in neither version: the KDL 2 reason is the one reported.
        {"a true \"open", "line 1, column 3: a keyword must be written with '#'"},
        // The marker selects KDL 1, which has no '#' raw strings.
        {"/- kdl-version 1\na #\"raw\"#", "line 2, column 4: expected whitespace before an entry"},
        {"/- kdl-version 2\na true", "line 2, column 3: a keyword must be written with '#'"},
    };
    for (const auto& c : cases) {
        auto nodes = parse_kdl(c.input);
        ASSERT_FALSE(nodes) << c.input << " parsed as " << show(*nodes);
        // Only the start is compared, so a reason may carry further text after the part given in
        // the table.
        EXPECT_TRUE(nodes.error().starts_with(c.error)) << c.input << ": " << nodes.error();
    }
}

// The thousand blocks are also never closed, so this passes only if the depth limit is reported
// before the missing braces. The search ignores the position, which depends on the limit.
TEST(KdlReader, BoundsNesting) {
    std::string deep;
    for (int i = 0; i < 1000; ++i)
        deep += "a {";
    auto nodes = parse_kdl(deep);
    ASSERT_FALSE(nodes);
    EXPECT_NE(nodes.error().find("children nest too deep"), std::string::npos);
}

// The current directory belongs to the whole process, so tests with this fixture cannot run on
// parallel threads of one process. The process id and the test name in the path keep parallel
// processes and successive tests apart.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() /
               ("kdl2tarvex_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id and test name may have left. The
        // directory must then be created before it can become the current one.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // Leaves the directory before deleting it, so that the process does not stay in a
        // directory that no longer exists.
        std::filesystem::current_path(previous_);
        // Resets the top directory only; a test that locks a subdirectory has to unlock it itself,
        // or the removal below fails.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(dir_);
    }
    // The temporary stream is flushed and closed at the end of its statement, so the file can be
    // read as soon as this returns. A bare name such as self.kdl has no parent path and goes
    // straight into the current directory.
    static void write(const std::filesystem::path& path, std::string_view text) {
        if (path.has_parent_path())
            std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::filesystem::path previous_;
    std::filesystem::path dir_;
};

using Glob = TempDir;

// Uses EXPECT because a fatal assertion needs a function returning void. On an error the list
// comes back empty; a comparison with an empty list would then hold, but the test has already been
// marked as failed.
std::vector<std::string> expand(std::string_view pattern) {
    auto paths = expand_glob(pattern);
    EXPECT_TRUE(paths) << pattern << ": " << (paths ? "" : paths.error().message);
    std::vector<std::string> out;
    if (paths)
        for (auto& p : *paths)
            out.push_back(p.string());
    return out;
}

TEST_F(Glob, MatchesDepthFirstInAscendingNameOrder) {
    for (const char* f : {"conf.d/b.kdl", "conf.d/a.kdl", "conf.d/c.txt", "conf.d/.hidden.kdl",
                          "conf.d/sub/z.kdl", "conf.d/sub/deeper/y.kdl", "conf.d/a1/x.kdl"}) {
        write(f, "");
    }
    using V = std::vector<std::string>;
    // The hidden file is absent from the expected list, so '*' does not match a leading dot here.
    EXPECT_EQ(expand("conf.d/*.kdl"), (V{"conf.d/a.kdl", "conf.d/b.kdl"}));
    EXPECT_EQ(expand("conf.d/?.kdl"), (V{"conf.d/a.kdl", "conf.d/b.kdl"}));
    EXPECT_EQ(expand("conf.d/[!a].*"), (V{"conf.d/b.kdl", "conf.d/c.txt"}));
    EXPECT_EQ(expand("conf.d/[a-b].kdl"), (V{"conf.d/a.kdl", "conf.d/b.kdl"}));
    // Shows that "**" also matches no directory at all, and that a directory's own files precede
    // those of its subdirectories: a1 sorts before b.kdl by name, yet a1/x.kdl comes after it. In
    // the same way sub/z.kdl precedes sub/deeper/y.kdl.
    EXPECT_EQ(expand("conf.d/**/*.kdl"), (V{"conf.d/a.kdl", "conf.d/b.kdl", "conf.d/a1/x.kdl",
                                            "conf.d/sub/z.kdl", "conf.d/sub/deeper/y.kdl"}));
    EXPECT_EQ(expand("conf.d/*/x.kdl"), (V{"conf.d/a1/x.kdl"}));
    EXPECT_EQ(expand("conf.d/a.kdl"), (V{"conf.d/a.kdl"}));
    // A path or directory that does not exist gives an empty list, not an error. The loader test
    // relies on this for an include that matches nothing.
    EXPECT_EQ(expand("missing.kdl"), V{});
    EXPECT_EQ(expand("missing/*.kdl"), V{});
    EXPECT_EQ(expand((dir_ / "conf.d/b.kdl").string()), (V{(dir_ / "conf.d/b.kdl").string()}));
}

TEST_F(Glob, ReportsPatternErrorsAndUnreadableDirectories) {
    struct Case {
        const char* pattern;
        const char* message;
    };
    const Case cases[] = {
        {"a/***",
         "Pattern syntax error near position 4: wildcards are either regular `*` or "
         "recursive `**`"},
        {"a[bc", "Pattern syntax error near position 1: invalid range pattern"},
        {"x**/y",
         "Pattern syntax error near position 1: recursive wildcards must form a single "
         "path component"},
    };
    for (const auto& c : cases) {
        auto paths = expand_glob(c.pattern);
        ASSERT_FALSE(paths) << c.pattern;
        EXPECT_EQ(paths.error().kind, GlobError::Kind::Pattern);
        EXPECT_EQ(paths.error().message, c.message);
    }
    // Root can read a directory whatever its mode, so the expected failure would not occur there.
    if (::geteuid() != 0) {
        write("locked/a.kdl", "");
        std::filesystem::permissions("locked", std::filesystem::perms::none);
        auto paths = expand_glob("locked/*.kdl");
        // Restored before the assertions, because a failing ASSERT returns at once and would leave
        // a locked directory that TearDown could not empty.
        std::filesystem::permissions("locked", std::filesystem::perms::owner_all);
        ASSERT_FALSE(paths);
        EXPECT_EQ(paths.error().kind, GlobError::Kind::Read);
        EXPECT_EQ(paths.error().message, "locked: Permission denied");
    }
}

// Converts a KDL text the way the program does, with generated names numbered 7.
struct Conversion {
    // Stays empty when error is set, as do the warnings and read_back.
    std::string output;
    std::vector<std::string> warnings;
    // A parse failure is prefixed with "kdl: "; a loader error is kept word for word, so tests can
    // compare it exactly.
    std::string error;
    std::string read_back;  // why a printed statement would not read back as itself
};

// Runs the stages in order: parse, load with a context that gathers messages, then print. The text
// is made after loading because it takes the gathered messages as well as the statements. An error
// in either of the first two stages returns early.
Conversion convert(std::string_view kdl) {
    Conversion result;
    auto nodes = parse_kdl(kdl);
    if (!nodes) {
        result.error = "kdl: " + nodes.error();
        return result;
    }
    ConversionContext context;
    // A constant in place of a random source makes generated names the same on each run, so
    // expected output can be written down.
    context.random = [] { return std::uint64_t{7}; };
    auto statements = load_kdl_nodes(*nodes, context);
    if (!statements) {
        result.error = statements.error();
        return result;
    }
    result.output = conversion_text(*statements, context.messages);
    result.warnings = context.messages.warnings;
    for (const tarvexconf::Statement& statement : *statements) {
        std::string printed;
        tarvexconf::write_statement(statement, printed);
        // Each top-level statement is printed and checked on its own. Only the first mismatch is
        // kept, and the loop goes on without overwriting it.
        if (auto error = read_back_error(statement, printed); error && result.read_back.empty()) {
            result.read_back = *error;
        }
    }
    return result;
}

// For input that must convert. Failures are recorded without stopping, so the caller still gets
// the output to compare. Output that the native parser rejects by design has to use convert()
// instead, as some host pattern rows do.
std::string converted(std::string_view kdl) {
    Conversion c = convert(kdl);
    EXPECT_EQ(c.error, "") << kdl;
    auto parsed = tarvexconf::parse_document(c.output);
    EXPECT_TRUE(parsed) << kdl << "\n"
                        << c.output << "\n"
                        << (parsed ? "" : parsed.error().to_string());
    return c.output;
}

using Loader = TempDir;

TEST_F(Loader, IncludesInNameOrderAndCatchesCycles) {
    write("conf.d/b.kdl", "b.example {\n root \"/b\"\n}\n");
    write("conf.d/a.kdl", "a.example {\n root \"/a\"\n}\n");
    // b.kdl is written first, yet a.example comes first, so the order follows names and not
    // creation. The pattern without matches and the missing plain file add nothing and raise no
    // error.
    EXPECT_EQ(converted("include \"conf.d/*.kdl\"\ninclude \"none/*.kdl\"\ninclude \"gone.kdl\""),
              "a.example {\n    root \"/a\"\n}\n\nb.example {\n    root \"/b\"\n}");

    // The text given to convert() is not itself a file, so self.kdl is entered once and its own
    // include closes the cycle. The error names the file about to be entered again: for one.kdl,
    // two.kdl, one.kdl that is one.kdl.
    write("self.kdl", "include \"self.kdl\"\n");
    EXPECT_EQ(convert("include \"self.kdl\"").error, "include cycle: self.kdl");
    write("one.kdl", "include \"two.kdl\"\n");
    write("two.kdl", "include \"one.kdl\"\n");
    EXPECT_EQ(convert("include \"one.kdl\"").error, "include cycle: one.kdl");
    // The same file twice, one after the other, is no cycle.
    EXPECT_EQ(convert("include \"conf.d/a.kdl\"\ninclude \"conf.d/a.kdl\"").error, "");

    write("broken.kdl", "a {");
    // A parse failure in an included file gets this prefix in place of the "kdl: " that convert()
    // puts before errors in the outer text.
    EXPECT_TRUE(
        convert("include \"broken.kdl\"").error.starts_with("can't parse kdl file: line 1"));
    EXPECT_EQ(
        convert("include \"a[\"").error,
        "can't parse glob pattern: Pattern syntax error near position 1: invalid range pattern");
}

TEST(LoaderErrors, ReportTopLevelProblems) {
    struct Case {
        const char* kdl;
        const char* error;
    };
    // Errors are compared in full. "use late" fails because a top-level use sees only snippets
    // defined above it, whereas a snippet's body is looked up when it is used; that is why a and b
    // can name each other and form a cycle. In the is_regex row the property stands second, where
    // the right operand is expected, so operands go by written position.
    const Case cases[] = {
        {"include", "include node must have a value"},
        {"include 5", "include node must have a value"},
        {"snippet", "snippet node must have a value"},
        {"use 5", "snippet node must have a value"},
        {"use late\nsnippet late { globals {} }", "snippet not found: late"},
        {"globals", "block node must have children"},
        {"example.com", "block node must have children"},
        {"snippet loop { use loop }\nuse loop", "snippet cycle: loop"},
        {"snippet a { use b }\nsnippet b { use a }\nuse a", "snippet cycle: a"},
        {"snippet s { use s }\nh { use s }", "snippet cycle: s"},
        {"snippet s { use s }\nh { condition c { use s } }", "snippet cycle: s"},
        {"h { if 5 { } }", "if condition must be a string name"},
        {"h { if x { if_not y } }", "if_not block must have children"},
        {"h { error_config 404 }", "error_config block must have children"},
        {"h { use x }", "snippet not found: x"},
        {"h { use 5 }", "snippet node must have a value"},
        {"h { condition c { use x } }", "snippet not found: x"},
        {"h { location \"/a\" { if 1 {} } }", "if condition must be a string name"},
        {"h { condition 1 }", "condition must be a string name"},
        {"h { condition c { use 1 } }", "use directive must have a snippet name"},
        {"h { condition c { is_equal 1 x } }", "left operand is not a string"},
        {"h { condition c { is_not_equal \"{path}\" } }", "left operand is not a string"},
        {"h { condition c { is_regex \"{path}\" case_insensitive=#true \"^/a\" } }",
         "right operand is not a string"},
        {"h { condition c { is_language } }", "right operand is not a string"},
        {"h { location 1 {} }", "location condition must be a string name"},
        {"h { location \"/a\" }", "location block must have children"},
        {"h { location \"/a\" remove_base=#true }", "location block must have children"},
        {"h { status \"403\" }", "status code must be an integer"},
        {"h { timeout #true }", "timeout directive must have timeout duration"},
        {"h { h2_max_frame_size 1.5 }", "HTTP/2 integer directive must have integer value"},
        {"h { buffer_request \"x\" }", "Invalid value for buffer size"},
        {"h { listen_ip 1 }", "listen_ip directive must have a string value"},
        {"h { tcp_send_buffer \"x\" }", "tcp_send_buffer directive must have a buffer size"},
        {"h { tcp_recv_buffer }", "tcp_recv_buffer directive must have a buffer size"},
    };
    for (const auto& c : cases) {
        // A row that converts leaves the error empty, which differs from the expected text, so
        // unexpected success fails as well.
        EXPECT_EQ(convert(c.kdl).error, c.error) << c.kdl;
    }
}

// Each snippet uses the next, which makes a chain of 5001 without a cycle, so only a depth limit
// can stop it early. From s0 the error names s100: s0 to s99 are 100 levels, and the next one is
// refused. The same limit holds inside a host block. Starting at s4950 leaves 51 levels, which
// fit.
TEST(LoaderErrors, BoundSnippetNesting) {
    std::string chain;
    for (int i = 0; i < 5000; ++i)
        chain += "snippet s" + std::to_string(i) + " { use s" + std::to_string(i + 1) + " }\n";
    chain += "snippet s5000 { h { root \"/x\" } }\n";
    EXPECT_EQ(convert(chain + "use s0").error, "snippets nest too deep: s100");
    EXPECT_EQ(convert(chain + "h { use s0 }").error, "snippets nest too deep: s100");
    EXPECT_EQ(convert(chain + "use s4950").error, "");
}

TEST(HostPatterns, ReadNodeNames) {
    struct Case {
        const char* name;
        const char* printed;
        bool parses = true;  // whether the server's parser reads the output back
    };
    // An empty host becomes '*', both for ":80" and after the trailing comma. Outer dots and the
    // plus sign of a port are dropped. 65536 is one above the largest port, so the text is printed
    // as it stands and the native parser rejects it.
    const Case cases[] = {
        {"example.com:8080", "example.com:8080"},
        {"*", "*"},
        {":80", "*:80"},
        {"192.0.2.7", "192.0.2.7"},
        {"[::1]:8443", "[::1]:8443"},
        {"fe80::1", "fe80::1", false},
        {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]"},
        {"example.com,api.example.com", "example.com, api.example.com"},
        {"example.com,", "example.com, *"},
        {".example.com.", "example.com"},
        {"a:+443", "a:443"},
        {"a:65536", "a:65536", false},
    };
    for (const auto& c : cases) {
        const std::string kdl = std::string("\"") + c.name + "\" {}";
        const std::string expected = std::string(c.printed) + " {\n}";
        if (c.parses) {
            EXPECT_EQ(converted(kdl), expected) << c.name;
        } else {
            EXPECT_EQ(convert(kdl).output, expected) << c.name;
            EXPECT_FALSE(tarvexconf::parse_document(expected)) << c.name;
        }
    }
}

TEST(HostPatterns, BracketedIpv6IsAnAddress) {
    // Printed the same as the name "[::1]" would be, but the server accepts it as a host.
    const auto patterns = host_patterns("[::1]:8443,[fe80::1%eth0]");
    // Fatal, because the lines below index both patterns.
    ASSERT_EQ(patterns.size(), 2u);
    const auto* address = std::get_if<boost::asio::ip::address>(&patterns[0].target.target);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->to_string(), "::1");
    EXPECT_EQ(patterns[0].port, std::optional<std::uint16_t>(8443));
    // A zone is no part of a host pattern: the text stays a name.
    EXPECT_NE(std::get_if<tarvexconf::HostTarget::Name>(&patterns[1].target.target), nullptr);
}

// Golden conversions, kept as a table in conversions.golden.
TEST(Translator, GoldenConversions) {
    // The golden file holds cases of three parts: KDL, expected output and expected warnings. A
    // "-----" line starts the next part and "=====" ends the case, so the last case needs its
    // "=====" too; text after the final one is not checked.
    std::ifstream in(std::string(TARVEX_TEST_DATA) + "/conversions.golden");
    ASSERT_TRUE(in);
    std::string line;
    std::vector<std::string> parts(1);
    int cases = 0;
    bool header = true;
    while (std::getline(in, line)) {
        if (header && line.starts_with("#"))
            continue;
        header = false;
        if (line == "-----") {
            parts.emplace_back();
            continue;
        }
        if (line != "=====") {
            parts.back() += line + "\n";
            continue;
        }
        // A missing or extra separator stops the test here, before the parts are indexed. The
        // number shown counts from 0.
        ASSERT_EQ(parts.size(), 3u) << "case " << cases;
        const std::string& kdl = parts[0];
        std::string expected = parts[1];
        // Each collected line had a line feed added, but the converted text ends without one. An
        // empty part has nothing to remove, and pop_back on an empty string is undefined.
        if (!expected.empty())
            expected.pop_back();  // no line feed after the last statement
        std::vector<std::string> warnings;
        std::istringstream lines(parts[2]);
        for (std::string w; std::getline(lines, w);)
            warnings.push_back(w);
        Conversion conversion = convert(kdl);
        EXPECT_EQ(conversion.error, "") << kdl;
        EXPECT_EQ(conversion.output, expected) << kdl;
        EXPECT_EQ(conversion.warnings, warnings) << kdl;
        EXPECT_EQ(conversion.read_back, "") << kdl;
        auto parsed = tarvexconf::parse_document(conversion.output);
        EXPECT_TRUE(parsed) << conversion.output << "\n"
                            << (parsed ? "" : parsed.error().to_string());
        // Back to one empty part, the state the first case began with.
        parts.assign(1, "");
        ++cases;
    }
    // Without this, a file that held no complete case would pass unchecked.
    EXPECT_GT(cases, 40);
}

// Strings that have no native form that reads back as the same value: the program refuses
// them rather than writing a file that means something else.
TEST(Translator, TextWithoutANativeFormDoesNotReadBack) {
    const struct {
        std::string_view kdl;
        // The line of the printed block that the error quotes, not the whole host block. For a raw
        // string spanning two lines it ends at the line break.
        std::string_view reported;
    } cases[] = {
        // A raw string would take the block's indentation into its second line.
        {"h {\n  root \"/a{{b\\nc\"\n}\n", "root r\"/a{{b"},
        // Quoted, a '{{' with a later '}}' reads back as an interpolation.
        {"h {\n  root \"a{{b}}\\\"c\"\n}\n", "root \"a{{b}}\\\"c\""},
        {"h {\n  header \"X-A\" \"{path}{{x}}\"\n}\n",
         "header \"X-A\" \"{{request.uri.path}}{{x}}\""},
    };
    for (const auto& c : cases) {
        Conversion conversion = convert(c.kdl);
        // Loading succeeds for these rows; the problem shows only when the printed text is read
        // again.
        EXPECT_EQ(conversion.error, "") << c.kdl;
        EXPECT_EQ(
            conversion.read_back,
            "the converted text would be read back as something else: " + std::string(c.reported))
            << c.kdl;
    }
    // Strings that do have one read back.
    for (std::string_view kdl : {"h {\n  root \"/a{{b}}c\"\n}\n", "h {\n  root \"a\\nb\\\"c\"\n}\n",
                                 "h {\n  header \"X-A\" \"{path}}{\"\n}\n"}) {
        // The first of these has '{{' but neither a quote nor a line feed, and the second has both
        // of those but no '{{'; the failing rows above combine them or mix '{{' with a
        // placeholder.
        EXPECT_EQ(convert(kdl).read_back, "") << kdl;
    }
}

TEST(Translator, WritesNotesAtTheHead) {
    struct Case {
        const char* kdl;
        std::vector<std::string> notes;
    };
    // Escapes pass through two layers: the rewrite row holds \\1 as KDL text, which the reader
    // turns into the back-reference \1. The condition row shows that notes keep the order of the
    // directives.
    const Case cases[] = {
        {"foo", {"Unsupported directive: foo"}},
        {"header \"X\" \"a{foo}b\"",
         {"Unknown placeholder {foo} was ignored or kept as-is. Please verify manual conversion."}},
        {"status 401",
         {"Manual review recommended for 'status 401' (Basic Auth). Tarvex 3 uses a "
          "different approach for authentication."}},
        {"status 301 regex=\"(?!x)\"",
         {"Directive 'status' may not work correctly, as it uses backtracking regex syntax."}},
        {"rewrite \"(a)\\\\1\" \"b\"",
         {"Directive 'rewrite' may not work correctly, as it uses backtracking regex syntax."}},
        {"condition c { is_regex \"{path}\" \"(?<n>a)\"; is_not_regex \"{path}\" \"(?=a)\"; "
         "is_rego; set_constant }",
         {"Condition 'if_regex' may not work correctly, as it uses backtracking regex syntax.",
          "Condition 'if_not_regex' may not work correctly, as it uses backtracking regex syntax.",
          "Directive 'is_rego' was ignored as it is a no-op in Tarvex 3.",
          "Directive 'set_constant' was ignored as it is a no-op in Tarvex 3."}},
        {"location \"/a\" {}",
         {"'location /a' (with remove_base: false) is simulated using 'if' and 'match' blocks in "
          "Tarvex 3."}},
        {"wwwredirect",
         {"'wwwredirect' is simulated using 'if' and 'status 301' blocks in Tarvex 3."}},
    };
    for (const auto& c : cases) {
        std::string expected;
        for (const auto& n : c.notes)
            expected += "# TODO(tarvex-kdl2tarvex): " + n + "\n";
        expected += "\nh {";
        const std::string output = converted(std::string("h {\n") + c.kdl + "\n}");
        // Only the head is compared: the notes, one empty line and the opening of the block.
        // converted() still parses the whole output.
        EXPECT_EQ(output.substr(0, expected.size()), expected) << c.kdl;
    }
    // Notes and no statements: the note lines and one empty line.
    EXPECT_EQ(converted("globals {\n  use_nothing\n}").substr(0, 20), "# TODO(tarvex-kdl2ta");
}

// Were the second line not commented too, "admin_api true" from the placeholder's name would be
// read as a directive of its own.
TEST(Translator, ANoteOverSeveralLinesStaysAComment) {
    // The note quotes a placeholder's name, line feeds and all.
    const std::string output = converted("h {\n  header \"X\" \"{x\nadmin_api true\n#}\"\n}");
    EXPECT_EQ(output.substr(0, output.find("\n\nh {")),
              "# TODO(tarvex-kdl2tarvex): Unknown placeholder {x\n# admin_api true\n# #} was "
              "ignored or kept as-is. Please verify manual conversion.");
    auto parsed = tarvexconf::parse_document(output);
    ASSERT_TRUE(parsed);
    // Comment lines count as statements in the parsed document: three for the note and one for the
    // host block, which is therefore at index 3.
    ASSERT_EQ(parsed->statements.size(), 4u) << output;
    EXPECT_EQ(parsed->statements[3].kind(), tarvexconf::Statement::Kind::HostBlock);
}

// The first case puts the snippet between two root directives to show that their order survives.
// In the last one the globals block is printed without a name, as plain braces.
TEST(Translator, SnippetsInBlocksAndConditions) {
    // A snippet's sections stay where the snippet is used.
    EXPECT_EQ(
        converted("snippet p { proxy \"http://u\" }\nh {\n root \"/a\"\n use p\n root \"/b\"\n}"),
        "h {\n    root \"/a\"\n    proxy {\n        upstream \"http://u\"\n    }\n    root "
        "\"/b\"\n}");
    // A snippet used in a condition adds its conditions after the remaining children.
    EXPECT_EQ(
        converted("snippet s { is_equal \"{method}\" \"GET\" }\n"
                  "h { condition c { use s; is_equal \"{path}\" \"/\" } }"),
        "h {\n    match c {\n        request.uri.path == \"/\"\n        request.method == \"GET\"\n"
        "    }\n}");
    // Redefined: the second body wins; the same snippet twice is no cycle.
    EXPECT_EQ(converted("snippet s { root \"/1\" }\nsnippet s { root \"/2\" }\nh { use s; use s }"),
              "h {\n    root \"/2\"\n    root \"/2\"\n}");
    // Top-level use and globals.
    EXPECT_EQ(converted("snippet top { globals {} ; a.example { root \"/a\" } }\nuse top"),
              "{\n}\n\na.example {\n    root \"/a\"\n}");
}

TEST(Translator, PlaceholderHelpers) {
    ConversionMessages messages;
    // Without a time format {timestamp} becomes a bare %t; the next check passes a format, which
    // is placed in %{...}t. That check also shows an unknown {foo} dropped and an unclosed '{'
    // kept.
    EXPECT_EQ(translate_access_pattern("{client_ip} - {auth_user} [{timestamp}] {method} "
                                       "{path_and_query} {version} {status_code} {content_length} "
                                       "{header:Referer}",
                                       std::nullopt),
              "%client_ip - %auth_user [%t] %method %path_and_query %version %status "
              "%content_length %{Referer}i");
    EXPECT_EQ(translate_access_pattern("[{timestamp}] {foo}x {", std::string("%d/%b/%Y:%H:%M:%S")),
              "[%{%d/%b/%Y:%H:%M:%S}t] x {");
    // A percent sign already in the text is not escaped, so an existing %t stays as it is.
    EXPECT_EQ(translate_access_pattern("%t {header:A}{path}", std::nullopt), "%t %{A}i%path");
    // Back-references and look-around count as backtracking syntax; a class such as \d and an
    // inline flag such as (?i) do not.
    EXPECT_TRUE(uses_backtracking_syntax("(a)\\1"));
    EXPECT_TRUE(uses_backtracking_syntax("(?!x)"));
    EXPECT_FALSE(uses_backtracking_syntax("\\d+"));
    EXPECT_FALSE(uses_backtracking_syntax("(?i)abc"));
    EXPECT_EQ(regex_escape("a.b-c~d#e&f|g"), "a\\.b\\-c\\~d\\#e\\&f\\|g");
    auto v = translate_placeholders("{scheme}://{header:X-Forwarded-Host}{path}", messages);
    ASSERT_EQ(v.kind(), tarvexconf::Value::Kind::InterpolatedString);
    // The four parts are {scheme}, the literal "://", the header and {path}.
    EXPECT_EQ(std::get<std::vector<tarvexconf::StringPart>>(v.value).size(), 4u);
    // A '{' that is never closed is ordinary text, so the result is a plain string and not an
    // interpolated one.
    EXPECT_EQ(std::get<std::string>(translate_placeholders("a{b", messages).value), "a{b");
    EXPECT_EQ(std::get<std::string>(translate_placeholders("", messages).value), "");
    // Each closed placeholder passed with these messages is known, so no note is added. The access
    // pattern calls take no messages, so the dropped {foo} leaves no trace here.
    EXPECT_TRUE(messages.notes.empty());
}

TEST(Translator, WideIntegersAreClampedWhereWritten) {
    // The twenty-digit port exceeds the signed 64-bit maximum, so the reader has already reduced
    // it to 2^63 - 1. It stays an integer, and the directive accepts it without a range check of
    // its own.
    EXPECT_EQ(converted("h { default_http_port 99999999999999999999 }"),
              "h {\n    default_http_port 9223372036854775807\n}");
}

}  // namespace
}  // namespace tarvex::kdl2tarvex
