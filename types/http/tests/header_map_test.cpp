#include "types/http/header_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarvex::http {
namespace {

TEST(HeaderMap, KeepsEveryLineAndFindsNamesInAnyCase) {
    HeaderMap headers;
    headers.append("X-Forwarded-For", "1.1.1.1");
    headers.append("Host", "example.com");
    headers.append("x-forwarded-for", "2.2.2.2");
    EXPECT_EQ(headers.find("X-FORWARDED-FOR"), "1.1.1.1");
    EXPECT_EQ(headers.count("x-forwarded-for"), 2u);
    std::vector<std::string> all;
    headers.for_each_value("x-forwarded-for", [&](std::string_view v) {
        all.emplace_back(v);
        return true;
    });
    EXPECT_EQ(all, (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
    EXPECT_EQ(headers.begin()->name, "X-Forwarded-For");  // case kept as received
    EXPECT_FALSE(headers.find("x-forwarded"));
}

TEST(HeaderMap, SetReplacesEveryLineInPlaceOfTheFirst) {
    HeaderMap headers;
    headers.append("a", "1");
    headers.append("B", "2");
    headers.append("b", "3");
    headers.append("c", "4");
    headers.set("b", "new");
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(std::next(headers.begin())->value, "new");
    EXPECT_EQ(headers.count("b"), 1u);
    headers.set("d", "5");
    EXPECT_EQ(headers.find("d"), "5");
    EXPECT_EQ(headers.erase("B"), 1u);
    EXPECT_EQ(headers.erase("B"), 0u);
    EXPECT_EQ(headers.size(), 3u);
}

// Runs `f` on a thread of its own, whose kept blocks of lines are its own too.
template <typename F>
void on_fresh_thread(F f) {
    std::thread thread(f);
    thread.join();
}

// A map made after another on the same thread writes its lines into the room the earlier map's
// strings had: a value too long for a string's inline room is then no new allocation.
TEST(HeaderMap, NextMapWritesIntoTheRoomOfTheLastOnesLines) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sanitized builds allocate every block";
#endif
    const std::string vary(75, 'v');
    const std::string date = "Wed, 30 Dec 2026 20:13:53 GMT";
    on_fresh_thread([&] {
        {
            HeaderMap first;
            first.append("accept-ranges", "bytes");
            first.append("vary", vary);
            first.append(std::string("last-modified"), std::string(date));
        }
        HeaderMap next;
        next.append("etag", std::string_view("W/\"999a305496045029\""));
        next.append("content-type", "text/plain; charset=utf-8");
        next.append("x", "y");
        ASSERT_EQ(next.size(), 3u);
        auto line = next.begin();
        EXPECT_EQ(line->value, "W/\"999a305496045029\"");
        ++line;
        EXPECT_EQ(line->value, "text/plain; charset=utf-8");
        EXPECT_GE(line->value.capacity(), vary.size());
        ++line;
        EXPECT_EQ(line->value, "y");
        EXPECT_GE(line->value.capacity(), date.size());
    });
}

// A block's long texts go when it is kept: a thread keeps little memory for the next maps.
TEST(HeaderMap, LongTextsAreNotKeptForTheNextMap) {
    on_fresh_thread([] {
        {
            HeaderMap first;
            first.append("cookie", std::string(4096, 'c'));
        }
        HeaderMap next;
        next.append("cookie", "a=b");
        EXPECT_EQ(next.find("cookie"), "a=b");
        EXPECT_LT(next.begin()->value.capacity(), 4096u);
    });
}

// Lines written over kept ones hold their own text only, whatever the map did before: copies,
// moves, erasures, replacements, clearing and growth past the first room.
TEST(HeaderMap, LinesOverKeptOnesHoldOnlyTheirOwnText) {
    using Lines = std::vector<std::pair<std::string, std::string>>;
    auto lines_of = [](const HeaderMap& map) {
        Lines out;
        for (const HeaderField& field : map) {
            out.emplace_back(field.name, field.value);
        }
        return out;
    };
    const std::string long_value(100, 'x');
    struct Case {
        const char* name;
        void (*change)(HeaderMap&);
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"appended",
         [](HeaderMap& m) {
             m.append("a", "1");
             m.append("Bb", "22");
         },
         {{"a", "1"}, {"Bb", "22"}}},
        {"set over a longer value",
         [](HeaderMap& m) {
             m.append("a", std::string(60, 'z'));
             m.set("a", "short");
         },
         {{"a", "short"}}},
        {"erased in the middle",
         [](HeaderMap& m) {
             m.append("a", "1");
             m.append("b", std::string(40, 'b'));
             m.append("c", "3");
             m.erase("b");
         },
         {{"a", "1"}, {"c", "3"}}},
        {"cleared and appended",
         [](HeaderMap& m) {
             m.append("gone", std::string(50, 'g'));
             m.clear();
             m.append("kept", "k");
         },
         {{"kept", "k"}}},
        {"grown past the first room",
         [](HeaderMap& m) {
             for (int i = 0; i < 20; ++i) {
                 m.append("n" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'v'));
             }
             m.erase("n3");
             for (int i = 4; i < 20; ++i) {
                 m.erase("n" + std::to_string(i));
             }
         },
         {{"n0", ""}, {"n1", "v"}, {"n2", "vv"}}},
    };
    on_fresh_thread([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Leaves long texts in the blocks kept for the next maps, of both sizes.
            {
                HeaderMap request;
                request.reserve(HeaderMap::request_room);
                HeaderMap response;
                for (int i = 0; i < 8; ++i) {
                    request.append(long_value, long_value);
                    response.append(long_value, long_value);
                }
            }
            HeaderMap map;
            c.change(map);
            EXPECT_EQ(lines_of(map), c.expected);
            HeaderMap copy = map;
            EXPECT_EQ(lines_of(copy), c.expected);
            HeaderMap moved = std::move(copy);
            EXPECT_EQ(lines_of(moved), c.expected);
            HeaderMap assigned;
            assigned.append("old", long_value);
            assigned = moved;
            EXPECT_EQ(lines_of(assigned), c.expected);
        }
    });
}

// Names are compared several bytes at a time: a difference must be found at every position of
// names of every length, and only A-Z may differ by case (bytes 0x20 apart such as '@' and '`',
// '[' and '{', 0xC1 and 0xE1 are different bytes).
TEST(HeaderNames, CaseInsensitiveEqualityAtEveryPosition) {
    struct Case {
        char a;
        char b;
        bool equal;
    };
    const Case cases[] = {{'a', 'A', true},        {'z', 'Z', true},       {'m', 'm', true},
                          {'-', '-', true},        {'a', 'b', false},      {'@', '`', false},
                          {'[', '{', false},       {'^', '~', false},      {'\xc1', '\xe1', false},
                          {'\xda', '\xfa', false}, {'\x80', '\x80', true}, {'a', '\xc1', false}};
    for (std::size_t length = 1; length <= 20; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const Case& c : cases) {
                std::string a(length, 'x');
                std::string b(length, 'X');
                a[at] = c.a;
                b[at] = c.b;
                EXPECT_EQ(iequals(a, b), c.equal) << length << " at " << at << " " << int(c.a);
                EXPECT_EQ(iequals(b, a), c.equal) << length << " at " << at << " " << int(c.a);
            }
        }
    }
    EXPECT_FALSE(iequals("host", "hos"));
    EXPECT_TRUE(iequals("", ""));
}

// Names are searched for capitals several bytes at a time: one must be found at every position
// of names of every length, and the bytes next to A-Z ('@', '[', '`', '{') and bytes from 0x80 up
// are no capitals.
TEST(HeaderNames, CapitalsFoundAtEveryPosition) {
    const std::pair<char, bool> cases[] = {{'A', true},     {'Z', true},     {'M', true},
                                           {'@', false},    {'[', false},    {'`', false},
                                           {'{', false},    {'a', false},    {'\xc1', false},
                                           {'\xda', false}, {'\x80', false}, {'-', false}};
    EXPECT_FALSE(has_ascii_upper(""));
    for (std::size_t length = 1; length <= 20; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const auto& [byte, upper] : cases) {
                std::string name(length, 'x');
                name[at] = byte;
                EXPECT_EQ(has_ascii_upper(name), upper)
                    << length << " at " << at << " " << int(byte);
            }
        }
    }
}

TEST(HeaderValues, TextAndWritableRules) {
    EXPECT_TRUE(is_text_header_value("a b\tc~"));
    EXPECT_FALSE(is_text_header_value("caf\xc3\xa9"));
    EXPECT_FALSE(is_text_header_value("a\x7f"));
    EXPECT_TRUE(is_writable_header_value("caf\xc3\xa9\t"));
    EXPECT_FALSE(is_writable_header_value("a\nb"));
    EXPECT_FALSE(is_writable_header_value("a\x7f"));
    EXPECT_FALSE(is_writable_header_value(std::string_view("a\0b", 3)));
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_TRUE(copy_writable_header_value(out, ""));
    EXPECT_TRUE(copy_writable_header_value(out, "ab\t"));
    EXPECT_EQ(std::string_view(out, 4), "ab\t#");
    EXPECT_FALSE(copy_writable_header_value(out, "a\r"));
}

// Long values are scanned a word at a time: a special byte must be found at every position and
// next to every kind of neighbour. The copy that checks as it goes agrees with the check, copies
// every byte of a writable value and writes nothing past it.
TEST(HeaderValues, RulesHoldAtEveryPositionOfLongValues) {
    struct Case {
        char byte;
        bool text;
        bool writable;
    };
    const Case cases[] = {{'\0', false, false},   {'\x1f', false, false}, {'\n', false, false},
                          {'\x7f', false, false}, {'\t', true, true},     {' ', true, true},
                          {'~', true, true},      {'\x80', false, true},  {'\xff', false, true}};
    for (char fill : {'a', '~', ' ', '\x7e'}) {
        for (std::size_t length = 1; length <= 40; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                for (const Case& c : cases) {
                    std::string value(length, fill);
                    value[at] = c.byte;
                    EXPECT_EQ(is_text_header_value(value), c.text) << int(c.byte) << " at " << at;
                    EXPECT_EQ(is_writable_header_value(value), c.writable)
                        << int(c.byte) << " at " << at;
                    std::string out(length + 16, '#');
                    EXPECT_EQ(copy_writable_header_value(out.data(), value), c.writable)
                        << int(c.byte) << " at " << at;
                    if (c.writable) {
                        EXPECT_EQ(out.substr(0, length), value);
                    }
                    EXPECT_EQ(out.substr(length), std::string(16, '#'));
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarvex::http
