/*
 * Serves a body from the variant in state_, whose alternatives stand in the order of Kind. Reading
 * consumes it: next_chunk empties a buffer or forwards to the stream, and read_all loops over
 * next_chunk until the end, an error or the limit.
 */
#include "types/http/http_body.hpp"

#include <utility>

namespace tarvex::http {

HttpBody HttpBody::from_buffer(std::string bytes) {
    HttpBody body;
    body.state_ = std::move(bytes);
    return body;
}

HttpBody HttpBody::from_stream(std::unique_ptr<HttpBodyStream> stream) {
    HttpBody body;
    // A null stream leaves the body Empty, because remaining_length and next_chunk dereference the
    // stream without a check.
    if (stream) {
        body.state_ = std::move(stream);
    }
    return body;
}

std::optional<std::uint64_t> HttpBody::remaining_length() const noexcept {
    switch (kind()) {
        case Kind::Empty:
            return 0;
        case Kind::Buffer:
            return std::get<std::string>(state_).size();
        case Kind::Stream:
            return std::get<std::unique_ptr<HttpBodyStream>>(state_)->remaining_length();
    }
    return std::nullopt;
}

boost::asio::awaitable<Result<std::optional<BodyChunk>>> HttpBody::next_chunk() {
    switch (kind()) {
        case Kind::Empty:
            co_return std::optional<BodyChunk>{};
        case Kind::Buffer: {
            std::string bytes = std::move(std::get<std::string>(state_));
            // Without this reset the moved-from string would still count as a Buffer; now the next
            // call reports the end.
            state_ = std::monostate{};
            if (bytes.empty()) {
                co_return std::optional<BodyChunk>{};
            }
            co_return std::optional<BodyChunk>{std::move(bytes)};
        }
        case Kind::Stream:
            co_return co_await std::get<std::unique_ptr<HttpBodyStream>>(state_)->next_chunk();
    }
    co_return std::optional<BodyChunk>{};
}

boost::asio::awaitable<Result<std::string>> HttpBody::read_all(std::size_t limit) {
    std::string out;
    // A known length over the limit fails before anything is read; an unknown one is left to the
    // check per chunk.
    if (auto known = remaining_length(); known && *known > limit) {
        co_return make_error("body exceeds {} bytes", limit);
    }
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) {
            co_return Unexpected(std::move(chunk.error()));
        }
        if (!*chunk) {
            co_return out;
        }
        // out never outgrows limit, so the subtraction cannot wrap: with limit 10 and 8 bytes
        // held, a chunk of 3 fails.
        if ((*chunk)->size() > limit - out.size()) {
            co_return make_error("body exceeds {} bytes", limit);
        }
        if (out.empty()) {
            out = std::move(**chunk);
        } else {
            out.append(**chunk);
        }
    }
}

}  // namespace tarvex::http
