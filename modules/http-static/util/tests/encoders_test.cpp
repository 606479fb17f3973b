/*
 * Checks the encoding streams by decoding their output with the zlib, Brotli and Zstandard
 * libraries themselves. The fixture writes content to a file, reads it through a FileStream into
 * an encoder and drains the result; the helpers then decode the joined pieces and compare them
 * with the content. Header bytes, frame parameters and the passing on of a source's error are
 * checked as well.
 */
#include "types/http/body_encoder.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // for the frame header reader
#include <zstd.h>

#include "modules/http-static/util/file_stream.hpp"
#include "modules/http-static/util/tests/stream_test_support.hpp"

namespace tarvex::http_static {
namespace {

using http::Coding;
using http::coded_piece_size;
using http::coding_name;
using http::make_encoding_stream;
using testing::drain;
using testing::sample_text;

// The window bits choose the format zlib expects: 15 + 16 means a gzip wrapper, -15 raw DEFLATE
// with no header or checksum.
std::string inflate_all(const std::string& data, int window_bits) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Ends at the first code other than Z_OK. A complete stream gives Z_STREAM_END; a truncated
    // one runs out of input and gives Z_BUF_ERROR, so the check below fails instead of the loop
    // running on.
    while (rc == Z_OK) {
        char buffer[65536];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "trailing bytes after the stream";
    inflateEnd(&z);
    return out;
}

std::string unbrotli(const std::string& data) {
    // The one-shot decoder needs room for the whole output, whose size the coded data does not
    // tell here. The guess holds for content that shrinks to no less than about a twentieth;
    // 300000 bytes must code to some 15000 or more.
    std::string out(data.size() * 20 + 1024, '\0');
    std::size_t size = out.size();
    // The size goes in as the capacity and comes back as the decoded length.
    EXPECT_EQ(BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                                      &size, reinterpret_cast<uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    out.resize(size);
    return out;
}

std::string unzstd(const std::string& data) {
    // Reads the length from the frame header, so decoding works only if the encoder recorded it
    // there.
    const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
    EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
    std::string out(static_cast<std::size_t>(size), '\0');
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

class EncodersTest : public testing::TempDir {
  protected:
    testing::Drained code(Coding coding, const std::string& content) {
        auto path = write("asset.txt", content);
        auto source = std::make_unique<FileStream>(open(path), 0, content.size());
        // The content length is given twice: as the end of the file span and as the size announced
        // to the encoder.
        auto stream = make_encoding_stream(coding, std::move(source), content.size());
        EXPECT_TRUE(stream);
        return drain(**stream);
    }
};

TEST_F(EncodersTest, EachCodingRoundTripsInPiecesOfAtMost16KiB) {
    // 257 is the smallest size that is coded at all, 70000 needs a second 64 KiB read of the file,
    // and 300000 needs five.
    for (std::size_t size : {257, 70000, 300000}) {
        const std::string content = sample_text(size);
        for (Coding coding : {Coding::Gzip, Coding::Deflate, Coding::Zstd, Coding::Br}) {
            auto drained = code(coding, content);
            ASSERT_FALSE(drained.error) << drained.error->message();
            for (const auto& piece : drained.chunks) {
                EXPECT_FALSE(piece.empty());
                EXPECT_LE(piece.size(), coded_piece_size);
            }
            const std::string coded = drained.joined();
            // Even the 257-byte text must shrink, wrapper included.
            EXPECT_LT(coded.size(), content.size()) << coding_name(coding);
            std::string decoded;
            switch (coding) {
                case Coding::Gzip:
                    decoded = inflate_all(coded, 15 + 16);
                    break;
                case Coding::Deflate:
                    decoded = inflate_all(coded, -15);
                    break;
                case Coding::Zstd:
                    decoded = unzstd(coded);
                    break;
                case Coding::Br:
                    decoded = unbrotli(coded);
                    break;
                case Coding::Identity:
                    break;
            }
            EXPECT_EQ(decoded, content) << coding_name(coding) << " " << size;
        }
    }
}

TEST_F(EncodersTest, GzipHeaderAndZstdFrameParameters) {
    const std::string content = sample_text(5000);
    const std::string gzip = code(Coding::Gzip, content).joined();
    ASSERT_GE(gzip.size(), 10u);
    // Magic, deflate, no flags, mtime 0, no extra flags, unknown operating system.
    EXPECT_EQ(gzip.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

    const std::string zstd = code(Coding::Zstd, content).joined();
    ZSTD_frameHeader header{};
    // Zero means the header was read in full; a positive result would ask for more input.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, zstd.data(), zstd.size()), 0u);
    EXPECT_EQ(header.frameContentSize, content.size());
    // The window, which a decoder must hold in memory, may be at most 128 KiB.
    EXPECT_LE(header.windowSize, 1u << 17);

    // A raw DEFLATE stream has no zlib header: a zlib reader refuses it.
    const std::string deflate = code(Coding::Deflate, content).joined();
    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflate.data()));
    z.avail_in = static_cast<uInt>(deflate.size());
    char out[64];
    z.next_out = reinterpret_cast<Bytef*>(out);
    // A small buffer is enough, since zlib checks the header before it produces output.
    z.avail_out = sizeof out;
    EXPECT_EQ(inflate(&z, Z_NO_FLUSH), Z_DATA_ERROR);
    inflateEnd(&z);
}

// A source that fails after its first chunk.
class FailingSource final : public http::HttpBodyStream {
  public:
    boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        // Each call after the first fails, so the source never reports a normal end.
        if (calls_++ == 0)
            co_return std::string(1000, 'a');
        co_return make_error("disk on fire");
    }

  private:
    int calls_ = 0;
};

TEST_F(EncodersTest, ASourceErrorEndsTheCodedBodyWithThatError) {
    // The announced 5000 bytes are never reached: the source gives 1000 and then fails, and its
    // message must come through the encoder unchanged.
    auto stream = make_encoding_stream(Coding::Gzip, std::make_unique<FailingSource>(), 5000);
    ASSERT_TRUE(stream);
    auto drained = drain(**stream);
    ASSERT_TRUE(drained.error);
    EXPECT_EQ(drained.error->message(), "disk on fire");
    // Identity has no encoder, so asking for one gives a failure and not a stream that passes
    // bytes through.
    EXPECT_FALSE(make_encoding_stream(Coding::Identity, std::make_unique<FailingSource>(), 1));
}

}  // namespace
}  // namespace tarvex::http_static
