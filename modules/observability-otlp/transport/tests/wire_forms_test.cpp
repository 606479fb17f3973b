// The byte-level forms the transports read and write: Retry-After values, OTLP/JSON response
// bodies, error body texts, the OTLP/JSON request encoding and gRPC status details.

#include <gtest/gtest.h>
#include <zlib.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "modules/observability-otlp/transport/grpc.hpp"
#include "modules/observability-otlp/transport/http.hpp"
#include "modules/observability-otlp/transport/otlp_messages.hpp"

namespace tarvex::otlp::transport {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
namespace logs = opentelemetry::proto::collector::logs::v1;
namespace trace = opentelemetry::proto::collector::trace::v1;
namespace metrics = opentelemetry::proto::collector::metrics::v1;

TEST(RetryAfter, PlainSecondsOnly) {
    // Each text is paired with the seconds it must give, or nullopt when it is no plain count. The
    // two twenty-digit rows sit on either side of the 64-bit limit: 18446744073709551615 still
    // fits, and one more must be refused rather than wrap to 0. One stray byte after the digits
    // spoils the whole value.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"7", 7},
        {"0", 0},
        {" 120\t", 120},
        {"+5", 5},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"1.5", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"1 2", std::nullopt},
        {"5\x01", std::nullopt},
        {"5\xc3\xa9", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_retry_after_value(text), expected);
    }
    // A missing header must give nullopt and not 0, because 0 is a real answer, as the second row
    // above shows.
    http::HeaderMap headers;
    EXPECT_EQ(parse_retry_after(headers), std::nullopt);
    headers.append("retry-after", "7");
    EXPECT_EQ(parse_retry_after(headers), 7u);
}

TEST(JsonResponse, PartialSuccessForms) {
    struct Case {
        Signal signal;
        std::string body;
        std::int64_t rejected;
        std::string message;
    };
    // Accepted bodies cover both spellings of the member names, counts written as numbers or as
    // strings, an explicit null and whitespace around the object. A count or message left out
    // reads as 0 or as empty text.
    const std::vector<Case> ok = {
        {Signal::Traces, "{}", 0, ""},
        {Signal::Traces, " \n{ }\r\n", 0, ""},
        {Signal::Traces, R"({"partialSuccess":null})", 0, ""},
        {Signal::Metrics, R"({"partialSuccess":{"rejectedDataPoints":"3","errorMessage":"m"}})", 3,
         "m"},
        {Signal::Metrics, R"({"partial_success":{"rejected_data_points":0,"error_message":"x"}})",
         0, "x"},
        {Signal::Logs, R"({"partialSuccess":{"rejectedLogRecords":-4}})", -4, ""},
        {Signal::Logs, R"({"partialSuccess":{"rejectedLogRecords":"+9223372036854775807"}})",
         INT64_MAX, ""},
        {Signal::Logs, R"({"other":{"partialSuccess":1,"x":[1,{"a":2}]},"partialSuccess":{}})", 0,
         ""},
        // Another signal's member name is just an unknown member.
        {Signal::Logs, R"({"partialSuccess":{"rejectedSpans":5,"u":{"rejectedLogRecords":"x"}}})",
         0, ""},
    };
    for (const Case& c : ok) {
        SCOPED_TRACE(c.body);
        auto reply = parse_json_response(c.signal, c.body);
        // This has to be an ASSERT: the lines below dereference the reply, so the test must stop
        // here when parsing failed.
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->rejected, c.rejected);
        EXPECT_EQ(reply->error_message, c.message);
    }
    // A field given twice is refused even when one spelling is camelCase and the other snake_case,
    // since both name the same field. 9223372036854775808 is INT64_MAX + 1 and must fail both as a
    // number and as a string.
    const std::vector<std::pair<Signal, std::string>> bad = {
        {Signal::Logs, ""},
        {Signal::Logs, "[]"},
        {Signal::Logs, "3"},
        {Signal::Logs, "{} {}"},
        {Signal::Logs, "{}x"},
        {Signal::Logs, R"({"partialSuccess":{},"partial_success":{}})"},
        {Signal::Logs, R"({"partialSuccess":{},"partialSuccess":{}})"},
        {Signal::Logs, R"({"partialSuccess":{"rejectedLogRecords":1,"rejected_log_records":1}})"},
        {Signal::Logs, R"({"partialSuccess":{"errorMessage":"a","error_message":"b"}})"},
        {Signal::Logs, R"({"partialSuccess":[]})"},
        {Signal::Logs, R"({"partialSuccess":"x"})"},
        {Signal::Logs, R"({"partialSuccess":{"rejectedLogRecords":1.5}})"},
        {Signal::Logs, R"({"partialSuccess":{"rejectedLogRecords":9223372036854775808}})"},
        {Signal::Logs, R"({"partialSuccess":{"rejectedLogRecords":"9223372036854775808"}})"},
        {Signal::Logs, R"({"partialSuccess":{"rejectedLogRecords":"1e3"}})"},
        {Signal::Logs, R"({"partialSuccess":{"rejectedLogRecords":true}})"},
        {Signal::Logs, R"({"partialSuccess":{"errorMessage":5}})"},
        {Signal::Logs, R"({"partialSuccess":{"errorMessage":{}}})"},
    };
    for (const auto& [signal, body] : bad) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(parse_json_response(signal, body));
    }
}

TEST(JsonResponse, NestingIsBoundedAt128) {
    const auto nested = [](std::size_t depth) {
        // The top-level object is the first level.
        std::string body = "{\"a\":";
        // The loop starts at 1 because the object already counts as a level: depth 3 gives
        // {"a":[[0]]}, one object and two arrays.
        for (std::size_t i = 1; i < depth; ++i)
            body += "[";
        body += "0";
        for (std::size_t i = 1; i < depth; ++i)
            body += "]";
        return body + "}";
    };
    // The pair pins the limit from both sides: 128 levels are the last that parse and 129 the
    // first that do not.
    EXPECT_TRUE(parse_json_response(Signal::Logs, nested(128)));
    EXPECT_FALSE(parse_json_response(Signal::Logs, nested(129)));
}

TEST(ErrorBodyText, ReplacesInvalidSequencesAndCutsByCharacters) {
    EXPECT_EQ(error_body_text(""), "");
    EXPECT_EQ(error_body_text("a\xff"
                              "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A sequence broken off by an ASCII byte: one replacement, the byte kept.
    EXPECT_EQ(error_body_text("\xe2\x82"
                              "x"),
              "\xEF\xBF\xBD"
              "x");
    // C0 never starts a valid sequence and AF is a continuation byte with nothing to continue, so
    // each byte gets its own replacement character.
    EXPECT_EQ(error_body_text("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // These bytes would spell the surrogate U+D800. After ED only 80 to 9F may follow, so the
    // sequence already breaks behind its first byte and all three bytes are replaced one by one,
    // unlike the truncated sequence above, which gives a single replacement.
    EXPECT_EQ(error_body_text("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(error_body_text("\xf0\x9f\x98\x80"
                              "z"),
              "\xf0\x9f\x98\x80"
              "z");
    EXPECT_EQ(error_body_text(std::string(500, 'e')), std::string(200, 'e'));
    std::string accents;
    for (int i = 0; i < 300; ++i)
        accents += "\xc3\xa9";
    // 300 two-byte letters are cut to 200 characters, which are 400 bytes. A limit counted in
    // bytes would give 200 here, though the ASCII case above would still pass.
    EXPECT_EQ(error_body_text(accents).size(), 400u);
}

TEST(OtlpJson, EncodesTheOtlpFormOfTheMessages) {
    trace::ExportTraceServiceRequest request;
    EXPECT_EQ(encode_otlp_json(request).value(), "{}");
    auto* span = request.add_resource_spans()->add_scope_spans()->add_spans();
    std::string id;
    // Sixteen different bytes, 01 to 10 in hex, so that a swapped or dropped byte shows in the
    // expected text. The span id takes the last eight, 09 to 10.
    for (int i = 1; i <= 16; ++i)
        id.push_back(static_cast<char>(i));
    span->set_trace_id(id);
    span->set_span_id(id.substr(8));
    span->set_start_time_unix_nano(1700000000123456789ULL);
    span->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
    auto* attribute = span->add_attributes();
    attribute->set_key("n");
    // Zero is the default of an integer, but the value sits in a oneof and so counts as set. It
    // must appear as "0" instead of being left out like an unset field.
    attribute->mutable_value()->set_int_value(0);
    auto* bytes = span->add_attributes();
    bytes->set_key("b");
    bytes->mutable_value()->set_bytes_value("\x01\x02\x03");
    auto* nan = span->add_attributes();
    nan->set_key("d");
    // JSON has no NaN, so the expected text holds null for this value.
    nan->mutable_value()->set_double_value(std::numeric_limits<double>::quiet_NaN());
    // The text pins what sets this form apart: ids in uppercase hex, 64-bit integers as strings,
    // enums as numbers, other bytes in base64 (01 02 03 gives AQID). Members do not follow the
    // order of the setters: kind was set after the start time but stands before it.
    EXPECT_EQ(
        encode_otlp_json(request).value(),
        R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"0102030405060708090A0B0C0D0E0F10",)"
        R"("spanId":"090A0B0C0D0E0F10","kind":2,"startTimeUnixNano":"1700000000123456789",)"
        R"("attributes":[{"key":"n","value":{"intValue":"0"}},{"key":"b","value":{"bytesValue":"AQID"}},)"
        R"({"key":"d","value":{"doubleValue":null}}]}]}]}]})");

    logs::ExportLogsServiceRequest log_request;
    auto* record = log_request.add_resource_logs()->add_scope_logs()->add_log_records();
    // 30 is beyond the named severities. Proto3 enums are open, so the message keeps the number
    // and it is left to the encoder to refuse it.
    record->set_severity_number(static_cast<opentelemetry::proto::logs::v1::SeverityNumber>(30));
    EXPECT_EQ(encode_otlp_json(log_request).error().message(), "Invalid variant 30");
    // The second argument selects JSON and the third gzip. The encoder's error must come through
    // this wrapper with its text unchanged.
    auto body = encode_request_body(log_request, true, false);
    EXPECT_EQ(body.error().message(), "Invalid variant 30");
    // The same record is put right and encoded again, which shows that the refusal came from the
    // severity alone. WARN is 13 in the output.
    record->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_WARN);
    record->set_flags(1);
    EXPECT_EQ(
        encode_otlp_json(log_request).value(),
        R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"severityNumber":13,"flags":1}]}]}]})");
}

TEST(EncodeRequestBody, ProtobufAndGzip) {
    metrics::ExportMetricsServiceRequest request;
    request.add_resource_metrics()->add_scope_metrics()->add_metrics()->set_name("tarvex.requests");
    auto plain = encode_request_body(request, false, false);
    ASSERT_TRUE(plain);
    // Two dereferences are needed: the first opens the result, the second the pointer to the body
    // it holds.
    EXPECT_EQ(**plain, request.SerializeAsString());
    auto zipped = encode_request_body(request, false, true);
    ASSERT_TRUE(zipped);
    // Guards the two indexed reads below, which check the gzip magic bytes 1f 8b.
    ASSERT_GE((*zipped)->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((**zipped)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((**zipped)[1]), 0x8b);
    std::string out(4096, '\0');
    z_stream z{};
    // 15 is the largest window size, and the added 16 makes zlib expect a gzip header and trailer
    // instead of its own wrapper.
    ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    // The cast only suits zlib's non-const field type; inflate does not write to its input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>((*zipped)->data()));
    z.avail_in = static_cast<uInt>((*zipped)->size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH asks for everything in one call, so Z_STREAM_END comes only if the output buffer
    // holds the whole message. 4096 bytes are plenty for this one; a much larger request would
    // need a larger buffer.
    ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(out, **plain);
}

// Builds a serialized status with code 8 and the details in the given order. The values are raw
// bytes and are not checked, so a test can also plant a detail that does not decode.
std::string status_details(std::vector<std::pair<std::string, std::string>> details) {
    google::rpc::Status status;
    status.set_code(8);
    for (auto& [url, value] : details) {
        auto* any = status.add_details();
        any->set_type_url(url);
        any->set_value(value);
    }
    return status.SerializeAsString();
}

// Seconds and nanos are set separately and unchecked, which allows delays outside the normal form,
// such as negative seconds or more than 999999999 nanos.
std::string retry_info(std::int64_t seconds, std::int32_t nanos) {
    google::rpc::RetryInfo info;
    info.mutable_retry_delay()->set_seconds(seconds);
    info.mutable_retry_delay()->set_nanos(nanos);
    return info.SerializeAsString();
}

constexpr const char* kRetryUrl = "type.googleapis.com/google.rpc.RetryInfo";

// The nested optional tells two outcomes apart. An empty outer one means that no readable
// RetryInfo was found; a set outer one with nothing inside means that one was found but gives no
// usable delay, as with -5 seconds.
TEST(GrpcStatus, RetryInfoDecoding) {
    using Delay = std::optional<std::optional<nanoseconds>>;
    struct Case {
        const char* name;
        std::string details;
        Delay expected;
    };
    // 1 s and 1500000000 ns add up to 2500 ms. With -5 s and 300 ns the seconds count as zero and
    // the 300 ns remain. The full message name matches with or without the URL prefix, while
    // "RetryInfo" alone does not.
    const std::vector<Case> cases = {
        {"2 s", status_details({{kRetryUrl, retry_info(2, 0)}}), Delay(nanoseconds(2s))},
        {"nanos carry", status_details({{kRetryUrl, retry_info(1, 1500000000)}}),
         Delay(nanoseconds(2500ms))},
        {"negative", status_details({{kRetryUrl, retry_info(-5, 0)}}),
         Delay(std::optional<nanoseconds>())},
        {"negative seconds, some nanos", status_details({{kRetryUrl, retry_info(-5, 300)}}),
         Delay(nanoseconds(300))},
        {"no delay", status_details({{kRetryUrl, ""}}), Delay(std::optional<nanoseconds>())},
        {"short type URL", status_details({{"RetryInfo", retry_info(2, 0)}}), std::nullopt},
        {"bare name is 20 bytes", status_details({{"google.rpc.RetryInfo", retry_info(3, 0)}}),
         Delay(nanoseconds(3s))},
        {"first match wins",
         status_details(
             {{"x/other", "zz"}, {kRetryUrl, retry_info(4, 0)}, {kRetryUrl, retry_info(9, 0)}}),
         Delay(nanoseconds(4s))},
        {"undecodable RetryInfo", status_details({{kRetryUrl, "\xff\xff"}}), std::nullopt},
        {"undecodable status", "\x0a\xff", std::nullopt},
        {"no details", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retry_info_delay(c.details), c.expected);
    }
}

TEST(GrpcStatus, CodesToFailures) {
    // Code 8 is the one code whose outcome depends on the details: final without RetryInfo,
    // retryable with it. Each code is therefore tried both ways.
    const std::string with_retry = status_details({{kRetryUrl, retry_info(30, 0)}});
    for (int code = 0; code <= 16; ++code) {
        SCOPED_TRACE(code);
        const bool retryable =
            code == 1 || code == 4 || code == 10 || code == 11 || code == 14 || code == 15;
        ExportFailure plain = status_to_export_error(code, "", "");
        EXPECT_EQ(plain.retryable, retryable);
        EXPECT_EQ(plain.retry_after, std::nullopt);
        // The retryable codes do not look at RetryInfo.
        ExportFailure detailed = status_to_export_error(code, "", with_retry);
        EXPECT_EQ(detailed.retryable, retryable || code == 8);
        // The other retryable codes leave the delay empty even though 30 s is on offer in the
        // details.
        EXPECT_EQ(detailed.retry_after.has_value(), code == 8);
    }
    EXPECT_EQ(status_to_export_error(8, "slow down", with_retry),
              (ExportFailure{"code: 'Some resource has been exhausted', message: \"slow down\"",
                             true, nanoseconds(30s)}));
    // An empty message drops the whole message part, including its comma; a message that is
    // present is quoted, with quotes and newlines escaped.
    EXPECT_EQ(grpc_status_text(16, ""),
              "code: 'The request does not have valid authentication credentials'");
    EXPECT_EQ(grpc_status_text(3, "a \"b\"\n"),
              "code: 'Client specified an invalid argument', message: \"a \\\"b\\\"\\n\"");
}

TEST(ProtobufResponse, PartialSuccessOfEachSignal) {
    trace::ExportTraceServiceResponse traces;
    traces.mutable_partial_success()->set_rejected_spans(3);
    traces.mutable_partial_success()->set_error_message("bad spans");
    auto reply = decode_protobuf_response(Signal::Traces, traces.SerializeAsString());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rejected, 3);
    EXPECT_EQ(reply->error_message, "bad spans");
    // No bytes at all is a valid protobuf message with every field at its default, whereas the
    // JSON parser refuses an empty body.
    EXPECT_EQ(decode_protobuf_response(Signal::Logs, "").value().rejected, 0);
    // Unknown fields are skipped.
    EXPECT_TRUE(decode_protobuf_response(Signal::Metrics, std::string("\x78\x01", 2)));
    // 0A opens field 1 and announces 5 bytes, but none follow, so decoding must fail.
    EXPECT_FALSE(decode_protobuf_response(Signal::Metrics, "\x0a\x05"));
}

}  // namespace
}  // namespace tarvex::otlp::transport
