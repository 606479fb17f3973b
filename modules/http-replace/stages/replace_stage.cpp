/*
 * Turns configured replacement rules into a chain of streaming replacers around a response body.
 * On the forward pass run_now reads the settings and, if they hold a rule, leaves them in the
 * context's extensions. On the inverse pass replace_response takes them out, checks whether the
 * response qualifies, wraps its body and adjusts the headers that described the old bytes. That
 * stored state is the only link between the two passes, so without it the response side does
 * nothing, not even record an attribute. The bytes themselves change later, as the wrapped stream
 * is read.
 */
#include "modules/http-replace/stages/replace_stage.hpp"

#include "types/http/body_encoder.hpp"
#include "types/http/uri.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_replace {

namespace obs = observability;

namespace {

using core::ServerConfigurationDirectiveEntry;
using core::StageControl;
using core::StageResult;

// A bare `once` counts as true, and so does one whose first argument is not a boolean; an explicit
// false or a missing `once` leaves the rule replacing every match. If the directive is repeated,
// the first one decides.
bool rule_once(const ServerConfigurationDirectiveEntry& entry) {
    if (!entry.children)
        return false;
    const auto* once = entry.children->find("once");
    if (once == nullptr || once->empty())
        return false;
    const auto& args = once->front().args;
    const bool* flag = args.empty() ? nullptr : args.front().as_boolean();
    return flag ? *flag : true;
}

void count(const http::HttpContext& context, obs::FixedText name, obs::FixedText description) {
    if (!context.emitter)
        return;
    obs::MetricEvent metric;
    metric.name = name;
    metric.description = description;
    metric.unit = "{response}";
    metric.instrument = obs::InstrumentKind::counter();
    metric.value = std::uint64_t{1};
    metric.exemplar_context = http::get_request_trace_context(context);
    obs::emit_event(*context.emitter, std::move(metric));
}

// Needs at < text.size(). Sets length to the byte count of the space found and leaves it alone
// when the answer is false, so callers may use it only after true.
bool is_unicode_space(std::string_view text, std::size_t at, std::size_t& length) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        length = 1;
        return true;
    }
    // The white space of Unicode beyond ASCII, as UTF-8: U+0085, U+00A0, U+1680, U+2000 to
    // U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
    auto starts = [&](std::string_view seq) { return text.substr(at, seq.size()) == seq; };
    // substr stops at the end of the text, so a sequence that would run past it compares unequal.
    for (std::string_view seq : {"\xC2\x85", "\xC2\xA0"}) {
        if (starts(seq)) {
            length = 2;
            return true;
        }
    }
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") ||
        starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
        length = 3;
        return true;
    }
    // These code points share two bytes and differ in the third, 0x80 to 0x8A; the size check
    // comes first because that byte is read directly.
    if (at + 2 < text.size() && text.substr(at, 2) == "\xE2\x80") {
        const auto d = static_cast<unsigned char>(text[at + 2]);
        if (d >= 0x80 && d <= 0x8A) {
            length = 3;
            return true;
        }
    }
    return false;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t length = 0;
    while (!text.empty() && is_unicode_space(text, 0, length))
        text.remove_prefix(length);
    // From the back: find the last non-space code point by scanning forward.
    std::size_t end = 0;
    std::size_t at = 0;
    // end moves only past bytes that are not white space: for "a b " it goes to 1, then 3, and
    // stays there, so inner spaces survive. Stepping by single bytes inside a longer character
    // gives no false match in valid UTF-8, since a continuation byte cannot start any sequence
    // tested.
    while (at < text.size()) {
        if (is_unicode_space(text, at, length)) {
            at += length;
        } else {
            ++at;
            end = at;
        }
    }
    return text.substr(0, end);
}

}  // namespace

ReplaceSettings ReplaceSettings::derive(const core::LayeredConfiguration& configuration) {
    ReplaceSettings out;
    const core::ConfigurationLayers& layers = configuration.layers();
    std::optional<bool> last_modified;
    // Walks from the last layer to the first. Rules and filter types add up over all layers, while
    // for replace_last_modified the first layer met that has it decides, by its last entry.
    for (std::size_t i = layers.size(); i-- > 0;) {
        const core::ServerConfigurationBlock& layer = *layers[i];
        if (const auto* entries = layer.find("replace")) {
            for (const ServerConfigurationDirectiveEntry& entry : *entries) {
                // A rule without two leading string arguments is dropped, and the others still
                // apply.
                if (entry.args.size() < 2 || !entry.args[0].is_string() ||
                    !entry.args[1].is_string())
                    continue;
                out.rules.push_back(std::make_shared<const ReplacePattern>(ReplacePattern{
                    *entry.args[0].as_string(), *entry.args[1].as_string(), rule_once(entry)}));
            }
        }
        if (const auto* entries = layer.find("replace_last_modified");
            entries && !entries->empty() && !last_modified) {
            const auto& args = entries->back().args;
            const bool* flag = args.empty() ? nullptr : args.front().as_boolean();
            last_modified = flag ? *flag : true;
        }
        if (const auto* entries = layer.find("replace_filter_types")) {
            for (const ServerConfigurationDirectiveEntry& entry : *entries) {
                for (const core::ServerConfigurationValue& arg : entry.args) {
                    if (const std::string* text = arg.as_string())
                        out.filter_types.push_back(*text);
                }
            }
        }
    }
    out.replace_last_modified = last_modified.value_or(false);
    // Configured types take the place of the default rather than adding to it.
    if (out.filter_types.empty())
        out.filter_types.emplace_back("text/html");
    return out;
}

bool media_type_matches(std::string_view content_type, const std::vector<std::string>& filters) {
    std::string decoded;
    std::string_view text = content_type;
    if (!http::is_valid_utf8(text)) {
        // Invalid sequences read as U+FFFD, as a UTF-8 decoder with replacement gives them.
        decoded.reserve(text.size() + 8);
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            // The lead byte gives the expected length; 0 marks a continuation byte, which cannot
            // start a character. Testing for 0 below also keeps the loop moving, since i would not
            // advance over an empty piece.
            const std::size_t length = c < 0x80    ? 1
                                       : c >= 0xF0 ? 4
                                       : c >= 0xE0 ? 3
                                       : c >= 0xC0 ? 2
                                                   : 0;
            if (length != 0 && i + length <= text.size() &&
                http::is_valid_utf8(text.substr(i, length))) {
                decoded.append(text.substr(i, length));
                i += length;
            } else {
                decoded.append("\xEF\xBF\xBD");
                ++i;
            }
        }
        text = decoded;
    }
    // Parameters are cut off before trimming, so the space in "text/html ; charset=utf-8" goes
    // too. Without a semicolon the whole value is kept. The comparison below is exact, letter case
    // included.
    const std::string_view type = trim_unicode(text.substr(0, text.find(';')));
    for (const std::string& filter : filters) {
        if (filter == "*" || filter == type)
            return true;
    }
    return false;
}

bool ReplaceStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "replace");
}

boost::asio::awaitable<StageResult> ReplaceStage::run(http::HttpContext& context) {
    // run_now returns a value on its single path, so the dereference holds.
    co_return *run_now(context);
}

std::optional<StageResult> ReplaceStage::run_now(http::HttpContext& context) {
    auto settings = core::settings_for<ReplaceSettings>(context.configuration);
    if (!settings->rules.empty())
        context.extensions.insert(ReplaceRequestState{std::move(settings)});
    return StageControl::Continue;
}

void replace_response(http::HttpContext& context) {
    // Removing the state, not just reading it, makes a second call for the same context return at
    // once, so a body is not wrapped twice.
    std::optional<ReplaceRequestState> state = context.extensions.remove<ReplaceRequestState>();
    if (!state)
        return;
    http::RequestAttributes& attributes = http::request_attributes_mut(context);
    http::HttpResponseMessage* response =
        context.response ? context.response->as_custom() : nullptr;
    if (response == nullptr) {
        attributes.insert_or_assign("tarvex.replace.applied", false);
        return;
    }
    http::HeaderMap& headers = response->headers;
    // The header's presence is enough, whatever its value. As this check precedes the media type,
    // a compressed image is reported as compressed.
    if (headers.contains("content-encoding")) {
        count(context, "tarvex.replace.skipped_compressed",
              "Responses skipped due to Content-Encoding header.");
        attributes.insert_or_assign("tarvex.replace.applied", false);
        attributes.insert_or_assign("tarvex.replace.skip_reason", std::string_view("compressed"));
        return;
    }
    const auto content_type = headers.find("content-type");
    // A response without a Content-Type is skipped even when the filter is "*".
    if (!content_type || !media_type_matches(*content_type, state->settings->filter_types)) {
        count(context, "tarvex.replace.skipped_mime",
              "Responses skipped due to MIME type mismatch.");
        attributes.insert_or_assign("tarvex.replace.applied", false);
        attributes.insert_or_assign("tarvex.replace.skip_reason", std::string_view("mime_type"));
        return;
    }
    // A part of a representation cannot be changed on its own: Content-Range would no longer
    // describe the bytes sent.
    if (response->status == 206 || headers.contains("content-range")) {
        attributes.insert_or_assign("tarvex.replace.applied", false);
        attributes.insert_or_assign("tarvex.replace.skip_reason", std::string_view("range"));
        return;
    }

    // The returns above leave headers and body as they were; changes start here. The old length
    // would be wrong as soon as a replacement differs in size from its search string.
    headers.erase("content-length");
    std::unique_ptr<http::HttpBodyStream> body = http::body_as_stream(std::move(response->body));
    const auto& rules = state->settings->rules;
    // The last rule is wrapped first and sees the original bytes; rules[0] ends up outermost and
    // sees what the others produced. With rules [a to b, b to c], "a b" becomes "a c" and then "b
    // c".
    for (std::size_t i = rules.size(); i-- > 0;)
        body = std::make_unique<BodyReplacer>(std::move(body), rules[i]);
    response->body = http::HttpBody::from_stream(std::move(body));
    if (!state->settings->replace_last_modified)
        headers.erase("last-modified");
    // The bytes are no longer those a strong tag names; a weak tag still says "equivalent".
    if (std::string* etag = headers.find_value_mut("etag");
        etag && etag->size() >= 2 && etag->front() == '"')
        etag->insert(0, "W/");
    // Counted once the replacers are in place, before they have read a byte, so it does not tell
    // whether a match was found.
    count(context, "tarvex.replace.replacements_applied", "Responses successfully modified.");
    attributes.insert_or_assign("tarvex.replace.applied", true);
}

boost::asio::awaitable<core::InverseResult> ReplaceStage::run_inverse(http::HttpContext& context) {
    replace_response(context);
    co_return core::InverseResult{};
}

}  // namespace tarvex::http_replace
