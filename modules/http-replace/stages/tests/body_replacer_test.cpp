/*
 * Checks the streaming replacer by feeding it hand-made chunk sequences and comparing what comes
 * out. Chunks plays the inner body, BodyReplacer wraps it, and drain pulls the wrapped stream to
 * its end or first error, keeping the frames apart so that a test can look at chunk borders as
 * well as the joined text. A seeded random test then compares chains of replacers with
 * replace_whole.
 */
#include "modules/http-replace/stages/body_replacer.hpp"

#include <random>

#include "modules/http-server/handler/tests/handler_fixture.hpp"

namespace tarvex::http_replace {
namespace {

using http_server::testing::run;

// A body of the given chunks, then optionally an error or trailers.
class Chunks final : public http::HttpBodyStream {
  public:
    explicit Chunks(std::vector<std::string> chunks, bool fail = false,
                    std::optional<http::HeaderMap> trailers = std::nullopt)
        : chunks_(std::move(chunks)), fail_(fail), trailers_(std::move(trailers)) {}
    // Hands out the chunks in order; after the last one each call gives the error if fail_ is set,
    // and otherwise the end of the body.
    boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        if (next_ < chunks_.size())
            co_return chunks_[next_++];
        if (fail_)
            co_return make_error("upstream reset");
        co_return std::nullopt;
    }
    std::optional<http::HeaderMap> take_trailers() override { return std::move(trailers_); }

  private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    bool fail_;
    std::optional<http::HeaderMap> trailers_;
};

struct Drained {
    std::vector<std::string> frames;
    std::optional<std::string> error;
    std::string joined() const {
        std::string out;
        for (const auto& f : frames)
            out += f;
        return out;
    }
};

Drained drain(http::HttpBodyStream& body) {
    // Frames received before an error are kept beside it. The lambda lives until the end of this
    // full expression, so its captures stay valid while run drives the coroutine.
    return run([&]() -> boost::asio::awaitable<Drained> {
        Drained out;
        while (true) {
            auto chunk = co_await body.next_chunk();
            if (!chunk) {
                out.error = chunk.error().message();
                co_return out;
            }
            if (!*chunk)
                co_return out;
            // The end of a body is nullopt, so a replacer that is only holding bytes back must
            // read on instead of yielding an empty chunk.
            EXPECT_FALSE((*chunk)->empty());
            out.frames.push_back(std::move(**chunk));
        }
    }());
}

std::shared_ptr<const ReplacePattern> pattern(std::string search, std::string replacement,
                                              bool once = false) {
    return std::make_shared<const ReplacePattern>(
        ReplacePattern{std::move(search), std::move(replacement), once});
}

Drained replace(std::vector<std::string> chunks, std::shared_ptr<const ReplacePattern> p) {
    BodyReplacer body(std::make_unique<Chunks>(std::move(chunks)), std::move(p));
    return drain(body);
}

TEST(BodyReplacer, MatchesThatStraddleChunks) {
    // Both bytes of the first chunk could begin a match, so it yields nothing on its own.
    Drained straddle = replace({"xa", "by"}, pattern("ab", "[AB]"));
    EXPECT_EQ(straddle.frames, (std::vector<std::string>{"x[AB]", "y"}));
    // Bytes 0 and 1 are the leftmost match and become b, and the last a is left over. The next
    // line cuts the same text after its first byte and must agree.
    EXPECT_EQ(replace({"aaa"}, pattern("aa", "b")).joined(), "ba");
    EXPECT_EQ(replace({"a", "aa"}, pattern("aa", "b")).joined(), "ba");
    // The single replacement is spent on the first a, and that is remembered when the next chunk
    // arrives.
    EXPECT_EQ(replace({"a-a", "-a"}, pattern("a", "b", true)).joined(), "b-a-a");
    // Ending right after a match: the held bytes go out last.
    EXPECT_EQ(replace({"xx<b", "ad>"}, pattern("<bad>", "")).joined(), "xx");
    // An empty search string matches nowhere.
    EXPECT_EQ(replace({"hello ", "world"}, pattern("", "zzz")).joined(), "hello world");
    EXPECT_EQ(replace({"abcabc"}, pattern("b", "")).joined(), "acac");
    // Replacement bytes are not scanned again.
    EXPECT_EQ(replace({"aa"}, pattern("a", "aa")).joined(), "aaaa");
}

TEST(BodyReplacer, HeldBytesComeBeforeTrailersAndErrorsPassUnchanged) {
    http::HeaderMap trailers;
    trailers.append("grpc-status", "0");
    // The inner body gets a copy of the trailers, which leaves the local map for the comparison.
    // The text ends in "ab", an unfinished "abc", which the end of the input must release.
    BodyReplacer body(std::make_unique<Chunks>(std::vector<std::string>{"end ab"}, false, trailers),
                      pattern("abc", "X"));
    Drained drained = drain(body);
    EXPECT_EQ(drained.joined(), "end ab");
    EXPECT_EQ(body.take_trailers(), trailers);

    BodyReplacer failing(std::make_unique<Chunks>(std::vector<std::string>{"ok a"}, true),
                         pattern("ab", "X"));
    // Two bytes, the space and the a, are still held when the error comes, hence "ok" and not "ok
    // a".
    Drained failed = drain(failing);
    EXPECT_EQ(failed.error, "upstream reset");
    EXPECT_EQ(failed.joined(), "ok");  // the last bytes were held, and go with the body
}

// Whatever the chunk borders, a chain of replacers gives what whole-body replacement gives.
TEST(BodyReplacer, RandomChunkSplitsEqualWholeBodyReplacement) {
    // The fixed seed draws the same numbers on each run, so a failing round can be repeated.
    std::mt19937 random(29);
    const std::string alphabet = "abc-";
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        const std::size_t size = random() % 200;
        for (std::size_t i = 0; i < size; ++i)
            body.push_back(alphabet[random() % alphabet.size()]);
        std::vector<std::shared_ptr<const ReplacePattern>> rules;
        const std::size_t count = 1 + random() % 3;
        for (std::size_t r = 0; r < count; ++r) {
            std::string search, replacement;
            // Search strings of 0 to 4 bytes over four letters match often and include the empty
            // one. Replacements have 0 to 3 bytes and may contain what another rule searches for.
            const std::size_t n = random() % 5;
            for (std::size_t i = 0; i < n; ++i)
                search.push_back(alphabet[random() % alphabet.size()]);
            const std::size_t m = random() % 4;
            for (std::size_t i = 0; i < m; ++i)
                replacement.push_back(alphabet[random() % alphabet.size()]);
            rules.push_back(pattern(search, replacement, random() % 4 == 0));
        }
        std::vector<std::string> chunks;
        // substr shortens the last chunk: for 20 bytes and draws of 17 and 9, the chunks have 17
        // and 3 bytes, and at ends at 26.
        for (std::size_t at = 0; at < body.size();) {
            const std::size_t n = 1 + random() % 17;
            chunks.push_back(body.substr(at, n));
            at += n;
        }
        // rules[0] is the outermost: the last rule works first.
        std::string expected = body;
        for (std::size_t r = rules.size(); r-- > 0;)
            expected = replace_whole(expected, *rules[r]);
        std::unique_ptr<http::HttpBodyStream> stream = std::make_unique<Chunks>(chunks);
        // Wrapped from the last rule outwards, the same way replace_response builds its chain.
        for (std::size_t r = rules.size(); r-- > 0;)
            stream = std::make_unique<BodyReplacer>(std::move(stream), rules[r]);
        ASSERT_EQ(drain(*stream).joined(), expected) << "round " << round << " body " << body;
    }
}

}  // namespace
}  // namespace tarvex::http_replace
