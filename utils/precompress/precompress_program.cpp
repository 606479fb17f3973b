/*
 * Runs the precompression from the command line to the exit status. Options are parsed first, then
 * the paths of all arguments are gathered into one list, and then a worker pool compresses the
 * files, one job per file. The jobs share a single atomic flag that the first failure sets and
 * that the submitting loop, waiting jobs and compress_asset are given to look at. Command-line
 * errors end with 2 and later failures with 1.
 */
#include "utils/precompress/precompress_program.hpp"

#include <CLI/CLI.hpp>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "utils/precompress/asset_collection.hpp"
#include "utils/precompress/side_file_writer.hpp"
#include "utils/precompress/text_form.hpp"
#include "utils/precompress/worker_pool.hpp"

namespace tarvex::precompress {

namespace {

// An unsigned decimal number that fits a machine word; a leading '+' is allowed. CLI11's own
// integer conversion would also take hexadecimal and octal forms.
std::optional<std::size_t> parse_thread_count(std::string_view text) {
    // "+8" gives 8. A lone "+" becomes empty and is refused, and in "++8" the second sign is
    // refused by from_chars, which takes no plus sign and, for unsigned types, no minus sign.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so "8x" would pass as 8 without
    // the comparison of end. Too large a value is reported through error.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// CLI11 takes an empty string from a validator as acceptance and any other text as the error
// message.
const CLI::Validator UNICODE_TEXT(
    [](const std::string& value) -> std::string {
        return is_valid_utf8(value) ? std::string() : "the value is not valid Unicode text";
    },
    "", "UNICODE");

// Uses the same parser as the conversion in run_precompress, so what is accepted here can also be
// converted there.
const CLI::Validator THREAD_COUNT(
    [](const std::string& value) -> std::string {
        return parse_thread_count(value)
                   ? std::string()
                   : "'" + value + "' is not an unsigned decimal integer that fits a machine word";
    },
    "", "THREAD_COUNT");

}  // namespace

int run_precompress(int argc, char** argv) {
    CLI::App app("A utility that precompresses static files for Tarvex", "tarvex-precompress");
    app.set_version_flag("-V,--version", "tarvex-precompress 3.0.0");
    std::vector<std::string> assets;
    std::string threads_text;
    app.add_option("assets", assets,
                   "The path to the static assets (it can be a directory or a file)")
        ->required()
        ->type_name("<assets>")
        ->check(UNICODE_TEXT);
    // The value is kept as text and converted after parsing. Given "-t 4 -t 8", the first one
    // counts and 4 is used.
    app.add_option("-t,--threads", threads_text, "The number of threads to use for compression")
        ->type_name("<threads>")
        ->default_val("64")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeFirst)
        ->check(THREAD_COUNT);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        // CLI11 reports help and version requests as exceptions too, with status 0; its various
        // error codes are all turned into 2.
        return status == 0 ? 0 : 2;
    }

    if (assets.empty()) {
        std::fputs("Cannot obtain the assets paths\n", stderr);
        return 1;
    }
    const std::optional<std::size_t> threads = parse_thread_count(threads_text);
    if (!threads) {
        std::fputs("Cannot obtain the number of threads\n", stderr);
        return 1;
    }

    // A skipped entry is reported on standard error and does not change the exit status.
    const SkipReporter report_skip = [](const std::filesystem::path& path,
                                        std::string_view reason) {
        fmt::print(stderr, "Skipping asset at {}: {}\n", text_form(path), reason);
    };
    std::vector<std::filesystem::path> asset_list;
    for (const std::string& argument : assets) {
        // All arguments are resolved before the pool exists, so a bad last argument ends the
        // program before a single file is compressed.
        auto collected = collect_asset_paths(argument, report_skip);
        if (!collected) {
            fmt::print(stderr, "Error obtaining paths at {}: {}\n", argument,
                       collected.error().message());
            return 1;
        }
        std::move(collected->begin(), collected->end(), std::back_inserter(asset_list));
    }

    auto pool = WorkerPool::create(*threads);
    if (!pool) {
        fmt::print(stderr, "Error initializing thread pool: {}\n", pool.error().message());
        return 1;
    }

    // Progress lines are shown as they happen even when standard output is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // After the first failure no job starts; jobs already running stop before their next side
    // file, so the program ends without leaving a side file half written.
    std::atomic<bool> failed{false};
    (*pool)->scope([&](WorkerScope& scope) {
        for (std::filesystem::path& path : asset_list) {
            // Without this check the loop would go on announcing files that are no longer going to
            // be compressed.
            if (failed.load()) {
                break;
            }
            fmt::print(stdout, "Compressing asset at {}...\n", text_form(path));
            // The job owns its path, moved out of asset_list, so the progress line has to be
            // printed before this. The flag is held by reference and has to outlive the job.
            scope.spawn([path = std::move(path), &failed] {
                // A job may have waited in the queue while another one failed, so the flag is
                // looked at again when it starts.
                if (failed.load()) {
                    return;
                }
                if (auto compressed = compress_asset(path, &failed); !compressed) {
                    failed.store(true);
                    fmt::print(stderr, "Error compressing asset at {}: {}\n", text_form(path),
                               compressed.error().message());
                }
            });
        }
    });
    // failed is declared after pool and would be destroyed before it; resetting here ends the pool
    // while the flag still exists.
    pool->reset();
    std::fflush(stdout);
    return failed.load() ? 1 : 0;
}

}  // namespace tarvex::precompress
