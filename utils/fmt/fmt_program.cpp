/*
 * Runs the command-line formatter from argument parsing to exit status. The arguments land in a
 * plain struct of strings and flags, are checked while CLI11 parses them, and are then turned into
 * the FormatOptions the printer reads. The input is read whole, bounded in size and checked as
 * UTF-8, formatted in memory, and only then compared, written to a file or sent to standard
 * output. Status 2 means a bad command line, 1 a failure reported after that or a --check
 * difference, 0 success.
 */
#include "utils/fmt/fmt_program.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/replace_file.hpp"
#include "tarvexconf/parser.hpp"
#include "tarvexconf/unicode.hpp"
#include "utils/fmt/formatter.hpp"

namespace tarvex::formatter {

namespace {

// Worded like a system error text, because it ends up in the same "Error reading" messages as
// those.
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Configuration files are kilobytes long. A bound keeps an endless input (/dev/zero, a link
// to it, a pipe that never ends) from taking all memory: the text is held four times over
// while it is formatted.
constexpr std::size_t kMaxInput = 16 * 1024 * 1024;

// Command-line values before conversion. The counts stay strings so that parse_count alone decides
// which spellings are accepted; the defaults must pass it too, because run_fmt dereferences its
// result without a test.
struct Cli {
    std::optional<std::string> file;
    std::string indent_width = "4";
    std::string indent_style = "spaces";
    std::string quote_style = "auto";
    bool no_normalize_quotes = false;
    std::string max_blank_lines = "2";
    bool no_trailing_newline = false;
    bool sort_directives = false;
    bool check = false;
    // Loses to check and wins over output, by the order of the tests in run_fmt.
    bool in_place = false;
    std::optional<std::string> output;
};

// Digits only, after at most one plus sign, within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    // from_chars accepts no plus sign, so one is taken off here: "+4" gives 4, while "+", "++4"
    // and "-1" are refused.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: "18446744073709551616" sets ec as out of range, while "4x" yields 4
    // without an error but stops before the end.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A CLI11 validator: an empty string accepts the value, other text is the reason for refusing it.
std::string count_check(const std::string& value) {
    return parse_count(value) ? std::string() : "'" + value + "' is not a non-negative integer";
}

// CLI11 reads "--flag=value" for a flag whose value may not be overridden as long as the
// value is the default; a flag takes no value at all.
void reject_flag_values(int argc, char** argv) {
    // Long names without their dashes. A flag added in run_fmt has to be listed here as well to be
    // covered.
    static constexpr std::string_view kFlags[] = {"no-normalize-quotes", "no-trailing-newline",
                                                  "sort-directives", "check", "in-place"};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // What follows "--" is positional, so a file may be named "--check=x".
        if (arg == "--") {
            return;
        }
        for (std::string_view flag : kFlags) {
            // The "=" must come right after the name: in "--check=true" the flag has 5 characters
            // and arg[7] is the "=". The size is tested first so that the index stays inside the
            // argument.
            if (arg.starts_with("--") && arg.substr(2).starts_with(flag) &&
                arg.size() > flag.size() + 2 && arg[flag.size() + 2] == '=') {
                throw CLI::ArgumentMismatch::FlagOverride(std::string(flag));
            }
        }
    }
}

std::string errno_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// Reads the whole stream; the error is the system's text or the UTF-8 complaint.
tl::expected<std::string, std::string> read_all(int fd) {
    std::string text;
    // A regular file's size is known: one allocation instead of a doubling string.
    struct stat status {};
    // Only a hint, which pipes and devices skip: the length of the text comes from the reads
    // below, not from this size.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        static_cast<std::uint64_t>(status.st_size) <= kMaxInput) {
        text.reserve(static_cast<std::size_t>(status.st_size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal that interrupts the call is no failure; the read is made again.
            if (errno == EINTR) {
                continue;
            }
            return tl::unexpected(errno_text(errno));
        }
        if (n == 0) {
            break;
        }
        // text never grows past kMaxInput, so the subtraction cannot wrap. Testing before the
        // append keeps that true: exactly 16 MiB passes, one byte more is refused.
        if (static_cast<std::size_t>(n) > kMaxInput - text.size()) {
            return tl::unexpected("the input is larger than " +
                                  std::to_string(kMaxInput / (1024 * 1024)) + " MiB");
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Checked on the whole text, since a character may be split between two reads. The result
    // equals the size when no byte is invalid.
    if (tarvexconf::unicode::first_invalid_utf8(text) != text.size()) {
        return tl::unexpected(std::string(kInvalidUtf8));
    }
    return text;
}

// Uses the stream only for its descriptor; read_all bypasses the stream's buffer. The error text
// is already built when fclose runs, so closing cannot change which error is reported.
tl::expected<std::string, std::string> read_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return tl::unexpected(errno_text(errno));
    }
    auto text = read_all(::fileno(file));
    std::fclose(file);
    return text;
}

// write may take only part of the text, so each pass goes on after what was taken. Empty text
// succeeds without a call.
bool write_stdout(std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "failed to write output: %s\n", errno_text(errno).c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Shared by --in-place and --output. Returns the exit status itself, unlike write_stdout, whose
// bool the caller converts.
int write_file(const std::string& path, std::string_view text) {
    if (auto written = platform::replace_file(path, text); !written) {
        std::fprintf(stderr, "Error writing %s: %s\n", path.c_str(),
                     written.error().message().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int run_fmt(int argc, char** argv) {
    // A file-size limit must end a write with an error, not the process with a signal, so
    // that the temporary file is removed and the error reported.
    ::signal(SIGXFSZ, SIG_IGN);

    CLI::App app("A formatter for tarvex.conf files", "tarvex-fmt");
    Cli cli;
    app.add_option("file", cli.file, "File to format (reads from stdin if not provided)")
        ->option_text("FILE");
    app.add_option("--indent-width", cli.indent_width, "Indentation width")
        ->option_text("INDENT_WIDTH [default: 4]")
        ->check(count_check);
    app.add_option("--indent-style", cli.indent_style,
                   "Indentation style\n  spaces: Use spaces for indentation\n"
                   "  tabs:   Use tabs for indentation")
        ->option_text("INDENT_STYLE [default: spaces]")
        ->check(CLI::IsMember({"spaces", "tabs"}));
    app.add_option("--quote-style", cli.quote_style,
                   "Quote style for string values\n"
                   "  auto:          Use bare strings when possible, quoted when necessary\n"
                   "  always-double: Always use double-quoted strings")
        ->option_text("QUOTE_STYLE [default: auto]")
        ->check(CLI::IsMember({"auto", "always-double"}));
    app.add_flag("--no-normalize-quotes", cli.no_normalize_quotes, "Don't normalize quoting")
        ->disable_flag_override();
    app.add_option("--max-blank-lines", cli.max_blank_lines,
                   "Maximum number of consecutive blank lines to preserve")
        ->option_text("MAX_BLANK_LINES [default: 2]")
        ->check(count_check);
    app.add_flag("--no-trailing-newline", cli.no_trailing_newline, "Don't add trailing newline")
        ->disable_flag_override();
    app.add_flag("--sort-directives", cli.sort_directives,
                 "Sort directives alphabetically within blocks")
        ->disable_flag_override();
    app.add_flag("--check", cli.check, "Check if input is already formatted (exit 1 if not)")
        ->disable_flag_override();
    app.add_flag("-i,--in-place", cli.in_place, "Edit file in place")->disable_flag_override();
    app.add_option("-o,--output", cli.output, "Write output to file (default: stdout)")
        ->option_text("OUTPUT");
    try {
        // Has to come before parse, and inside the try, so that its error is printed and given
        // status 2 like CLI11's own.
        reject_flag_values(argc, argv);
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // exit prints the help or the error message and returns CLI11's code. Help gives 0; the
        // various error codes become 2, which keeps them apart from the 1 of a --check difference.
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }

    FormatOptions options;
    // Dereferencing holds because count_check has passed the counts given by the user and the
    // defaults "4" and "2" parse.
    options.indent_width = *parse_count(cli.indent_width);
    options.max_blank_lines = *parse_count(cli.max_blank_lines);
    options.indent_style = cli.indent_style == "tabs" ? IndentStyle::Tabs : IndentStyle::Spaces;
    options.quote_style =
        cli.quote_style == "always-double" ? QuoteStyle::AlwaysDouble : QuoteStyle::Auto;
    options.normalize_quotes = !cli.no_normalize_quotes;
    options.trailing_newline = !cli.no_trailing_newline;
    options.sort_directives = cli.sort_directives;

    std::string input;
    if (cli.file) {
        auto text = read_file(*cli.file);
        if (!text) {
            std::fprintf(stderr, "Error reading %s: %s\n", cli.file->c_str(), text.error().c_str());
            return 1;
        }
        input = std::move(*text);
    } else {
        auto text = read_all(STDIN_FILENO);
        if (!text) {
            std::fprintf(stderr, "Error reading stdin: %s\n", text.error().c_str());
            return 1;
        }
        input = std::move(*text);
    }

    auto result = format_text(input, options);
    if (!result) {
        std::fprintf(stderr, "Parse error: %s\n", result.error().to_string().c_str());
        return 1;
    }
    const std::string formatted = std::move(*result);

    // Compared byte for byte before the output branches, so --check writes no file even together
    // with --in-place or --output. The layout options count: a file indented with tabs differs
    // under the default of spaces.
    if (cli.check) {
        return formatted == input ? 0 : 1;
    }
    if (cli.in_place) {
        if (!cli.file) {
            std::fputs("--in-place requires a file argument\n", stderr);
            return 1;
        }
        // The input file is replaced only here, after its text has been read and formatted, so a
        // parse error leaves it as it was.
        return write_file(*cli.file, formatted);
    }
    if (cli.output) {
        return write_file(*cli.output, formatted);
    }
    return write_stdout(formatted) ? 0 : 1;
}

}  // namespace tarvex::formatter
