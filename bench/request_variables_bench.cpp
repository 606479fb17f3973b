// Request variables are resolved for interpolated settings, rewrite and map rules, rate-limit
// keys and gateway environments, many times per request: they should cost a comparison and a
// scan of the request head, not allocations.

#include <benchmark/benchmark.h>

#include <string>

#include "types/http/client_ip.hpp"
#include "types/http/interpolation.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/request_variables.hpp"

namespace {

using namespace tarvex::http;
using tarvex::core::InterpolationPart;
using tarvex::core::ServerConfigurationValue;

// Builds the one request that the variable rows look into. The names those rows ask for depend on
// the values set here, so a change here can turn a hit into a miss.
HttpContext make_context() {
    HttpContext context;
    // The request is optional and starts out absent; it must be emplaced before its fields are
    // set.
    context.request.emplace();
    context.request->method = "GET";
    // "page" is the second of three parameters, so a scan from the front has to get past
    // "sort=price" first.
    context.request->uri = *Uri::parse("/shop/items/42?sort=price&page=3&q=caf%C3%A9");
    auto& h = context.request->headers;
    // Eight fillers go in ahead of Cookie and X-Real-IP, so a scan in the order of insertion
    // passes all of them before it reaches either.
    for (const char* name : {"Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding",
                             "Connection", "Referer", "X-Request-Id"}) {
        h.append(name, "some value of typical length");
    }
    // "session" sits between two other cookies, so finding it means both skipping a pair and
    // stopping at the next separator.
    h.append("Cookie", "theme=dark; session=abc123def456; lang=en");
    h.append("X-Real-IP", "192.0.2.1");
    context.host = "shop.example.com";
    context.remote_address = SocketAddress{*parse_ip_address("192.0.2.1"), 50000};
    context.variables["canary.variant"] = "b";
    return context;
}

// The context is built once, outside the timed loop, and is const, so each iteration repeats the
// same lookup on unchanged data.
void resolve(benchmark::State& state, std::string_view name) {
    const HttpContext context = make_context();
    for (auto _ : state) {
        auto v = resolve_request_variable(context, name);
        benchmark::DoNotOptimize(v);
    }
}

void BM_Builtin(benchmark::State& s) {
    resolve(s, "request.host");
}
void BM_Path(benchmark::State& s) {
    resolve(s, "request.uri.path");
}
void BM_Header(benchmark::State& s) {
    // The variable has underscores where the header has hyphens, so a hit needs the two spellings
    // treated as equal.
    resolve(s, "request.header.X_Real_IP");
}
void BM_QueryParameter(benchmark::State& s) {
    resolve(s, "request.uri.query.page");
}
void BM_Cookie(benchmark::State& s) {
    resolve(s, "request.cookie.session");
}
void BM_RemoteIp(benchmark::State& s) {
    resolve(s, "remote.ip");
}
void BM_Custom(benchmark::State& s) {
    resolve(s, "canary.variant");
}
// The miss: make_context sets no variable of this name.
void BM_Unknown(benchmark::State& s) {
    resolve(s, "no.such.variable");
}

void BM_Interpolate(benchmark::State& state) {
    const HttpContext context = make_context();
    const auto value = ServerConfigurationValue::interpolated(
        {InterpolationPart::literal("rl:"), InterpolationPart::variable("remote.ip"),
         InterpolationPart::literal(":"), InterpolationPart::variable("request.uri.path")});
    for (auto _ : state) {
        auto text = interpolate_request_value(value, context);
        benchmark::DoNotOptimize(text);
    }
}

void BM_ChooseClientAddress(benchmark::State& state) {
    ClientIpSettings settings;
    // Every address in this row is IPv4, so the second network is there to be checked and never
    // matches.
    settings.trusted_networks = {*parse_ip_network("10.0.0.0/8"),
                                 *parse_ip_network("2001:db8::/32")};
    HeaderMap headers;
    headers.append("x-forwarded-for", "203.0.113.7, 10.0.0.5, 10.1.2.3");
    const auto peer = *parse_ip_address("10.9.9.9");
    for (auto _ : state) {
        auto chosen = choose_client_address(settings, peer, headers);
        benchmark::DoNotOptimize(chosen);
    }
}

BENCHMARK(BM_Builtin);
BENCHMARK(BM_Path);
BENCHMARK(BM_Header);
BENCHMARK(BM_QueryParameter);
BENCHMARK(BM_Cookie);
BENCHMARK(BM_RemoteIp);
BENCHMARK(BM_Custom);
BENCHMARK(BM_Unknown);
BENCHMARK(BM_Interpolate);
BENCHMARK(BM_ChooseClientAddress);

}  // namespace
