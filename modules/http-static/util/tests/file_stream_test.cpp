#include "modules/http-static/util/file_stream.hpp"

#include <unistd.h>

#include "modules/http-static/util/tests/stream_test_support.hpp"

namespace tarvex::http_static {
namespace {

using testing::drain;
using testing::sample_text;

class FileStreamTest : public testing::TempDir {};

TEST_F(FileStreamTest, ChunksAreAtMost64KiBAndEndWithoutExtraRead) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {{0, {}},
                          {1, {1}},
                          {65536, {65536}},
                          {65537, {65536, 1}},
                          {200000, {65536, 65536, 65536, 3392}}};
    for (const Case& c : cases) {
        const std::string content = sample_text(c.size);
        auto path = write("f" + std::to_string(c.size), content);
        FileStream stream(open(path), 0, c.size);
        EXPECT_EQ(stream.remaining_length(), c.size);
        auto drained = drain(stream);
        ASSERT_FALSE(drained.error) << drained.error->message();
        std::vector<std::size_t> sizes;
        for (const auto& chunk : drained.chunks)
            sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, c.chunks) << c.size;
        EXPECT_EQ(drained.joined(), content);
        EXPECT_TRUE(stream.done());
        EXPECT_EQ(stream.remaining_length(), 0u);
    }
}

TEST_F(FileStreamTest, SpansAndTheDirectRegion) {
    const std::string content = "0123456789";
    auto path = write("ten", content);
    FileStream one(open(path), 0, 1);
    EXPECT_EQ(drain(one).joined(), "0");
    FileStream middle(open(path), 3, 7, true);
    auto region = middle.file_region();
    ASSERT_TRUE(region);
    EXPECT_GE(region->fd, 0);
    EXPECT_EQ(region->offset, 3u);
    EXPECT_EQ(region->length, 4u);
    EXPECT_EQ(drain(middle).joined(), "3456");
    EXPECT_FALSE(middle.file_region()) << "a stream that was read offers no region";
    FileStream plain(open(path), 0, 10);
    EXPECT_FALSE(plain.file_region());
    FileStream inverted(open(path), 7, 3);
    EXPECT_EQ(drain(inverted).chunks.size(), 0u);
}

TEST_F(FileStreamTest, AFileTruncatedAfterOpeningEndsEarlyWithoutError) {
    auto path = write("shrinks", sample_text(100000));
    auto descriptor = open(path);
    ASSERT_EQ(::truncate(path.c_str(), 70000), 0);
    FileStream stream(std::move(descriptor), 0, 100000);
    auto drained = drain(stream);
    EXPECT_FALSE(drained.error);
    EXPECT_EQ(drained.joined().size(), 70000u);
}

TEST_F(FileStreamTest, ReadsDoNotMoveTheDescriptorPosition) {
    auto path = write("pos", "abcdef");
    auto descriptor = open(path);
    const int fd = descriptor.file()->native_handle();
    ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
    FileStream stream(std::move(descriptor), 0, 6);
    EXPECT_EQ(drain(stream).joined(), "abcdef");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
}

TEST_F(FileStreamTest, MultipartBodyByteForByte) {
    auto path = write("ten", "0123456789");
    MultipartRangesStream stream(open(path), "B", {{0, 0}, {2, 3}}, "text/plain", 10);
    EXPECT_FALSE(stream.finished());
    const std::string expected =
        "--B\r\ncontent-range: bytes 0-0/10\r\ncontent-type: text/plain\r\n\r\n0"
        "\r\n--B\r\ncontent-range: bytes 2-3/10\r\ncontent-type: text/plain\r\n\r\n23"
        "\r\n--B--\r\n";
    auto drained = drain(stream);
    EXPECT_FALSE(drained.error);
    EXPECT_EQ(drained.joined(), expected);
    EXPECT_TRUE(stream.finished());
}

TEST_F(FileStreamTest, MultipartClampsLastsAndDropsUnusableContentTypes) {
    auto path = write("ten", "0123456789");
    MultipartRangesStream clamped(open(path), "xyz", {{0, 1}, {8, 500}}, std::nullopt, 10);
    EXPECT_EQ(drain(clamped).joined(),
              "--xyz\r\ncontent-range: bytes 0-1/10\r\n\r\n01"
              "\r\n--xyz\r\ncontent-range: bytes 8-9/10\r\n\r\n89\r\n--xyz--\r\n");
    MultipartRangesStream bad_type(open(path), "b", {{1, 1}, {3, 3}}, "text/plain\r\nx: y", 10);
    EXPECT_EQ(drain(bad_type).joined().find("content-type"), std::string::npos);
}

TEST_F(FileStreamTest, MultipartOverAnEmptyFileReadsNothing) {
    auto path = write("empty", "");
    MultipartRangesStream stream(open(path), "e", {{0, 0}, {5, UINT64_MAX}}, "text/plain", 0);
    auto drained = drain(stream);
    ASSERT_FALSE(drained.error);
    // Heads and the closing delimiter only: no part claims bytes the file lacks.
    EXPECT_EQ(drained.joined(),
              "--e\r\ncontent-range: bytes 0-0/0\r\ncontent-type: text/plain\r\n\r\n"
              "\r\n--e\r\ncontent-range: bytes 5-18446744073709551615/0\r\ncontent-type: "
              "text/plain\r\n\r\n\r\n--e--\r\n");
}

}  // namespace
}  // namespace tarvex::http_static
