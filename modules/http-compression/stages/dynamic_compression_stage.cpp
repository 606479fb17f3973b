/*
 * Compresses responses in two steps that are joined by a record in the context's extensions. The
 * request side stores the record only when the configuration enables compression, and the response
 * side takes it out and does nothing without it. The response then passes a series of checks, from
 * existing coding and status to media type and user agent, before a coding is negotiated. Only
 * when that coding is not identity are the body wrapped in an encoder and the headers rewritten.
 * The chosen algorithm is recorded for both outcomes.
 */
#include "modules/http-compression/stages/dynamic_compression_stage.hpp"

#include "core/layered_configuration.hpp"
#include "modules/http-compression/stages/compression_headers.hpp"
#include "types/http/body_encoder.hpp"

namespace tarvex::http_compression {

namespace {

using core::StageControl;
using core::StageResult;

// A missing header and an unreadable one both give nullopt. The value is copied, so the record
// does not depend on the request's header map staying as it is.
std::optional<std::string> text_header(const http::HeaderMap& headers, std::string_view name) {
    auto value = headers.find(name);
    if (!value || !http::is_text_header_value(*value))
        return std::nullopt;
    return std::string(*value);
}

struct CompressionSwitch {
    bool enabled = false;
    static CompressionSwitch derive(const core::LayeredConfiguration& configuration) {
        // Returning nullopt means that this layer has no say and the lookup goes on; any other
        // answer settles it.
        auto decided = core::lookup_layered(
            configuration, [](const core::ServerConfigurationBlock& block) -> std::optional<bool> {
                const auto* entries = block.find("dynamic_compressed");
                if (entries == nullptr || entries->empty())
                    return std::nullopt;
                const auto& args = entries->back().args;
                const bool* flag = args.empty() ? nullptr : args.front().as_boolean();
                // Only an explicit false switches compression off. No argument, true, or a value
                // that is not a boolean all count as on.
                return !(flag != nullptr && !*flag);
            });
        return {decided.value_or(false)};
    }
};

// Statuses whose responses carry no content: nothing to code, and a coded empty body would
// still be bytes on the wire.
bool carries_no_content(std::uint16_t status) {
    return status < 200 || status == 204 || status == 304;
}

}  // namespace

std::string_view dynamic_etag_suffix(http::Coding coding) noexcept {
    // Each coding has its own suffix so that the gzip and Brotli forms of one resource never share
    // an entity tag. There is no default label, which lets compilers warn when a new coding lacks
    // a case.
    switch (coding) {
        case http::Coding::Gzip:
            return "-dynamic-gzip";
        case http::Coding::Br:
            return "-dynamic-br";
        case http::Coding::Deflate:
            return "-dynamic-deflate";
        case http::Coding::Zstd:
            return "-dynamic-zstd";
        case http::Coding::Identity:
            break;
    }
    return "";
}

std::vector<core::StageConstraint> DynamicCompressionStage::constraints() const {
    return {core::StageConstraint::before("reverse_proxy"), core::StageConstraint::after("headers"),
            core::StageConstraint::after("acme_http01"), core::StageConstraint::after("rewrite")};
}

bool DynamicCompressionStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    // Looks only at whether the directive is present, so a block with `dynamic_compressed false`
    // is applicable too; run_now then reads the value.
    return block != nullptr && core::block_has_directive(*block, "dynamic_compressed");
}

bool compression_enabled(const core::LayeredConfiguration& configuration) {
    return core::settings_for<CompressionSwitch>(configuration)->enabled;
}

boost::asio::awaitable<StageResult> DynamicCompressionStage::run(http::HttpContext& context) {
    // The dereference relies on run_now returning a value on each of its paths.
    co_return *run_now(context);
}

std::optional<StageResult> DynamicCompressionStage::run_now(http::HttpContext& context) {
    if (!context.request || !compression_enabled(context.configuration))
        return StageControl::Continue;
    const http::HeaderMap& headers = context.request->headers;
    context.extensions.insert(CompressionRequestHeaders{text_header(headers, "accept-encoding"),
                                                        text_header(headers, "user-agent")});
    return StageControl::Continue;
}

void compress_response(http::HttpContext& context) {
    // Removing the record rather than reading it means that a second call on the same context
    // finds none and leaves the response alone.
    std::optional<CompressionRequestHeaders> record =
        context.extensions.remove<CompressionRequestHeaders>();
    if (!record || !context.response)
        return;
    http::HttpResponseMessage* response = context.response->as_custom();
    if (response == nullptr)
        return;
    http::HeaderMap& headers = response->headers;
    // The presence of Content-Encoding is enough, whatever its value; even "identity" stops the
    // work here.
    if (headers.contains("content-encoding") || carries_no_content(response->status))
        return;
    // A part of a representation cannot be coded on its own: the range would no longer name
    // the bytes sent. And no-transform forbids changing the content coding on the way.
    if (response->status == 206 || headers.contains("content-range") || has_no_transform(headers))
        return;
    // Stays empty when Content-Type is absent or unreadable, and such a response can still be
    // compressed. The view points into headers, so it must be used before they are changed below.
    std::optional<std::string_view> media_type;
    if (auto content_type = headers.find("content-type"))
        media_type = media_type_of(*content_type);
    if (media_type && is_non_compressible_mime_type(*media_type))
        return;
    if (http::excluded_by_user_agent(record->user_agent, media_type))
        return;

    const http::Coding coding = http::negotiate_content_coding(record->accept_encoding);
    const std::string_view token = http::coding_name(coding);
    if (coding != http::Coding::Identity) {
        auto coded =
            http::make_encoding_stream(coding, http::body_as_stream(std::move(response->body)),
                                       http::EncoderOptions{std::nullopt, 18});
        if (!coded) {
            // A coder that cannot be set up leaves nothing to send: the request fails.
            context.response = http::HttpResponse::builtin_error(500);
            // Leave at once: `response` and `headers` refer to the message that was just replaced.
            return;
        }
        add_vary_accept_encoding(headers);
        // The old length counts the uncoded bytes, and the coded length is not known until the
        // stream has ended.
        headers.erase("content-length");
        if (const http::HeaderField* etag = headers.find_field("etag")) {
            if (auto tagged = coded_entity_tag(etag->value, dynamic_etag_suffix(coding)))
                *headers.find_value_mut("etag") = std::move(*tagged);
            else
                headers.erase("etag");  // a tag that cannot name the coded form is no tag
        }
        headers.set("content-encoding", std::string(token));
        response->body = http::HttpBody::from_stream(std::move(*coded));
    }
    // Reached with identity as well, so a response that was eligible but found no acceptable
    // coding is logged as "identity". Responses that returned earlier record nothing.
    http::RequestAttributes& attributes = http::request_attributes_mut(context);
    attributes.insert_or_assign("tarvex.compression.algorithm", token);
    attributes.insert_or_assign("tarvex.compression.precompressed", false);
    // The log field owns a copy of the name, while the attribute above holds a string_view.
    http::request_log_fields_mut(context)["tarvex.compression.algorithm"] = std::string(token);
}

boost::asio::awaitable<core::InverseResult> DynamicCompressionStage::run_inverse(
    http::HttpContext& context) {
    compress_response(context);
    co_return core::InverseResult{};
}

}  // namespace tarvex::http_compression
