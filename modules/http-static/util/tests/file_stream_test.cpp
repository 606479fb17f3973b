/*
 * Checks the streams that send a file's bytes: single spans, multipart bodies over several ranges,
 * and the two positional readers. Each test writes a temporary file, hands an open descriptor to a
 * stream and drains it, then compares chunks, bytes and end state. Some tests cut the file short
 * after opening, or give the descriptor other content than the file, to show where bytes come from
 * and how failure is reported. FileStream takes an exclusive end, while the multipart ranges
 * include their last byte.
 */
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
    // Exactly 65536 bytes give one chunk and no empty one after it, and an empty file gives none.
    // 200000 is three full chunks, 196608 bytes, and a rest of 3392.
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

// Both readers give the bytes of the span that the file holds: all of them, the part before the
// end, or nothing past it (the reader of cached bytes then gives none, for the slow way to tell).
TEST_F(FileStreamTest, PositionalReadsGiveTheBytesTheFileHolds) {
    const std::string content = sample_text(200000);
    auto path = write("big", content);
    http::FileDescriptor descriptor = open(path);
    auto file = std::make_shared<SharedFile>(std::move(descriptor));
    struct Case {
        std::uint64_t offset;
        std::size_t size;
    };
    // The later rows cross or miss the end of the 200000 bytes: from 199999 one byte is left, from
    // 150000 there are 50000, and from 200000 or beyond there are none.
    const Case cases[] = {{0, 1},          {0, 16},         {5, 65536},   {65536, 65536},
                          {199999, 65536}, {150000, 65536}, {200000, 10}, {300000, 10}};
    for (const Case& c : cases) {
        const std::string expected =
            c.offset < content.size() ? content.substr(c.offset, c.size) : std::string();
        auto pooled = testing::run(read_file_at(*file, c.offset, c.size));
        ASSERT_TRUE(pooled) << c.offset;
        EXPECT_EQ(*pooled, expected) << c.offset << "+" << c.size;
        auto cached = read_cached_file_at(file->native_handle(), c.offset, c.size);
        if (expected.empty()) {
            EXPECT_FALSE(cached) << c.offset;
        } else if (cached) {
            // Bytes not in the page cache are left to the pool: a read may stop short there.
            ASSERT_FALSE(cached->empty());
            EXPECT_EQ(*cached, expected.substr(0, cached->size())) << c.offset << "+" << c.size;
        }
    }
}

TEST_F(FileStreamTest, SpansAndTheDirectRegion) {
    const std::string content = "0123456789";
    auto path = write("ten", content);
    FileStream one(open(path), 0, 1);
    EXPECT_EQ(drain(one).joined(), "0");
    // The last argument asks for the direct region. The span 3 to 7 is four bytes, and the region
    // must be taken before the first read.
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
    // An end before the start must count as an empty span and not wrap to a huge length.
    FileStream inverted(open(path), 7, 3);
    EXPECT_EQ(drain(inverted).chunks.size(), 0u);
}

// The length of a body is announced before it is read: a file that shrinks meanwhile must fail
// the stream instead of ending it, or the short body would pass for a complete response.
// A descriptor carrying the file's bytes serves its spans from them: offered whole to the
// driver before any read, and read from memory otherwise (the bytes held here differ from the
// file's on purpose, to tell where they came from).
TEST_F(FileStreamTest, SpansOfAFileHeldInMemoryComeFromMemory) {
    auto path = write("ten", "0123456789");
    // Each stream takes over its descriptor, so every use needs a new one with the content
    // attached.
    auto held = [&] {
        http::FileDescriptor descriptor = open(path);
        descriptor.set_content(std::make_shared<const std::string>("abcdefghij"));
        return descriptor;
    };
    FileStream whole(held(), 0, 10, true);
    EXPECT_EQ(whole.memory_view(), "abcdefghij");
    EXPECT_EQ(drain(whole).joined(), "abcdefghij");
    EXPECT_FALSE(whole.memory_view()) << "a stream that was read offers no bytes";

    // The view is offered without the direct flag too.
    FileStream middle(held(), 3, 7);
    EXPECT_EQ(middle.memory_view(), "defg");
    EXPECT_EQ(middle.remaining_length(), 4u);
    EXPECT_EQ(drain(middle).joined(), "defg");

    // The span ends at 12 but only 10 bytes are held, so no view is offered, not even of the two
    // that exist.
    FileStream past(held(), 8, 12);  // beyond the bytes held: read from the file
    EXPECT_FALSE(past.memory_view());
    FileStream empty(held(), 5, 5);
    // An empty span inside the held bytes gives an empty view, which is not the same as having
    // none.
    EXPECT_EQ(empty.memory_view(), "");

    FileStream unheld(open(path), 0, 10);
    EXPECT_FALSE(unheld.memory_view());

    const std::deque<ByteRange> ranges{{0, 1}, {8, 9}};
    MultipartRangesStream parts(held(), "B", ranges, "text/plain", 10);
    const std::string body = drain(parts).joined();
    // The blank line before and the line break after the letters show that the part holds just
    // these two bytes, taken from memory.
    EXPECT_NE(body.find("\r\n\r\nab\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\r\n\r\nij\r\n"), std::string::npos) << body;
}

TEST_F(FileStreamTest, AFileThatShrinksAfterOpeningFailsTheStream) {
    struct Case {
        std::string name;
        std::uint64_t start;
        std::uint64_t end;
        std::size_t bytes_before_failure;  // SIZE_MAX: the span lies before the new end
    };
    // The file is cut from 100000 to 70000 bytes. The span from 65000 to 90000 therefore yields
    // 5000 bytes and then fails, and the one from 80000 fails at once. The span that ends at 60000
    // lies wholly within what is left and must not notice the cut.
    const Case cases[] = {
        {"whole file", 0, 100000, 70000},
        {"range across the new end", 65000, 90000, 5000},
        {"range beyond the new end", 80000, 90000, 0},
        {"range before the new end", 1000, 60000, SIZE_MAX},
    };
    for (const Case& c : cases) {
        auto path = write("shrinks", sample_text(100000));
        auto descriptor = open(path);
        // The cut comes after opening and before the stream exists, so the span given below still
        // rests on the old size.
        ASSERT_EQ(::truncate(path.c_str(), 70000), 0);
        FileStream stream(std::move(descriptor), c.start, c.end);
        auto drained = drain(stream);
        if (c.bytes_before_failure == SIZE_MAX) {
            EXPECT_FALSE(drained.error) << c.name;
            // Makes the text again, so it relies on sample_text giving the same bytes for the same
            // size.
            EXPECT_EQ(drained.joined(), sample_text(100000).substr(c.start, c.end - c.start));
            continue;
        }
        ASSERT_TRUE(drained.error) << c.name;
        EXPECT_NE(drained.error->message().find("shrank"), std::string::npos) << c.name;
        EXPECT_EQ(drained.joined().size(), c.bytes_before_failure) << c.name;
        EXPECT_FALSE(stream.done()) << c.name;
        // A second drain must meet the error again; a clean end here would let a caller that
        // retries take the short body as complete.
        auto again = drain(stream);
        EXPECT_TRUE(again.error) << c.name << ": the failure is repeated, not turned into an end";
        EXPECT_TRUE(again.chunks.empty()) << c.name;
    }
}

TEST_F(FileStreamTest, AMultipartBodyOverAShrunkFileFailsInsteadOfClosing) {
    auto path = write("shrinks", "0123456789");
    auto descriptor = open(path);
    ASSERT_EQ(::truncate(path.c_str(), 5), 0);
    // Five bytes are left. The first part is whole; the second has announced 3-8 and can give only
    // "34" before it fails.
    MultipartRangesStream stream(std::move(descriptor), "B", {{0, 1}, {3, 8}}, std::nullopt, 10);
    auto drained = drain(stream);
    ASSERT_TRUE(drained.error);
    const std::string body = drained.joined();
    // A closing delimiter would make the cut body look complete to the client.
    EXPECT_EQ(body.find("--B--"), std::string::npos) << "no closing delimiter after a failure";
    EXPECT_NE(body.find("content-range: bytes 3-8/10\r\n\r\n34"), std::string::npos) << body;
    EXPECT_FALSE(stream.finished());
}

TEST_F(FileStreamTest, ReadsDoNotMoveTheDescriptorPosition) {
    auto path = write("pos", "abcdef");
    auto descriptor = open(path);
    // Taken before the move below, and usable afterwards because the stream keeps the file open.
    const int fd = descriptor.file()->native_handle();
    ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
    FileStream stream(std::move(descriptor), 0, 6);
    EXPECT_EQ(drain(stream).joined(), "abcdef");
    // Still 2, as set above: reading by offset leaves the shared position alone, so several
    // readers could use one open file.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
}

TEST_F(FileStreamTest, MultipartBodyByteForByte) {
    auto path = write("ten", "0123456789");
    MultipartRangesStream stream(open(path), "B", {{0, 0}, {2, 3}}, "text/plain", 10);
    EXPECT_FALSE(stream.finished());
    // The line break before a delimiter belongs to the delimiter, so the first one has none and
    // each later one does.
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
    // The last position 500 becomes 9, both in the header and in the bytes sent.
    MultipartRangesStream clamped(open(path), "xyz", {{0, 1}, {8, 500}}, std::nullopt, 10);
    EXPECT_EQ(drain(clamped).joined(),
              "--xyz\r\ncontent-range: bytes 0-1/10\r\n\r\n01"
              "\r\n--xyz\r\ncontent-range: bytes 8-9/10\r\n\r\n89\r\n--xyz--\r\n");
    // A line break inside the type would start another header line in the part, so the type is
    // left out as a whole, not cut at the break.
    MultipartRangesStream bad_type(open(path), "b", {{1, 1}, {3, 3}}, "text/plain\r\nx: y", 10);
    EXPECT_EQ(drain(bad_type).joined().find("content-type"), std::string::npos);
}

TEST_F(FileStreamTest, MultipartOverAnEmptyFileReadsNothing) {
    auto path = write("empty", "");
    // With a size of 0 there is no last position to clamp to, so the heads repeat the ranges as
    // given. UINT64_MAX is the hard case, since an exclusive end of last + 1 would wrap to 0.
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
