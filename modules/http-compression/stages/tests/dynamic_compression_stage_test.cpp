/*
 * Tests the stage and its header helpers without a running server. Most stage tests build a
 * context from configuration text and request headers, run the request side, put a response in
 * place and run the response side through one helper. They then inspect the headers, the body and
 * the recorded algorithm. The configuration and header functions are also called directly with
 * small tables of cases. All the responses share one repetitive page as their body, so a body can
 * be compared with it whether it was coded or left alone.
 */
#include "modules/http-compression/stages/dynamic_compression_stage.hpp"

#include <zlib.h>

#include "modules/http-compression/stages/compression_headers.hpp"
#include "modules/http-server/handler/tests/handler_fixture.hpp"

namespace tarvex::http_compression {
namespace {

using http_server::testing::host_block;
using http_server::testing::layers;
using http_server::testing::run;

// Each string in bodies becomes one configuration block, listed from the outermost layer to the
// innermost.
std::unique_ptr<http::HttpContext> make_context(
    std::vector<std::string> bodies, std::vector<std::pair<std::string, std::string>> headers) {
    auto context = std::make_unique<http::HttpContext>();
    std::vector<std::shared_ptr<const core::ServerConfigurationBlock>> blocks;
    for (const std::string& body : bodies)
        blocks.push_back(host_block(body));
    context->configuration = layers(std::move(blocks));
    http::HttpRequest request;
    for (auto& [name, value] : headers)
        request.headers.append(name, value);
    context->request = std::move(request);
    return context;
}

// Numbers repeat every 37 lines, which makes the text easy to compress. It comes to 39,458 bytes,
// more than two of the 16,384-byte chunks allowed below.
const std::string page = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "<p>paragraph " + std::to_string(i % 37) + "</p>\n";
    return text;
}();

http::HttpResponse response(std::uint16_t status,
                            std::vector<std::pair<std::string, std::string>> headers) {
    http::HttpResponseMessage message;
    message.status = status;
    for (auto& [name, value] : headers)
        message.headers.append(name, value);
    message.body = http::HttpBody::from_buffer(page);
    return http::HttpResponse::custom(std::move(message));
}

std::string gunzip(const std::string& data) {
    z_stream z{};
    // For zlib, 15 is the largest window and the added 16 selects the gzip wrapper, so a raw or
    // zlib-wrapped stream would fail here.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(data.size() * 50 + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH asks for everything in one call. Z_STREAM_END therefore shows that the output
    // fitted and that the gzip trailer, with its checksum and length, was reached and matched.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the unused zero bytes off, as the comparison with the page covers the length too.
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// The request side, the response in place, then the response side.
std::unique_ptr<http::HttpContext> pass(std::unique_ptr<http::HttpContext> context,
                                        http::HttpResponse answer) {
    DynamicCompressionStage stage;
    // The result is Continue whether compression is on or off. This call must come before
    // compress_response, which depends on the record it leaves.
    EXPECT_EQ(*stage.run_now(*context), core::StageControl::Continue);
    context->response = std::move(answer);
    compress_response(*context);
    return context;
}

const http::HeaderMap& headers_of(const http::HttpContext& context) {
    // Needs a context that holds a custom response, as response() builds; as_custom() gives null
    // for other kinds.
    return context.response->as_custom()->headers;
}

// Tells two outcomes apart: nullopt when compress_response gave up before negotiating, and
// "identity" when it negotiated and found nothing to apply.
std::optional<std::string_view> algorithm(const http::HttpContext& context) {
    const auto* attributes = context.extensions.get<http::RequestAttributes>();
    if (attributes == nullptr || !attributes->contains("tarvex.compression.algorithm"))
        return std::nullopt;
    return std::get<std::string_view>(attributes->at("tarvex.compression.algorithm"));
}

TEST(DynamicCompression, CompressesAndRewritesTheHeaders) {
    // A 404 carries content, so it is compressed like a 200.
    auto context = pass(make_context({"dynamic_compressed"}, {{"Accept-Encoding", "gzip"}}),
                        response(404, {{"Content-Type", "text/html; charset=utf-8"},
                                       {"Content-Length", std::to_string(page.size())},
                                       {"ETag", "\"x1\""},
                                       {"Vary", "origin"},
                                       {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}));
    const http::HeaderMap& h = headers_of(*context);
    EXPECT_EQ(h.find("content-encoding"), "gzip");
    EXPECT_FALSE(h.contains("content-length"));
    EXPECT_EQ(h.find("etag"), "\"x1-dynamic-gzip\"");
    EXPECT_EQ(h.find("vary"), "origin, Accept-Encoding");
    // Last-Modified is not among the headers that compression touches.
    EXPECT_TRUE(h.contains("last-modified"));
    EXPECT_EQ(algorithm(*context), "gzip");
    EXPECT_EQ(std::get<std::string>(context->extensions.get<http::RequestLogFields>()->at(
                  "tarvex.compression.algorithm")),
              "gzip");
    http::HttpBody& body = context->response->as_custom()->body;
    // The coded body is a stream of unknown length, which matches the removed Content-Length.
    EXPECT_EQ(body.remaining_length(), std::nullopt);
    std::string coded = run([&]() -> boost::asio::awaitable<std::string> {
        std::string all;
        while (true) {
            auto chunk = co_await body.next_chunk();
            // An EXPECT is used because the ASSERT macros expand to a plain return, which a
            // coroutine may not contain. The outer check covers a read error and the inner one the
            // end of the body; both end the loop.
            EXPECT_TRUE(chunk);
            if (!chunk || !*chunk)
                co_return all;
            EXPECT_LE((*chunk)->size(), 16384u);
            all += **chunk;
        }
    }());
    EXPECT_EQ(gunzip(coded), page);
}

TEST(DynamicCompression, ResponsesLeftAlone) {
    struct Case {
        std::string name;
        std::uint16_t status;
        std::vector<std::pair<std::string, std::string>> headers;
        // Cases that give no request headers of their own ask for gzip, so it is the response that
        // keeps them from being coded.
        std::vector<std::pair<std::string, std::string>> request = {{"Accept-Encoding", "gzip"}};
        // True for the cases that pass all the response checks and end in negotiation with
        // identity.
        bool attributes = false;
    };
    const std::vector<Case> cases = {
        {"identity encoding", 200, {{"Content-Encoding", "identity"}}},
        {"304", 304, {}},
        {"101", 101, {}},
        {"204", 204, {}},
        {"png with a parameter", 200, {{"Content-Type", "image/png; name=a"}}},
        {"partial content", 206, {{"Content-Range", "bytes 0-9/100"}}},
        {"content range", 200, {{"Content-Range", "bytes 0-9/100"}}},
        {"no-transform", 200, {{"Cache-Control", "public, No-Transform"}}},
        {"old browser",
         200,
         {{"Content-Type", "text/html"}},
         {{"Accept-Encoding", "gzip"}, {"User-Agent", "Mozilla/4.76 [en]"}}},
        {"no known coding", 200, {}, {{"Accept-Encoding", "compress"}}, true},
        {"refused", 200, {}, {{"Accept-Encoding", "gzip;q=0"}}, true},
        {"unreadable accept-encoding", 200, {}, {{"Accept-Encoding", "gzip\xff"}}, true},
    };
    for (const Case& c : cases) {
        auto context =
            pass(make_context({"dynamic_compressed"}, c.request), response(c.status, c.headers));
        const http::HeaderMap& h = headers_of(*context);
        // Only the first case has a Content-Encoding, and that is the one it came with.
        EXPECT_EQ(h.contains("content-encoding"), c.name == "identity encoding") << c.name;
        EXPECT_FALSE(h.contains("vary")) << c.name;
        EXPECT_EQ(algorithm(*context).has_value(), c.attributes) << c.name;
        if (c.attributes) {
            EXPECT_EQ(algorithm(*context), "identity") << c.name;
        }
        // buffer() still yields the page, so the body was not turned into a stream along the way.
        EXPECT_EQ(*context->response->as_custom()->body.buffer(), page) << c.name;
    }
    // The table lookup is by exact case, so "IMAGE/PNG" is not found there and gets compressed
    // just like text/html.
    for (std::string type : {"IMAGE/PNG", "text/html"}) {
        auto context = pass(make_context({"dynamic_compressed"}, {{"Accept-Encoding", "br"}}),
                            response(200, {{"Content-Type", type}}));
        EXPECT_EQ(headers_of(*context).find("content-encoding"), "br") << type;
    }
}

TEST(DynamicCompression, TheInnermostScopeThatNamesTheDirectiveDecides) {
    EXPECT_TRUE(compression_enabled(layers({host_block("dynamic_compressed")})));
    EXPECT_TRUE(compression_enabled(layers({host_block("dynamic_compressed true")})));
    // A quoted string is no boolean false, so the directive still counts as on.
    EXPECT_TRUE(compression_enabled(layers({host_block("dynamic_compressed \"on\"")})));
    // The last block is the innermost, and its false overrides the outer entry.
    EXPECT_FALSE(compression_enabled(
        layers({host_block("dynamic_compressed"), host_block("dynamic_compressed false")})));
    // The inner block does not name the directive, so the outer false stands.
    EXPECT_FALSE(compression_enabled(
        layers({host_block("dynamic_compressed false"), host_block("header X a")})));
    // Two entries in one block: the later one decides.
    EXPECT_FALSE(compression_enabled(
        layers({host_block("dynamic_compressed true\ndynamic_compressed false")})));
    // With no entry in any layer the answer is off.
    EXPECT_FALSE(compression_enabled(layers({host_block("header X a")})));

    // Off: no record, so nothing is touched and nothing recorded.
    auto context = pass(make_context({"dynamic_compressed false"}, {{"Accept-Encoding", "gzip"}}),
                        response(200, {}));
    EXPECT_FALSE(headers_of(*context).contains("content-encoding"));
    EXPECT_EQ(algorithm(*context), std::nullopt);
}

TEST(CompressionHeaders, VaryMerge) {
    // Each pair holds the Vary lines before and after. In the fifth case the second line already
    // names Accept-Encoding, but only the first is examined, so the name is appended there as
    // well. The last case holds a byte outside ASCII and stays unchanged.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{}, {"Accept-Encoding"}},
        {{"origin"}, {"origin, Accept-Encoding"}},
        {{"origin, ACCEPT-ENCODING"}, {"origin, ACCEPT-ENCODING"}},
        {{"*"}, {"*, Accept-Encoding"}},
        {{"Cookie", "Accept-Encoding"}, {"Cookie, Accept-Encoding", "Accept-Encoding"}},
        {{"Cookie\x80"}, {"Cookie\x80"}},
    };
    for (const auto& [before, after] : cases) {
        http::HeaderMap headers;
        for (const std::string& v : before)
            headers.append("Vary", v);
        add_vary_accept_encoding(headers);
        std::vector<std::string> got;
        headers.for_each_value("vary", [&](std::string_view v) {
            got.emplace_back(v);
            return true;
        });
        EXPECT_EQ(got, after);
    }
}

TEST(CompressionHeaders, EntityTagsTakeTheSuffixInsideTheQuotes) {
    EXPECT_EQ(coded_entity_tag("\"x1\"", "-dynamic-br"), "\"x1-dynamic-br\"");
    EXPECT_EQ(coded_entity_tag("W/\"x1\"", "-dynamic-br"), "W/\"x1-dynamic-br\"");
    EXPECT_EQ(coded_entity_tag("\"\"", "-dynamic-br"), "\"-dynamic-br\"");
    // The rejected forms include missing or unbalanced quotes, a quote or a space inside the tag,
    // a lower-case weak prefix, the empty string and a single quote character.
    for (std::string bad : {"x1", "\"x1", "W/x1", "\"a\"b\"", "\"a b\"", "w/\"x\"", "", "\""})
        EXPECT_EQ(coded_entity_tag(bad, "-dynamic-br"), std::nullopt) << bad;

    // The body is coded with zstd here, and an ETag that cannot take the suffix is removed rather
    // than sent along with the coded bytes.
    auto context = pass(make_context({"dynamic_compressed"}, {{"Accept-Encoding", "zstd"}}),
                        response(200, {{"ETag", "not-a-tag"}}));
    EXPECT_FALSE(headers_of(*context).contains("etag"));
}

TEST(CompressionHeaders, TheExcludedTypes) {
    EXPECT_EQ(NON_COMPRESSIBLE_MIME_TYPES.size(), 75u);
    // The binary search depends on this order. The loop below then looks up each entry through the
    // real function.
    EXPECT_TRUE(
        std::is_sorted(NON_COMPRESSIBLE_MIME_TYPES.begin(), NON_COMPRESSIBLE_MIME_TYPES.end()));
    for (std::string_view type : NON_COMPRESSIBLE_MIME_TYPES)
        EXPECT_TRUE(is_non_compressible_mime_type(type));
    // SVG is not in the table and stays compressible; "Image/png" misses its entry by the case of
    // one letter.
    EXPECT_FALSE(is_non_compressible_mime_type("image/svg+xml"));
    EXPECT_FALSE(is_non_compressible_mime_type("Image/png"));
    EXPECT_EQ(media_type_of(" image/png ; q=1"), "image/png");
    // The byte 0x80 makes the whole value unreadable, so no type is returned, not even the
    // readable part.
    EXPECT_EQ(media_type_of("image/png\x80"), std::nullopt);
}

}  // namespace
}  // namespace tarvex::http_compression
