#include "types/http/http_context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace tarvex::http {
namespace {

TEST(Extensions, HoldsOneValuePerTypeAndMovesValuesOut) {
    Extensions ext;
    EXPECT_EQ(ext.get<int>(), nullptr);
    ext.insert(5);
    ext.insert(std::string("text"));
    ext.insert(7);  // replaces
    ASSERT_NE(ext.get<int>(), nullptr);
    EXPECT_EQ(*ext.get<int>(), 7);
    EXPECT_EQ(ext.size(), 2u);
    EXPECT_EQ(ext.remove<std::string>(), "text");
    EXPECT_FALSE(ext.remove<std::string>());
    EXPECT_FALSE(ext.contains<std::string>());

    // Values are destroyed with the map.
    auto tracked = std::make_shared<int>(1);
    std::weak_ptr<int> watch = tracked;
    {
        Extensions scoped;
        scoped.insert(std::move(tracked));
    }
    EXPECT_TRUE(watch.expired());
}

TEST(HttpContext, AttributeAndLogFieldMapsAreCreatedOnceOnFirstUse) {
    HttpContext context;
    EXPECT_FALSE(context.extensions.contains<RequestAttributes>());
    request_attributes_mut(context)["tarvex.client_ip.source"] = std::string_view("forwarded");
    request_attributes_mut(context)["tarvex.client_ip.source"] = std::string("x-forwarded-for");
    request_attributes_mut(context)["retries"] = std::int64_t{2};
    EXPECT_EQ(request_attributes_mut(context).size(), 2u);
    EXPECT_EQ(std::get<std::string>(request_attributes_mut(context)["tarvex.client_ip.source"]),
              "x-forwarded-for");

    request_log_fields_mut(context)["upstream"] = std::string("10.0.0.1:80");
    request_log_fields_mut(context)["bytes"] = std::uint64_t{10};
    auto moved = context.extensions.remove<RequestLogFields>();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->size(), 2u);
    EXPECT_TRUE(request_log_fields_mut(context).empty());
    EXPECT_EQ(request_attributes_mut(context).size(), 2u);  // the other map is untouched
}

// A stream that yields the given chunks, then ends or fails.
class ChunkStream : public HttpBodyStream {
  public:
    ChunkStream(std::deque<std::string> chunks, bool fail_at_end)
        : chunks_(std::move(chunks)), fail_(fail_at_end) {}
    boost::asio::awaitable<Result<std::optional<BodyChunk>>> next_chunk() override {
        if (chunks_.empty()) {
            if (fail_)
                co_return make_error("connection reset");
            co_return std::optional<BodyChunk>{};
        }
        std::string c = std::move(chunks_.front());
        chunks_.pop_front();
        co_return std::optional<BodyChunk>{std::move(c)};
    }

    std::optional<HeaderMap> take_trailers() override { return std::exchange(trailers_, {}); }
    std::optional<HeaderMap> trailers_;

  private:
    std::deque<std::string> chunks_;
    bool fail_;
};

template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

TEST(HttpBody, BuffersAndStreamsReadTheSame) {
    HttpBody empty;
    EXPECT_EQ(empty.remaining_length(), 0u);
    EXPECT_EQ(run(empty.read_all(10)).value(), "");

    HttpBody buffer = HttpBody::from_buffer("hello");
    EXPECT_EQ(buffer.remaining_length(), 5u);
    auto first = run(buffer.next_chunk());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "hello");
    EXPECT_TRUE(buffer.is_empty());  // consumed
    EXPECT_FALSE(run(buffer.next_chunk()).value());

    HttpBody stream = HttpBody::from_stream(
        std::make_unique<ChunkStream>(std::deque<std::string>{"ab", "cd"}, false));
    EXPECT_FALSE(stream.remaining_length());
    EXPECT_EQ(run(stream.read_all(4)).value(), "abcd");
    EXPECT_FALSE(stream.take_trailers());

    auto with_trailers = std::make_unique<ChunkStream>(std::deque<std::string>{"x"}, false);
    with_trailers->trailers_.emplace().append("grpc-status", "0");
    HttpBody trailed = HttpBody::from_stream(std::move(with_trailers));
    EXPECT_EQ(run(trailed.read_all(10)).value(), "x");
    auto trailers = trailed.take_trailers();
    ASSERT_TRUE(trailers);
    EXPECT_EQ(trailers->find("grpc-status"), "0");
    EXPECT_FALSE(trailed.take_trailers());
    EXPECT_FALSE(buffer.take_trailers());
}

TEST(HttpBody, ReadAllStopsAtTheLimitAndReportsSourceErrors) {
    HttpBody big = HttpBody::from_stream(
        std::make_unique<ChunkStream>(std::deque<std::string>{"abc", "def"}, false));
    auto over = run(big.read_all(5));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "body exceeds 5 bytes");

    EXPECT_FALSE(run(HttpBody::from_buffer("123456").read_all(5)));

    HttpBody failing =
        HttpBody::from_stream(std::make_unique<ChunkStream>(std::deque<std::string>{"a"}, true));
    auto failed = run(failing.read_all(100));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "connection reset");
}

TEST(HttpResponse, VariantsAnswerWhatTheyAre) {
    auto custom = HttpResponse::custom(HttpResponseMessage{204, HttpVersion::Http11, {}, {}});
    ASSERT_NE(custom.as_custom(), nullptr);
    EXPECT_EQ(custom.as_custom()->status, 204);
    auto error = HttpResponse::builtin_error(403);
    ASSERT_NE(error.as_builtin_error(), nullptr);
    EXPECT_EQ(error.as_builtin_error()->status, 403);
    EXPECT_FALSE(error.as_builtin_error()->headers);
    EXPECT_TRUE(HttpResponse::abort().is_abort());
    EXPECT_EQ(HttpResponse::abort().as_custom(), nullptr);
}

}  // namespace
}  // namespace tarvex::http
