/*
 * Runs PasswordLineReader on real descriptors and the UTF-8 check on single byte strings. read_all
 * sends the input through a pipe from a second thread and collects lines until the reader reports
 * the end or an error. The tests then compare both the lines and the error text, so lines
 * delivered before a failure are checked as well.
 */
#include "utils/passwd/password_input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace tarvex::passwd {
namespace {

struct ReadOutcome {
    std::vector<std::string> lines;
    std::string error;  // empty when the input ended normally
};

// Feeds `input` through a pipe, as standard input would deliver it.
ReadOutcome read_all(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A pipe holds a limited number of bytes, so writing a long input from the reading thread
    // could block before anything is read. Closing the write end afterwards is what gives the
    // reader its end of input.
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < input.size()) {
            const ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
            if (n <= 0)
                break;
            // write may accept fewer bytes than offered, so the rest is sent in the next round.
            off += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    ReadOutcome out;
    {
        // The reader does not close the descriptor it is given; the inner block ends its life
        // before the close below.
        PasswordLineReader reader(fds[0]);
        for (;;) {
            auto line = reader.next();
            if (!line) {
                out.error = line.error().message();
                break;
            }
            // An empty line arrives as an optional holding an empty string, so this stops at the
            // end of input and not at a blank line.
            if (!*line) {
                break;
            }
            out.lines.push_back(**line);
        }
    }
    ::close(fds[0]);
    // The thread uses fds and input by reference and has to finish before this function returns.
    writer.join();
    return out;
}

TEST(PasswordLineReaderTest, SplitsLinesAndDropsOnlyTheLineEnd) {
    // 10000 bytes exceed the reader's 4096-byte chunk, so a line has to be joined from at least
    // three reads.
    const std::string long_line(10000, 'p');  // spans several reads
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"abc\r\n", {"abc"}},
        {"abc\n", {"abc"}},
        {"abc", {"abc"}},
        {"abc\r", {"abc\r"}},  // no line feed: the carriage return is part of the password
        {"a\r\r\n", {"a\r"}},
        {"\n\n", {"", ""}},
        {"", {}},
        {" spaced \n\tx\n", {" spaced ", "\tx"}},
        {long_line + "\r\n" + long_line + "q", {long_line, long_line + "q"}},
        {"\xc3\xa4\xe2\x82\xac\n", {"\xc3\xa4\xe2\x82\xac"}},
    };
    for (const auto& [input, expected] : cases) {
        const auto got = read_all(input);
        EXPECT_EQ(got.error, "") << input;
        EXPECT_EQ(got.lines, expected) << input;
    }
}

// "third" is well formed but is not asked for, because read_all stops at the first error.
TEST(PasswordLineReaderTest, StopsAtALineThatIsNotUtf8) {
    const auto got = read_all(
        "first\nsec\xff"
        "ond\nthird\n");
    EXPECT_EQ(got.lines, std::vector<std::string>{"first"});
    EXPECT_EQ(got.error, "the line is not valid UTF-8 text");
}

TEST(PasswordLineReaderTest, AClosedDescriptorIsEndOfInput) {
    // Reading from descriptor -1 fails with EBADF, which the reader turns into end of input.
    PasswordLineReader reader(-1);
    const auto line = reader.next();
    // The first check is on the result, meaning no error; the second is on the optional inside it,
    // meaning no line.
    ASSERT_TRUE(line);
    EXPECT_FALSE(*line);
}

TEST(Utf8Test, RejectsIllFormedSequences) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"\xc3\xa4", true},
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xe2\x82", false},          // truncated
        {"\x80", false},              // lone continuation
    };
    for (const auto& [input, valid] : cases) {
        // PrintToString escapes the bytes, so ill-formed input stays readable in a failure
        // message.
        EXPECT_EQ(is_valid_utf8(input), valid) << testing::PrintToString(input);
    }
}

}  // namespace
}  // namespace tarvex::passwd
