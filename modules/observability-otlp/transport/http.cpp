/*
 * Sends OTLP export requests over HTTP and turns each answer into an export outcome. A request
 * arrives as protobuf bytes, is encoded once for the wire (kept as protobuf or rebuilt as
 * OTLP/JSON, optionally gzipped), and the resulting immutable buffer is shared by every attempt
 * that export_with_retry makes. An attempt posts that buffer, then maps transport errors, status
 * codes and the response body to success, partial success or a failure marked retryable or not.
 * JSON responses go through a streaming parser whose handler keeps only the partial-success
 * members. Encoding, parsing and compression report problems as error results, which become
 * failures without a further attempt.
 */
#include "modules/observability-otlp/transport/http.hpp"

#include <cmath>
#include <span>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <zlib.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "http-client/client.hpp"
#include "modules/observability-otlp/transport/otlp_messages.hpp"
#include "platform/base64.hpp"

#ifndef TARVEX_VERSION_TEXT
// Must be a string literal, because the user-agent value is built by joining adjacent literals at
// compile time. With this fallback the header ends in "/0".
#define TARVEX_VERSION_TEXT "0"
#endif

namespace tarvex::otlp::transport {

namespace asio = boost::asio;
namespace json = boost::json;
namespace pb = google::protobuf;

// ---------------------------------------------------------------------------------------------
// OTLP/JSON encoding

namespace {

// These bytes fields are written as hex in OTLP/JSON, unlike the base64 that protobuf's JSON
// mapping uses for other bytes fields. The names are compared with the descriptor's JSON name,
// hence the camel case.
bool is_id_member(std::string_view name) {
    return name == "traceId" || name == "spanId" || name == "parentSpanId";
}

// Two digits per byte, high half first: the byte 0x5B becomes "5B". An empty input gives an empty
// string.
std::string upper_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Declared ahead because it and message_object call each other: a message field's value is itself
// an object. A negative `index` reads a singular field, any other value reads that element of a
// repeated one.
Result<json::value> field_value(const pb::Message& message, const pb::Reflection& reflection,
                                const pb::FieldDescriptor& field, int index);

// Walks the message by reflection, so the three request types need no code of their own. Unset
// fields are left out and an empty message becomes "{}". The first field that cannot be encoded
// fails the whole object; nothing partial is returned.
Result<json::object> message_object(const pb::Message& message) {
    const pb::Reflection& reflection = *message.GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    // Only fields that hold more than their default (and set oneof members, set optionals).
    reflection.ListFields(message, &fields);
    json::object out;
    out.reserve(fields.size());
    for (const pb::FieldDescriptor* field : fields) {
        json::value value;
        if (field->is_repeated()) {
            json::array items;
            const int size = reflection.FieldSize(message, field);
            items.reserve(static_cast<std::size_t>(size));
            for (int i = 0; i < size; ++i) {
                auto item = field_value(message, reflection, *field, i);
                if (!item)
                    return Unexpected(item.error());
                items.push_back(std::move(*item));
            }
            value = std::move(items);
        } else {
            auto item = field_value(message, reflection, *field, -1);
            if (!item)
                return Unexpected(item.error());
            value = std::move(*item);
        }
        // The descriptor's JSON name is the lowerCamelCase form unless the schema overrides it, so
        // `trace_id` is written as "traceId".
        out.emplace(field->json_name(), std::move(value));
    }
    return out;
}

Result<json::value> field_value(const pb::Message& message, const pb::Reflection& reflection,
                                const pb::FieldDescriptor& field, int index) {
    const bool repeated = index >= 0;
    using F = pb::FieldDescriptor;
    switch (field.cpp_type()) {
        case F::CPPTYPE_INT32:
            return json::value(repeated ? reflection.GetRepeatedInt32(message, &field, index)
                                        : reflection.GetInt32(message, &field));
        case F::CPPTYPE_UINT32:
            return json::value(repeated ? reflection.GetRepeatedUInt32(message, &field, index)
                                        : reflection.GetUInt32(message, &field));
        // 64-bit integers are written as decimal strings, as protobuf's JSON mapping asks, since
        // readers that hold numbers as doubles lose exactness above 2^53. The 32-bit types fit and
        // stay numbers.
        case F::CPPTYPE_INT64:
            return json::value(
                std::to_string(repeated ? reflection.GetRepeatedInt64(message, &field, index)
                                        : reflection.GetInt64(message, &field)));
        case F::CPPTYPE_UINT64:
            return json::value(
                std::to_string(repeated ? reflection.GetRepeatedUInt64(message, &field, index)
                                        : reflection.GetUInt64(message, &field)));
        case F::CPPTYPE_DOUBLE:
        case F::CPPTYPE_FLOAT: {
            double d = field.cpp_type() == F::CPPTYPE_DOUBLE
                           ? (repeated ? reflection.GetRepeatedDouble(message, &field, index)
                                       : reflection.GetDouble(message, &field))
                           : (repeated ? reflection.GetRepeatedFloat(message, &field, index)
                                       : reflection.GetFloat(message, &field));
            // JSON has no number for NaN or the infinities, so they are written as null.
            if (!std::isfinite(d))
                return json::value(nullptr);
            return json::value(d);
        }
        case F::CPPTYPE_BOOL:
            return json::value(repeated ? reflection.GetRepeatedBool(message, &field, index)
                                        : reflection.GetBool(message, &field));
        // Enums are written as their number, not their name, as OTLP/JSON requires. A number the
        // schema does not declare fails the encoding, although the protobuf form can carry it.
        case F::CPPTYPE_ENUM: {
            const int number = repeated ? reflection.GetRepeatedEnumValue(message, &field, index)
                                        : reflection.GetEnumValue(message, &field);
            if (field.enum_type()->FindValueByNumber(number) == nullptr)
                return make_error("Invalid variant {}", number);
            return json::value(number);
        }
        case F::CPPTYPE_STRING: {
            // Reflection may return a reference into `scratch` instead of into the message, so
            // `scratch` has to live as long as `text` is read.
            std::string scratch;
            const std::string& text =
                repeated ? reflection.GetRepeatedStringReference(message, &field, index, &scratch)
                         : reflection.GetStringReference(message, &field, &scratch);
            if (field.type() != F::TYPE_BYTES)
                return json::value(json::string_view(text));
            if (is_id_member(field.json_name()))
                return json::value(upper_hex(text));
            return json::value(platform::encode_base64(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true));
        }
        case F::CPPTYPE_MESSAGE: {
            const pb::Message& inner = repeated
                                           ? reflection.GetRepeatedMessage(message, &field, index)
                                           : reflection.GetMessage(message, &field);
            auto object = message_object(inner);
            if (!object)
                return Unexpected(object.error());
            return json::value(std::move(*object));
        }
    }
    return make_error("unsupported field type");
}

// Compresses the whole input in one stream at level 6, growing the output as needed. Once
// deflateInit2 has succeeded, every way out has to pass deflateEnd, or zlib's internal state
// leaks.
Result<std::string> gzip_bytes(std::string_view input) {
    z_stream stream{};
    // 16 + 15: a gzip wrapper around a 32 KiB window.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return make_error("gzip set-up failed");
    std::string out;
    // Starts at half the input's size, so 1000 bytes get a 500-byte buffer that doubles to 1000 if
    // it fills up. The floor of 64 keeps the size above zero, which doubling could never leave.
    out.resize(std::max<std::size_t>(input.size() / 2, 64));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    std::size_t produced = 0;
    for (;;) {
        if (produced == out.size())
            out.resize(out.size() * 2);
        // Set again on each round because the resize may have moved the buffer.
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(out.size() - produced);
        const int rc = deflate(&stream, Z_FINISH);
        produced = out.size() - stream.avail_out;
        if (rc == Z_STREAM_END)
            break;
        // Z_OK and Z_BUF_ERROR only mean that the output space ran out before the stream was
        // finished, so the loop grows the buffer and calls deflate again with Z_FINISH.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            deflateEnd(&stream);
            return make_error("gzip compression failed");
        }
    }
    deflateEnd(&stream);
    out.resize(produced);
    return out;
}

}  // namespace

Result<std::string> encode_otlp_json(const pb::Message& message) {
    auto object = message_object(message);
    if (!object)
        return Unexpected(object.error());
    std::string out;
    out.reserve(128);
    out = json::serialize(*object);
    return out;
}

// Serialises first and compresses last, so `gzip` applies to either form. The result is immutable
// and shared, which lets several attempts use it without encoding again.
Result<EncodedBody> encode_request_body(const pb::Message& request, bool json, bool gzip) {
    std::string bytes;
    if (json) {
        auto encoded = encode_otlp_json(request);
        if (!encoded)
            return Unexpected(encoded.error());
        bytes = std::move(*encoded);
    } else {
        const std::size_t size = request.ByteSizeLong();
        // SerializeToArray takes its length as an int, so a larger size has to be refused before
        // the cast.
        if (size > static_cast<std::size_t>(INT32_MAX))
            return make_error("message of {} bytes is too large to encode", size);
        bytes.resize(size);
        if (!request.SerializeToArray(bytes.data(), static_cast<int>(size)))
            return make_error("protobuf encoding failed");
    }
    if (gzip) {
        auto compressed = gzip_bytes(bytes);
        if (!compressed)
            return Unexpected(compressed.error());
        bytes = std::move(*compressed);
    }
    return std::make_shared<const std::string>(std::move(bytes));
}

// ---------------------------------------------------------------------------------------------
// Response reading

std::optional<std::uint64_t> parse_retry_after_value(std::string_view value) {
    // Control characters and non-ASCII bytes make the whole value unusable, before any trimming.
    // Tab is let through because it counts as surrounding blank space below.
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return std::nullopt;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    // One leading plus is accepted, so "+5" reads as 5. A lone "+" leaves nothing and gives none.
    if (!value.empty() && value.front() == '+')
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    std::uint64_t seconds = 0;
    for (char c : value) {
        // The date form of Retry-After ends here too: its letters are not digits, so it yields no
        // delay.
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so the sum cannot wrap. After 1844674407370955161 a digit 5
        // still fits and gives exactly UINT64_MAX, while for a digit 6 the bound is
        // 1844674407370955160 and the value is refused.
        if (seconds > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    return seconds;
}

std::optional<std::uint64_t> parse_retry_after(const http::HeaderMap& headers) {
    auto value = headers.find("retry-after");
    if (!value)
        return std::nullopt;
    return parse_retry_after_value(*value);
}

// Makes a bounded excerpt of a response body that is valid UTF-8 whatever the receiver sent. The
// limit counts code points, not bytes, so the result can be up to four times `max_characters`
// bytes long and is never cut inside a character.
std::string error_body_text(std::string_view body, std::size_t max_characters) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    std::size_t characters = 0;
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    const std::size_t n = body.size();
    while (i < n && characters < max_characters) {
        const unsigned char c = p[i];
        std::size_t length = 0;
        // The range allowed for the second byte. Four lead bytes narrow it: E0 and F0 to exclude
        // overlong forms, ED to exclude surrogates, F4 to stay within U+10FFFF. Later bytes use
        // the full 80 to BF.
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            ++characters;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        }
        // The byte cannot start a sequence: a stray continuation byte, C0, C1, or F5 and above. It
        // alone is replaced and reading resumes at the next byte.
        if (length == 0) {
            out.append(replacement);
            ++i;
            ++characters;
            continue;
        }
        // The longest valid prefix of the sequence is replaced by one U+FFFD when the sequence
        // breaks off; the byte that broke it starts the next character.
        std::size_t taken = 1;
        bool valid = true;
        for (; taken < length; ++taken) {
            if (i + taken >= n) {
                valid = false;
                break;
            }
            const unsigned char next = p[i + taken];
            const unsigned char lo = taken == 1 ? low : 0x80;
            const unsigned char hi = taken == 1 ? high : 0xBF;
            if (next < lo || next > hi) {
                valid = false;
                break;
            }
        }
        if (valid)
            out.append(body.substr(i, length));
        else
            out.append(replacement);
        // Skips only the bytes that were accepted. For E2 82 41, `taken` stops at 2, one U+FFFD is
        // written, and 41 is then read as "A".
        i += taken;
        ++characters;
    }
    return out;
}

namespace {

// Reads only what the exporter needs of an OTLP/JSON response while checking the whole text:
// the top-level object's partial success and, inside it, the rejected count and message.
class ResponseHandler {
  public:
    // The parser requires these four limits from its handler. The largest size_t switches them
    // off, leaving the size of the body itself as the bound.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    explicit ResponseHandler(Signal signal) : signal_(signal) {}

    PartialSuccessReply reply;
    std::string problem;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    // Consumes the member named by the last key. For {"partialSuccess":{"rejectedSpans":"3"}} the
    // outer brace makes the depth 1, the key sets `pending_`, and the inner brace sets
    // `partial_depth_` to 2 before the depth follows. An object where a count or message belongs
    // is an error; one under an unknown key is walked and ignored.
    bool on_object_begin(json::error_code& ec) {
        if (depth_ == 0) {
            top_seen_ = true;
        } else if (pending_ == Member::PartialSuccess) {
            partial_depth_ = depth_ + 1;
        } else if (pending_ != Member::None) {
            return fail(ec, "unexpected object");
        }
        pending_ = Member::None;
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        // Compared before the decrement, while the depth is still that of the closing object.
        // Resetting to 0 makes the top level's keys watched again.
        if (depth_ == partial_depth_)
            partial_depth_ = 0;
        --depth_;
        return true;
    }
    bool on_array_begin(json::error_code& ec) {
        if (depth_ == 0)
            return fail(ec, "expected a JSON object");
        if (pending_ != Member::None)
            return fail(ec, "unexpected array");
        // Arrays count towards the depth as well, so an object inside a top-level array sits at
        // depth 3 and its keys can never be taken for partial-success members.
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth_;
        return true;
    }

    // The parser may deliver a key in pieces, for instance around an escape. They are gathered
    // only where keys matter, and on_key adds the last piece.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (watching())
            key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        // Clears what the previous member left, so a value is judged only by its own key.
        pending_ = Member::None;
        if (!watching())
            return true;
        key_.append(s.data(), s.size());
        std::string key = std::move(key_);
        key_.clear();
        if (depth_ == 1 && partial_depth_ == 0) {
            // Both spellings share one flag, so a body that holds "partialSuccess" and
            // "partial_success" fails as a duplicate. The count and message members below work the
            // same way.
            if (key == "partialSuccess" || key == "partial_success") {
                if (partial_seen_)
                    return fail(ec, "duplicate member partialSuccess");
                partial_seen_ = true;
                pending_ = Member::PartialSuccess;
            }
            return true;
        }
        if (key == rejected_camel() || key == rejected_snake()) {
            if (count_seen_)
                return fail(ec, fmt::format("duplicate member {}", rejected_camel()));
            count_seen_ = true;
            pending_ = Member::Count;
        } else if (key == "errorMessage" || key == "error_message") {
            if (message_seen_)
                return fail(ec, "duplicate member errorMessage");
            message_seen_ = true;
            pending_ = Member::Message;
        }
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (pending_ == Member::Count || pending_ == Member::Message)
            text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth_ == 0)
            return fail(ec, "expected a JSON object");
        const Member member = std::exchange(pending_, Member::None);
        if (member == Member::None)
            return true;
        // This is the last piece of the string; earlier ones are already in `text_`, which has to
        // be empty again before the next watched string.
        text_.append(s.data(), s.size());
        std::string text = std::move(text_);
        text_.clear();
        if (member == Member::Message) {
            reply.error_message = std::move(text);
            return true;
        }
        // The count is an int64, which protobuf's JSON mapping writes as a string, so "3" is
        // accepted here and a bare 3 in on_int64.
        if (member == Member::Count) {
            auto count = parse_count(text);
            if (!count)
                return fail(ec, fmt::format("invalid {}", rejected_camel()));
            reply.rejected = *count;
            return true;
        }
        return fail(ec, "partialSuccess must be an object");
    }

    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
        if (depth_ == 0)
            return fail(ec, "expected a JSON object");
        const Member member = std::exchange(pending_, Member::None);
        if (member == Member::Count) {
            reply.rejected = i;
            return true;
        }
        return member == Member::None || fail(ec, "unexpected number");
    }
    // The parser reports an integer here only when it exceeds INT64_MAX, so it cannot be a valid
    // count. Under an unknown key it is still ignored.
    bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
        return scalar(ec, "number out of range");
    }
    // A count written as 3.0 or 3e0 arrives here and is refused, even though its value is whole.
    bool on_double(double, json::string_view, json::error_code& ec) {
        return scalar(ec, "unexpected number");
    }
    bool on_bool(bool, json::error_code& ec) { return scalar(ec, "unexpected boolean"); }
    bool on_null(json::error_code& ec) {
        if (depth_ == 0)
            return fail(ec, "expected a JSON object");
        // null stands for the member's default.
        pending_ = Member::None;
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    enum class Member : std::uint8_t { None, PartialSuccess, Count, Message };

    // True where a key can mean something: directly in the top-level object while outside the
    // partial success, or directly in the partial success itself. Anything nested deeper is only
    // checked for syntax.
    bool watching() const {
        return (depth_ == 1 && partial_depth_ == 0) ||
               (partial_depth_ != 0 && depth_ == partial_depth_);
    }
    // Shared ending for scalars that no watched member accepts: an error at the top level or under
    // a watched key, ignored elsewhere.
    bool scalar(json::error_code& ec, std::string_view what) {
        if (depth_ == 0)
            return fail(ec, "expected a JSON object");
        const Member member = std::exchange(pending_, Member::None);
        return member == Member::None || fail(ec, std::string(what));
    }
    // Returning false with `ec` set is what stops the parser. The error code is generic, so the
    // real reason stays in `problem`, which parse_json_response prefers over the code's own text.
    bool fail(json::error_code& ec, std::string message) {
        problem = std::move(message);
        ec = json::make_error_code(json::error::syntax);
        return false;
    }
    std::string_view rejected_camel() const {
        switch (signal_) {
            case Signal::Logs:
                return "rejectedLogRecords";
            case Signal::Metrics:
                return "rejectedDataPoints";
            case Signal::Traces:
                return "rejectedSpans";
        }
        return {};
    }
    std::string_view rejected_snake() const {
        switch (signal_) {
            case Signal::Logs:
                return "rejected_log_records";
            case Signal::Metrics:
                return "rejected_data_points";
            case Signal::Traces:
                return "rejected_spans";
        }
        return {};
    }
    // Reads an optional sign and decimal digits, refusing anything else, blanks included.
    static std::optional<std::int64_t> parse_count(std::string_view text) {
        bool negative = false;
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        // Nineteen digits are at most 9999999999999999999, which fits in 64 unsigned bits, so the
        // loop below needs no overflow check. Leading zeros count towards the limit.
        if (text.empty() || text.size() > 19)
            return std::nullopt;
        std::uint64_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (negative) {
            // The negative range reaches one further than the positive one: 9223372036854775808 is
            // allowed with a minus. Negating while still unsigned avoids signed overflow for that
            // value.
            if (value > static_cast<std::uint64_t>(INT64_MAX) + 1)
                return std::nullopt;
            return static_cast<std::int64_t>(0 - value);
        }
        if (value > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }

    Signal signal_;
    // Objects and arrays currently open; 0 means the top-level value has not started or is over.
    std::size_t depth_ = 0;
    // The depth of the open partial-success object, or 0 outside it. It never clashes with a real
    // depth, since that object is always at least one level down.
    std::size_t partial_depth_ = 0;
    // The watched member whose value comes next; None when the value can be skipped.
    Member pending_ = Member::None;
    bool top_seen_ = false;
    bool partial_seen_ = false;
    // This flag and the next need no reset, because a second partial-success object is already
    // refused.
    bool count_seen_ = false;
    bool message_seen_ = false;
    std::string key_;
    std::string text_;
};

}  // namespace

// Members that are missing or null leave the reply at its defaults, so "{}" is a full success. An
// empty body is an error, as it holds no JSON value.
Result<PartialSuccessReply> parse_json_response(Signal signal, std::string_view body) {
    json::parse_options options;
    options.max_depth = 128;
    json::basic_parser<ResponseHandler> parser(options, signal);
    json::error_code ec;
    // The first argument says that no more input follows, which makes a truncated text an error
    // instead of a request for more.
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec) {
        if (!parser.handler().problem.empty())
            return make_error(parser.handler().problem);
        return make_error(ec.message());
    }
    // The parser stops after one complete value and reports how much it used; only JSON white
    // space may follow that.
    for (std::size_t i = used; i < body.size(); ++i) {
        const char c = body[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return make_error("trailing characters after the JSON value");
    }
    return std::move(parser.handler().reply);
}

// ---------------------------------------------------------------------------------------------
// Attempts

namespace {

std::string_view content_type(bool json) {
    return json ? "application/json" : "application/x-protobuf";
}

std::optional<std::chrono::nanoseconds> seconds_delay(std::optional<std::uint64_t> seconds) {
    if (!seconds)
        return std::nullopt;
    // Beyond any cap a caller applies; kept from overflowing the nanosecond count.
    constexpr std::uint64_t largest = 9'000'000'000ULL;
    // The cap of 9,000,000,000 seconds is 9.0e18 nanoseconds, just under the 9.22e18 a signed
    // 64-bit count can hold.
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(*seconds, largest)));
}

ExportFailure failure(std::string message, bool retryable,
                      std::optional<std::chrono::nanoseconds> retry_after = std::nullopt) {
    return ExportFailure{std::move(message), retryable, retry_after};
}

}  // namespace

// Makes one request, without any retry. `body` must not be null and must already be in the form
// the headers announce: JSON or protobuf, gzipped or not. `transport` is held by reference across
// the suspension, so it has to outlive the awaited operation.
asio::awaitable<ExportOutcome> http_attempt(const OtlpHttpTransport& transport, Signal signal,
                                            EncodedBody body) {
    http_client::FetchRequest request;
    request.method = "POST";
    request.url = transport.endpoint;
    request.headers.append("content-type", std::string(content_type(transport.json)));
    request.headers.append("accept", std::string(content_type(transport.json)));
    request.headers.append("user-agent", std::string("Tarvex/" TARVEX_VERSION_TEXT));
    if (transport.gzip)
        request.headers.append("content-encoding", "gzip");
    if (transport.authorization)
        request.headers.append("authorization", *transport.authorization);
    request.body = *body;
    request.tls = transport.tls;
    // TLS connections offer h2 beside http/1.1; clear-text ones speak HTTP/1.1.
    request.tls.http2 =
        transport.endpoint.starts_with("https:") || transport.endpoint.starts_with("HTTPS:");
    request.tls.http2_only = false;
    request.connect_timeout = std::nullopt;
    request.head_timeout =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(transport.request_timeout);
    request.timeout = std::nullopt;
    request.max_response_body = OTLP_RESPONSE_SIZE_CAP;

    // A named awaitable leaves no temporary inside the co_await expression, which g++ 12 would
    // destroy twice, as in the gRPC transport.
    auto fetching = http_client::fetch(std::move(request));
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
        const http_client::UpstreamError& error = fetched.error();
        // A bad URL or an oversized response would most likely recur, so neither is retried.
        // Time-outs and the remaining client errors may pass and are.
        if (error.kind() == http_client::UpstreamError::Kind::InvalidUpstreamUrl)
            co_return failure(error.display(), false);
        if (error.kind() == http_client::UpstreamError::Kind::Timeout)
            co_return failure("OTLP request timed out", true);
        if (http_client::is_response_body_too_large(error))
            co_return failure("OTLP response body exceeds the size cap", false);
        co_return failure(fmt::format("client error ({}: {})", error.error_type(), error.display()),
                          true);
    }
    const http_client::FetchResponse& response = *fetched;
    const std::uint16_t status = response.status;
    // The statuses OTLP/HTTP defines as retryable; only these look at Retry-After. Any other
    // status but 200, a 500 or a 204 included, is final.
    if (status == 429 || status == 502 || status == 503 || status == 504)
        co_return failure(fmt::format("OTLP receiver returned HTTP {}", status), true,
                          seconds_delay(parse_retry_after(response.headers)));
    if (status != 200)
        co_return failure(fmt::format("OTLP receiver returned HTTP {}: {}", status,
                                      error_body_text(response.body)),
                          false);
    // The decoder follows the encoding the request was sent in; the response's own content type is
    // not consulted.
    auto reply = transport.json ? parse_json_response(signal, response.body)
                                : decode_protobuf_response(signal, response.body);
    if (!reply)
        co_return failure(
            fmt::format("could not parse OTLP response body: {}", reply.error().message()), false);
    // A count of zero or below is a full success, and a message that came with it is dropped.
    if (reply->rejected >= 1)
        co_return ExportPartialSuccess{reply->rejected, std::move(reply->error_message)};
    co_return ExportSuccess{};
}

namespace {

// The signal's request message decoded from its protobuf bytes, for the OTLP/JSON form.
template <typename Request>
Result<EncodedBody> json_of(const std::string& bytes, bool gzip) {
    Request request;
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
        !request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return make_error("invalid protobuf request");
    // Fields this build's schema does not know survive the protobuf decoding as unknown fields but
    // are not listed by reflection, so the JSON form leaves them out.
    return encode_request_body(request, true, gzip);
}

// Turns the protobuf bytes into what goes on the wire. Without JSON or gzip it returns the same
// shared buffer, uncopied. `request` must not be null; the caller checks that first.
Result<EncodedBody> encoded_body(Signal signal, const EncodedBody& request, bool json, bool gzip) {
    if (json) {
        switch (signal) {
            case Signal::Logs:
                return json_of<opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest>(
                    *request, gzip);
            case Signal::Metrics:
                return json_of<
                    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest>(
                    *request, gzip);
            case Signal::Traces:
                return json_of<
                    opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest>(*request,
                                                                                           gzip);
        }
        return make_error("unknown signal");
    }
    if (!gzip)
        return request;
    auto compressed = gzip_bytes(*request);
    if (!compressed)
        return Unexpected(compressed.error());
    return std::make_shared<const std::string>(std::move(*compressed));
}

}  // namespace

// Encodes before the first attempt, so an encoding failure costs no request and is never retried.
// `transport` and `policy` are references and must stay alive until the whole export, waits
// included, is over.
asio::awaitable<ExportOutcome> export_encoded_over_http(const OtlpHttpTransport& transport,
                                                        Signal signal, EncodedBody request,
                                                        const RetryPolicy& policy,
                                                        ExportDeadline deadline) {
    if (!request)
        co_return failure("could not encode OTLP request: no request", false);
    auto body = encoded_body(signal, request, transport.json, transport.gzip);
    if (!body)
        co_return failure(fmt::format("could not encode OTLP request: {}", body.error().message()),
                          false);
    EncodedBody shared = std::move(*body);
    // Each attempt gets its own reference to the same encoded bytes. The function object lives in
    // this coroutine's frame, which stays alive while export_with_retry uses it by reference.
    ExportAttempt attempt = [&transport, signal, shared]() {
        return http_attempt(transport, signal, shared);
    };
    co_return co_await export_with_retry(attempt, policy, deadline);
}

}  // namespace tarvex::otlp::transport
