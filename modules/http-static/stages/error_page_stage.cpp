/*
 * Looks for a configured page file for an error status and makes it the response. `run` walks the
 * `error_page` entries in the order collected, and the first one that yields a path, names the
 * status and opens as a usable file wins; an entry that fails any of these gives way to the next.
 * The file is streamed from its descriptor unless trace placeholders are to be filled in, which
 * needs the whole text in memory. If no entry works, the response stays unset and the stage
 * continues.
 */
#include "modules/http-static/stages/error_page_stage.hpp"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "core/layered_configuration.hpp"
#include "modules/http-static/util/file_stream.hpp"
#include "modules/http-static/util/settings.hpp"
#include "types/http/file_descriptor.hpp"
#include "types/http/interpolation.hpp"
#include "types/http/uri.hpp"

namespace tarvex::http_static {

namespace {

using core::StageControl;
using core::StageResult;

// Works in one pass from left to right: the search goes on in the old text after each match, so a
// `to` that contains `from` is not replaced again. `from` must not be empty, or the position would
// never advance. A text without a match is left alone, with no copy made.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    bool changed = false;
    while (true) {
        const std::size_t found = text.find(from, at);
        if (found == std::string::npos)
            break;
        if (!changed) {
            out.reserve(text.size());
            changed = true;
        }
        out.append(text, at, found - at).append(to);
        at = found + from.size();
    }
    if (changed) {
        out.append(text, at, std::string::npos);
        text = std::move(out);
    }
}

// The whole file, read from the open descriptor; none on a read error.
boost::asio::awaitable<std::optional<std::string>> read_whole(SharedFile& file) {
    std::string text;
    while (true) {
        // The number of bytes gathered is the next offset, and an empty piece marks the end.
        auto piece = co_await read_file_at(file, text.size(), file_chunk_size);
        if (!piece)
            co_return std::nullopt;
        if (piece->empty())
            co_return text;
        text += *piece;
    }
}

}  // namespace

bool error_page_code_matches(const core::ServerConfigurationValue& code, std::uint16_t status) {
    // Compared at 64 bits, so 65940 does not pass for 404 as it would if cut to 16 bits.
    if (const std::int64_t* number = code.as_number())
        return *number == status;
    const std::string* text = code.as_string();
    if (text == nullptr)
        return false;
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    // Refuses "" and a lone "+", which the loop would otherwise read as 0.
    if (digits.empty())
        return false;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the next step reaches at most 655359 and `value` cannot
        // overflow, however long the string is.
        if (value > 65535)
            return false;
    }
    return value == status;
}

std::optional<std::string> error_page_path(const core::ServerConfigurationValue& value,
                                           const http::RequestVariables& variables) {
    // A plain string holds no request values, so it is returned without the component check below.
    if (const std::string* text = value.as_string())
        return *text;
    const auto* parts = value.as_interpolated();
    if (parts == nullptr)
        return std::nullopt;
    std::string out;
    // The byte ranges that request variables filled in: their values may come from the
    // request (a map or set_var capture of a header).
    std::vector<std::pair<std::size_t, std::size_t>> filled;
    for (const core::InterpolationPart& part : *parts) {
        if (part.kind == core::InterpolationPart::Kind::String) {
            out.append(part.text);
            continue;
        }
        const std::string_view name = part.text;
        // The lookup drops the "env." prefix, but the text kept for an unset variable has it:
        // "{{env.NAME}}".
        if (name.substr(0, 4) == "env.") {
            if (auto env = http::environment_variable(name.substr(4)))
                out.append(*env);
            else
                out.append("{{").append(name).append("}}");
            continue;
        }
        auto found = variables.find(name);
        if (found != variables.end()) {
            // Recorded before the append, while out.size() is still the value's first byte. The
            // end is exclusive: "../x" after "/srv/pages/" gives 11 to 15.
            filled.emplace_back(out.size(), out.size() + found->second.size());
            out.append(found->second);
        } else {
            out.append(name);
        }
    }
    // With no request variables filled in, a ".." from the configuration or the environment is
    // kept.
    if (filled.empty())
        return out;
    // A filled-in value may name folders below the configured part of the path, but never
    // climb out of it: a "." or ".." component that a value touches, or a NUL, gives no path.
    if (out.find('\0') != std::string::npos)
        return std::nullopt;
    // Walks the components between slashes and refuses a dot component that overlaps a filled
    // range. In "/srv/pages/../x" the ".." covers 11 to 13, inside the range 11 to 15. Joined
    // pieces are caught too: "/srv/." followed by the value "." gives a ".." at 5 to 7, which
    // meets the range 6 to 7. A configured ".." that no value touches passes.
    std::size_t start = 0;
    while (start <= out.size()) {
        std::size_t end = out.find('/', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string_view component(out.data() + start, end - start);
        if (component == "." || component == "..") {
            for (const auto& [from, to] : filled) {
                if (from < end && to > start)
                    return std::nullopt;
            }
        }
        start = end + 1;
    }
    return out;
}

std::string substitute_trace_placeholders(std::string page, std::string_view trace_id,
                                          std::string_view span_id) {
    replace_all(page, "{{trace.id}}", trace_id);
    replace_all(page, "{{trace.spanid}}", span_id);
    return page;
}

boost::asio::awaitable<StageResult> ErrorPageStage::run(http::HttpErrorContext& context) {
    if (context.response)
        co_return StageControl::Continue;
    const std::uint16_t status = context.status;
    const bool placeholders = setting_flag(context.configuration, "error_page_placeholders");
    const auto candidates = core::collect_directive_entries(context.configuration, "error_page");

    for (const core::ServerConfigurationDirectiveEntry* entry : candidates) {
        const auto& args = entry->args;
        // An entry needs at least one code and, as its last argument, the path.
        if (args.size() < 2)
            continue;
        std::optional<std::string> path = error_page_path(args.back(), context.variables);
        if (!path)
            continue;
        bool named = false;
        // The bound leaves out the last argument, so a path that looks like a number is not taken
        // for a code.
        for (std::size_t i = 0; i + 1 < args.size() && !named; ++i)
            named = error_page_code_matches(args[i], status);
        if (!named)
            continue;
        // The page path is the operator's own; the serving root does not bound it.
        auto opened = co_await http::file_descriptor_metadata(std::filesystem::path(), *path,
                                                              http::SymlinkPolicy::Allowed);
        if (!opened)
            continue;
        const http::FileMetadata& metadata = opened->second;
        if (metadata.is_directory() || S_ISLNK(metadata.mode))
            continue;  // the descriptor goes back to the cache

        http::HttpResponseMessage message;
        // A status outside 100 to 999 is sent as 200, though the entry was matched against the
        // original number.
        message.status = status >= 100 && status <= 999 ? status : 200;
        message.headers.append("content-type", "text/html");

        auto file = std::make_shared<SharedFile>(std::move(opened->first));
        std::optional<std::string> substituted;
        // If the read fails or the text is not UTF-8, `substituted` stays empty and the file is
        // streamed unchanged from offset 0.
        if (placeholders && context.trace) {
            std::optional<std::string> whole = co_await read_whole(*file);
            if (whole && http::is_valid_utf8(*whole)) {
                substituted = substitute_trace_placeholders(
                    std::move(*whole), context.trace->trace_id, context.trace->span_id);
            }
        }
        if (substituted) {
            // Filling in placeholders can change the length, so the size from the metadata no
            // longer applies.
            message.headers.append("content-length", std::to_string(substituted->size()));
            message.body = http::HttpBody::from_buffer(std::move(*substituted));
        } else {
            message.headers.append("content-length", std::to_string(metadata.size));
            // An empty file is answered with a content length of 0 and no body stream.
            if (metadata.size > 0) {
                message.body = http::HttpBody::from_stream(
                    std::make_unique<FileStream>(std::move(file), 0, metadata.size));
            }
        }
        if (context.headers) {
            for (const http::HeaderField& field : *context.headers)
                message.headers.append(field.name, field.value);
        }
        context.response = std::move(message);
        co_return StageControl::Stop;
    }
    co_return StageControl::Continue;
}

}  // namespace tarvex::http_static
