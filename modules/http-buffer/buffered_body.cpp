/*
 * Reads the start of a streamed body into memory and returns a body that replays the stored chunks
 * before going on with the source. The byte count of the stored chunks falls as they are handed
 * out, which keeps the reported length exact.
 */
#include "modules/http-buffer/buffered_body.hpp"

#include <limits>

namespace tarvex::http_buffer {

std::optional<std::uint64_t> BufferedBody::remaining_length() const {
    if (ended_) {
        return stored_bytes_;
    }
    // With 12 bytes stored and 88 left in the source the length is 100; if the source does not
    // know its length, neither does this body.
    std::optional<std::uint64_t> rest = rest_.remaining_length();
    if (!rest) {
        return std::nullopt;
    }
    return stored_bytes_ + *rest;
}

boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> BufferedBody::next_chunk() {
    Result<std::optional<http::BodyChunk>> out{std::nullopt};
    if (!chunks_.empty()) {
        // Counted before the move, which may leave the chunk empty.
        stored_bytes_ -= chunks_.front().size();
        out = std::optional<http::BodyChunk>(std::move(chunks_.front()));
        chunks_.pop_front();
    } else if (!ended_) {
        out = co_await rest_.next_chunk();
    }
    co_return out;
}

boost::asio::awaitable<Result<http::HttpBody>> buffer_body_prefix(http::HttpBody body,
                                                                  std::uint64_t limit) {
    Result<http::HttpBody> out{http::HttpBody()};
    if (body.kind() != http::HttpBody::Kind::Stream) {
        out = std::move(body);
        co_return out;
    }
    // What the body says it holds, before anything is read: a source that ends short of it
    // (a back end that closed mid-body) must not pass on as a whole body of what came.
    const std::optional<std::uint64_t> announced = body.remaining_length();
    std::deque<http::BodyChunk> chunks;
    std::uint64_t total = 0;
    bool ended = false;
    for (;;) {
        Result<std::optional<http::BodyChunk>> next = co_await body.next_chunk();
        if (!next) {
            out = tl::unexpected(next.error());
            co_return out;
        }
        if (!*next) {
            ended = true;
            break;
        }
        const std::uint64_t n = (*next)->size();
        chunks.push_back(std::move(**next));
        const std::uint64_t sum = n > std::numeric_limits<std::uint64_t>::max() - total
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : total + n;
        // Chunks are never split, so the one that crosses the limit is kept whole: with a limit of
        // 10 and chunks of 4 bytes, the third makes 12 and ends the loop with all three stored.
        // Reaching the limit exactly reads on.
        if (sum > limit) {
            break;
        }
        total = sum;
    }
    if (ended && announced && total < *announced) {
        out = make_error("the body ended after {} of its announced {} bytes", total, *announced);
        co_return out;
    }
    out = http::HttpBody::from_stream(
        std::make_unique<BufferedBody>(std::move(chunks), ended, std::move(body)));
    co_return out;
}

}  // namespace tarvex::http_buffer
