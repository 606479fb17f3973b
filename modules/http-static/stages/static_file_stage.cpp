#include "modules/http-static/stages/static_file_stage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>

#include <fmt/format.h>

#include "modules/http-server/handler/span_attributes.hpp"
#include "modules/http-static/stages/static_outcome.hpp"
#include "modules/http-static/util/etag.hpp"
#include "modules/http-static/util/file_stream.hpp"
#include "modules/http-static/util/mime_types.hpp"
#include "modules/http-static/util/negotiation.hpp"
#include "modules/http-static/util/range.hpp"
#include "modules/http-static/util/settings.hpp"
#include "platform/http_date.hpp"
#include "types/http/body_encoder.hpp"

namespace tarvex::http_static {

namespace {

using core::StageControl;
using core::StageResult;

constexpr std::string_view vary_all =
    "Accept-Encoding, If-Match, If-Modified-Since, If-None-Match, If-Range, If-Unmodified-Since, "
    "Range";
constexpr std::string_view vary_tags =
    "If-Match, If-Modified-Since, If-None-Match, If-Range, If-Unmodified-Since, Range";
constexpr std::string_view vary_coding =
    "Accept-Encoding, If-Modified-Since, If-Range, If-Unmodified-Since, Range";
constexpr std::string_view vary_dates = "If-Modified-Since, If-Range, If-Unmodified-Since, Range";
// Every part of a multipart answer costs a read and a part head of its own: a field of
// thousands of tiny ranges would cost the server far more than sending the file. Beyond this
// many the field is ignored and the whole file follows, as for a field that is not read.
constexpr std::size_t max_answered_ranges = 100;

// The directives the stage reads, read once per configuration.
struct StaticSettings {
    bool has_root = false;
    bool compressed = true;
    bool etags = true;
    bool precompressed = false;
    std::optional<std::string> cache_control;
    bool cache_control_writable = false;
    MimeMappings mime;
    // A mapping that is not a usable header value, whose warning goes out with every request
    // that meets it.
    bool mime_warns = false;

    static StaticSettings derive(const core::LayeredConfiguration& configuration) {
        StaticSettings out;
        out.has_root = setting_value(configuration, "root") != nullptr;
        out.compressed = setting_on_unless_false(configuration, "compressed");
        out.etags = setting_on_unless_false(configuration, "etag");
        out.precompressed = setting_flag(configuration, "precompressed");
        out.mime = MimeMappings::derive(configuration);
        out.mime_warns = std::any_of(out.mime.mappings.begin(), out.mime.mappings.end(),
                                     [](const MimeMappings::Mapping& m) { return !m.writable; });
        if (const auto* value = setting_value(configuration, "file_cache_control")) {
            if (const std::string* text = value->as_string()) {
                out.cache_control = *text;
                out.cache_control_writable = http::is_writable_header_value(*text);
            }
        }
        return out;
    }
};

// A header value that becomes the field's string where the field is made: a string made first
// would be moved into the field and then destroyed. The map copies it into the room its line's
// string kept from an earlier map.
struct ValueText {
    std::string_view text;
    operator std::string() const { return std::string(text); }
    operator std::string_view() const { return text; }
};

// Everything one answer needs, read once.
struct Answer {
    http::HttpFileContext& context;
    const http::HttpRequest& request;
    const StaticSettings& settings;
    std::optional<std::string_view> etag_base;
    std::optional<std::string_view> media_type;
    std::string_view vary;
    std::int64_t modified_seconds = 0;
    std::uint64_t size = 0;

    // The Last-Modified field.
    void add_last_modified(http::HeaderMap& headers) const;
    // The Cache-Control field: sent empty when the value holds a control character.
    void add_cache_control(http::HeaderMap& headers) const {
        if (settings.cache_control) {
            headers.append("cache-control",
                           ValueText{settings.cache_control_writable
                                         ? std::string_view(*settings.cache_control)
                                         : std::string_view()});
        }
    }
    // The same, but left out when unusable (the 400 and 412 answers).
    void add_usable_cache_control(http::HeaderMap& headers) const {
        if (settings.cache_control && settings.cache_control_writable)
            headers.append("cache-control", *settings.cache_control);
    }
};

// The request stays in the context throughout: the answer goes beside it.
StageResult finish(http::HttpFileContext& context, http::HttpResponse&& response,
                   std::uint16_t status, std::string_view outcome) {
    context.http.response = std::move(response);
    record_static_outcome(context.http, status, outcome);
    return StageControl::Stop;
}

StageResult error_answer(http::HttpFileContext& context, std::uint16_t status,
                         std::string_view outcome, std::optional<http::HeaderMap> headers) {
    return finish(context, http::HttpResponse::builtin_error(status, std::move(headers)), status,
                  outcome);
}

StageResult respond(http::HttpFileContext& context, const http::HttpRequest& request,
                    std::uint16_t status, std::string_view outcome, http::HeaderMap&& headers,
                    http::HttpBody&& body = {}) {
    // Made in place: a response is a few moves less that way.
    context.http.response.emplace(
        http::HttpResponse::custom(status, request.version, std::move(headers), std::move(body)));
    record_static_outcome(context.http, status, outcome);
    return StageControl::Stop;
}

// The tag of a 200 answer; a thread keeps the last one made, as requests one after another
// mostly name the same version of the same file.
const std::string& full_answer_etag(std::string_view base, bool precompressed, Coding coding) {
    struct Last {
        std::string base;
        bool precompressed = false;
        Coding coding = Coding::Identity;
        std::optional<std::string> tag;
    };
    thread_local Last last;
    if (!last.tag || last.base != base || last.precompressed != precompressed ||
        last.coding != coding) {
        last.tag = response_etag(base, precompressed, coding);
        last.base = base;
        last.precompressed = precompressed;
        last.coding = coding;
    }
    return *last.tag;
}

// Last-Modified text: most answers of a thread in one second name the same few modification
// seconds, so the last one formatted is kept.
const std::string& http_date_text(std::int64_t seconds) {
    thread_local std::int64_t formatted_seconds = INT64_MIN;
    thread_local std::string formatted;
    if (seconds != formatted_seconds) {
        formatted = platform::format_http_date(seconds);
        formatted_seconds = seconds;
    }
    return formatted;
}

// Copied from the kept text as the field is made, which may be after the answer waited.
void Answer::add_last_modified(http::HeaderMap& headers) const {
    headers.append("last-modified", http_date_text(modified_seconds));
}

std::filesystem::path side_file_path(const std::filesystem::path& path, Coding coding) {
    std::filesystem::path side = path;
    side += ".";
    side += std::string(coding_extension(coding));
    return side;
}

bool is_symlink(const http::FileMetadata& metadata) {
    return S_ISLNK(metadata.mode);
}

// What a file's name tells about it under a configuration.
struct FileKind {
    std::optional<std::string_view> media_type;
    bool non_compressible = false;
};

FileKind derive_file_kind(const std::filesystem::path& path, const StaticSettings& settings) {
    const std::string_view extension = file_extension_view(path).value_or(std::string_view());
    return {media_type_for_extension(extension, settings.mime),
            is_non_compressible_extension(extension)};
}

// Requests one after another mostly name the same file, so a thread keeps the last file's kind.
// The settings are held, so an equal pointer is the same settings (and the media type's text,
// which lives in them or in the built-in table, is still there). So is the path, which the
// cache of resolved files shares with every request for its file and which never changes: an
// equal holder is the same text, and a path of another holder is compared by its text.
FileKind file_kind(const http::HttpFileContext& context,
                   const std::shared_ptr<const StaticSettings>& settings) {
    const std::filesystem::path& path = context.path();
    if (settings->mime_warns)
        return derive_file_kind(path, *settings);
    struct Last {
        std::shared_ptr<const StaticSettings> settings;
        std::shared_ptr<const std::filesystem::path> holder;
        std::string path;
        FileKind kind;
    };
    thread_local Last last;
    const auto& holder = context.shared_path();
    if (last.settings != settings ||
        ((holder == nullptr || last.holder != holder) && last.path != path.native())) {
        last.kind = derive_file_kind(path, *settings);
        last.settings = settings;
        last.path = path.native();
    }
    if (last.holder != holder)
        last.holder = holder;
    return last.kind;
}

// The request fields that decide more than a plain answer, found in one pass: most requests
// carry none of them.
struct AnswerFields {
    // Some field whose name starts with "If-": the preconditions are then evaluated.
    bool conditional = false;
    std::optional<std::string_view> range;  // the first Range field
};

AnswerFields scan_answer_fields(const http::HeaderMap& headers) {
    AnswerFields out;
    for (const http::HeaderField& field : headers) {
        const std::string_view name = field.name;
        if (name.size() > 3 && (name[0] | 0x20) == 'i' && (name[1] | 0x20) == 'f' &&
            name[2] == '-') {
            out.conditional = true;
        } else if (!out.range && http::iequals(name, "range")) {
            out.range = field.value;
        }
    }
    return out;
}

}  // namespace

bool StaticFileStage::skips(const http::HttpFileContext& context) const {
    const http::FileMetadata& metadata = context.metadata;
    return !context.http.request || context.file.file() == nullptr || context.path_info ||
           metadata.is_directory() || is_symlink(metadata);
}

namespace {

// What the answer with the file's bytes needs from the steps before it. Made for a context with
// a request (one the stage does not skip).
struct Prepared {
    Prepared(http::HttpFileContext& context, const StaticSettings& settings)
        : answer{context, *context.http.request, settings},
          attributes(http_server::span_attributes(context.http)),
          log_fields(log_fields_read(context.http)) {}

    Answer answer;
    Negotiation negotiation;
    http::RequestAttributes* attributes = nullptr;
    http::RequestLogFields* log_fields = nullptr;
};

// Everything before the side files: the answer when one is settled by then (an OPTIONS answer,
// a refused method, a precondition's, a range's); none when the file's bytes follow, with what
// they need in `ready`.
std::optional<StageResult> settle(http::HttpFileContext& context,
                                  const std::shared_ptr<const StaticSettings>& shared_settings,
                                  Prepared& ready) {
    const StaticSettings* settings = shared_settings.get();
    const http::FileMetadata& metadata = context.metadata;

    const http::HttpRequest& request = ready.answer.request;

    http::RequestAttributes* attributes = ready.attributes;
    http::RequestLogFields* log_fields = ready.log_fields;
    if (attributes != nullptr)
        (*attributes)["tarvex.static.file_path"] = context.path().string();
    if (log_fields != nullptr)
        (*log_fields)["tarvex.static.file_path"] = context.path().string();

    const std::string_view method = request.method;
    if (method == "OPTIONS") {
        http::HeaderMap headers;
        headers.append("allow", std::string(allowed_methods_value));
        return respond(context, request, 204, "options", std::move(headers));
    }
    if (method != "GET" && method != "HEAD" && method != "POST") {
        http::HeaderMap headers;
        headers.append("allow", std::string(allowed_methods_value));
        return error_answer(context, 405, "method_not_allowed", std::move(headers));
    }

    Answer& answer = ready.answer;
    const bool compressed = settings->compressed;
    const bool etags = settings->etags;
    const bool precompressed_on = settings->precompressed;
    const FileKind kind = file_kind(context, shared_settings);
    answer.media_type = kind.media_type;
    answer.size = metadata.size;
    const AnswerFields fields = scan_answer_fields(request.headers);

    const bool compress_candidate =
        compressed && metadata.size >= min_compressible_size && !kind.non_compressible;
    answer.vary = etags ? (compress_candidate ? vary_all : vary_tags)
                        : (compress_candidate ? vary_coding : vary_dates);
    if (etags)
        answer.etag_base = context.validator_material.view();
    answer.modified_seconds = std::chrono::floor<std::chrono::seconds>(metadata.last_write_time)
                                  .time_since_epoch()
                                  .count();

    // Preconditions.
    PreconditionOutcome precondition;
    if (fields.conditional) {
        precondition = evaluate_preconditions(ConditionalRequest{
            method, &request.headers, answer.etag_base, answer.modified_seconds});
    }
    auto tag_fields = [&] {
        http::HeaderMap headers;
        if (answer.etag_base && !fields.range)
            headers.append("etag", format_weak_etag(*answer.etag_base, std::nullopt));
        headers.append("vary", ValueText{answer.vary});
        answer.add_usable_cache_control(headers);
        return headers;
    };
    switch (precondition.verdict) {
        case PreconditionVerdict::Proceed:
            break;
        case PreconditionVerdict::BadRequest:
            return error_answer(context, 400, "bad_request", tag_fields());
        case PreconditionVerdict::FailedByTag:
            return error_answer(context, 412, "precondition_failed", tag_fields());
        case PreconditionVerdict::FailedByDate: {
            http::HeaderMap headers;
            answer.add_last_modified(headers);
            headers.append("vary", ValueText{answer.vary});
            answer.add_usable_cache_control(headers);
            return error_answer(context, 412, "precondition_failed", std::move(headers));
        }
        case PreconditionVerdict::NotModifiedByTag: {
            http::HeaderMap headers;
            std::optional<std::string_view> coding;
            if (precondition.coding != Coding::Identity)
                coding = known_coding(coding_name(precondition.coding));
            headers.append("etag", format_weak_etag(*answer.etag_base, coding));
            headers.append("vary", ValueText{answer.vary});
            answer.add_cache_control(headers);
            return respond(context, request, 304, "not_modified", std::move(headers));
        }
        case PreconditionVerdict::NotModifiedByDate: {
            http::HeaderMap headers;
            headers.append("vary", ValueText{answer.vary});
            answer.add_last_modified(headers);
            answer.add_cache_control(headers);
            return respond(context, request, 304, "not_modified", std::move(headers));
        }
    }

    // Content coding.
    Negotiation& negotiation = ready.negotiation;
    if (compress_candidate) {
        NegotiationInput input;
        input.user_agent = request.headers.find("user-agent");
        input.accept_encoding = request.headers.find("accept-encoding");
        if (answer.media_type)
            input.media_type = *answer.media_type;
        input.precompressed_on = precompressed_on;
        negotiation = negotiate_coding(input);
    }

    // Byte ranges, always of the handed-over file and uncoded.
    if (const auto& range_value = fields.range) {
        const bool usable = http::is_text_header_value(*range_value) &&
                            if_range_allows(request.headers, answer.modified_seconds);
        if (usable) {
            const std::uint64_t last_position = answer.size == 0 ? 0 : answer.size - 1;
            RangeParse parsed = parse_byte_ranges(*range_value, last_position);
            auto* ranges = std::get_if<std::vector<ByteRange>>(&parsed);
            if (ranges && ranges->size() > max_answered_ranges)
                ranges = nullptr;
            bool unsatisfiable = std::holds_alternative<RangeUnsatisfiable>(parsed);
            if (ranges) {
                for (const ByteRange& r : *ranges) {
                    if (r.first >= answer.size)
                        unsatisfiable = true;
                }
            }
            if (unsatisfiable) {
                http::HeaderMap headers;
                headers.append("content-range", fmt::format("bytes */{}", answer.size));
                headers.append("vary", ValueText{answer.vary});
                return error_answer(context, 416, "range_not_satisfiable", std::move(headers));
            }
            if (ranges && ranges->size() == 1) {
                const std::uint64_t first = ranges->front().first;
                const std::uint64_t last = std::min(ranges->front().last, answer.size - 1);
                const std::uint64_t length = last - first + 1;
                http::HeaderMap headers;
                headers.append("content-length", std::to_string(length));
                headers.append("content-range",
                               fmt::format("bytes {}-{}/{}", first, last, answer.size));
                answer.add_last_modified(headers);
                if (answer.media_type)
                    headers.append("content-type", ValueText{*answer.media_type});
                answer.add_cache_control(headers);
                headers.append("vary", ValueText{answer.vary});
                http::HttpBody body;
                if (method != "HEAD") {
                    body = http::HttpBody::from_stream(std::make_unique<FileStream>(
                        std::move(context.file), first, first + length, true));
                }
                return respond(context, request, 206, "partial_content", std::move(headers),
                               std::move(body));
            }
            if (ranges) {
                std::optional<std::string> boundary = make_multipart_boundary();
                if (!boundary) {
                    return error_answer(context, 500, "internal_error", std::nullopt);
                }
                http::HeaderMap headers;
                headers.append("content-type",
                               fmt::format("multipart/byteranges; boundary={}", *boundary));
                answer.add_last_modified(headers);
                answer.add_cache_control(headers);
                headers.append("vary", ValueText{answer.vary});
                http::HttpBody body;
                if (method != "HEAD") {
                    body = http::HttpBody::from_stream(std::make_unique<MultipartRangesStream>(
                        std::move(context.file), std::move(*boundary),
                        std::deque<ByteRange>(ranges->begin(), ranges->end()),
                        answer.media_type ? std::optional<std::string>(*answer.media_type)
                                          : std::nullopt,
                        answer.size));
                }
                return respond(context, request, 206, "partial_content", std::move(headers),
                               std::move(body));
            }
            // Invalid: ignored, the whole file follows.
        }
    }

    return std::nullopt;
}

// The answer with the file's bytes: whole, coded on the fly, or a side file's.
StageResult answer_with_file(http::HttpFileContext& context, Prepared& ready, Coding coding,
                             bool precompressed, std::uint64_t content_length,
                             std::optional<http::FileDescriptor> side_file) {
    Answer& answer = ready.answer;
    const http::HttpRequest& request = answer.request;
    const std::string_view method = request.method;

    http::HeaderMap headers;  // room for eight lines comes with the first
    headers.append("accept-ranges", "bytes");
    answer.add_last_modified(headers);
    if (answer.etag_base)
        headers.append("etag", full_answer_etag(*answer.etag_base, precompressed, coding));
    headers.append("vary", ValueText{answer.vary});
    if (answer.media_type)
        headers.append("content-type", ValueText{*answer.media_type});
    answer.add_cache_control(headers);
    if (coding == Coding::Identity || precompressed) {
        const fmt::format_int digits(content_length);
        headers.append("content-length", std::string_view(digits.data(), digits.size()));
    }
    if (coding != Coding::Identity)
        headers.append("content-encoding", ValueText{coding_name(coding)});

    if (method == "HEAD")
        return respond(context, request, 200, "head", std::move(headers));

    // The stream first and then the body, which is made once, straight into the response.
    std::unique_ptr<http::HttpBodyStream> stream;
    if (side_file) {
        // A side file goes out as it lies on disk, so it may be sent directly too.
        stream = std::make_unique<FileStream>(std::move(*side_file), 0, content_length, true);
    } else if (coding == Coding::Identity) {
        // Whole and unchanged: a driver may send it straight from the descriptor.
        stream = std::make_unique<FileStream>(std::move(context.file), 0, content_length, true);
    } else {
        auto source = std::make_unique<FileStream>(std::move(context.file), 0, answer.size);
        auto coded = http::make_encoding_stream(coding, std::move(source), answer.size);
        if (!coded) {
            return error_answer(context, 500, "internal_error", std::nullopt);
        }
        stream = std::move(*coded);
    }
    return respond(context, request, 200, "full", std::move(headers),
                   http::HttpBody::from_stream(std::move(stream)));
}

}  // namespace

std::optional<StageResult> StaticFileStage::run_now(http::HttpFileContext& context) {
    const std::shared_ptr<const StaticSettings> settings =
        core::settings_for<StaticSettings>(context.http.configuration);
    if (!settings->has_root)
        return StageControl::Continue;
    if (skips(context))
        return StageControl::Continue;
    if (settings->precompressed)
        return std::nullopt;
    Prepared prepared(context, *settings);
    if (auto settled = settle(context, settings, prepared))
        return settled;
    if (prepared.attributes != nullptr)
        (*prepared.attributes)["tarvex.static.precompressed"] = false;
    return answer_with_file(context, prepared, prepared.negotiation.coding, false,
                            prepared.answer.size, std::nullopt);
}

boost::asio::awaitable<StageResult> StaticFileStage::run(http::HttpFileContext& context) {
    const core::LayeredConfiguration& configuration = context.http.configuration;
    const std::shared_ptr<const StaticSettings> settings =
        core::settings_for<StaticSettings>(configuration);
    if (!settings->has_root)
        co_return StageControl::Continue;
    if (skips(context))
        co_return StageControl::Continue;
    Prepared prepared(context, *settings);
    if (auto settled = settle(context, settings, prepared))
        co_return *settled;
    const Answer& answer = prepared.answer;
    const Negotiation& negotiation = prepared.negotiation;
    const bool precompressed_on = settings->precompressed;
    http::RequestAttributes* attributes = prepared.attributes;
    http::RequestLogFields* log_fields = prepared.log_fields;

    // Side files, in the order the negotiation listed them.
    Coding coding = negotiation.coding;
    bool precompressed = false;
    std::uint64_t content_length = answer.size;
    std::optional<http::FileDescriptor> side_file;
    if (precompressed_on) {
        for (Coding candidate : negotiation.side_candidates) {
            if (candidate == Coding::Identity) {
                coding = Coding::Identity;
                break;
            }
            const std::filesystem::path side_path = side_file_path(context.path(), candidate);
            auto opened = co_await http::file_descriptor_metadata(context.root, side_path,
                                                                  context.file.symlink_policy());
            if (!opened || opened->second.is_directory() || is_symlink(opened->second))
                continue;  // a skipped candidate's descriptor goes back to the cache
            precompressed = true;
            coding = candidate;
            content_length = opened->second.size;
            if (attributes != nullptr)
                (*attributes)["tarvex.static.file_path_precompressed"] = side_path.string();
            if (log_fields != nullptr)
                (*log_fields)["tarvex.static.file_path_precompressed"] = side_path.string();
            side_file.emplace(std::move(opened->first));
            break;
        }
    }
    if (attributes != nullptr)
        (*attributes)["tarvex.static.precompressed"] = precompressed;
    co_return answer_with_file(context, prepared, coding, precompressed, content_length,
                               std::move(side_file));
}

}  // namespace tarvex::http_static
