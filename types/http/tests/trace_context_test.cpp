/*
 * Checks the trace headers from both ends: parsing a traceparent value into ids and flags, and
 * writing a RequestTrace out as header lines. Most tests start from sample_trace, a valid trace
 * with baggage and tracestate set, and change the field under test. In between stand the checked
 * conversion to a trace context, the fixed-size id text it relies on, and the lookup in an
 * HttpContext. Writing has two ways, inject, which replaces incoming fields, and append, which
 * must give the same lines when there are none to replace.
 */
#include "types/http/trace_context.hpp"

#include <gtest/gtest.h>

#include "types/http/http_context.hpp"

namespace tarvex::http {
namespace {

// Exactly 32 and 16 hex digits. Tests cut these with substr to get ids of a wrong length.
constexpr std::string_view trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view span_id = "00f067aa0ba902b7";

// Spaces and tabs around the value are ignored and upper-case ids come back in lower case. The
// flags are read as a hex number that may carry a plus sign, so "+2" gives 2.
TEST(Traceparent, AcceptsValidValuesAndLowersTheIds) {
    struct Case {
        std::string value;
        std::string trace;
        std::string span;
        std::uint8_t flags;
    };
    const Case cases[] = {
        {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", std::string(trace_id),
         std::string(span_id), 1},
        {"  00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-03\t", std::string(trace_id),
         std::string(span_id), 3},
        // The version is not read: a later version with this layout is understood.
        {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", std::string(trace_id),
         std::string(span_id), 0},
        {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-+2", std::string(trace_id),
         std::string(span_id), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto parsed = parse_traceparent(c.value);
        // Fatal on purpose: the lines below dereference the result, which a failed parse does not
        // have.
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(parsed->trace_id_view(), c.trace);
        EXPECT_EQ(parsed->span_id_view(), c.span);
        EXPECT_EQ(parsed->flags, c.flags);
    }
}

// Each id must have its exact length in hex digits and must not be all zeros, and the flags take
// exactly two characters. Unlike the tab accepted above, a trailing newline is not trimmed away,
// and a minus sign is not taken where a plus is.
TEST(Traceparent, RefusesMalformedValues) {
    const std::string cases[] = {
        "",
        "00",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra",
        "00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01",    // 31 digits
        "00-4bf92f3577b34da6a3ce929d0e0e47366-00f067aa0ba902b7-01",  // 33 digits
        "00-4bf92f3577b34da6a3ce929d0e0e473g-00f067aa0ba902b7-01",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b-01",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-001",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-zz",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7--1",
        "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\n",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0\xc3\xa9",
        "---",
        "----",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(parse_traceparent(c));
    }
}

TEST(Traceparent, FormatsWithVersionZeroAndPaddedFlags) {
    EXPECT_EQ(format_traceparent(trace_id, span_id, 1),
              "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    // The flags start at offset 53: two version digits, 32 and 16 id digits and three hyphens come
    // before them. 0 is padded to "00" and 0xab is written in lower case.
    EXPECT_EQ(format_traceparent(trace_id, span_id, 0).substr(53), "00");
    EXPECT_EQ(format_traceparent(trace_id, span_id, 0xab).substr(53), "ab");
}

// The fields are positional: baggage "k=v" comes before tracestate "vendor=1", and the last value
// is the sampled flag.
RequestTrace sample_trace() {
    return RequestTrace{std::string(trace_id), std::string(span_id), "k=v", "vendor=1", 1};
}

TEST(TraceContext, MakeChecksIdLengthsAndCopiesEveryField) {
    auto made = make_trace_context(sample_trace());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->trace_id_view(), trace_id);
    EXPECT_EQ(made->span_id_view(), span_id);
    EXPECT_EQ(made->baggage, "k=v");
    EXPECT_EQ(made->tracestate, "vendor=1");
    EXPECT_TRUE(made->sampled());
    EXPECT_EQ(format_traceparent(*made), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");

    // One id is wrong at a time, first 31 characters and then 15, and the trace is reset in
    // between so that the message names the right field.
    RequestTrace bad = sample_trace();
    bad.trace_id = trace_id.substr(1);
    EXPECT_EQ(make_trace_context(bad).error().message(), "trace_id must be 32 hex chars");
    bad = sample_trace();
    bad.span_id = span_id.substr(0, 15);
    EXPECT_EQ(make_trace_context(bad).error().message(), "span_id must be 16 hex chars");
}

// Ids are held in place: any text up to the room is kept as it is, a longer one is refused
// rather than cut.
TEST(IdText, KeepsTextsUpToItsRoomAndRefusesLonger) {
    // Covers lengths 0, 1 and 16, the last filling the room exactly.
    for (std::string_view text : {std::string_view(), span_id.substr(0, 1), span_id}) {
        IdText<16> id(text);
        EXPECT_EQ(id, text);
        EXPECT_EQ(id.size(), text.size());
        IdText<16> copy = id;
        EXPECT_EQ(copy.view(), text);
    }
    IdText<16> id(span_id);
    // The 32-character text does not fit, and after the exception the id must still hold its
    // earlier text.
    EXPECT_THROW(id.assign(trace_id), std::length_error);
    EXPECT_EQ(id, span_id);
    EXPECT_THROW(IdText<16>(std::string(span_id) + "0"), std::length_error);
    // Comparison takes the length into account, so a text that is merely a prefix is not equal.
    EXPECT_FALSE(IdText<32>(trace_id) == trace_id.substr(0, 31));
}

TEST(TraceContext, FoundInTheRequestContext) {
    HttpContext context;
    EXPECT_FALSE(get_request_trace_context(context));
    context.extensions.insert(sample_trace());
    auto found = get_request_trace_context(context);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->trace_id_view(), trace_id);
}

// Incoming fields are matched without regard to case and removed even when the trace has nothing
// to put in their place, as with tracestate here. The two baggage lines become one, and unrelated
// fields stay.
TEST(InjectTraceContext, ReplacesIncomingHeadersAndDropsUnwritableValues) {
    HeaderMap headers;
    headers.append("Traceparent", "00-client-supplied");
    headers.append("tracestate", "client=1");
    headers.append("baggage", "a=1");
    headers.append("baggage", "b=2");
    headers.append("accept", "*/*");

    RequestTrace trace = sample_trace();
    trace.tracestate.reset();
    trace.baggage = "caf\xc3\xa9=1";  // bytes above 0x7f may be written
    inject_trace_context(headers, trace);
    EXPECT_EQ(headers.find("traceparent"),
              "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    EXPECT_FALSE(headers.contains("tracestate"));
    EXPECT_EQ(headers.count("baggage"), 1u);
    EXPECT_EQ(headers.find("baggage"), "caf\xc3\xa9=1");
    EXPECT_EQ(headers.find("accept"), "*/*");

    trace = sample_trace();
    // A line break in the value could start a header of its own, so the field is left out
    // altogether. The map is the one already injected into, so this call also has to replace the
    // lines written by the first.
    trace.tracestate = "a=1\nInjected: yes";
    trace.sampled = 0;
    trace.baggage = "";
    inject_trace_context(headers, trace);
    EXPECT_FALSE(headers.contains("tracestate"));
    EXPECT_EQ(headers.find("traceparent")->substr(53), "00");
    EXPECT_EQ(headers.find("baggage"), "");  // an empty value is still sent
}

TEST(InjectTraceContext, ReplacesALoneIncomingFieldWhereverItStands) {
    for (const char* name : {"TraceParent", "TRACESTATE", "Baggage"}) {
        SCOPED_TRACE(name);
        HeaderMap headers;
        headers.append("accept", "*/*");
        headers.append("x-long-name-of-eleven", "1");
        headers.append(name, "client");
        RequestTrace trace = sample_trace();
        trace.tracestate.reset();
        trace.baggage.reset();
        inject_trace_context(headers, trace);
        // Two unrelated fields plus one traceparent. The client's field is gone in each round,
        // whichever of the three names it had.
        EXPECT_EQ(headers.size(), 3u);
        EXPECT_EQ(headers.count("tracestate") + headers.count("baggage"), 0u);
        EXPECT_EQ(headers.find("traceparent"),
                  "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    }
}

TEST(AppendTraceContext, WritesTheLinesInjectWouldAfterTheExistingOnes) {
    struct Case {
        std::string trace_id;
        std::string span_id;
        std::uint8_t sampled;
        bool written;
    };
    // Still 32 characters long, so it is the newline that rules this id out, not its length.
    const std::string bad_trace = std::string(trace_id.substr(0, 31)) + "\n";
    const Case cases[] = {
        {std::string(trace_id), std::string(span_id), 1, true},
        {std::string(trace_id), std::string(span_id), 0, true},
        {std::string(trace_id), std::string(span_id), 0xab, true},
        // Ids of other lengths are written as they are.
        {std::string(trace_id.substr(0, 30)), std::string(span_id.substr(0, 3)), 1, true},
        {bad_trace, std::string(span_id), 1, false},
        {std::string(trace_id), std::string(span_id.substr(0, 15)) + "\x7f", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace_id + " " + c.span_id);
        RequestTrace trace = sample_trace();
        trace.trace_id = c.trace_id;
        trace.span_id = c.span_id;
        trace.sampled = c.sampled;
        trace.tracestate = "a=1";
        trace.baggage = "b=2";
        HeaderMap appended;
        appended.append("accept", "*/*");
        // Copied before anything is written, so both calls start from the same single field and
        // the maps can be compared whole.
        HeaderMap injected = appended;
        append_trace_context(appended, trace);
        inject_trace_context(injected, trace);
        EXPECT_EQ(appended, injected);
        EXPECT_EQ(appended.begin()->name, "accept");
        EXPECT_EQ(appended.contains("traceparent"), c.written);
        if (c.written) {
            EXPECT_EQ(appended.find("traceparent"),
                      format_traceparent(c.trace_id, c.span_id, c.sampled));
        }
        // A bad id costs the traceparent line alone: tracestate and baggage are written in the
        // refused cases too.
        EXPECT_EQ(appended.find("tracestate"), "a=1");
        EXPECT_EQ(appended.find("baggage"), "b=2");
    }
    // Appending must also work on a map that has no fields yet.
    RequestTrace sampled = sample_trace();
    HeaderMap one;
    append_trace_context(one, sampled);
    EXPECT_EQ(one.find("traceparent"), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
}

}  // namespace
}  // namespace tarvex::http
