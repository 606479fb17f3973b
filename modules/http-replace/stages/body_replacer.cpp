#include "modules/http-replace/stages/body_replacer.hpp"

#include <string.h>

namespace tarvex::http_replace {

namespace {

// The leftmost occurrence of `needle` in `hay` at or after `from`; npos when none.
std::size_t find_bytes(std::string_view hay, std::size_t from, std::string_view needle) {
    if (from > hay.size() || hay.size() - from < needle.size())
        return std::string_view::npos;
    const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
}

}  // namespace

std::string StreamingReplacer::feed(std::string chunk) {
    const ReplacePattern& p = *pattern_;
    const std::size_t n = p.search.size();
    if (n == 0 || (p.once && replaced_)) {
        if (held_.empty())
            return chunk;
        std::string out = std::move(held_);
        held_.clear();
        out.append(chunk);
        return out;
    }
    std::string work;
    if (held_.empty()) {
        work = std::move(chunk);
    } else {
        work = std::move(held_);
        held_.clear();
        work.append(chunk);
    }
    std::string out;
    bool built = false;  // out holds the output so far; otherwise it is work up to `scan`
    std::size_t scan = 0;
    while (work.size() - scan >= n) {
        const std::size_t found = find_bytes(work, scan, p.search);
        if (found == std::string_view::npos)
            break;
        if (!built) {
            out.reserve(work.size() + (p.replacement.size() > n ? p.replacement.size() - n : 0));
            built = true;
        }
        out.append(work, scan, found - scan).append(p.replacement);
        scan = found + n;
        replaced_ = true;
        if (p.once)
            break;
    }
    const std::size_t left = work.size() - scan;
    // After the rule's one replacement nothing more can match: nothing needs holding back.
    const std::size_t keep = (p.once && replaced_) ? 0 : (left < n ? left : n);
    held_.assign(work, work.size() - keep, keep);
    if (!built) {
        // No match in this chunk: the chunk itself is the output, less what is held.
        work.erase(work.size() - keep);
        return work;
    }
    out.append(work, scan, left - keep);
    return out;
}

std::string StreamingReplacer::flush() {
    std::string out = std::move(held_);
    held_.clear();
    return out;
}

boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> BodyReplacer::next_chunk() {
    while (true) {
        if (ended_) {
            if (replacer_.holds())
                co_return replacer_.flush();
            co_return std::nullopt;
        }
        auto next = co_await inner_->next_chunk();
        if (!next)
            co_return tl::unexpected(next.error());
        if (!next->has_value()) {
            ended_ = true;
            continue;
        }
        std::string out = replacer_.feed(std::move(**next));
        // Chunks are never empty: a chunk that went wholly into the held bytes yields nothing
        // yet.
        if (!out.empty())
            co_return out;
    }
}

std::optional<http::HeaderMap> BodyReplacer::take_trailers() {
    // Reached only after the end, when the held bytes have gone out.
    return inner_->take_trailers();
}

std::string replace_whole(std::string_view text, const ReplacePattern& pattern) {
    const std::size_t n = pattern.search.size();
    if (n == 0)
        return std::string(text);
    std::string out;
    std::size_t scan = 0;
    while (true) {
        const std::size_t found = find_bytes(text, scan, pattern.search);
        if (found == std::string_view::npos)
            break;
        out.append(text.substr(scan, found - scan)).append(pattern.replacement);
        scan = found + n;
        if (pattern.once)
            break;
    }
    out.append(text.substr(scan));
    return out;
}

}  // namespace tarvex::http_replace
