#pragma once

// Reading a body ahead: up to a limit of its bytes are taken from the source before the request
// or response moves on, kept as the chunks they came in (never joined), and handed out again
// first; whatever the source still has follows unchanged.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "types/http/http_body.hpp"

namespace tarvex::http_buffer {

class BufferedBody final : public http::HttpBodyStream {
  public:
    BufferedBody(std::deque<http::BodyChunk> chunks, bool ended, http::HttpBody rest)
        : chunks_(std::move(chunks)), ended_(ended), rest_(std::move(rest)) {
        for (const auto& chunk : chunks_) {
            stored_bytes_ += chunk.size();
        }
    }

    boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override;
    std::optional<http::HeaderMap> take_trailers() override { return rest_.take_trailers(); }
    // The stored bytes and what the source still has, when it knows: a body whose length was
    // known keeps it, so that it goes on framed by that length.
    std::optional<std::uint64_t> remaining_length() const override;

    std::size_t stored_chunks() const noexcept { return chunks_.size(); }
    // Whether the source's end was read already.
    bool ended() const noexcept { return ended_; }

  private:
    std::deque<http::BodyChunk> chunks_;
    std::uint64_t stored_bytes_ = 0;
    bool ended_ = false;
    http::HttpBody rest_;
};

// Reads chunks of the body until its end, or until the total would pass `limit` (the chunk that
// passes it is read too). A body held in memory already is returned as it is. Fails with the
// source's error text.
boost::asio::awaitable<Result<http::HttpBody>> buffer_body_prefix(http::HttpBody body,
                                                                  std::uint64_t limit);

}  // namespace tarvex::http_buffer
