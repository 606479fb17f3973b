/*
 * Turns the trace identity of a request into the forms its users need. Incoming text goes through
 * parse_traceparent, which splits, checks and lower-cases it. A stored RequestTrace is copied into
 * fixed arrays by make_trace_context, or goes out as header lines: inject_trace_context clears old
 * lines where there are any, then append_trace_context adds new ones with the value that
 * write_traceparent builds in a stack buffer. The functions share no state and report bad input by
 * result, not by exception.
 */
#include "types/http/trace_context.hpp"

#include <algorithm>
#include <cstring>

#include "types/http/hex_digit.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http {

namespace {

std::string_view trim(std::string_view s) {
    const auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && is_ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back()))
        s.remove_suffix(1);
    return s;
}

// Copies a hexadecimal id in lower case; false when a character is no hex digit or the id is
// all zeros (an invalid id that no tracing back-end accepts).
template <std::size_t N>
bool read_hex_id(std::string_view text, std::array<char, N>& out) {
    // The length is settled first because the loop reads exactly N characters of the text.
    if (text.size() != N) {
        return false;
    }
    bool nonzero = false;
    for (std::size_t i = 0; i < N; ++i) {
        const int v = hex_digit_value(text[i]);
        if (v < 0) {
            return false;
        }
        // A single digit other than 0 is enough to make the id valid. On false, `out` may already
        // be partly filled, so a caller must discard it.
        nonzero |= v != 0;
        out[i] = "0123456789abcdef"[v];
    }
    return nonzero;
}

}  // namespace

Result<TraceContext> make_trace_context(const RequestTrace& trace) {
    TraceContext out;
    // The stored id types cap the length but also allow shorter text, even none, so both lengths
    // must match before the copies fill the arrays. Only the length is tested here, not whether
    // the characters are hexadecimal.
    if (trace.trace_id.size() != out.trace_id.size()) {
        return make_error("trace_id must be 32 hex chars");
    }
    if (trace.span_id.size() != out.span_id.size()) {
        return make_error("span_id must be 16 hex chars");
    }
    std::copy(trace.trace_id.begin(), trace.trace_id.end(), out.trace_id.begin());
    std::copy(trace.span_id.begin(), trace.span_id.end(), out.span_id.begin());
    out.baggage = trace.baggage;
    out.tracestate = trace.tracestate;
    out.flags = trace.sampled;
    return out;
}

// A stored identity whose ids have the wrong length gives the same empty result as no identity at
// all; the error text is dropped.
std::optional<TraceContext> get_request_trace_context(const HttpContext& context) {
    const RequestTrace* trace = context.extensions.get<RequestTrace>();
    if (trace == nullptr) {
        return std::nullopt;
    }
    auto made = make_trace_context(*trace);
    if (!made) {
        return std::nullopt;
    }
    return std::move(*made);
}

Result<Traceparent> parse_traceparent(std::string_view value) {
    if (!is_text_header_value(value)) {
        return make_error("traceparent holds a byte that is not visible ASCII");
    }
    value = trim(value);
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dash = value.find('-', start);
        // Tested before the store, so a fifth part can never be written past the array. "a-b-c-d-"
        // fails here too, since its last dash opens a fifth, empty part.
        if (count == parts.size()) {
            return make_error("traceparent must have exactly four parts");
        }
        parts[count++] = value.substr(start, dash == std::string_view::npos ? dash : dash - start);
        if (dash == std::string_view::npos) {
            break;
        }
        start = dash + 1;
    }
    // Catches too few parts: a blank value ends the loop with one empty part and a count of 1.
    if (count != parts.size()) {
        return make_error("traceparent must have exactly four parts");
    }
    Traceparent out;
    if (!read_hex_id(parts[1], out.trace_id)) {
        return make_error("traceparent trace id must be 32 hex digits, not all zero");
    }
    if (!read_hex_id(parts[2], out.span_id)) {
        return make_error("traceparent parent id must be 16 hex digits, not all zero");
    }
    const std::string_view flags = parts[3];
    if (flags.size() != 2) {
        return make_error("traceparent flags must be two hex digits");
    }
    const int lo = hex_digit_value(flags[1]);
    const int hi = flags[0] == '+' ? 0 : hex_digit_value(flags[0]);
    if (hi < 0 || lo < 0) {
        return make_error("traceparent flags must be two hex digits");
    }
    // The first character is the high digit: "a1" gives 10 * 16 + 1 = 161. Both digits are at most
    // 15, so the sum fits the byte.
    out.flags = static_cast<std::uint8_t>(hi * 16 + lo);
    return out;
}

std::string format_traceparent(std::string_view trace_id, std::string_view span_id,
                               std::uint8_t flags) {
    std::string out;
    // The exact final size, 3 + 32 + 1 + 16 + 3 = 55 for ids of full length, so the appends need
    // no regrowth.
    out.reserve(3 + trace_id.size() + 1 + span_id.size() + 3);
    out.append("00-").append(trace_id).push_back('-');
    out.append(span_id).push_back('-');
    out.push_back("0123456789abcdef"[flags >> 4]);
    out.push_back("0123456789abcdef"[flags & 0x0F]);
    return out;
}

std::size_t write_traceparent(char* out, const RequestTrace& trace) noexcept {
    // Written where it stays, in one pass that checks what it copies.
    char* p = out;
    std::memcpy(p, "00-", 3);
    p += 3;
    bool writable = copy_writable_header_value(p, trace.trace_id);
    p += trace.trace_id.size();
    *p++ = '-';
    // The copy stands left of && so it runs even after a bad trace id, while the earlier failure
    // still carries through to the result.
    writable = copy_writable_header_value(p, trace.span_id) && writable;
    p += trace.span_id.size();
    *p++ = '-';
    *p++ = "0123456789abcdef"[trace.sampled >> 4];
    *p++ = "0123456789abcdef"[trace.sampled & 0x0F];
    return writable ? static_cast<std::size_t>(p - out) : 0;
}

void append_trace_context(HeaderMap& headers, const RequestTrace& trace) {
    char traceparent[traceparent_room];
    // The buffer gets no terminating zero, so the returned size must bound the view. A size of 0
    // leaves out this header only; the other two are still considered on their own.
    if (const std::size_t size = write_traceparent(traceparent, trace); size > 0)
        headers.append("traceparent", std::string_view(traceparent, size));
    if (trace.tracestate && is_writable_header_value(*trace.tracestate)) {
        headers.append("tracestate", *trace.tracestate);
    }
    if (trace.baggage && is_writable_header_value(*trace.baggage)) {
        headers.append("baggage", *trace.baggage);
    }
}

void inject_trace_context(HeaderMap& headers, const RequestTrace& trace) {
    // Most requests carry none of the three: one look over the names (their lengths tell most
    // apart) instead of three passes that each rewrite the map.
    bool carried = false;
    // The loop only looks and the erasing waits until it has ended, so the map is not changed
    // while it is being walked.
    for (const HeaderField& field : headers) {
        const std::string_view name = field.name;
        if ((name.size() == 11 && iequals(name, "traceparent")) ||
            (name.size() == 10 && iequals(name, "tracestate")) ||
            (name.size() == 7 && iequals(name, "baggage"))) {
            carried = true;
            break;
        }
    }
    // One match clears all three names, even those the trace has no value for, so an old
    // tracestate never travels beside a new traceparent.
    if (carried) {
        headers.erase("traceparent");
        headers.erase("tracestate");
        headers.erase("baggage");
    }
    append_trace_context(headers, trace);
}

}  // namespace tarvex::http
