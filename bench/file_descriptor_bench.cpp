// What a file open costs under each symlink policy, and what the per-thread cache of
// released files saves over opening anew.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "types/http/file_descriptor.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tarvex::http::SymlinkPolicy;

struct Tree {
    fs::path root;
    fs::path file;
    Tree() {
        char pattern[] = "/tmp/tarvex-fd-bench-XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root / "a" / "b" / "c");
        file = root / "a" / "b" / "c" / "index.html";
        std::ofstream(file) << "<html></html>";
    }
    ~Tree() { fs::remove_all(root); }
};

void BM_OpenChecked(benchmark::State& state) {
    Tree tree;
    auto policy = static_cast<SymlinkPolicy>(state.range(0));
    tarvex::http::detail::use_component_walk_for_testing(state.range(1) != 0);
    for (auto _ : state) {
        auto opened = tarvex::http::open_file_checked_blocking(tree.root, tree.file, policy);
        if (!opened)
            state.SkipWithError(opened.error().message().c_str());
        benchmark::DoNotOptimize(opened);
    }
    tarvex::http::detail::use_component_walk_for_testing(false);
}
// policy, walk instead of openat2
BENCHMARK(BM_OpenChecked)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->ArgNames({"policy", "walk"});

// A full open through the cache on an event loop, released at once: with `reuse` the
// parked file is picked up again, without it every open goes to the file system.
void BM_OpenFileDescriptor(benchmark::State& state) {
    Tree tree;
    const bool reuse = state.range(0) != 0;
    asio::io_context context(1);
    for (auto _ : state) {
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto opened = co_await tarvex::http::open_file_descriptor(tree.root, tree.file,
                                                                          SymlinkPolicy::Denied);
                if (opened && !reuse)
                    (void)opened->take_file();
            },
            asio::detached);
        context.restart();
        context.run();
    }
}
BENCHMARK(BM_OpenFileDescriptor)->Arg(1)->Arg(0)->ArgName("reuse");

}  // namespace
