/*
 * Covers the regex wrapper from compiling and searching through template expansion and replacement
 * to the shared pattern cache. A compiled pattern fills a reusable match object, whose groups are
 * then read directly or pasted into a template. Replacement joins these steps and extracts just as
 * many groups as its template refers to. The cache hands out one compiled object per pattern and
 * flags, also when several threads ask at once.
 */
#include "types/http/regex.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace tarvex::http {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. A pattern that fails to compile is
// reported and gives a null handle.
RegexHandle must_compile(std::string_view pattern, RegexFlags flags = {}) {
    auto compiled = CompiledRegex::compile(pattern, flags);
    EXPECT_TRUE(compiled.has_value()) << pattern;
    return compiled ? *compiled : nullptr;
}

TEST(Regex, SearchIsUnanchoredLeftmostFirstWithGroups) {
    RegexMatch m;
    ASSERT_TRUE(must_compile("a|ab")->search("xxab", m));
    EXPECT_EQ(m.group(0), "a");  // the alternative written first wins at the same position
    EXPECT_EQ(m.begin(), 2u);
    EXPECT_EQ(m.end(), 3u);

    // Groups count from 1 by opening parenthesis: dir is 1, the optional x is 2 and the y run is
    // 3. On "/docs/" group 2 is skipped while group 3 matches an empty text, and the two must stay
    // distinguishable.
    auto re = must_compile(R"(^/(?P<dir>[a-z]+)/(x)?(y*)$)");
    ASSERT_EQ(re->group_count(), 3);
    EXPECT_EQ(re->group_index("dir"), 1);
    EXPECT_EQ(re->group_index("nope"), -1);
    ASSERT_TRUE(re->search("/docs/", m));
    EXPECT_EQ(m.group("dir"), "docs");
    EXPECT_EQ(m.group(2), std::nullopt);        // did not take part
    EXPECT_EQ(m.group(3), std::string_view());  // took part, matched nothing
    EXPECT_TRUE(m.group(3).has_value());
    EXPECT_EQ(m.group(4), std::nullopt);

    // The match object still holds the previous result, so a failed search has to clear it.
    EXPECT_FALSE(re->search("/Docs/", m));
    EXPECT_FALSE(m.matched());
    EXPECT_TRUE(must_compile("^/docs/", {.case_insensitive = true})->contains_match("/DOCS/x"));
    EXPECT_TRUE(must_compile("(?i)docs")->contains_match("/DoCs"));
    EXPECT_FALSE(must_compile("a.b")->contains_match("a\nb"));
}

TEST(Regex, ManyGroupsLeaveTheInlineSlots) {
    std::string pattern;
    // Fifteen groups plus the whole match make 16 slots. The same match object then serves a
    // pattern with one group, so moving to larger storage must not spoil later searches.
    for (int i = 0; i < 15; ++i) {
        pattern += "(.)";
    }
    auto re = must_compile(pattern);
    RegexMatch m;
    ASSERT_TRUE(re->search("abcdefghijklmnopq", m));
    EXPECT_EQ(m.size(), 16);
    EXPECT_EQ(m.group(15), "o");
    ASSERT_TRUE(must_compile("(b)")->search("abc", m));
    EXPECT_EQ(m.group(1), "b");
}

TEST(Regex, EngineRejectsWhatIsNotLinear) {
    // The first five need lookaround or a backreference, the sixth names its group without the P,
    // and the last two are never closed.
    for (const char* pattern :
         {"a(?=b)", "a(?!b)", "(?<=a)b", "(?<!a)b", R"((a)\1)", "(?<name>a)", "[a", "(a"}) {
        auto checked = check_pattern(pattern);
        ASSERT_FALSE(checked.has_value()) << pattern;
        EXPECT_FALSE(checked.error().message().empty());
        EXPECT_FALSE(CompiledRegex::compile(pattern).has_value()) << pattern;
    }
    EXPECT_TRUE(check_pattern(R"(^/\p{L}+\d$)").has_value());
}

TEST(Regex, TemplateExpansion) {
    auto re = must_compile(R"(^/(?P<a>[a-z]+)-(\d+)(z)?$)");
    RegexMatch m;
    // Leaves group 1 as "abc", group 2 as "42" and group 3 unset for all the templates below.
    ASSERT_TRUE(re->search("/abc-42", m));
    // A name after a dollar runs as far as it can, so braces are needed before a following letter,
    // digit or underscore. Unset and unknown groups expand to nothing, a double dollar gives one,
    // and a dollar that starts no valid reference is copied as it stands. Thus "$$$1" becomes a
    // dollar followed by "abc".
    struct Case {
        const char* tmpl;
        const char* expected;
    } cases[] = {
        {"plain", "plain"},  {"$1/$2", "abc/42"}, {"${1}x", "abcx"},
        {"$1x", ""},                                            // a group named 1x
        {"$a.$2", "abc.42"}, {"${a}_", "abc_"},   {"$a_", ""},  // a group named a_
        {"$$1", "$1"},       {"$$$1", "$abc"},    {"$3|$9|$99999999999999999999|$zz", "|||"},
        {"$0", "/abc-42"},   {"a$", "a$"},        {"$-$.", "$-$."},
        {"${1", "${1"},      {"${}", ""},
    };
    for (const Case& c : cases) {
        std::string out;
        append_expanded(out, c.tmpl, m);
        EXPECT_EQ(out, c.expected) << c.tmpl;
    }
}

TEST(Regex, ReplaceFirstKeepsTheTextAround) {
    // Only the first match changes, so "/aaa" becomes "/baa". "/$1a" names a group 1a that doesn't
    // exist and leaves "/", while "/${1}a" gives "/xa". The pattern "^" matches an empty text, so
    // its replacement is purely inserted.
    struct Case {
        const char* pattern;
        bool icase;
        const char* text;
        const char* replacement;
        const char* expected;  // nullptr: no match
    } cases[] = {
        {"^/old/(.*)$", true, "/OLD/a?x=1", "/new/$1", "/new/a?x=1"},
        {"a", false, "/aaa", "b", "/baa"},
        {"^/(.*)$", false, "/x", "/$1a", "/"},
        {"^/(.*)$", false, "/x", "/${1}a", "/xa"},
        {"old", false, "/x/old/y", "new", "/x/new/y"},
        {"x", false, "/abc", "y", nullptr},
        {"^", false, "/abc", "$$", "$/abc"},
    };
    for (const Case& c : cases) {
        auto re = must_compile(c.pattern, {.case_insensitive = c.icase});
        // The preset text shows that a miss leaves the output alone, and that a match replaces the
        // old content instead of adding to it.
        std::string out = "untouched";
        bool replaced = replace_first(out, c.text, *re, c.replacement);
        if (c.expected == nullptr) {
            EXPECT_FALSE(replaced) << c.pattern;
            EXPECT_EQ(out, "untouched");
        } else {
            EXPECT_TRUE(replaced) << c.pattern;
            EXPECT_EQ(out, c.expected) << c.pattern;
        }
    }
}

TEST(Regex, OnlyTheReferencedGroupsAreExtracted) {
    // The slot count is one more than the highest existing group the template names, since slot 0
    // is the whole match. "$2" therefore needs 3, while an escaped dollar or an unknown group adds
    // none. In "${1 $3" the unclosed brace is plain text, so just group 3 counts and the result is
    // 4.
    auto re = must_compile(R"(^/(?P<a>[a-z]+)/(\d+)/(x)$)");
    struct Case {
        const char* tmpl;
        int slots;
    } cases[] = {{"plain", 1}, {"$$1", 1},   {"$0", 1},     {"$2", 3},
                 {"${a}", 2},  {"$zz$9", 1}, {"${1 $3", 4}, {"$3$1", 4}};
    for (const Case& c : cases) {
        EXPECT_EQ(re->slots_for(c.tmpl), c.slots) << c.tmpl;
    }
    std::string out;
    ASSERT_TRUE(replace_first(out, "/ab/12/x", *re, "${1 $3|$2"));
    EXPECT_EQ(out, "${1 x|12");
    RegexMatch m;
    // The limit of 2 covers the whole match and group 1, so group 2 reads as unset although it
    // took part.
    ASSERT_TRUE(re->search("/ab/12/x", m, 2));
    EXPECT_EQ(m.group("a"), "ab");
    EXPECT_EQ(m.group(2), std::nullopt);  // not extracted
}

TEST(Regex, LongTextsMatch) {
    // The engine is linear; a pattern that would backtrack badly elsewhere finds its answer.
    std::string path = "/" + std::string(64 * 1024, 'a');
    // The nested repetition can split the run of letters in a huge number of ways. The added "!"
    // further down makes the match fail, the case where a backtracking engine would try them all.
    auto re = must_compile("^/(a+)+$");
    RegexMatch m;
    ASSERT_TRUE(re->search(path, m));
    EXPECT_EQ(m.group(0)->size(), path.size());
    EXPECT_FALSE(re->contains_match(path + "!"));
}

TEST(PatternCache, CompilesEachKeyOnce) {
    PatternCache cache;
    auto first = cache.get("^/a(.*)");
    ASSERT_TRUE(first.has_value());
    auto again = cache.get("^/a(.*)");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(first->get(), again->get());
    EXPECT_EQ(cache.compilations(), 1u);

    // The flags are part of the key, so the same pattern text gets a second object that folds
    // case.
    auto folded = cache.get("^/a(.*)", {.case_insensitive = true});
    ASSERT_TRUE(folded.has_value());
    EXPECT_NE(folded->get(), first->get());
    EXPECT_TRUE((*folded)->contains_match("/A"));
    EXPECT_FALSE((*first)->contains_match("/A"));

    // A failure is remembered too.
    EXPECT_FALSE(cache.get("(").has_value());
    EXPECT_FALSE(cache.get("(").has_value());
    // The plain, the folded and the broken pattern were compiled once each; the repeated requests
    // added nothing.
    EXPECT_EQ(cache.compilations(), 3u);
    EXPECT_EQ(cache.size(), 3u);
}

TEST(PatternCache, ThreadsShareEntries) {
    // The cache is expected to hold 50 entries at the end, so the 4 given here is no limit on
    // entries.
    PatternCache cache(4);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread cycles through 50 patterns 40 times, so threads race both to create
            // entries and to reuse them.
            for (int i = 0; i < 2000; ++i) {
                auto re = cache.get("^/p" + std::to_string(i % 50) + "/(.*)$");
                RegexMatch m;
                // The handle is tested first, so a failed lookup is counted without being
                // dereferenced.
                if (!re || !(*re)->search("/p" + std::to_string(i % 50) + "/x", m) ||
                    m.group(1) != "x") {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cache.size(), 50u);
    // A lower bound only: the test leaves room for threads that miss the same key together and
    // each compile it, while the number of entries must be exact.
    EXPECT_GE(cache.compilations(), 50u);
    // Repeated calls must return the same object, or its users would not share compiled patterns.
    EXPECT_EQ(&process_pattern_cache(), &process_pattern_cache());
}

}  // namespace
}  // namespace tarvex::http
