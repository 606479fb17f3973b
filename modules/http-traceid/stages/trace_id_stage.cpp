/*
 * Puts the trace id of a request on its answer as a header, in two passes. The forward pass
 * derives the settings from the layered configuration and leaves a TraceIdHeaderSettings in the
 * context's extensions when the configuration and the request allow the header. The inverse pass
 * takes that object out and sets the header on the answer it finds, or does nothing if there is no
 * object, so the forward pass must come first. Both passes let the request go on.
 */
#include "modules/http-traceid/stages/trace_id_stage.hpp"

#include "core/layered_configuration.hpp"
#include "modules/http-server/handler/span_attributes.hpp"
#include "types/http/header_map.hpp"
#include "types/http/trace_context.hpp"

namespace tarvex::http_traceid {

namespace {

// RFC 9110 tchar: "!#$%&'*+-.^_`|~", digits and letters.
bool is_token_char(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // The view's length excludes the literal's closing zero, so a zero byte is refused too.
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The first argument of an option entry: none, the Boolean true or anything else turns it on,
// only the Boolean false turns it off.
bool option_on(const core::ServerConfigurationDirectiveEntry& entry) {
    if (entry.args.empty()) {
        return true;
    }
    // A value of another type gives null here, so the string "no" counts as on.
    const bool* flag = entry.args.front().as_boolean();
    return flag == nullptr || *flag;
}

// Takes the first entry, unlike the directive itself, where the last one counts. The pointer
// refers into the block and is valid only while the block lives.
const core::ServerConfigurationDirectiveEntry* first_entry(
    const core::ServerConfigurationBlock& block, std::string_view name) {
    const auto* entries = block.find(name);
    return entries == nullptr || entries->empty() ? nullptr : &entries->front();
}

}  // namespace

// Checks and lowers in one go, so "X-Trace" becomes "x-trace". A single bad byte discards the
// whole name, and nothing is repaired.
std::optional<std::string> parse_header_name(std::string_view name) {
    if (name.empty()) {
        return std::nullopt;
    }
    std::string out(name);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (!is_token_char(byte)) {
            return std::nullopt;
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

TraceIdHeaderConfig TraceIdHeaderConfig::derive(const core::LayeredConfiguration& configuration) {
    TraceIdHeaderConfig out;
    // Returning nullopt passes the search on to the next layer. An entry that says false is still
    // a find, so it ends the search and can switch off what an outer layer switched on.
    auto entry =
        core::lookup_layered(configuration,
                             [](const core::ServerConfigurationBlock& block)
                                 -> std::optional<const core::ServerConfigurationDirectiveEntry*> {
                                 const auto* entries = block.find("trace_id_header");
                                 if (entries == nullptr || entries->empty()) {
                                     return std::nullopt;
                                 }
                                 // The last entry of a block wins, so a later line overrides an
                                 // earlier one.
                                 return &entries->back();
                             });
    if (!entry) {
        return out;
    }
    // The entry still belongs to the configuration, so whatever is needed from it is copied into
    // out.
    const core::ServerConfigurationDirectiveEntry& chosen = **entry;
    if (!chosen.args.empty()) {
        if (const bool* flag = chosen.args.front().as_boolean(); flag != nullptr && !*flag) {
            return out;
        }
    }
    out.enabled = true;
    if (!chosen.children) {
        return out;
    }
    if (const auto* name = first_entry(*chosen.children, "header_name");
        name != nullptr && !name->args.empty()) {
        // A name that is not a string or fails the check keeps the default; the header itself
        // stays on.
        if (const std::string* text = name->args.front().as_string()) {
            if (auto parsed = parse_header_name(*text)) {
                out.header_name = std::move(*parsed);
            }
        }
    }
    if (const auto* reflect = first_entry(*chosen.children, "reflect_request")) {
        out.reflect = option_on(*reflect);
    }
    return out;
}

// Standing ahead of these five stages means the settings are stored before they act, so the
// inverse pass has them for an answer given there.
std::vector<core::StageConstraint> TraceIdStage::constraints() const {
    return {core::StageConstraint::after("rewrite"),
            core::StageConstraint::before("rate_limit"),
            core::StageConstraint::before("basicauth"),
            core::StageConstraint::before("cache"),
            core::StageConstraint::before("reverse_proxy"),
            core::StageConstraint::before("forward_proxy")};
}

// Looks for the directive, not its value: a block with "trace_id_header false" applies too, and
// derive settles the rest.
bool TraceIdStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "trace_id_header");
}

void decide_trace_id_header(http::HttpContext& context) {
    auto config = core::settings_for<TraceIdHeaderConfig>(context.configuration);
    if (!config->enabled) {
        return;
    }
    if (!config->reflect) {
        // The flag records whether the request asked for the header: false here, true below. The
        // configuration is moved away, so it must not be read after this line.
        context.extensions.insert(TraceIdHeaderSettings{std::move(config), false});
        return;
    }
    // Without a request nobody can have asked, so nothing is stored and the inverse pass stays
    // idle.
    if (!context.request) {
        return;
    }
    // Exactly "1": a header field value is valid UTF-8 when it is this one byte.
    const auto asked = context.request->headers.find(kTraceReflectHeader);
    if (asked && *asked == "1") {
        context.extensions.insert(TraceIdHeaderSettings{std::move(config), true});
    }
}

void write_trace_id_header(http::HttpContext& context) {
    // The settings are removed, not just read, so a second inverse pass would write nothing.
    std::optional<TraceIdHeaderSettings> settings =
        context.extensions.remove<TraceIdHeaderSettings>();
    if (!settings) {
        return;
    }
    const http::RequestTrace* trace = context.extensions.get<http::RequestTrace>();
    // A trace id in the W3C format has 32 hex digits. Any other length ends the pass before the
    // slot is touched, so an empty slot does not become a 404 for want of an id.
    if (trace == nullptr || trace->trace_id.size() != 32) {
        return;
    }
    const std::string_view value = trace->trace_id.view();
    if (!http::is_writable_header_value(value)) {
        return;
    }
    if (!context.response) {
        context.response = http::HttpResponse::builtin_error(404);
    }
    if (http::HttpResponseMessage* full = context.response->as_custom()) {
        // Setting replaces the values already under this name, so an id sent by an upstream does
        // not remain beside this one.
        full->headers.set(settings->header_name(), std::string(value));
    } else if (http::BuiltinError* status = context.response->as_builtin_error()) {
        if (!status->headers) {
            status->headers.emplace();
        }
        status->headers->set(settings->header_name(), std::string(value));
    }
    // Also for an abort, which carries no header: the attribute says the stage acted.
    if (http::RequestAttributes* attributes = http_server::span_attributes(context)) {
        (*attributes)[kTraceIdInjectedAttribute] = true;
    }
}

// The forward work never suspends, so it can be done here without a coroutine. run does the same
// for a caller that awaits, and changes belong in the shared function to keep the two alike.
std::optional<core::StageResult> TraceIdStage::run_now(http::HttpContext& context) {
    decide_trace_id_header(context);
    return core::StageResult{core::StageControl::Continue};
}

boost::asio::awaitable<core::StageResult> TraceIdStage::run(http::HttpContext& context) {
    decide_trace_id_header(context);
    co_return core::StageControl::Continue;
}

// Reports success even when nothing was written, since missing settings or a missing trace id are
// not errors.
boost::asio::awaitable<core::InverseResult> TraceIdStage::run_inverse(http::HttpContext& context) {
    write_trace_id_header(context);
    co_return core::InverseResult{};
}

}  // namespace tarvex::http_traceid
