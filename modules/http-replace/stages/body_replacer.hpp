#pragma once

// A body that replaces every occurrence (or the first) of one byte string with another while
// the body streams. A match may straddle two chunks: the end of each chunk that could begin one
// is held back until the next chunk comes, so the output equals a replacement over the whole
// body (leftmost, non-overlapping occurrences), cut into other pieces. Besides the chunk at
// hand it keeps at most the length of the search string.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "types/http/http_body.hpp"

namespace tarvex::http_replace {

// One rule's texts, shared by every response that uses them.
struct ReplacePattern {
    std::string search;
    std::string replacement;
    bool once = false;
};

// The work on one chunk, apart from the body: the replacer's state between chunks.
class StreamingReplacer {
  public:
    explicit StreamingReplacer(std::shared_ptr<const ReplacePattern> pattern)
        : pattern_(std::move(pattern)) {}

    // The output for the next chunk of input (possibly empty); bytes that may begin a match
    // are kept for the next call.
    std::string feed(std::string chunk);
    // The bytes still held, at the end of the input (or before trailers).
    std::string flush();
    bool holds() const noexcept { return !held_.empty(); }

  private:
    std::shared_ptr<const ReplacePattern> pattern_;
    std::string held_;
    bool replaced_ = false;
};

class BodyReplacer final : public http::HttpBodyStream {
  public:
    BodyReplacer(std::unique_ptr<http::HttpBodyStream> inner,
                 std::shared_ptr<const ReplacePattern> pattern)
        : inner_(std::move(inner)), replacer_(std::move(pattern)) {}

    boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override;
    std::optional<http::HeaderMap> take_trailers() override;

  private:
    std::unique_ptr<http::HttpBodyStream> inner_;
    StreamingReplacer replacer_;
    bool ended_ = false;
};

// The same replacement over a whole text (what the streaming form must equal).
std::string replace_whole(std::string_view text, const ReplacePattern& pattern);

}  // namespace tarvex::http_replace
