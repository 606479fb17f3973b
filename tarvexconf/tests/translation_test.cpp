/*
 * Checks how parsed statements become a server configuration: merging of host blocks, ordering,
 * snippet expansion, matcher scopes, spans, error messages and limits. Tests state their input as
 * named texts, which a helper parses and passes to the translator as one list of statements.
 * Results are then compared either as rendered text, as an exact error message or by looking into
 * the model. Many expectations hold line and column numbers, so changing the whitespace of an
 * input text also changes what its test must expect.
 */
#include "tarvexconf/translation.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tarvexconf/parser.hpp"
#include "tarvexconf/tests/config_render.hpp"

namespace tarvex::tarvexconf {
namespace {

// Binary mode keeps the bytes as they are on disk, so line endings take part in the comparison
// with expected text. A file that cannot be opened yields an empty string, which then shows up as
// a mismatch in the calling test.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// (file name, text) pairs, parsed and handed over in the given order as the adapter would.
using Files = std::vector<std::pair<std::string, std::string>>;

Result<core::ServerConfiguration> translate(const Files& files) {
    std::vector<LoadedStatement> statements;
    for (const auto& [name, text] : files) {
        // A parse error is recorded as a test failure right here with the file name, because a
        // test that expects a translation error would otherwise just see an unexpected message.
        auto doc = parse_document(text);
        if (!doc) {
            ADD_FAILURE() << name << ": " << doc.error().to_string();
            return make_error("parse failed");
        }
        // Statements of different files end up in one flat list; the name stored beside each is
        // what later tells the files apart.
        for (auto& statement : doc->statements)
            statements.push_back({name, std::move(statement)});
    }
    return translate_configuration(statements);
}

// An error comes back as text too, so a failed translation shows its message in the comparison
// instead of ending the test early.
std::string translated(const Files& files) {
    auto config = translate(files);
    if (!config)
        return "error: " + config.error().message();
    return testing::render_configuration(*config);
}

// Success gives the text "no error", which makes a missing error fail with a readable difference.
std::string error_of(const Files& files) {
    auto config = translate(files);
    return config ? std::string("no error") : config.error().message();
}

TEST(Translation, MultiFileFixtureGivesTheExpectedModel) {
    const std::filesystem::path dir = std::filesystem::path(TARVEX_TEST_DATA) / "fixtures/multi";
    Files files;
    for (const char* name : {"main.conf", "snippets.conf", "sites.conf"})
        files.emplace_back(name, read_file(dir / name));
    const std::string actual = translated(files);
    EXPECT_EQ(actual, read_file(dir / "expected.txt")) << "actual:\n" << actual;
}

TEST(Translation, EmptyInputGivesAnEmptyConfiguration) {
    auto config = translate_configuration({});
    ASSERT_TRUE(config);
    // No statement contributed a span, so the global block has none. The global block itself still
    // exists and can be dereferenced.
    EXPECT_FALSE(config->global_config->span);
    EXPECT_TRUE(config->global_config->directives->empty());
    EXPECT_TRUE(config->global_config->matchers.empty());
    EXPECT_TRUE(config->ports.empty());
}

// The global text is loaded first and the three host files follow in a fixed order; the expected
// messages depend on that order, since a conflict is reported against the file that came first.
Files strict_fixture(const std::string& global) {
    const std::filesystem::path dir = std::filesystem::path(TARVEX_TEST_DATA) / "fixtures/strict";
    Files files{{"global.conf", global}};
    for (const char* name : {"a.conf", "b.conf", "c.conf"})
        files.emplace_back(name, read_file(dir / name));
    return files;
}

TEST(Translation, StrictHostsRejectsTargetsRepeatedInAnotherFile) {
    // Both conflicts name a.conf as the first place: b.conf and c.conf are compared with the first
    // definition and not with each other.
    const std::string conflicts =
        "Host 'http example.com' is defined in more than one file: first in file 'a.conf' at "
        "line 1, column 1, again in file 'b.conf' at line 1, column 1; Host 'http example.com' "
        "is defined in more than one file: first in file 'a.conf' at line 1, column 1, again in "
        "file 'c.conf' at line 2, column 1 (`strict_hosts` is enabled)";
    EXPECT_EQ(error_of(strict_fixture("strict_hosts\n")), conflicts);
    EXPECT_EQ(error_of(strict_fixture("strict_hosts true\n")), conflicts);
    // The string "yes" is not the boolean false, so it switches the check on, and the later entry
    // with false is ignored.
    EXPECT_EQ(error_of(strict_fixture("strict_hosts \"yes\"\nstrict_hosts false\n")), conflicts)
        << "only the first entry counts";

    // Off: the blocks are merged in load order, without a word.
    for (const char* global : {"", "strict_hosts false\n", "h { strict_hosts }\n"}) {
        auto config = translate(strict_fixture(global));
        ASSERT_TRUE(config) << global << ": " << config.error().message();
        const auto& hosts = config->ports.at("http").at(0).hosts;
        const auto& block = hosts.at(0).second;
        ASSERT_EQ(hosts.at(0).first.host, "example.com");
        std::string roots;
        for (const auto& entry : *block.find("root"))
            roots += *entry.args.at(0).as_string();
        EXPECT_EQ(roots, "/a/a2/b/c") << global;
        EXPECT_EQ(block.span, (core::ServerConfigurationSpan{1, 13, "a.conf"}))
            << "the merged block keeps the first block's span";
    }
}

TEST(Translation, GroupsPortsAndOrdersHosts) {
    auto config = translate({{"a.conf",
                              "b.com {}\n[::2] {}\n10.0.0.2 {}\n*:80 {}\n[::1]:80 {}\n"
                              "a.com:80 {}\n* {}\n9.0.0.1 {}\nwss x.org:443 {}\n"
                              "b.com a.com b.com {}\nb.com:8080 {}\n"}});
    ASSERT_TRUE(config) << config.error().message();
    std::string order;
    for (const auto& [protocol, ports] : config->ports) {
        for (const auto& port : ports) {
            order += protocol + ":" + (port.port ? std::to_string(*port.port) : "-") + " [";
            for (const auto& [filters, block] : port.hosts) {
                order += " " + (filters.ip ? filters.ip->to_string() : filters.host.value_or("*"));
            }
            order += " ] ";
        }
    }
    EXPECT_EQ(order,
              "http:- [ * a.com b.com 9.0.0.1 10.0.0.2 ::2 ] http:80 [ * a.com ::1 ] "
              "http:8080 [ b.com ] wss:443 [ x.org ] ");
    // b.com was named twice in one header: one entry, merged once with the earlier block.
    EXPECT_EQ(config->ports.at("http").at(0).hosts.at(2).second.span,
              (core::ServerConfigurationSpan{1, 7, "a.conf"}));
}

TEST(Translation, CopiesOfAMultiPatternBlockMergeOnTheirOwn) {
    auto config =
        translate({{"a.conf", "a.com b.com {\n  root /shared\n}\nb.com {\n  root /b\n}\n"}});
    ASSERT_TRUE(config) << config.error().message();
    const auto& hosts = config->ports.at("http").at(0).hosts;
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].second.find("root")->size(), 1u) << "a.com must not see b.com's merge";
    EXPECT_EQ(hosts[1].second.find("root")->size(), 2u);
    EXPECT_EQ(*hosts[1].second.find("root")->at(1).args.at(0).as_string(), "/b");
}

TEST(Translation, SnippetBodiesNameTheSnippetsOwnFile) {
    // The snippet's file comes second in the list, so this also shows that a snippet can be used
    // before the file defining it is reached.
    auto config = translate({{"site.conf", "example.com {\n    use common\n}\nuse common\n"},
                             {"lib/snippets.conf", "snippet common {\n    root /srv\n}\n"}});
    ASSERT_TRUE(config) << config.error().message();
    const auto& host = config->ports.at("http").at(0).hosts.at(0).second;
    // The host block already has a span when the snippet is merged into it, so it keeps position
    // 13, its own opening brace.
    EXPECT_EQ(host.span, (core::ServerConfigurationSpan{1, 13, "site.conf"}));
    const auto& root = host.find("root")->at(0);
    EXPECT_EQ(root.span, (core::ServerConfigurationSpan{2, 5, "lib/snippets.conf"}));
    EXPECT_EQ(root.args.at(0).span, (core::ServerConfigurationSpan{2, 10, "lib/snippets.conf"}));
    // A top-level use gives the global block the snippet body's span.
    EXPECT_EQ(config->global_config->span,
              (core::ServerConfigurationSpan{1, 16, "lib/snippets.conf"}));
}

TEST(Translation, ExpandsSnippetReferencesWithScopes) {
    EXPECT_EQ(translated({{"a.conf",
                           "match m { x == 1 }\n"
                           "snippet s { a 1 }\n"
                           "h {\n"
                           "  use s\n"
                           "  include s\n"
                           "  match m { x == 2 }\n"
                           "  snippet s { b 2 }\n"
                           "  c { use s }\n"
                           "}\n"
                           "g { use s }\n"}}),
              "global block @-\n"
              "  match m @a.conf:1:1: id(x) == 1;\n"
              "http port -\n"
              "  host ip=- name=g block @a.conf:10:3\n"
              "    match m @a.conf:1:1: id(x) == 1;\n"
              "    a @a.conf:2:13 1@a.conf:2:15\n"
              "  host ip=- name=h block @a.conf:3:3\n"
              "    match m @a.conf:6:3: id(x) == 2;\n"
              "    b @a.conf:7:15 2@a.conf:7:17\n"
              "    b @a.conf:7:15 2@a.conf:7:17\n"
              "    c @a.conf:8:3\n"
              "      block @a.conf:8:5\n"
              "        match m @a.conf:6:3: id(x) == 2;\n"
              "        b @a.conf:7:15 2@a.conf:7:17\n");
}

// The snippet's matcher is merged into the finished block h but does not enter the scope from
// which the nested block of d takes its matchers, so d lists none.
TEST(Translation, MatchersDefinedInASnippetReachTheUsingBlockOnly) {
    EXPECT_EQ(translated({{"a.conf",
                           "snippet s { match local { y != \"z\" } }\n"
                           "h {\n"
                           "  d { e }\n"
                           "  use s\n"
                           "}\n"}}),
              "global block @-\n"
              "http port -\n"
              "  host ip=- name=h block @a.conf:2:3\n"
              "    match local @a.conf:1:13: id(y) != \"z\";\n"
              "    d @a.conf:3:3\n"
              "      block @a.conf:3:5\n"
              "        e @a.conf:3:7\n");
}

// One case: the files to load in order and the whole message expected, location included.
struct TranslationError {
    Files files;
    std::string error;
};

class TranslationErrors : public ::testing::TestWithParam<TranslationError> {};

TEST_P(TranslationErrors, ReportsTheFirstProblem) {
    EXPECT_EQ(error_of(GetParam().files), GetParam().error);
}

// The first case shows that a bare top-level block counts as global, since its matcher clashes
// with one in another file. In the cycle from a to b and back, the second use sits inside the
// nested block x, so the names being expanded must be carried into nested blocks too. That cycle
// is found on expansion, when h uses a, and not when the snippets are defined.
INSTANTIATE_TEST_SUITE_P(
    All, TranslationErrors,
    ::testing::Values(
        TranslationError{{{"a.conf", "match m {}"}, {"b.conf", "{\n match m {}\n}"}},
                         "Duplicate matcher 'm' (file 'b.conf' at line 2, column 2)"},
        TranslationError{{{"a.conf", "h {\n match m {}\n match m { a == 1 }\n}"}},
                         "Duplicate matcher 'm' (file 'a.conf' at line 3, column 2)"},
        TranslationError{{{"a.conf", "snippet s {}\n"}, {"b.conf", "\n  snippet s {}"}},
                         "Duplicate snippet 's' (file 'b.conf' at line 2, column 3)"},
        TranslationError{{{"a.conf", "h { x { snippet s {}\nsnippet s {} } }"}},
                         "Duplicate snippet 's' (file 'a.conf' at line 2, column 1)"},
        TranslationError{{{"a.conf", "h { use 5 }"}},
                         "Snippet references must use a plain string literal (file 'a.conf' at "
                         "line 1, column 9)"},
        TranslationError{{{"a.conf", "use \"{{ x }}\""}},
                         "Snippet references must use a plain string literal (file 'a.conf' at "
                         "line 1, column 5)"},
        // An error inside a snippet body names the snippet's file.
        TranslationError{{{"a.conf", "h { use s }"}, {"b.conf", "snippet s {\n  use true\n}"}},
                         "Snippet references must use a plain string literal (file 'b.conf' at "
                         "line 2, column 7)"},
        TranslationError{
            {{"a.conf", "snippet a { use b }\nsnippet b { x { use a } }\nh { use a }"}},
            "Snippet cycle detected: a -> b -> a"},
        TranslationError{{{"a.conf", "snippet s { include s }\nuse s"}},
                         "Snippet cycle detected: s -> s"}));

// A snippet name counts as active just while its body is being expanded, so two uses side by side
// are accepted.
TEST(Translation, UsingASnippetTwiceIsNoCycle) {
    auto config = translate({{"a.conf", "snippet s { a }\nh { use s; use s }"}});
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->ports.at("http").at(0).hosts.at(0).second.find("a")->size(), 2u);
}

TEST(Translation, RejectsHostBlocksBelowTheTopLevel) {
    // The parser never nests host blocks; documents built by other tools might.
    Block inner;
    inner.line = 3;
    inner.column = 4;
    // The host block has its own position 5, 1, but the message reports the block that contains
    // it, at 3, 4.
    inner.statements.push_back(Statement{HostBlock{{HostPattern{}}, Block{}, 5, 1, {}}});
    auto config = translate_configuration({{"x.conf", Statement{std::move(inner)}}});
    ASSERT_FALSE(config);
    EXPECT_EQ(
        config.error().message(),
        "Host blocks are only supported at the top level (file 'x.conf' at line 3, column 4)");
}

TEST(Translation, BoundsSnippetNestingAndExpansion) {
    // Each snippet nests the next one a block deeper: the depth counts across snippets.
    std::string chain;
    // A link adds two levels, the snippet body and the block of a. The body of s0 has depth 1 and
    // its nested block depth 2, so the nested block of s99 reaches depth 200 and is refused, well
    // before the undefined s150 matters. The text itself stays shallow, which leaves the limit to
    // the translator.
    for (int i = 0; i < 150; ++i)
        chain += fmt::format("snippet s{} {{ a {{ use s{} }} }}\n", i, i + 1);
    chain += "use s0\n";
    EXPECT_EQ(error_of({{"a.conf", chain}}).substr(0, 72),
              "Blocks nested more than 200 levels deep, counting expanded snippets (fil");

    // Each snippet uses the next one twice: 2^21 expansions.
    std::string doubling;
    // The nesting is just 22 expansions deep, far from the depth limit, so the count has to stop
    // it. Without that limit the sum over all levels would be 2^22 - 1, or 4194303 expansions.
    for (int i = 0; i < 21; ++i)
        doubling += fmt::format("snippet s{} {{ use s{}; use s{} }}\n", i, i + 1, i + 1);
    doubling += "snippet s21 {}\nuse s0\n";
    EXPECT_EQ(error_of({{"a.conf", doubling}}).substr(0, 36),
              "More than 1000000 snippet expansions");
}

TEST(Translation, PlainStringsAndFileLocationsForMessages) {
    // The byte 0xFF cannot occur in UTF-8, so the message must show the replacement character
    // U+FFFD in its place.
    const std::filesystem::path file = "/etc/t\xff.conf";
    EXPECT_EQ(format_file_location(file, 4, 9),
              "file '/etc/t\xEF\xBF\xBD.conf' at line 4, column 9");

    // An interpolated string made of literal parts alone still counts as plain, and its parts are
    // joined.
    Value literal_parts{std::vector<StringPart>{StringPart::literal("a"), StringPart::literal("b")},
                        1, 2};
    EXPECT_EQ(expect_plain_string(literal_parts, file, "Subject").value(), "ab");
    EXPECT_EQ(expect_plain_string(Value{std::string("x"), 1, 2}, file, "Subject").value(), "x");
    // One value of each refused kind; the last starts with a literal and fails because of the
    // variable after it.
    for (const Value& bad :
         {Value{std::int64_t{5}, 3, 7}, Value{true, 3, 7}, Value{1.5, 3, 7},
          Value{std::vector<StringPart>{StringPart::literal("a"), StringPart::variable({"x"})}, 3,
                7}}) {
        auto text = expect_plain_string(bad, file, "Top-level include directives");
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message(),
                  "Top-level include directives must use a plain string literal (file "
                  "'/etc/t\xEF\xBF\xBD.conf' at line 3, column 7)");
    }
}
}  // namespace
}  // namespace tarvex::tarvexconf
