// Configuration lookup of one request against a port's resolver tree: the plain case (a named
// host and a location) and a case that evaluates a condition. The "allocs" counter is the
// number of heap allocations per lookup.

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "modules/http-server/config/resolver.hpp"
#include "tarvexconf/parser.hpp"
#include "tarvexconf/translation.hpp"
#include "types/http/http_context.hpp"

namespace {
// Counts calls of the replaced operator new in the whole program, so only the difference between
// two readings says something about a stretch of code.
std::atomic<std::size_t> g_allocations{0};
}

// The replaced operators pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    // Relaxed is enough: the counter orders no other memory.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The compiler may call this sized form instead of the plain one, so it too has to release
// malloc's memory with free.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace tarvex;

// Takes the text through parsing, translation and assembly, the product of each step feeding the
// next, so the rows search a tree made from real configuration syntax.
std::shared_ptr<const http_server::ResolverTree> port_tree() {
    const char* text = R"cfg(
        { root /srv/default }
        example.com:80 {
            root /srv/example
            match api_post { request.method == "POST"; request.uri.path ~ "^/api/" }
            location /static { root /srv/static }
            location /api { location v1 { root /srv/v1 } }
            if api_post { root /srv/post }
        }
        *.example.com:80 { root /srv/wild }
        shop.example.org:80 { root /srv/shop }
        *:80 { root /srv/any }
    )cfg";
    auto doc = tarvexconf::parse_document(text);
    std::vector<tarvexconf::LoadedStatement> statements;
    // The statements are moved out of the document, which must not be read for them afterwards.
    for (auto& s : doc->statements) {
        statements.push_back({"bench.conf", std::move(s)});
    }
    auto config = tarvexconf::translate_configuration(statements);
    // All host blocks in the text name port 80, so the first "http" port holds them all.
    auto tree = http_server::assemble_resolver_tree(config->ports.at("http").at(0).hosts,
                                                    config->global_config);
    return *tree;
}

void run(benchmark::State& state, std::string_view host, std::string_view path,
         std::string method) {
    auto tree = port_tree();
    http::HttpContext context;
    context.request.emplace();
    context.request->method = std::move(method);
    const auto local = boost::asio::ip::make_address("192.0.2.1");
    // One lookup before counting starts, so that allocations made only the first time stay out of
    // the figure.
    benchmark::DoNotOptimize(http_server::resolve_configuration(tree, local, host, path, context));
    // Read after the tree, the context and the first lookup are made, which keeps their
    // allocations out of the difference.
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        auto r = http_server::resolve_configuration(tree, local, host, path, context);
        benchmark::DoNotOptimize(r);
    }
    // Computed after the loop, when the iteration count is final: 3000 allocations over 1000
    // iterations would show as 3.
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                           static_cast<double>(state.iterations()));
}

void BM_PlainHostAndLocation(benchmark::State& state) {
    run(state, "example.com", "/static/css/site.css", "GET");
}
BENCHMARK(BM_PlainHostAndLocation);

// Two labels, "a.b", stand in for the star of *.example.com, and no block names this host exactly.
void BM_WildcardHost(benchmark::State& state) {
    run(state, "a.b.example.com", "/", "GET");
}
BENCHMARK(BM_WildcardHost);

// The path descends through /api into the nested v1, and POST with a path under /api/ meets both
// tests of api_post.
void BM_NestedLocationAndCondition(benchmark::State& state) {
    run(state, "example.com", "/api/v1/items", "POST");
}
BENCHMARK(BM_NestedLocationAndCondition);

}  // namespace
