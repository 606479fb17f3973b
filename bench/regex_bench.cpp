// Rule patterns against long request paths: the engine is linear, so a 64 KB path costs each
// rule well under a millisecond, matching or not, with patterns that backtracking engines take
// exponential time on.
#include <string>

#include <benchmark/benchmark.h>

#include "types/http/regex.hpp"

namespace {

const std::string& long_path() {
    static const std::string path = "/old/" + std::string(64 * 1024 - 6, 'a') + "!";
    return path;
}

// The search a rule makes: the first match with every group.
void search(benchmark::State& state, const char* pattern) {
    auto regex = *tarvex::http::process_pattern_cache().get(pattern, {.case_insensitive = true});
    tarvex::http::RegexMatch match;
    for (auto _ : state) {
        benchmark::DoNotOptimize(regex->search(long_path(), match));
    }
}

// A rule's replacement on the long path: only the groups the template names are extracted.
void replace_long(benchmark::State& state, const char* pattern, const char* replacement) {
    auto regex = *tarvex::http::process_pattern_cache().get(pattern, {.case_insensitive = true});
    std::string out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tarvex::http::replace_first(out, long_path(), *regex, replacement));
    }
}

void cached_lookup(benchmark::State& state) {
    auto& cache = tarvex::http::process_pattern_cache();
    (void)cache.get("^/old/(.*)$", {.case_insensitive = true});
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.get("^/old/(.*)$", {.case_insensitive = true}));
    }
}

void replace(benchmark::State& state) {
    auto regex = *tarvex::http::process_pattern_cache().get("^/old/(?P<rest>.*)$");
    const std::string path = "/old/some/page?x=1";
    std::string out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarvex::http::replace_first(out, path, *regex, "/new/${rest}"));
    }
}

}  // namespace

BENCHMARK_CAPTURE(search, nested_plus_miss, "^/old/(a+)+$")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(search, alternation_miss, "(a|aa)*b")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(search, prefix_miss, "^/new/(.*)$")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(search, prefix_match, "^/old/(.*)$")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(search, named_match, "^/(?P<dir>[a-z]+)/(?P<rest>.*)$")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(search, unanchored_match, "a!")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(search, two_wide_groups, "^/(.*)(!)$")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(replace_long, two_wide_groups_literal, "^/(.*)(!)$", "/x")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(replace_long, two_wide_groups_second, "^/(.*)(!)$", "/x$2")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(replace_long, prefix_rest, "^/old/(.*)$", "/new/$1")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(cached_lookup);
BENCHMARK(replace);
