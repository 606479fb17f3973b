/*
 * Runs the compressor on real files in a throwaway directory and judges it by what is left on
 * disk: which names exist and what their bytes decode to. The decoding helpers call zlib, brotli
 * and zstd directly and record a test failure when the data is truncated. Tests on whole assets go
 * through compress_asset, while the test of a changing asset calls write_side_file for a single
 * encoding. Comparing the full directory listing also exposes leftover temporary files.
 */
#include "utils/precompress/side_file_writer.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "utils/precompress/tests/test_tree.hpp"

namespace tarvex::precompress {
namespace {

using testing::TempTree;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The caller picks the framing through window_bits: 15 + 16 makes zlib expect a gzip header and
// trailer and verify the checksum, -15 means bare deflate data with neither.
std::string inflate_all(const std::string& data, int window_bits) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, window_bits), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    int rc = Z_OK;
    // The whole input is supplied up front, so truncated data ends in Z_BUF_ERROR once nothing
    // more can be decoded; that leaves the loop and fails the check for Z_STREAM_END.
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0U) << "bytes after the end of the stream";
    inflateEnd(&stream);
    return out;
}

std::string unbrotli(const std::string& data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t avail_in = data.size();
    std::string out;
    BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buffer[16384];
        std::uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    }
    EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(avail_in, 0U);
    BrotliDecoderDestroyInstance(state);
    return out;
}

std::string unzstd(const std::string& data) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    std::string out;
    // Starting at 1 makes even empty data enter the loop, where it is reported as truncated
    // instead of passing as an empty result.
    std::size_t rc = 1;
    while (input.pos < input.size || rc != 0) {
        char buffer[16384];
        ZSTD_outBuffer output{buffer, sizeof buffer, 0};
        rc = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(rc)) {
            ADD_FAILURE() << ZSTD_getErrorName(rc);
            break;
        }
        out.append(buffer, output.pos);
        // Without this check a cut-off frame would loop forever, as no later pass could consume or
        // produce anything.
        if (output.pos == 0 && input.pos == input.size && rc != 0) {
            ADD_FAILURE() << "truncated zstd frame";
            break;
        }
    }
    ZSTD_freeDCtx(context);
    return out;
}

// The fixed seed gives the same bytes on every run. Each round adds 103 bytes, 63 of text and 40
// of noise, and the result is cut to fit: for 300000, 2913 rounds give 300039 bytes and 39 are
// dropped. Size 0 skips the loop and gives an empty string.
std::string sample_content(std::size_t size) {
    // Compressible text interleaved with noise, so that encoders produce many output pieces.
    std::mt19937 random(42);
    std::string out;
    while (out.size() < size) {
        out += "function render(item) { return '<li>' + item.name + '</li>'; }\n";
        for (int i = 0; i < 40; ++i) {
            out += static_cast<char>(random() & 0xFF);
        }
    }
    out.resize(size);
    return out;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        out.insert(entry.path().filename().string());
    }
    return out;
}

TEST(SideFileWriterTest, EverySideFileDecodesToTheAsset) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}}) {
        TempTree tree;
        const std::string content = sample_content(size);
        const auto asset = tree.file("app.tar", content);
        ASSERT_TRUE(compress_asset(asset)) << size;

        EXPECT_EQ(names_in(tree.root()),
                  (std::set<std::string>{"app.tar", "app.tar.gz", "app.tar.deflate", "app.tar.br",
                                         "app.tar.zst"}))
            << "no temporary file may be left behind";
        EXPECT_EQ(inflate_all(read_file(tree.root() / "app.tar.gz"), 15 + 16), content);
        EXPECT_EQ(inflate_all(read_file(tree.root() / "app.tar.deflate"), -15), content);
        EXPECT_EQ(unbrotli(read_file(tree.root() / "app.tar.br")), content);
        EXPECT_EQ(unzstd(read_file(tree.root() / "app.tar.zst")), content);
    }
}

TEST(SideFileWriterTest, GzipMemberHasTheFixedHeaderAndTrailer) {
    TempTree tree;
    const std::string content = sample_content(70000);
    const auto asset = tree.file("page.html", content);
    ASSERT_TRUE(compress_asset(asset));
    const std::string gz = read_file(tree.root() / "page.html.gz");
    ASSERT_GE(gz.size(), 18U);
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    // Reads four bytes, least significant first, by starting from the last one. The length 70000
    // is stored as 70 11 01 00 and builds up as 0x1, 0x111, 0x11170. The cast keeps bytes above
    // 0x7F from being sign-extended into the higher bits.
    auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) {
            v = (v << 8) | static_cast<std::uint8_t>(gz[at + i]);
        }
        return v;
    };
    EXPECT_EQ(le32(gz.size() - 8), crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                         static_cast<uInt>(content.size())));
    EXPECT_EQ(le32(gz.size() - 4), content.size());

    // The empty asset: header, an empty final block and a zero trailer.
    const auto empty = tree.file("empty.txt", "");
    ASSERT_TRUE(compress_asset(empty));
    EXPECT_EQ(read_file(tree.root() / "empty.txt.gz"),
              std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x03\x00"
                          "\x00\x00\x00\x00\x00\x00\x00\x00",
                          20));
}

TEST(SideFileWriterTest, EncodersUseTheirWindowSettings) {
    TempTree tree;
    // The asset must be larger than the 128 KiB window expected below, since zstd can shrink the
    // window of a frame whose content is known to be smaller.
    const auto asset = tree.file("big.js", sample_content(1 << 20));
    ASSERT_TRUE(compress_asset(asset));

    const std::string zst = read_file(tree.root() / "big.js.zst");
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, zst.data(), zst.size()), 0U);
    EXPECT_EQ(header.windowSize, 1U << 17);

    // The first bits of a brotli stream carry the window: 1, then 17 + n in three bits.
    const std::string br = read_file(tree.root() / "big.js.br");
    ASSERT_FALSE(br.empty());
    const auto first = static_cast<std::uint8_t>(br[0]);
    ASSERT_EQ(first & 1, 1);
    // A window of 22 needs the three bits to hold 5: a first byte ending in the bits 1011 gives
    // (first >> 1) & 7 = 5, and 17 + 5 = 22.
    EXPECT_EQ(17 + ((first >> 1) & 7), 22);
}

TEST(SideFileWriterTest, ReplacesAnExistingSideFileWholesale) {
    TempTree tree;
    const auto asset = tree.file("app.js", "console.log('new');\n");
    tree.file("app.js.gz", std::string(100000, 'x'));  // stale and longer than the new one
    ASSERT_TRUE(compress_asset(asset));
    // If the old file were overwritten in place without being cut, its remaining x bytes would
    // follow the gzip stream and inflate_all would report them.
    EXPECT_EQ(inflate_all(read_file(tree.root() / "app.js.gz"), 15 + 16), "console.log('new');\n");
}

TEST(SideFileWriterTest, FailuresStopTheAssetAndLeaveNoTemporaryFile) {
    struct Case {
        const char* name;
        std::function<std::filesystem::path(TempTree&)> setup;
        std::string error;
        std::set<std::string> left;
    };
    const std::vector<Case> cases = {
        {"side file name taken by a directory",
         [](TempTree& t) {
             // The listing expected for this case shows the order: gzip and deflate are finished
             // before brotli fails and stay in place, and no zstd file follows.
             t.directory("app.js.br");
             return t.file("app.js", "x");
         },
         "Is a directory",
         {"app.js", "app.js.gz", "app.js.deflate", "app.js.br"}},
        {"asset vanished",
         [](TempTree& t) { return t.root() / "gone.js"; },
         "No such file or directory",
         {}},
        {"asset replaced by a named pipe",
         [](TempTree& t) {
             // Opening a pipe for reading normally blocks until a writer appears, and none does
             // here, so a compressor that opened it that way would hang the test.
             const auto path = t.root() / "pipe.js";
             ::mkfifo(path.c_str(), 0600);
             return path;
         },
         "not a regular file",
         {"pipe.js"}},
    };
    for (const auto& c : cases) {
        TempTree tree;
        const auto asset = c.setup(tree);
        const auto result = compress_asset(asset);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.error) << c.name;
        EXPECT_EQ(names_in(tree.root()), c.left) << c.name;
    }
}

// A side file of an asset that is being rewritten would be served for the new asset with
// part of its old content; it is not put in place, and the previous side file stays.
TEST(SideFileWriterTest, AssetThatChangesWhileCompressedLeavesNoSideFile) {
    TempTree tree;
    std::mt19937 random(3);
    std::string content(2 * 1024 * 1024, '\0');
    for (char& c : content) {
        c = static_cast<char>('a' + random() % 26);
    }
    const auto asset = tree.file("big.txt", content);
    // Brotli at quality 11 takes seconds over this much text: time for many appends.
    const auto br = tree.file("big.txt.br", "previous");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Appends to the asset until the job ends, as a deployment still copying it would.
        while (!done.load()) {
            std::ofstream(asset, std::ios::binary | std::ios::app) << 'z';
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto result = write_side_file(asset, SIDE_FILE_ENCODINGS[2]);
    // The thread has to be stopped and joined before the first ASSERT: a failed one returns from
    // the test, and destroying a joinable std::thread ends the program.
    done.store(true);
    writer.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "the asset changed while it was compressed");
    EXPECT_EQ(read_file(br), "previous");
    EXPECT_EQ(names_in(tree.root()), (std::set<std::string>{"big.txt", "big.txt.br"}));
}

TEST(SideFileWriterTest, ReadOnlySideFileIsReportedNotReplaced) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permission checks do not apply to root";
    }
    TempTree tree;
    const auto asset = tree.file("app.js", "x");
    const auto gz = tree.file("app.js.gz", "keep");
    ::chmod(gz.c_str(), 0444);
    // Renaming over a file needs write permission on its directory, not on the file, so the mode
    // set above would not by itself stop a replacement made that way.
    const auto result = compress_asset(asset);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Permission denied");
    EXPECT_EQ(read_file(gz), "keep");
}

TEST(SideFileWriterTest, StopsBeforeTheNextSideFileWhenAskedTo) {
    TempTree tree;
    const auto asset = tree.file("app.js", "x");
    std::atomic<bool> stop{true};
    // The flag is already set on entry, so nothing is written, yet the call reports success: being
    // stopped does not count as a failure.
    ASSERT_TRUE(compress_asset(asset, &stop));
    EXPECT_EQ(names_in(tree.root()), std::set<std::string>{"app.js"});
}

TEST(SideFileWriterTest, SideFileNameAppendsTheSuffixToTheWholeName) {
    // Keeping the extension gives app.js and app.css different side files; replacing it would make
    // both app.gz.
    EXPECT_EQ(side_file_path("dir/app.js", ".gz"), "dir/app.js.gz");
    EXPECT_EQ(side_file_path("README", ".br"), "README.br");
    EXPECT_EQ(side_file_path("a/.htaccess", ".zst"), "a/.htaccess.zst");
}

}  // namespace
}  // namespace tarvex::precompress
