/*
 * Checks which content coding is chosen for a request, which old browsers are excluded, and that
 * encoded bodies decode back to their input. The encoder tests feed fixed chunks through an
 * encoding stream, collect the coded pieces with drain, and hand the joined bytes to decode, which
 * calls zlib, zstd or brotli directly. The round trip is thus judged by the libraries' own
 * decoders and not by the code under test.
 */
#include "types/http/content_coding.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // for the frame header reader
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "types/http/body_encoder.hpp"

namespace tarvex::http {
namespace {

// The heaviest group decides, and a tie goes to zstd, then br, gzip and deflate. Identity can win
// too: "identity;q=1, gzip;q=0.5" stays uncoded. The star counts just as the whole value: "*"
// gives zstd, while "*;q=1" gives identity and "br, *" gives br. Names are case-sensitive here, so
// "GZIP" matches nothing.
TEST(ContentCoding, NegotiationTable) {
    using C = Coding;
    const std::vector<std::pair<std::optional<std::string>, Coding>> cases = {
        {std::nullopt, C::Identity},
        {"*", C::Zstd},
        {"gzip, deflate, br, zstd", C::Zstd},
        {"gzip, deflate, br", C::Br},
        {"deflate, gzip", C::Gzip},
        {"deflate", C::Deflate},
        {"gzip, br", C::Br},
        {"gzip, zstd", C::Zstd},
        {"br;q=0.5, gzip;q=0.8", C::Gzip},
        {"br;q=0.8, gzip;q=0.8", C::Br},
        {"gzip, br;q=0.5", C::Br},  // gzip takes the weight of the next element
        {"identity;q=1, gzip;q=0.5", C::Identity},
        {"br, *", C::Br},
        {"*;q=1", C::Identity},
        {"GZIP", C::Identity},
        {"Gzip", C::Identity},
        {"x-gzip", C::Identity},
        {"identity", C::Identity},
        {"", C::Identity},
        // A weight of 0 refuses the coding.
        {"gzip;q=0", C::Identity},
        {"br;q=0, gzip", C::Gzip},
        {"zstd;q=0, br;q=0, gzip;q=0, deflate;q=0", C::Identity},
        {"gzip;level=1", C::Identity},  // a parameter other than q weighs 0
        {"gzip\x80", C::Identity},
    };
    for (const auto& [accept, expected] : cases) {
        // Keeps a missing header apart from an empty one. The view borrows from the case's string,
        // which outlives the call.
        std::optional<std::string_view> view;
        if (accept)
            view = *accept;
        EXPECT_EQ(negotiate_content_coding(view), expected) << accept.value_or("(none)");
    }
}

// The rule looks at agent and type together. Mozilla/4.06 and 4.08 are excluded even for JSON or
// with no type, while 4.76 and w3m depend on the type. An agent naming MSIE is let through
// although it also begins with Mozilla/4.0.
TEST(ContentCoding, OldBrowserRule) {
    struct Case {
        std::optional<std::string> agent;
        std::optional<std::string> type;
        bool excluded;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "text/html", false},
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "text/html", false},
        {"Mozilla/4.08 [en] (WinNT; I)", "application/json", true},
        {"Mozilla/4.06", std::nullopt, true},
        {"Mozilla/4.76 [en]", "text/html", true},
        {"Mozilla/4.76 [en]", "application/json", false},
        {"w3m/0.5.3", "text/html", true},
        {"w3m/0.5.3", "text/css", false},
        {"Mozilla/4.0", "text/html", true},
        {"Mozilla/4.0", "text/css", false},
        {"Mozilla/5.0 (X11)", "text/html", false},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> agent, type;
        if (c.agent)
            agent = *c.agent;
        if (c.type)
            type = *c.type;
        EXPECT_EQ(excluded_by_user_agent(agent, type), c.excluded)
            << c.agent.value_or("(none)") << " " << c.type.value_or("(none)");
    }
}

// A source of fixed chunks.
class Chunks final : public HttpBodyStream {
  public:
    explicit Chunks(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    // The end is a successful result holding no chunk, distinct from a failed one. next_ stops at
    // the size, so reading past the end keeps giving the end.
    boost::asio::awaitable<Result<std::optional<BodyChunk>>> next_chunk() override {
        if (next_ == chunks_.size())
            co_return std::nullopt;
        co_return chunks_[next_++];
    }

  private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
};

// Reads a stream to its end on a private io_context and returns the pieces separately, so that
// callers can check their sizes. Capturing by reference works because the coroutine finishes
// inside io.run(), before this function's locals go away.
std::vector<std::string> drain(HttpBodyStream& stream) {
    boost::asio::io_context io(1);
    auto done = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            while (true) {
                auto chunk = co_await stream.next_chunk();
                // An EXPECT is needed here: the ASSERT macros leave with a plain return, which a
                // coroutine may not contain. On failure the pieces read so far are returned.
                EXPECT_TRUE(chunk);
                if (!chunk || !*chunk)
                    co_return out;
                out.push_back(std::move(**chunk));
            }
        },
        boost::asio::use_future);
    // This thread drives the coroutine, so run must come before get; the other way round, get
    // would wait forever.
    io.run();
    return done.get();
}

// Inflates a whole stream; window_bits also selects the framing zlib expects. Input that is cut
// short makes inflate report that it can't go on, which ends the loop and fails the Z_STREAM_END
// check instead of looping forever.
std::string inflate_all(const std::string& data, int window_bits) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        char buffer[65536];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

std::string decode(Coding coding, const std::string& coded) {
    switch (coding) {
        case Coding::Gzip:
            // Adding 16 to the window bits makes zlib accept gzip framing and nothing else.
            return inflate_all(coded, 15 + 16);
        case Coding::Deflate:
            // Negative window bits mean raw deflate data, so a stream carrying a zlib header and
            // checksum would fail here.
            return inflate_all(coded, -15);
        case Coding::Zstd: {
            ZSTD_DStream* d = ZSTD_createDStream();
            std::string out;
            ZSTD_inBuffer in{coded.data(), coded.size(), 0};
            char buffer[65536];
            // Starts non-zero to enter the loop; zstd returns 0 once a frame is completely decoded
            // and flushed.
            std::size_t rc = 1;
            while (in.pos < in.size && rc != 0) {
                ZSTD_outBuffer o{buffer, sizeof buffer, 0};
                rc = ZSTD_decompressStream(d, &o, &in);
                EXPECT_FALSE(ZSTD_isError(rc));
                if (ZSTD_isError(rc))
                    break;
                out.append(buffer, o.pos);
            }
            ZSTD_freeDStream(d);
            return out;
        }
        case Coding::Br: {
            BrotliDecoderState* d = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
            std::string out;
            std::size_t in_left = coded.size();
            const auto* in = reinterpret_cast<const std::uint8_t*>(coded.data());
            BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
            // Asking for more input continues the loop just while input is left, so a truncated
            // stream ends it and fails the check below. The decoder advances in and in_left
            // itself, so each pass resumes where the last one stopped.
            while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT ||
                   (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && in_left > 0)) {
                std::uint8_t buffer[65536];
                std::size_t out_left = sizeof buffer;
                std::uint8_t* o = buffer;
                rc = BrotliDecoderDecompressStream(d, &in_left, &in, &out_left, &o, nullptr);
                out.append(reinterpret_cast<char*>(buffer), sizeof buffer - out_left);
            }
            EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS);
            BrotliDecoderDestroyInstance(d);
            return out;
        }
        case Coding::Identity:
            break;
    }
    return coded;
}

// Runs each coding over text that compresses well and noise that doesn't, checking both the size
// of the pieces and the decoded result.
TEST(BodyEncoder, StreamsOfUnknownSizeRoundTripInBoundedPieces) {
    std::string text;
    std::uint32_t x = 7;
    while (text.size() < 400000) {
        // A fixed seed and unsigned arithmetic, which wraps, give the same content on every run,
        // so a failure can be repeated.
        x = x * 1103515245 + 12345;
        text += "word" + std::to_string(x % 997) + (x % 5 == 0 ? "\n" : " ");
    }
    // Random bytes too, which do not compress: the coded form is larger than one piece per
    // input chunk.
    std::string noise(100000, '\0');
    for (char& c : noise) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    for (Coding coding : {Coding::Gzip, Coding::Deflate, Coding::Zstd, Coding::Br}) {
        for (const std::string* content : {&text, &noise}) {
            std::vector<std::string> chunks;
            // Cuts the content into chunks of 64 KiB with a shorter last one: the noise becomes
            // 65536 and 34464 bytes.
            for (std::size_t at = 0; at < content->size(); at += 65536)
                chunks.push_back(content->substr(at, 65536));
            auto stream = make_encoding_stream(coding, std::make_unique<Chunks>(chunks),
                                               EncoderOptions{std::nullopt, 18});
            ASSERT_TRUE(stream);
            std::string coded;
            for (const std::string& piece : drain(**stream)) {
                EXPECT_FALSE(piece.empty());
                EXPECT_LE(piece.size(), coded_piece_size);
                coded += piece;
            }
            EXPECT_EQ(decode(coding, coded), *content) << coding_name(coding);
            if (coding == Coding::Gzip) {
                // The length of 10 is needed because the literal holds NUL bytes; without it the
                // string would end after three bytes.
                EXPECT_EQ(coded.substr(0, 10),
                          std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
            }
            if (coding == Coding::Zstd) {
                ZSTD_frameHeader header{};
                // Zero means the header was read in full; a positive answer would mean more bytes
                // are needed, and the fields could not be relied on.
                ASSERT_EQ(ZSTD_getFrameHeader(&header, coded.data(), coded.size()), 0u);
                EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
                // The frame must not ask a decoder for a window above 131072 bytes, whatever the
                // length of the body.
                EXPECT_LE(header.windowSize, 1u << 17);
            }
        }
    }
}

TEST(BodyEncoder, AnEmptyBodyCodesToAValidEmptyStream) {
    for (Coding coding : {Coding::Gzip, Coding::Deflate, Coding::Zstd, Coding::Br}) {
        auto stream = make_encoding_stream(coding, body_as_stream(HttpBody()), EncoderOptions{});
        ASSERT_TRUE(stream);
        std::string coded;
        for (const std::string& piece : drain(**stream))
            coded += piece;
        // Needed besides the decode check: for zstd, decode never enters its loop on empty input
        // and returns "", so a coder that wrote nothing would pass unnoticed.
        EXPECT_FALSE(coded.empty()) << coding_name(coding);
        EXPECT_EQ(decode(coding, coded), "") << coding_name(coding);
    }
}

}  // namespace
}  // namespace tarvex::http
