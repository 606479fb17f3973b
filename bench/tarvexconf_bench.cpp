// Parsing and translating a large generated configuration: 10,000 host blocks sharing a
// snippet and the global matchers, the shape of a big multi-tenant deployment.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "tarvexconf/parser.hpp"
#include "tarvexconf/translation.hpp"

namespace {

// The text depends only on `hosts`, so both benchmarks measure the same input for the same
// argument.
std::string generate(int hosts) {
    std::string text =
        "log stdout\n"
        "match api {\n    request.uri.path ~ \"^/api/\"\n}\n"
        "match local {\n    remote.ip == \"127.0.0.1\"\n}\n"
        "snippet common {\n    header X-Served-By tarvex\n    encode gzip zstd\n"
        "    timeout 2.5\n}\n\n";
    for (int i = 0; i < hosts; ++i) {
        text += fmt::format(
            "site{0}.example.com:{1} {{\n"
            "    use common\n"
            "    root /srv/site{0}\n"
            "    location /api {{\n"
            "        proxy \"http://10.0.{2}.{3}:8080/{{{{ request.uri }}}}\"\n"
            "    }}\n"
            "}}\n\n",
            i, 8000 + i % 4, (i / 250) % 256, i % 250);
    }
    return text;
}

void BM_ParseDocument(benchmark::State& state) {
    // Built before the loop, so generating the text is not timed.
    const std::string text = generate(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto doc = tarvex::tarvexconf::parse_document(text);
        if (!doc)
            state.SkipWithError(doc.error().to_string().c_str());
        benchmark::DoNotOptimize(doc);
    }
    // Total bytes over all iterations, from which the library reports a throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDocument)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ParseAndTranslate(benchmark::State& state) {
    const std::string text = generate(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto doc = tarvex::tarvexconf::parse_document(text);
        // Leaves the loop, because a failed parse has no statements to walk below.
        if (!doc) {
            state.SkipWithError(doc.error().to_string().c_str());
            break;
        }
        std::vector<tarvex::tarvexconf::LoadedStatement> statements;
        statements.reserve(doc->statements.size());
        // Moving the statements empties the document, which is why each iteration has to parse the
        // text again.
        for (auto& statement : doc->statements)
            statements.push_back({"/etc/tarvex/tarvex.conf", std::move(statement)});
        auto config = tarvex::tarvexconf::translate_configuration(statements);
        if (!config)
            state.SkipWithError(config.error().message().c_str());
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_ParseAndTranslate)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
