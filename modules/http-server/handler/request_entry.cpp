#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>
#include <boost/container/static_vector.hpp>

#include "core/server_counters.hpp"
#include "modules/http-server/handler/access_log_record.hpp"
#include "modules/http-server/handler/head_checks.hpp"
#include "modules/http-server/handler/request_handler.hpp"
#include "modules/http-server/handler/request_telemetry.hpp"
#include "types/http/ip_address.hpp"

namespace tarvex::http_server {

namespace obs = observability;
using Clock = std::chrono::steady_clock;

namespace {

// Two lower-case hex digits for every byte value.
constexpr std::array<std::array<char, 2>, 256> hex_pairs = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t b = 0; b < 256; ++b) {
        pairs[b] = {digits[b >> 4], digits[b & 0xF]};
    }
    return pairs;
}();

// Ids need not be secret, but they must not be guessable across requests. Where the processor
// has the AES instructions, a thread draws a key once from the system's cryptographic generator
// and then encrypts a counter under it: each block is 16 bytes that no one without the key can
// predict, and a thread's blocks never repeat, for a few dozen instructions per request. Drawing
// from the system's generator instead costs some hundreds per request even a block of 16 KiB at
// a time; machines without the instructions do that.
struct DrawnBytes {
    std::array<unsigned char, 32> bytes;
};

#if defined(__x86_64__)
#define TARVEX_AES_IDS 1

struct CounterKey {
    __m128i rounds[11] = {};
    std::uint64_t nonce = 0;
    std::uint64_t counter = 0;
    bool ready = false;
};
// Constant-initialized and without a destructor, so reaching it costs no guard.
thread_local CounterKey counter_key;

// The 32-bit words of `v` one place up, the lowest cleared: a shift by four bytes, in a form
// that unoptimized builds compile too.
[[gnu::target("sse2")]] inline __m128i shift_word(__m128i v) {
    return _mm_and_si128(_mm_shuffle_epi32(v, 0x90), _mm_set_epi32(-1, -1, -1, 0));
}

[[gnu::target("aes,sse2")]] inline __m128i expand_round(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xFF);
    key = _mm_xor_si128(key, shift_word(key));
    key = _mm_xor_si128(key, shift_word(key));
    key = _mm_xor_si128(key, shift_word(key));
    return _mm_xor_si128(key, assist);
}

// Only where the system's generator answers: a key from anything weaker would make the ids
// guessable, and the block-at-a-time draw then takes over.
[[gnu::target("aes,sse2"), gnu::noinline]] bool make_counter_key(CounterKey& state) {
    std::array<unsigned char, 24> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
        return false;
    }
    __m128i* k = state.rounds;
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed.data()));
    k[1] = expand_round(k[0], _mm_aeskeygenassist_si128(k[0], 0x01));
    k[2] = expand_round(k[1], _mm_aeskeygenassist_si128(k[1], 0x02));
    k[3] = expand_round(k[2], _mm_aeskeygenassist_si128(k[2], 0x04));
    k[4] = expand_round(k[3], _mm_aeskeygenassist_si128(k[3], 0x08));
    k[5] = expand_round(k[4], _mm_aeskeygenassist_si128(k[4], 0x10));
    k[6] = expand_round(k[5], _mm_aeskeygenassist_si128(k[5], 0x20));
    k[7] = expand_round(k[6], _mm_aeskeygenassist_si128(k[6], 0x40));
    k[8] = expand_round(k[7], _mm_aeskeygenassist_si128(k[7], 0x80));
    k[9] = expand_round(k[8], _mm_aeskeygenassist_si128(k[8], 0x1B));
    k[10] = expand_round(k[9], _mm_aeskeygenassist_si128(k[9], 0x36));
    std::memcpy(&state.nonce, seed.data() + 16, sizeof state.nonce);
    std::memset(seed.data(), 0, seed.size());
    state.counter = 0;
    state.ready = true;
    return true;
}

// `Blocks` (1 or 2) blocks of the thread's keyed counter stream into `out`, the rounds written
// out and the blocks side by side, so that each round key is loaded once.
template <int Blocks>
[[gnu::target("aes,sse2")]] void draw_counter_blocks(CounterKey& state, unsigned char* out) {
    const __m128i* k = state.rounds;
    const std::uint64_t counter = state.counter;
    state.counter = counter + Blocks;
    __m128i v[Blocks];
    for (int b = 0; b < Blocks; ++b) {
        v[b] = _mm_xor_si128(_mm_set_epi64x(static_cast<long long>(state.nonce),
                                            static_cast<long long>(counter + b)),
                             k[0]);
    }
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) {
        const __m128i key = k[r];
        for (int b = 0; b < Blocks; ++b) {
            v[b] = _mm_aesenc_si128(v[b], key);
        }
    }
    for (int b = 0; b < Blocks; ++b) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b),
                         _mm_aesenclast_si128(v[b], k[10]));
    }
}

bool processor_has_aes() {
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return has;
}
#endif

// `bytes` (at most 32) unpredictable bytes at the front of `drawn`.
void draw_random(std::size_t bytes, DrawnBytes& drawn) {
#if defined(TARVEX_AES_IDS)
    if (processor_has_aes()) [[likely]] {
        CounterKey& state = counter_key;
        if (state.ready || make_counter_key(state)) [[likely]] {
            if (bytes <= 16) {
                draw_counter_blocks<1>(state, drawn.bytes.data());
            } else {
                draw_counter_blocks<2>(state, drawn.bytes.data());
            }
            return;
        }
    }
#endif
    struct Pool {
        std::array<unsigned char, 16384> bytes{};
        std::size_t used = 16384;
    };
    thread_local Pool pool;
    if (pool.used + bytes > pool.bytes.size()) {
        if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) {
            std::random_device device;
            for (auto& b : pool.bytes) {
                b = static_cast<unsigned char>(device());
            }
        }
        pool.used = 0;
    }
    std::memcpy(drawn.bytes.data(), pool.bytes.data() + pool.used, bytes);
    // Drawn bytes are not kept around once used.
    std::memset(pool.bytes.data() + pool.used, 0, bytes);
    pool.used += bytes;
}

// Writes `bytes` (at most 32) random bytes as 2 * `bytes` lower-case hexadecimal digits to `out`.
void random_hex(std::size_t bytes, char* out) {
    DrawnBytes random;
    draw_random(bytes, random);
    const unsigned char* drawn = random.bytes.data();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Eight bytes at a time: split into nibbles, interleave high and low, add '0' or 'a' - 10.
    const __m128i low_nibble = _mm_set1_epi8(0x0F);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i digit_zero = _mm_set1_epi8('0');
    const __m128i letter_gap = _mm_set1_epi8('a' - '0' - 10);
    for (; i + 8 <= bytes; i += 8) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(drawn + i));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble);
        const __m128i low = _mm_and_si128(v, low_nibble);
        const __m128i nibbles = _mm_unpacklo_epi8(high, low);
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letter_gap);
        const __m128i text = _mm_add_epi8(_mm_add_epi8(nibbles, digit_zero), letters);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), text);
    }
#endif
    for (; i < bytes; ++i) {
        std::memcpy(out + 2 * i, hex_pairs[drawn[i]].data(), 2);
    }
}

std::optional<std::string> first_text_value(const http::HeaderMap& headers, std::string_view name) {
    auto value = headers.find(name);
    if (!value || !http::is_text_header_value(*value)) {
        return std::nullopt;
    }
    return std::string(*value);
}

// The methods metric points name; any other is the last.
constexpr std::array<obs::FixedText, 10> metric_methods{
    "OPTIONS", "GET", "POST", "PUT", "DELETE", "HEAD", "TRACE", "CONNECT", "PATCH", "_other"};

std::size_t metric_method(std::string_view method) {
    for (std::size_t i = 0; i + 1 < metric_methods.size(); ++i) {
        if (method == metric_methods[i]) {
            return i;
        }
    }
    return metric_methods.size() - 1;
}

obs::FixedText protocol_version(http::HttpVersion version) {
    switch (version) {
        case http::HttpVersion::Http09:
            return "0.9";
        case http::HttpVersion::Http10:
            return "1.0";
        case http::HttpVersion::Http11:
            return "1.1";
        case http::HttpVersion::Http2:
            return "2";
        case http::HttpVersion::Http3:
            return "3";
        default:
            return "1.1";
    }
}

const std::shared_ptr<const std::vector<double>>& duration_buckets() {
    static const auto buckets = std::make_shared<const std::vector<double>>(std::vector<double>{
        0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1, 2.5, 5, 7.5, 10});
    return buckets;
}

using RequestMetadata = RequestEntryFinish::Metadata;

// The request span's "url.full": a view of the request, or of `storage` when a "/" goes in front.
std::string_view request_span_path_and_query(const http::HttpRequest& request,
                                             std::string& storage) {
    if (!request.uri.has_path()) {
        return {};
    }
    std::string_view pq = request.uri.path_and_query();
    if (pq.empty()) {
        return "/";
    }
    if (pq.front() != '/' && pq.front() != '*') {
        storage.reserve(pq.size() + 1);
        storage.append("/").append(pq);
        return storage;
    }
    return pq;
}

// The request span's attributes that follow from the port alone, in their order: the scheme,
// then the server's address and port when known. Every request a thread serves on a port has
// the same ones, so the thread writes them once per port, as a run that each span start copies.
obs::AttributeRef port_span_attributes(bool encrypted, const http::SocketAddress* local) {
    struct Entry {
        bool used = false;
        bool encrypted = false;
        bool has_local = false;
        http::SocketAddress local;
        std::string bytes;
        std::uint16_t count = 0;
    };
    // A thread mostly serves one or two ports (plain and TLS).
    thread_local std::array<Entry, 2> entries;
    thread_local std::size_t next = 0;
    for (const Entry& e : entries) {
        if (e.used && e.encrypted == encrypted && e.has_local == (local != nullptr) &&
            (local == nullptr || e.local == *local)) {
            return obs::AttributeRef::run(e.bytes, e.count);
        }
    }
    Entry& e = entries[next];
    next = (next + 1) % entries.size();
    std::array<obs::AttributeRef, 3> list;
    std::uint16_t n = 0;
    list[n++] = obs::AttributeRef::owned("url.scheme", encrypted ? "https" : "http");
    if (local != nullptr) {
        list[n++] =
            obs::AttributeRef::owned("server.address", http::recent_ip_text(local->ip, true));
        list[n++] = obs::AttributeRef::int64("server.port", static_cast<std::int64_t>(local->port));
    }
    e.bytes.clear();
    // Short texts: a run takes them.
    obs::append_attribute_run(std::span<const obs::AttributeRef>(list.data(), n), e.bytes);
    e.used = true;
    e.encrypted = encrypted;
    e.has_local = local != nullptr;
    e.local = local != nullptr ? *local : http::SocketAddress{};
    e.count = n;
    return obs::AttributeRef::run(e.bytes, e.count);
}

// trace_context_of's result, made in its place: the request's end and its events read it there,
// and the ids the derivation gave have their lengths (it makes or parses them so).
void fill_trace_context(const http::RequestTrace& trace, std::optional<http::TraceContext>& out) {
    if (trace.trace_id.size() != sizeof(http::TraceContext::trace_id) ||
        trace.span_id.size() != sizeof(http::TraceContext::span_id)) [[unlikely]] {
        out = trace_context_of(&trace);
        return;
    }
    http::TraceContext& context = out.emplace();
    std::memcpy(context.trace_id.data(), trace.trace_id.data(), context.trace_id.size());
    std::memcpy(context.span_id.data(), trace.span_id.data(), context.span_id.size());
    if (trace.baggage)
        context.baggage = trace.baggage;
    if (trace.tracestate)
        context.tracestate = trace.tracestate;
    context.flags = trace.sampled;
}

// The request span's attributes after its method and path, in their order: those of the port
// (a run), the client's address, the TLS facts and the host. Views of what outlives the span's
// hand-over, the client's address text the thread's (recent_ip_text).
std::size_t put_connection_span_attributes(const RequestEntryParts& in, obs::AttributeRef* out) {
    std::size_t n = 0;
    out[n++] = port_span_attributes(in.encrypted, in.local_address);
    if (in.remote_address != nullptr) {
        out[n++] = obs::AttributeRef::owned("client.address",
                                            http::recent_ip_text(in.remote_address->ip, true));
    }
    if (in.tls_protocol_version != nullptr) {
        out[n++] = obs::AttributeRef::owned("tls.protocol.version", *in.tls_protocol_version);
        out[n++] = obs::AttributeRef::owned("tls.cipher_suite", *in.tls_cipher_suite);
    }
    if (in.host) {
        out[n++] = obs::AttributeRef::owned("tarvex.host", *in.host);
    }
    return n;
}
// The most attributes put_connection_span_attributes gives.
constexpr std::size_t kConnectionSpanAttributes = 5;

// The same attributes as the one run the requests sharing `kept` copy, made on the first; the
// attributes one by one when they do not make a run.
std::size_t connection_span_attributes(const RequestEntryParts& in, ConnectionSpanAttributes& kept,
                                       obs::AttributeRef* out) {
    if (!kept.made) [[unlikely]] {
        kept.made = true;
        // The texts are copied as soon as they are made: the thread's address texts make room
        // for one another.
        const std::string server_text(
            in.local_address != nullptr ? http::recent_ip_text(in.local_address->ip, true) : "");
        const std::string client_text(
            in.remote_address != nullptr ? http::recent_ip_text(in.remote_address->ip, true) : "");
        // In put_connection_span_attributes' order, the port's run as its attributes: no run goes
        // within a run.
        std::array<obs::AttributeRef, 3 + kConnectionSpanAttributes> list;
        std::uint16_t n = 0;
        list[n++] = obs::AttributeRef::owned("url.scheme", in.encrypted ? "https" : "http");
        if (in.local_address != nullptr) {
            list[n++] = obs::AttributeRef::owned("server.address", server_text);
            list[n++] = obs::AttributeRef::int64("server.port",
                                                 static_cast<std::int64_t>(in.local_address->port));
        }
        if (in.remote_address != nullptr) {
            list[n++] = obs::AttributeRef::owned("client.address", client_text);
        }
        if (in.tls_protocol_version != nullptr) {
            list[n++] = obs::AttributeRef::owned("tls.protocol.version", *in.tls_protocol_version);
            list[n++] = obs::AttributeRef::owned("tls.cipher_suite", *in.tls_cipher_suite);
        }
        if (in.host) {
            list[n++] = obs::AttributeRef::owned("tarvex.host", *in.host);
        }
        kept.run.clear();
        kept.usable =
            obs::append_attribute_run(std::span<const obs::AttributeRef>(list.data(), n), kept.run);
        kept.count = n;
    }
    if (!kept.usable) {
        return put_connection_span_attributes(in, out);
    }
    out[0] = obs::AttributeRef::run(kept.run, kept.count);
    return 1;
}

// The facts of the request's metric attributes, found only when some sink takes them.
RequestMetadata request_metadata(const RequestEntryParts& in) {
    const http::HttpRequest& request = in.request;
    const std::size_t method = metric_method(request.method);
    // Never 0; the texts are functions of these parts.
    const std::uint64_t key = 1 | method << 1 | std::uint64_t{in.encrypted} << 5 |
                              static_cast<std::uint64_t>(request.version) << 6;
    return {metric_methods[method], obs::FixedText(in.encrypted ? "https" : "http"),
            protocol_version(request.version), key};
}

// The request's metric points, by their parts: gathering sinks compare none of these texts.
const obs::MetricDescriptor& active_requests_metric() {
    static const obs::MetricDescriptor metric{"http.server.active_requests",
                                              "Number of active HTTP server requests.", "{request}",
                                              obs::InstrumentKind::up_down_counter()};
    return metric;
}

const obs::MetricDescriptor& request_duration_metric() {
    static const obs::MetricDescriptor metric{"http.server.request.duration",
                                              "Duration of HTTP server requests.", "s",
                                              obs::InstrumentKind::histogram(duration_buckets())};
    return metric;
}

const obs::MetricDescriptor& request_count_metric() {
    static const obs::MetricDescriptor metric{"tarvex.http.server.request_count",
                                              "Number of HTTP server requests.", "{request}",
                                              obs::InstrumentKind::counter()};
    return metric;
}

// Every point of the request has these first, in this order; those at its end add the status
// code and, for an error status, the error type. The list is lent to each point for the call.
struct RequestMetricAttributes {
    // Only the attributes a point has are made (and destroyed), each as what it is: no empty
    // text is made for the room a request does not use, nor replaced by a number.
    boost::container::static_vector<obs::Attribute, 6> list;

    explicit RequestMetricAttributes(const RequestMetadata& m) {
        list.emplace_back("http.request.method", m.method);
        list.emplace_back("url.scheme", m.scheme);
        list.emplace_back("network.protocol.name", obs::FixedText("http"));
        list.emplace_back("network.protocol.version", m.protocol_version);
    }
    std::span<const obs::Attribute> view() const { return {list.data(), list.size()}; }
};

void emit_active_requests(const obs::ObservabilityEmitter& emitter, const RequestMetadata& m,
                          const std::optional<http::TraceContext>& trace, std::int64_t delta) {
    const RequestMetricAttributes attributes(m);
    obs::record_metric(
        emitter, {active_requests_metric(), attributes.view(), delta, m.attributes_key}, trace);
}

std::string format_ratio(double ratio) {
    std::string text = fmt::format("{:.6f}", ratio);
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// Whether anything reads the request's start and end: its span, its duration metric or its
// access-log record.
bool request_is_timed(const obs::ObservabilityEmitter& emitter) {
    return emitter.wants_traces() || emitter.wants_metrics() || emitter.wants_access_logs();
}

void finish_response_head(http::HttpResponseMessage& response, const RequestEntryFinish& in,
                          bool server_header_overridden) {
    if (in.advertise_http3 && in.encrypted) {
        std::optional<std::uint16_t> port = in.http3_port;
        if (!port && in.local_address) {
            port = in.local_address->port;
        }
        if (port) {
            if (auto value = response.headers.find("alt-svc")) {
                std::string merged = merge_alt_svc(*value, *port);
                if (http::is_writable_header_value(merged)) {
                    response.headers.set("Alt-Svc", std::move(merged));
                }
            } else {
                // Our own advertisement: digits and quotes, writable as it stands.
                response.headers.set("Alt-Svc", merge_alt_svc(std::nullopt, *port));
            }
        }
    }
    if (!server_header_overridden) {
        response.headers.set("Server", "Tarvex");
    }
}

// The address, if any, into an optional that is still empty: made in place, not moved there.
void put_address(std::optional<http::SocketAddress>& out, const http::SocketAddress* address) {
    if (address != nullptr) {
        out.emplace(*address);
    }
}

// What request handling takes, made in its place (the request span's key is already there). The
// request, the trace and the host move into the context, which is new: its parts are made in
// place. The addresses and the certificates are copied, since the end of the request reads the
// addresses as well and the certificates stay with the connection.
void make_process_inputs(ProcessRequestInputs& out, const RequestEntryParts& in,
                         bool host_header_clean, DerivedTrace& derived, bool keep_log_fields) {
    out.context = std::make_unique<http::HttpContext>();
    out.host_header_clean = host_header_clean;
    if (in.local_endpoint != nullptr) {
        out.local_endpoint = *in.local_endpoint;
    }
    out.port = std::move(in.port);
    out.control_plane_metadata = in.control_plane_metadata;
    // Only the access log reads them, and it is written when some sink takes events.
    out.keep_log_fields = keep_log_fields;
    http::HttpContext& context = *out.context;
    context.request.emplace(std::move(in.request));
    context.emitter = in.emitter;
    if (in.host) {
        context.host.emplace(std::move(*in.host));
    }
    put_address(context.local_address, in.local_address);
    put_address(context.remote_address, in.remote_address);
    context.https_port = in.https_port;
    context.encrypted = in.encrypted;
    if (derived.trace) {
        context.extensions.insert(std::move(*derived.trace));
    }
    if (in.client_certificates != nullptr && *in.client_certificates) {
        context.extensions.insert(**in.client_certificates);
    }
}

}  // namespace

bool normalize_multiplexed_head(http::HttpRequest& request) {
    if (request.version != http::HttpVersion::Http2 &&
        request.version != http::HttpVersion::Http3) {
        return false;
    }
    // One look over the lines finds both names: most requests have no Host line (it comes as
    // the authority) and one Cookie line at most, which is already its own join.
    std::size_t host_lines = 0;
    std::size_t cookie_lines = 0;
    for (const http::HeaderField& field : request.headers) {
        if (is_host_field_name(field.name)) {
            ++host_lines;
        } else if (field.name.size() == 6 && http::iequals(field.name, "cookie")) {
            ++cookie_lines;
        }
    }
    bool host_set = false;
    // A URI's authority holds authority bytes alone (no control byte, no blank), so it can
    // always stand as a field value.
    if (auto authority = request.uri.authority(); authority && !authority->empty()) {
        if (host_lines == 0) {
            request.headers.append("host", *authority);
        } else {
            request.headers.set("host", std::string(*authority));
        }
        host_set = true;
    }
    // A single line would be joined into itself and put back in its own place: nothing to do.
    if (cookie_lines > 1) {
        std::string joined;
        bool any = false;
        request.headers.for_each_value("cookie", [&](std::string_view value) {
            if (http::is_text_header_value(value)) {
                if (any) {
                    joined.append("; ");
                }
                joined.append(value);
                any = true;
            }
            return true;
        });
        if (any && http::is_writable_header_value(joined)) {
            request.headers.set("cookie", std::move(joined));
        }
    }
    return host_set;
}

namespace {

DerivedTrace derive_trace(const http::HeaderMap& headers,
                          const std::optional<obs::TraceSampler>& sampler, bool generate,
                          bool trust_request, bool emitter_wants_traces) {
    DerivedTrace out;
    if (trust_request) {
        if (auto value = headers.find("traceparent")) {
            if (auto parsed = http::parse_traceparent(*value)) {
                // The parse gives the ids in lower case already.
                http::RequestTrace& trace = out.trace.emplace();
                trace.trace_id = parsed->trace_id_view();
                if (emitter_wants_traces) {
                    std::array<char, 16> span;
                    random_hex(8, span.data());
                    trace.span_id = std::string_view(span.data(), span.size());
                } else {
                    trace.span_id = parsed->span_id_view();
                }
                trace.sampled = parsed->flags & 1;
                trace.tracestate = first_text_value(headers, "tracestate");
                trace.baggage = first_text_value(headers, "baggage");
                http::RequestTrace& parent = out.parent.emplace();
                parent.trace_id = trace.trace_id;
                parent.span_id = parsed->span_id_view();
                parent.baggage = trace.baggage;
                parent.sampled = trace.sampled;
                return out;
            }
        }
    }
    if (!generate) {
        return out;
    }
    // One draw for both ids: 16 bytes of trace id, then 8 of span id.
    std::array<char, 48> ids;
    random_hex(24, ids.data());
    http::RequestTrace& trace = out.trace.emplace();
    trace.trace_id = std::string_view(ids.data(), 32);
    trace.span_id = std::string_view(ids.data() + 32, 16);
    using Mode = obs::TraceSamplingMode;
    const Mode mode = sampler ? sampler->mode : Mode::ParentBasedAlwaysOn;
    trace.sampled = mode == Mode::AlwaysOff ? 0 : 1;
    if ((mode == Mode::TraceIdRatio || mode == Mode::ParentBasedTraceIdRatio) &&
        sampler->ratio > 0 && sampler->ratio < 1) {
        trace.tracestate = "ot=" + format_ratio(sampler->ratio);
    }
    if (trust_request) {
        trace.baggage = first_text_value(headers, "baggage");
    }
    return out;
}

}  // namespace

DerivedTrace derive_request_trace(const http::HeaderMap& headers, const TraceSettings& settings,
                                  bool emitter_wants_traces) {
    return derive_trace(headers, settings.sampler, settings.generate, settings.trust_request,
                        emitter_wants_traces);
}

namespace {
// The HTTP/3 advertisement for a port. Every response over TLS carries it, and a thread sees
// one or two ports, so the text of the last port asked for is kept.
const std::string& alt_svc_advertisement(std::uint16_t port) {
    thread_local std::uint16_t kept_port = 0;
    thread_local std::string kept;
    if (kept.empty() || kept_port != port) {
        kept = fmt::format("h3=\":{0}\", h3-29=\":{0}\"", port);
        kept_port = port;
    }
    return kept;
}
}  // namespace

std::string merge_alt_svc(std::optional<std::string_view> existing, std::uint16_t port) {
    const std::string& advertisement = alt_svc_advertisement(port);
    if (!existing) {
        return advertisement;
    }
    std::string current;
    if (http::is_valid_utf8(*existing)) {
        current.assign(*existing);
    } else {
        for (unsigned char c : *existing) {
            if (c < 0x80) {
                current.push_back(static_cast<char>(c));
            } else {
                current.append("\xEF\xBF\xBD");
            }
        }
    }
    if (current == advertisement) {
        return advertisement;
    }
    std::string kept;
    std::size_t start = 0;
    while (start <= current.size()) {
        std::size_t end = current.find(',', start);
        if (end == std::string::npos) {
            end = current.size();
        }
        std::string_view entry = std::string_view(current).substr(start, end - start);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) {
            entry.remove_prefix(1);
        }
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) {
            entry.remove_suffix(1);
        }
        if (!entry.starts_with("h3=") && !entry.starts_with("h3-29=")) {
            if (!kept.empty()) {
                kept.append(", ");
            }
            kept.append(entry);
        }
        start = end + 1;
    }
    return kept.empty() ? advertisement : kept + ", " + advertisement;
}

boost::asio::awaitable<Result<http::HttpResponseMessage>> handle_request(RequestEntryInputs in) {
    // The pipeline's stages share the emitter; request entry uses the same one.
    const std::shared_ptr<const obs::ObservabilityEmitter> emitter =
        in.shared_emitter
            ? std::move(in.shared_emitter)
            : std::make_shared<const obs::ObservabilityEmitter>(std::move(in.emitter));
    // Everything the handling keeps is taken from `in` before this returns.
    return handle_request(RequestEntryParts{
        .request = in.request,
        .host = in.host,
        .host_header_clean = in.host_header_clean,
        .emitter = emitter,
        .trace_sampler = in.trace.sampler,
        .trace_generate = in.trace.generate,
        .trace_trust_request = in.trace.trust_request,
        .local_address = in.local_address ? &*in.local_address : nullptr,
        .local_endpoint = &in.local_endpoint,
        .remote_address = in.remote_address ? &*in.remote_address : nullptr,
        .tls_protocol_version = in.tls ? &in.tls->protocol_version : nullptr,
        .tls_cipher_suite = in.tls ? &in.tls->cipher_suite : nullptr,
        .client_certificates = &in.client_certificates,
        .encrypted = in.encrypted,
        .advertise_http3 = in.advertise_http3,
        .http3_port = in.http3_port,
        .https_port = in.https_port,
        .port = in.port,
        .control_plane_metadata = in.control_plane_metadata,
        .control_plane_span_links = in.control_plane_span_links,
    });
}

namespace {

// What comes before the handling: the handling's inputs and what the end of the request reads,
// made in the place the caller passes on to the handling.
RequestHandling<RequestEntryFinish> enter_request(const RequestEntryParts& in) {
    RequestHandling<RequestEntryFinish> handling;
    bool host_header_clean = in.host_header_clean;
    if (normalize_multiplexed_head(in.request) && !host_header_clean) {
        // The Host header is now the one line the authority made. The driver's entry, which
        // settled the host, has looked at that value already when it calls it clean.
        host_header_clean = host_value_is_clean(*in.request.uri.authority());
    }
    const std::shared_ptr<const obs::ObservabilityEmitter>& shared_emitter = in.emitter;
    const obs::ObservabilityEmitter& emitter = *shared_emitter;
    const bool events = !emitter.sinks().empty();

    // What the end of the request reads is made in place there: an empty optional on its own
    // has its whole storage cleared first.
    RequestEntryFinish& finish = handling.finish;
    std::optional<RequestMetadata>& metadata = finish.metadata;
    // Only metric points read it.
    if (events && emitter.wants_metrics()) {
        metadata = request_metadata(in);
    }
    DerivedTrace derived = derive_trace(in.request.headers, in.trace_sampler, in.trace_generate,
                                        in.trace_trust_request, emitter.wants_traces());
    // The fixed-size form only goes into events.
    std::optional<http::TraceContext>& trace_context = finish.trace_context;
    if ((events || emitter.wants_traces()) && derived.trace) {
        fill_trace_context(*derived.trace, trace_context);
    }

    // The request's span and its duration begin at one instant. Only spans, metric points and
    // access-log records read it: without them the request reads no clock here, nor at its end.
    obs::SpanInstant entered;
    const bool timed = request_is_timed(emitter);
    if (timed) {
        entered = obs::span_clock_instant();
    }
    // Made where the handling takes it: the pipeline's span is its child.
    std::optional<obs::SpanKey>& span_key = handling.inputs.request_span_key;
    if (emitter.wants_traces()) {
        const obs::SpanKey& key = span_key.emplace(next_span_key("request"));
        obs::SpanStartRecord start;
        start.key = key;
        start.name = obs::FixedText("tarvex.request");
        if (derived.parent) {
            start.parent = obs::SpanParentKind::Remote;
            start.remote = {derived.parent->trace_id, derived.parent->span_id,
                            &derived.parent->baggage, derived.parent->sampled != 0};
        }
        start.trace_context = &trace_context;
        // Views of what outlives the call: the record copies them, or the event form owns them.
        // The span start alone reads these texts; the access-log record copies its own.
        std::array<obs::AttributeRef, 2 + kConnectionSpanAttributes> sampling;
        std::size_t n = 0;
        sampling[n++] = obs::AttributeRef::owned("http.request.method", in.request.method);
        sampling[n++] = obs::AttributeRef::owned("url.path", in.request.uri.path());
        n += in.connection_span_attributes != nullptr
                 ? connection_span_attributes(in, *in.connection_span_attributes, &sampling[n])
                 : put_connection_span_attributes(in, &sampling[n]);
        start.dynamic_attributes = std::span<const obs::AttributeRef>(sampling.data(), n);
        std::string path_and_query_storage;
        const obs::AttributeRef url_full = obs::AttributeRef::owned(
            "url.full", request_span_path_and_query(in.request, path_and_query_storage));
        start.attributes = std::span<const obs::AttributeRef>(&url_full, 1);
        if (in.control_plane_span_links) {
            start.links = &*in.control_plane_span_links;
        }
        start.control_plane = &in.control_plane_metadata;
        // Stamped here, so that the hand-over need not copy the record to stamp it.
        start.time_unix_nano = entered.unix_nano;
        if (!obs::emit_span(emitter, start)) {
            span_key.reset();  // dropped by the sampler: no end, and no child of it
        }
    }

    core::server_counters().requests_served.fetch_add(1, std::memory_order_relaxed);

    if (events && emitter.wants_metrics()) {
        emit_active_requests(emitter, *metadata, trace_context, +1);
        finish.active.on = true;
    }
    finish.start = entered.steady;
    if (emitter.wants_access_logs()) {
        finish.access_record = acquire_access_log_record();
        finish.access_record->take_request(in.request, in.encrypted);
    }
    finish.events = events;
    finish.timed = timed;
    // The addresses go into the access log; the local port may also go into Alt-Svc.
    if (events || (in.advertise_http3 && in.encrypted && !in.http3_port)) {
        put_address(finish.local_address, in.local_address);
    }
    if (events) {
        put_address(finish.remote_address, in.remote_address);
    }
    finish.encrypted = in.encrypted;
    finish.advertise_http3 = in.advertise_http3;
    finish.http3_port = in.http3_port;
    if (span_key) {
        finish.span_key.emplace(*span_key);
    }
    finish.shared_emitter = shared_emitter;
    make_process_inputs(handling.inputs, in, host_header_clean, derived, events);
    return handling;
}

}  // namespace

// Not a coroutine itself: what comes before the handling runs here, what comes after runs in
// the handling's own coroutine, so a request has one coroutine frame fewer.
boost::asio::awaitable<Result<http::HttpResponseMessage>> handle_request(
    const RequestEntryParts& in) {
    return process_request_then(enter_request(in));
}

void RequestEntryFinish::leave_active() {
    if (active.on) {
        active.on = false;
        emit_active_requests(*shared_emitter, *metadata, trace_context, -1);
    }
}

RequestEntryFinish::~RequestEntryFinish() {
    leave_active();
}

Result<http::HttpResponseMessage> RequestEntryFinish::operator()(RequestOutcome&& outcome) {
    if (events) {
        const obs::ObservabilityEmitter& emitter = *shared_emitter;
        obs::SpanInstant ended;
        if (timed) {
            ended = obs::span_clock_instant();
        }
        const Clock::duration elapsed = ended.steady - start;
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        const double duration = nanos > 0 ? static_cast<double>(nanos) / 1e9 : 0.0;
        const auto now = ended.system();

        const bool access_log = emitter.wants_access_logs();
        std::uint16_t status = 500;
        if (outcome.response) {
            status = outcome.response->status;
        }

        if (emitter.wants_metrics()) {
            RequestMetricAttributes attributes(*metadata);
            const std::span<const obs::Attribute> entered = attributes.view();
            attributes.list.emplace_back("http.response.status_code",
                                         static_cast<std::int64_t>(status));
            if (status >= 400) {
                attributes.list.emplace_back("error.type", std::to_string(status));
            }
            // The error type is a function of the status.
            const std::uint64_t key = metadata->attributes_key | std::uint64_t{status} << 16;
            // The active request's -1 first, then its duration and count: one hand-over.
            const std::array<obs::MetricPointRef, 3> points{
                {{active_requests_metric(), entered, std::int64_t{-1}, metadata->attributes_key},
                 {request_duration_metric(), attributes.view(), duration, key},
                 {request_count_metric(), attributes.view(), std::uint64_t{1}, key}}};
            const std::size_t first = active.on ? 0 : 1;
            active.on = false;
            obs::record_metrics(emitter, std::span(points).subspan(first), trace_context);
        } else {
            leave_active();
        }

        if (access_log && access_record) {
            std::shared_ptr<HttpAccessLogRecord> record = std::move(access_record);
            if (outcome.response) {
                record->take_response_headers(outcome.response->headers);
            }
            AccessLogFacts& fields = record->facts_to_fill();
            fields.client = outcome.client_address ? outcome.client_address : remote_address;
            fields.server = local_address;
            // Nothing below reads the outcome's user or the request's trace context again.
            fields.auth_user = std::move(outcome.auth_user);
            fields.status = status;
            fields.duration_secs = duration;
            fields.timestamp = now;
            fields.utc_offset_seconds = local_utc_offset(now);
            fields.trace_context = std::move(trace_context);
            if (outcome.log_fields) {
                fields.log_fields = std::move(*outcome.log_fields);
            }
            fields.control_plane_metadata = outcome.control_plane_metadata;
            obs::emit_access_log(emitter, std::move(record));
        }

        if (span_key) {
            obs::SpanEndRecord end;
            end.key = *span_key;
            end.name = obs::FixedText("tarvex.request");
            std::array<obs::AttributeRef, 3> attributes;
            std::size_t n = 0;
            attributes[n++] = obs::AttributeRef::int64("http.response.status_code",
                                                       static_cast<std::int64_t>(status));
            if (outcome.route) {
                attributes[n++] = obs::AttributeRef::owned("http.route", *outcome.route);
            }
            char status_text[8];
            if (status >= 400) {
                const auto written =
                    fmt::format_to_n(status_text, sizeof status_text, "{}", status);
                attributes[n++] = obs::AttributeRef::owned(
                    "error.type", std::string_view(status_text, written.size));
            }
            end.attributes = std::span<const obs::AttributeRef>(attributes.data(), n);
            if (!outcome.response) {
                end.status = outcome.response.error().message();
            }
            end.control_plane = &outcome.control_plane_metadata;
            // The request ends at the instant its access-log record is stamped with; 0 before
            // 1970, which the hand-over then reads the clock for, as it would anyway.
            end.time_unix_nano = ended.unix_nano;
            obs::emit_span(emitter, end);
        }
    }

    if (outcome.response) {
        finish_response_head(*outcome.response, *this, outcome.server_header_overridden);
    }
    return std::move(outcome.response);
}

}  // namespace tarvex::http_server
