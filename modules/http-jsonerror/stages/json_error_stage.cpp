/*
 * Answers an HTTP error with a JSON document built from the configured settings and fixed status
 * texts. `run_now` does the work: it merges the `json_errors` entries of all layers, renders the
 * document for the status, then fills in the response with its headers and body. It returns
 * Continue and changes nothing when a response already exists or the merged settings are missing
 * or disabled. The texts come from static tables, with fallback wording for statuses that have no
 * row.
 */
#include "modules/http-jsonerror/stages/json_error_stage.hpp"

#include <fmt/format.h>

namespace tarvex::http_jsonerror {

namespace {

using core::StageControl;
using core::StageResult;

struct StatusText {
    std::uint16_t status;
    std::string_view reason;
    std::string_view description;
};

// Rows are found by comparing the status, so their order does not affect the result, but a second
// row for the same status would never be reached. A status without a row, such as 419, gets the
// reason "Unknown" and the fallback description.
constexpr StatusText status_texts[] = {
    {400, "Bad Request", "The request was invalid."},
    {401, "Unauthorized", "Authentication is required to access the resource."},
    {402, "Payment Required", "Payment is required to access the resource."},
    {403, "Forbidden", "You're not authorized to access this resource."},
    {404, "Not Found", "The requested resource wasn't found."},
    {405, "Method Not Allowed", "The request method is not allowed for this resource."},
    {406, "Not Acceptable", "The server cannot provide a response in an acceptable format."},
    {407, "Proxy Authentication Required", "Proxy authentication is required."},
    {408, "Request Timeout", "The request took too long and timed out."},
    {409, "Conflict", "There's a conflict with the current state of the server."},
    {410, "Gone", "The requested resource has been permanently removed."},
    {411, "Length Required", "The request must include a Content-Length header."},
    {412, "Precondition Failed", "The request doesn't meet the server's preconditions."},
    {413, "Payload Too Large", "The request is too large for the server to process."},
    {414, "URI Too Long", "The requested URL is too long."},
    {415, "Unsupported Media Type", "The server doesn't support the request's media type."},
    {416, "Range Not Satisfiable", "The requested content range is invalid or unavailable."},
    {417, "Expectation Failed", "The expectation in the Expect header couldn't be met."},
    {418, "I'm a teapot", "This server refuses to make coffee!"},
    {421, "Misdirected Request", "The request was directed to the wrong server."},
    {422, "Unprocessable Entity", "The server couldn't process the provided content."},
    {423, "Locked", "The requested resource is locked."},
    {424, "Failed Dependency", "The request failed due to a dependency on another failed request."},
    {425, "Too Early", "The server refuses to process a request that might be replayed."},
    {426, "Upgrade Required", "The client must upgrade its protocol to proceed."},
    {428, "Precondition Required", "A precondition is required for this request."},
    {429, "Too Many Requests", "Too many requests were sent in a short period."},
    {431, "Request Header Fields Too Large", "The request headers are too large."},
    {451, "Unavailable For Legal Reasons",
     "Access to this resource is restricted due to legal reasons."},
    {500, "Internal Server Error", "The server encountered an unexpected error."},
    {501, "Not Implemented", "The server doesn't support the requested functionality."},
    {502, "Bad Gateway", "The server, acting as a gateway, received an invalid response."},
    {503, "Service Unavailable", "The server is temporarily unavailable. Try again later."},
    {504, "Gateway Timeout", "The server, acting as a gateway, timed out waiting for a response."},
    {505, "HTTP Version Not Supported", "The HTTP version used in the request isn't supported."},
    {506, "Variant Also Negotiates", "The Variant header caused a content negotiation loop."},
    {507, "Insufficient Storage", "The server lacks sufficient storage to complete the request."},
    {508, "Loop Detected", "The server detected an infinite loop while processing the request."},
    {509, "Unknown", "Bandwidth limit exceeded on the server."},
    {510, "Not Extended", "The server requires an extended HTTP request."},
    {511, "Network Authentication Required", "Authentication is required to access the network."},
};

// The standard reasons below 400, for statuses that reach the stage by some other way.
constexpr std::pair<std::uint16_t, std::string_view> low_reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
};

// The pointer refers to a row of the static table, so it stays valid after the call. It is null
// when the status has no row, which callers must test.
const StatusText* find_status(std::uint16_t status) {
    for (const StatusText& text : status_texts) {
        if (text.status == status)
            return &text;
    }
    return nullptr;
}

// Appends the text with its surrounding quotes, so callers add only keys, colons and commas. The
// byte is made unsigned first: where `char` is signed, bytes from 0x80 up would be negative, pass
// the `< 0x20` test and be escaped. As it is, the bytes of UTF-8 text are copied unchanged.
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (c < 0x20)
                    out.append(fmt::format("\\u{:04x}", c));
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
}

// Replaces every `{status}` and copies the rest. For "/errors/{status}" and 404, the first search
// finds 8, so "/errors/" and "404" are appended and `at` becomes 16, the end of the text; the next
// search fails and an empty tail is added. A URI without the placeholder, such as "about:blank",
// comes back unchanged.
std::string replace_status(std::string_view type_uri, std::uint16_t status) {
    constexpr std::string_view placeholder = "{status}";
    const std::string code = std::to_string(status);
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t found = type_uri.find(placeholder, at);
        if (found == std::string_view::npos)
            break;
        out.append(type_uri.substr(at, found - at)).append(code);
        at = found + placeholder.size();
    }
    // `at` is at most the length of the URI here, which `substr` accepts, so a placeholder at the
    // very end does not throw.
    out.append(type_uri.substr(at));
    return out;
}

// Gives null when the name is absent or its first entry has no argument, so callers keep the value
// they have. Only the first entry counts: with `format simple` followed by `format problem` in one
// block, `simple` is used.
const core::ServerConfigurationValue* first_argument(const core::ServerConfigurationBlock& block,
                                                     std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || entries->front().args.empty())
        return nullptr;
    return &entries->front().args.front();
}

// Fields that type or frame the body: the document has its own, and a second would contradict it.
bool is_framing_field(std::string_view name) {
    return http::iequals(name, "content-type") || http::iequals(name, "content-length") ||
           http::iequals(name, "transfer-encoding");
}

}  // namespace

// The error table is tried first, then the lower statuses. The returned view points at a string
// literal, so it never expires.
std::string_view status_reason(std::uint16_t status) noexcept {
    if (const StatusText* text = find_status(status))
        return text->reason;
    for (const auto& [code, reason] : low_reasons) {
        if (code == status)
            return reason;
    }
    return "Unknown";
}

// Only the error table holds descriptions: 304 has the reason "Not Modified" but gets the fallback
// text here.
std::string_view status_description(std::uint16_t status) noexcept {
    if (const StatusText* text = find_status(status))
        return text->description;
    return "No description found for the status code.";
}

std::optional<JsonErrorSettings> resolve_json_error_settings(
    const core::LayeredConfiguration& configuration) {
    const core::ConfigurationLayers& layers = configuration.layers();
    std::optional<JsonErrorSettings> settings;
    // The test compares before it decrements, so the body sees the last index down to 0 and is
    // skipped when there are no layers. Later visits overwrite earlier ones, setting by setting.
    // If layer 1 has `format simple` and layer 0 has just `json_errors false`, the result is
    // disabled but still has the Simple format.
    for (std::size_t i = layers.size(); i-- > 0;) {
        const auto* entries = layers[i]->find("json_errors");
        if (entries == nullptr)
            continue;
        for (const core::ServerConfigurationDirectiveEntry& entry : *entries) {
            if (!settings)
                settings.emplace();
            const bool* flag = entry.args.empty() ? nullptr : entry.args.front().as_boolean();
            // Unlike the other settings, this one is written by each entry: an entry without a
            // boolean switches the feature on, even if one visited before had set it to false.
            settings->enabled = flag ? *flag : true;
            if (!entry.children)
                continue;
            const core::ServerConfigurationBlock& block = *entry.children;
            if (const auto* format = first_argument(block, "format")) {
                // Text that is neither of the two names leaves the format as it was, which is
                // Problem if nothing has set it yet.
                if (const std::string* text = format->as_string()) {
                    if (*text == "simple")
                        settings->format = JsonErrorFormat::Simple;
                    else if (*text == "problem")
                        settings->format = JsonErrorFormat::Problem;
                }
            }
            if (const auto* type_uri = first_argument(block, "type_uri")) {
                if (const std::string* text = type_uri->as_string())
                    settings->type_uri = *text;
            }
            if (const auto* trace = first_argument(block, "trace_id")) {
                if (const bool* on = trace->as_boolean())
                    settings->trace_id = *on;
            }
        }
    }
    return settings;
}

// Keys are written in sorted order by hand, so a new member has to be put in its sorted place in
// both branches. Status 404 in Simple format without a trace ID gives {"detail":"The requested
// resource wasn't found.","error":"Not Found","status":404}. The type URI is used in the Problem
// format only.
std::string json_error_document(const JsonErrorSettings& settings, std::uint16_t status,
                                std::optional<std::string_view> trace_id) {
    std::string out;
    out.reserve(160);
    out.append("{\"detail\":");
    append_json_string(out, status_description(status));
    if (settings.format == JsonErrorFormat::Simple) {
        out.append(",\"error\":");
        append_json_string(out, status_reason(status));
        out.append(",\"status\":").append(std::to_string(status));
        if (trace_id) {
            out.append(",\"trace_id\":");
            append_json_string(out, *trace_id);
        }
    } else {
        out.append(",\"status\":").append(std::to_string(status));
        out.append(",\"title\":");
        append_json_string(out, status_reason(status));
        if (trace_id) {
            out.append(",\"trace_id\":");
            append_json_string(out, *trace_id);
        }
        out.append(",\"type\":");
        append_json_string(out, replace_status(settings.type_uri, status));
    }
    out.push_back('}');
    return out;
}

// Looks only for the presence of the directive in this one block; whether the feature is on is
// decided later in `run_now`, from all layers.
bool JsonErrorStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "json_errors");
}

// The dereference relies on `run_now` returning a value on every path. A path that returned an
// empty optional would have to be handled here first.
boost::asio::awaitable<StageResult> JsonErrorStage::run(http::HttpErrorContext& context) {
    co_return *run_now(context);
}

std::optional<StageResult> JsonErrorStage::run_now(http::HttpErrorContext& context) {
    // A response that is already set is kept, and the settings are not even resolved.
    if (context.response)
        return StageControl::Continue;
    const std::optional<JsonErrorSettings> settings =
        resolve_json_error_settings(context.configuration);
    if (!settings || !settings->enabled)
        return StageControl::Continue;
    std::optional<std::string_view> trace;
    // An absent trace or an empty ID leaves `trace` unset, so the member is omitted rather than
    // written as an empty string. The view borrows from the context and is copied into the
    // document below.
    if (settings->trace_id && context.trace && !context.trace->trace_id.empty())
        trace = context.trace->trace_id.view();
    std::string document = json_error_document(*settings, context.status, trace);

    http::HttpResponseMessage message;
    message.status = context.status;
    message.headers.append("content-type", settings->format == JsonErrorFormat::Simple
                                               ? "application/json"
                                               : "application/problem+json");
    // The length must be taken before the document is moved into the body further down. It counts
    // bytes, as the header requires, after escaping.
    message.headers.append("content-length", std::to_string(document.size()));
    // The remaining fields of the context are appended after the two set above. Names are compared
    // without regard to case, so a `Content-Type` from the context is dropped and the JSON type
    // stays the only one.
    if (context.headers) {
        for (const http::HeaderField& field : *context.headers) {
            if (!is_framing_field(field.name))
                message.headers.append(field.name, field.value);
        }
    }
    message.body = http::HttpBody::from_buffer(std::move(document));
    // The response is stored only once it is complete, and this is the only path that returns
    // Stop.
    context.response = std::move(message);
    return StageControl::Stop;
}

}  // namespace tarvex::http_jsonerror
