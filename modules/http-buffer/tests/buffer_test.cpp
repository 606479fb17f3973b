/*
 * Tests the prefix buffering of bodies and the stage that applies it to requests and responses.
 * The tests feed in a chunk source that counts its reads through a pointer held by the test, so
 * the count can still be checked after the source has moved into a body. The coroutine helper runs
 * each awaitable to completion, and the drain helper collects what a body still yields. Read
 * counts are checked before draining, because draining reads the source further.
 */
#include <deque>

#include <gtest/gtest.h>

#include "modules/http-buffer/buffer_stage.hpp"
#include "modules/http-buffer/buffered_body.hpp"
#include "tests/support/stage_fixture.hpp"

namespace tarvex::http_buffer {
namespace {

using testing::StageFixture;

// A source that yields its chunks (then an error, when given one) and counts the reads.
class ChunkSource final : public http::HttpBodyStream {
  public:
    ChunkSource(std::deque<std::string> chunks, int* reads, std::optional<std::string> error = {},
                std::optional<std::uint64_t> length = {})
        : chunks_(std::move(chunks)), reads_(reads), error_(std::move(error)), length_(length) {}
    // The read that reports the end or the error counts too, so reading n chunks through to the
    // end takes n + 1 reads.
    boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        ++*reads_;
        Result<std::optional<http::BodyChunk>> out{std::nullopt};
        if (!chunks_.empty()) {
            // The size is taken before the chunk is moved out below. The announced length must
            // cover all the chunks, since the subtraction is unsigned.
            if (length_) {
                *length_ -= chunks_.front().size();
            }
            out = std::optional<http::BodyChunk>(std::move(chunks_.front()));
            chunks_.pop_front();
        } else if (error_) {
            // The error is copied and not used up, so further reads fail in the same way.
            out = tl::unexpected(Error(*error_));
        }
        co_return out;
    }
    std::optional<std::uint64_t> remaining_length() const override { return length_; }

  private:
    std::deque<std::string> chunks_;
    // Not owned: the counter must outlive the source and any body that holds it.
    int* reads_;
    std::optional<std::string> error_;
    std::optional<std::uint64_t> length_;
};

// Each call has its own io_context, which is gone on return, so the awaitable must leave nothing
// running on it. The context runs until the coroutine has finished, so the future is ready when it
// is asked, and an exception thrown inside comes out of get().
template <typename T>
T run(boost::asio::awaitable<T> awaitable) {
    boost::asio::io_context io(1);
    auto f = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
    io.run();
    return f.get();
}

// An error and a normal end both stop the loop, so the result has to be compared with the expected
// bytes to notice a body cut short.
std::string drain(http::HttpBody& body) {
    std::string out;
    for (;;) {
        auto chunk = run(body.next_chunk());
        if (!chunk || !*chunk) {
            return out;
        }
        out += **chunk;
    }
}

TEST(BufferBodyPrefix, ReadsUpToAndIncludingTheChunkThatCrossesTheLimit) {
    struct Case {
        std::deque<std::string> chunks;
        std::uint64_t limit;
        int reads;  // before the buffered body is read
    } cases[] = {
        {{"aaaaaa", "bbbbbb", "cccccc"}, 10, 2},  // 6 + 6 crosses 10: both read, then stop
        {{"aaaaaa", "bbbbbb"}, 12, 3},            // the exact length: read to the end
        {{"aaaaaa"}, 100, 2},
        {{"aaaaaa", "b"}, 0, 1},
    };
    // The limit must be passed, not just met. With limit 12 the total of 12 does not pass it, so a
    // third read finds the end; with limit 0 the first chunk of 6 already does, so one read is
    // enough.
    for (const Case& c : cases) {
        int reads = 0;
        std::string whole;
        for (const auto& chunk : c.chunks) {
            whole += chunk;
        }
        // The case is const, so the source gets a copy of the chunks.
        auto body = run(buffer_body_prefix(
            http::HttpBody::from_stream(std::make_unique<ChunkSource>(c.chunks, &reads)), c.limit));
        ASSERT_TRUE(body);
        EXPECT_EQ(reads, c.reads) << c.limit;
        EXPECT_EQ(drain(*body), whole);  // the same bytes, in order, then what streams
    }
}

TEST(BufferBodyPrefix, ErrorsAndLengths) {
    int reads = 0;
    auto failed = run(buffer_body_prefix(http::HttpBody::from_stream(std::make_unique<ChunkSource>(
                                             std::deque<std::string>{"ab"}, &reads, "reset")),
                                         100));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "reset");

    auto known = run(buffer_body_prefix(
        http::HttpBody::from_stream(std::make_unique<ChunkSource>(
            std::deque<std::string>{"aaaa", "bbbb", "cc"}, &reads, std::nullopt, 10)),
        5));
    ASSERT_TRUE(known);
    // 4 + 4 = 8 passes the limit of 5, so 8 bytes are stored and the source still announces 2:
    // together 10.
    EXPECT_EQ(known->remaining_length(), 10u);  // a known length stays known

    // A source that ends short of the length it announced (a back end that closed mid-body) is
    // no whole body: read to its end, it would go on framed by what came.
    auto cut = run(
        buffer_body_prefix(http::HttpBody::from_stream(std::make_unique<ChunkSource>(
                               std::deque<std::string>{"aaaa", "bbbb"}, &reads, std::nullopt, 10)),
                           100));
    ASSERT_FALSE(cut);
    // The limit of 100 is never passed, so the source is read to its end, where it still announces
    // 2 bytes: 8 came out of 10.
    EXPECT_EQ(cut.error().message(), "the body ended after 8 of its announced 10 bytes");
    // The limit of 1 is below the 5 bytes of the text, yet the body is not turned into a stream.
    auto buffer = run(buffer_body_prefix(http::HttpBody::from_buffer("whole"), 1));
    ASSERT_TRUE(buffer);
    ASSERT_NE(buffer->buffer(), nullptr);  // already in memory: left as it is
}

TEST(BufferStage, SizesAcrossLayersAndRefusals) {
    StageFixture f(std::vector<std::string>{"buffer_request 16", "buffer_response 100"});
    EXPECT_EQ(effective_buffer_size(f.context.configuration, "buffer_request").value(), 16u);
    EXPECT_EQ(effective_buffer_size(f.context.configuration, "buffer_response").value(), 100u);

    f.context.request->headers.append("incremental", "?1");
    BufferStage stage;
    EXPECT_EQ(f.run(stage), core::StageResult(core::StageControl::Stop));
    EXPECT_EQ(f.context.response->as_builtin_error()->status, 501);
    // The capacity reported is the response size of 100, not the request size of 16.
    auto& attributes = *f.context.extensions.get<http::RequestAttributes>();
    EXPECT_EQ(std::get<std::int64_t>(attributes.at("tarvex.buffer.capacity")), 100);

    // The same header passes when both sizes are 0, so a zero size switches the refusal off.
    StageFixture off(std::string("buffer_request 0\nbuffer_response 0"));
    off.context.request->headers.append("incremental", "?1");
    EXPECT_EQ(off.run(stage), core::StageResult(core::StageControl::Continue));

    // The request size is checked first.
    StageFixture negative(std::vector<std::string>{"buffer_response -1", "buffer_request -1"});
    EXPECT_EQ(negative.run(stage),
              core::StageResult(core::pipeline_failed("Invalid `buffer_request` directive value")));
    // A directive without a value does not hide the 8 given in the other string.
    StageFixture bare(std::vector<std::string>{"buffer_request 8", "buffer_request"});
    EXPECT_EQ(effective_buffer_size(bare.context.configuration, "buffer_request").value(), 8u);
}

TEST(BufferStage, ResponseSide) {
    struct Case {
        std::string header;
        std::string value;
        bool buffered;
    } cases[] = {{"x-accel-buffering", "no", false},
                 {"x-accel-buffering", "No", true},
                 {"incremental", "?1", false},
                 {"x-other", "1", true}};
    // The value is compared with its case: "no" turns buffering off, while "No" leaves it on.
    for (const Case& c : cases) {
        StageFixture f(std::string("buffer_response 100"));
        BufferStage stage;
        // The stage runs forward before the response exists; the response is then put in place by
        // hand for the inverse run.
        ASSERT_EQ(f.run(stage), core::StageResult(core::StageControl::Continue));
        int reads = 0;
        http::HeaderMap headers;
        headers.append(c.header, c.value);
        f.context.response =
            http::HttpResponse::custom(200, http::HttpVersion::Http11, std::move(headers),
                                       http::HttpBody::from_stream(std::make_unique<ChunkSource>(
                                           std::deque<std::string>{"a", "b"}, &reads)));
        EXPECT_TRUE(f.run_inverse(stage));
        EXPECT_EQ(reads > 0, c.buffered) << c.header << ": " << c.value;
        // The limit must be gone after the inverse run whether the body was buffered or not.
        EXPECT_FALSE(f.context.extensions.contains<ResponseBufferLimit>());
    }
    // A bare error status has no body to read.
    StageFixture error(std::string("buffer_response 100"));
    BufferStage stage;
    ASSERT_EQ(error.run(stage), core::StageResult(core::StageControl::Continue));
    error.context.response = http::HttpResponse::builtin_error(502);
    EXPECT_TRUE(error.run_inverse(stage));
    // The response must still be the builtin error, not a custom response made from it.
    EXPECT_NE(error.context.response->as_builtin_error(), nullptr);
}

}  // namespace
}  // namespace tarvex::http_buffer
