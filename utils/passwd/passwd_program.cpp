#include "utils/passwd/passwd_program.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/console_prompt.hpp"
#include "utils/passwd/password_hash.hpp"
#include "utils/passwd/password_input.hpp"

namespace tarvex::passwd {

namespace {

void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
}

// Writes a line to standard output and makes sure it got there: a hash that is lost on the
// way must not end in a successful exit.
bool print_line(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
        const int error = errno;
        fmt::print(stderr, "Error writing password hash: {}\n",
                   std::error_code(error, std::generic_category()).message());
        return false;
    }
    return true;
}

Result<std::string> prompt_text(std::string_view prompt) {
    auto typed = platform::prompt_password(prompt);
    if (typed && !is_valid_utf8(*typed)) {
        wipe(*typed);
        return make_error("the input is not valid UTF-8 text");
    }
    return typed;
}

int run_interactive() {
    auto password = prompt_text("Password: ");
    if (!password) {
        fmt::print(stderr, "Error reading password: {}\n", password.error().message());
        return 1;
    }
    auto confirmation = prompt_text("Confirm password: ");
    if (!confirmation) {
        wipe(*password);
        fmt::print(stderr, "Error reading password confirmation: {}\n",
                   confirmation.error().message());
        return 1;
    }
    const bool same = *password == *confirmation;
    wipe(*confirmation);
    if (!same) {
        wipe(*password);
        std::fputs("Passwords don't match!\n", stderr);
        return 1;
    }
    const std::string hash = hash_password(std::move(*password));
    if (!print_line("The generated password hash: " + hash) ||
        !print_line("Refer to the Tarvex configuration documentation for information on how to "
                    "configure the users with passwords")) {
        return 1;
    }
    return 0;
}

int run_stdin() {
    PasswordLineReader reader(STDIN_FILENO);
    for (;;) {
        auto line = reader.next();
        if (!line) {
            fmt::print(stderr, "Error reading password: {}\n", line.error().message());
            return 1;
        }
        if (!*line) {
            return 0;
        }
        if (!print_line(hash_password(std::move(**line)))) {
            return 1;
        }
    }
}

// CLI11 accepts "--flag=true" even for a flag whose value may not be overridden; the flag
// takes no value at all.
void reject_flag_value(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            return;
        }
        if (arg.starts_with("--stdin=")) {
            throw CLI::ArgumentMismatch::FlagOverride("stdin");
        }
    }
}

}  // namespace

int run_passwd(int argc, char** argv) {
    CLI::App app("A password tool for Tarvex", "tarvex-passwd");
    app.set_version_flag("-V,--version", "tarvex-passwd 3.0.0");
    Args args;
    app.add_flag("-s,--stdin", args.stdin,
                 "Read passwords from stdin (one password per line) instead of prompting the user")
        ->disable_flag_override();
    try {
        reject_flag_value(argc, argv);
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }
    return args.stdin ? run_stdin() : run_interactive();
}

}  // namespace tarvex::passwd
