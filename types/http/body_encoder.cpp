/*
 * Compresses response bodies piece by piece with zlib, zstd or brotli. Each coder wraps its
 * library behind the same encode call, and EncodingStream joins one coder to a source stream: it
 * pulls a chunk, feeds it to the coder, and returns coded pieces of bounded size until the coder
 * has written its ending. make_encoder selects and sets up the coder, which makes it the place
 * where an unusable configuration is reported.
 */
#include "types/http/body_encoder.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

namespace tarvex::http {

namespace {

class ZlibEncoder final : public Encoder {
  public:
    ~ZlibEncoder() override {
        // deflateEnd may run only on a stream that deflateInit2 has set up, so a failed init
        // leaves ready_ false and nothing to release.
        if (ready_)
            deflateEnd(&stream_);
    }

    Result<void> init(bool gzip) {
        // 15 bits of window; 16 more ask zlib for the gzip wrapper, negative for none at all.
        const int window_bits = gzip ? 15 + 16 : -15;
        if (deflateInit2(&stream_, 4, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return make_error("cannot set up the deflate coder");
        ready_ = true;
        if (gzip) {
            // zlib keeps a pointer to this header and reads it when the first output is written,
            // so it has to be a member and not a local. A zero time keeps equal input giving equal
            // bytes.
            header_.time = 0;
            header_.os = 255;  // unknown: the bytes do not depend on where the server runs
            if (deflateSetHeader(&stream_, &header_) != Z_OK)
                return make_error("cannot set up the gzip header");
        }
        return {};
    }

    // Takes as much input as fits into the room given, moves input past the bytes taken, and
    // returns the number of bytes written. A result of 0 is no error: the library may hold data
    // back until more arrives. finished is only ever set to true, once the trailer is completely
    // out; until then the caller has to call again with finish set.
    Result<std::size_t> encode(std::string_view& input, bool finish, char* out, std::size_t room,
                               bool& finished) override {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_.avail_in = static_cast<uInt>(input.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out);
        stream_.avail_out = static_cast<uInt>(room);
        const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        while (true) {
            rc = deflate(&stream_, flush);
            if (rc == Z_STREAM_END) {
                finished = true;
                break;
            }
            // Z_BUF_ERROR only says that no progress was possible, for example on an empty chunk
            // without finish, so it is not treated as a failure.
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                break;
            // Stops when the room is used up, or when all input is taken and more may follow. With
            // finish set, empty input is no reason to stop, because the ending still has to be
            // written.
            if (stream_.avail_out == 0 || (!finish && stream_.avail_in == 0))
                break;
        }
        // avail_in counts what is left: with 100 bytes given and 30 left, the view moves on by 70.
        input.remove_prefix(input.size() - stream_.avail_in);
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END)
            return make_error(fmt::format("deflate failed ({})", rc));
        return room - stream_.avail_out;
    }

  private:
    z_stream stream_{};
    gz_header header_{};
    bool ready_ = false;
};

class ZstdEncoder final : public Encoder {
  public:
    // ZSTD_freeCCtx accepts null, so this also holds when no context was created.
    ~ZstdEncoder() override { ZSTD_freeCCtx(context_); }

    Result<void> init(std::optional<std::uint64_t> size) {
        context_ = ZSTD_createCCtx();
        if (context_ == nullptr)
            return make_error("cannot set up the zstd coder");
        // The window log of 17 limits the window to 128 kB, the same as the brotli coder below,
        // which bounds the memory held for each response.
        for (auto [parameter, value] :
             {std::pair{ZSTD_c_compressionLevel, 4}, std::pair{ZSTD_c_windowLog, 17},
              std::pair{ZSTD_c_hashLog, 10}}) {
            if (ZSTD_isError(ZSTD_CCtx_setParameter(context_, parameter, value)))
                return make_error("cannot set up the zstd coder");
        }
        // A pledged size is a promise: zstd reports an error at the end of the frame when the
        // input has another length. The size given must therefore be exact or absent.
        if (size && ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context_, *size)))
            return make_error("cannot set up the zstd coder");
        return {};
    }

    Result<std::size_t> encode(std::string_view& input, bool finish, char* out, std::size_t room,
                               bool& finished) override {
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer o{out, room, 0};
        const ZSTD_EndDirective mode = finish ? ZSTD_e_end : ZSTD_e_continue;
        std::size_t left = 0;
        while (true) {
            // With ZSTD_e_end the result is the number of bytes still waiting inside the coder, so
            // 0 means that the frame is complete. With ZSTD_e_continue it is only a hint, which is
            // why the test below also asks for finish.
            left = ZSTD_compressStream2(context_, &o, &in, mode);
            if (ZSTD_isError(left))
                break;
            if (finish && left == 0) {
                finished = true;
                break;
            }
            if (o.pos == o.size || (!finish && in.pos == in.size))
                break;
        }
        input.remove_prefix(in.pos);
        if (ZSTD_isError(left))
            return make_error(fmt::format("zstd failed: {}", ZSTD_getErrorName(left)));
        return o.pos;
    }

  private:
    ZSTD_CCtx* context_ = nullptr;
};

// That is 1048575, one below 1 MiB. A 300-byte source is hinted as 300 and a 5000000-byte one as
// 1048575. The minimum is taken in 64 bits, so the later cast to 32 bits cannot wrap.
constexpr std::uint64_t brotli_size_hint_limit = (1u << 20) - 1;

class BrotliEncoder final : public Encoder {
  public:
    ~BrotliEncoder() override {
        if (state_ != nullptr)
            BrotliEncoderDestroyInstance(state_);
    }

    Result<void> init(const EncoderOptions& options) {
        state_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        if (state_ == nullptr || !BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, 4) ||
            !BrotliEncoderSetParameter(state_, BROTLI_PARAM_LGWIN, 17))
            return make_error("cannot set up the brotli coder");
        // Zero leaves the block size to the library.
        if (options.brotli_block_bits != 0 &&
            !BrotliEncoderSetParameter(state_, BROTLI_PARAM_LGBLOCK,
                                       static_cast<std::uint32_t>(options.brotli_block_bits)))
            return make_error("cannot set up the brotli coder");
        // At this quality a hint of 1 MiB or more makes the coder take a 4 MiB hash table in
        // place of a 512 kB one, per response; the window is 128 kB whatever the size.
        if (options.source_size)
            BrotliEncoderSetParameter(state_, BROTLI_PARAM_SIZE_HINT,
                                      static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                          *options.source_size, brotli_size_hint_limit)));
        return {};
    }

    Result<std::size_t> encode(std::string_view& input, bool finish, char* out, std::size_t room,
                               bool& finished) override {
        std::size_t available_in = input.size();
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
        std::size_t available_out = room;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out);
        const BrotliEncoderOperation op =
            finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        bool ok = true;
        // Brotli advances both pointers and both counters itself, so each round continues where
        // the last one stopped. Full output ends the loop with input possibly left over for the
        // next call.
        while (available_out > 0) {
            if (!BrotliEncoderCompressStream(state_, op, &available_in, &next_in, &available_out,
                                             &next_out, nullptr)) {
                ok = false;
                break;
            }
            if (finish && BrotliEncoderIsFinished(state_)) {
                finished = true;
                break;
            }
            // Taking all input is not enough to stop: the coder may still hold output that fits
            // into the remaining room.
            if (!finish && available_in == 0 && !BrotliEncoderHasMoreOutput(state_))
                break;
        }
        input.remove_prefix(input.size() - available_in);
        if (!ok)
            return make_error("brotli failed");
        return room - available_out;
    }

  private:
    BrotliEncoderState* state_ = nullptr;
};

// Owns both the coder and the source and runs them in step. At most one source chunk is held at a
// time, so memory use does not grow with the length of the body.
class EncodingStream final : public HttpBodyStream {
  public:
    EncodingStream(std::unique_ptr<Encoder> encoder, std::unique_ptr<HttpBodyStream> source)
        : encoder_(std::move(encoder)), source_(std::move(source)) {}

    boost::asio::awaitable<Result<std::optional<BodyChunk>>> next_chunk() override {
        // A failure is kept and repeated on each later call, so neither the source nor the coder
        // is used again after an error.
        if (failed_)
            co_return tl::unexpected(*failed_);
        if (finished_)
            co_return std::nullopt;
        BodyChunk piece(coded_piece_size, '\0');
        std::size_t filled = 0;
        while (true) {
            if (pending_.empty() && !source_done_) {
                // What is coded already goes out before the source is waited for again.
                if (filled > 0)
                    break;
                // pending_ is empty here, so no view into the old chunk is left. Dropping the
                // chunk now frees its memory before a wait that may be long.
                input_ = BodyChunk();
                auto next = co_await source_->next_chunk();
                if (!next) {
                    failed_ = next.error();
                    co_return tl::unexpected(next.error());
                }
                if (!next->has_value()) {
                    // Set only when the previous chunk is fully coded, so the finishing calls to
                    // the coder come with no input and just drain what it holds.
                    source_done_ = true;
                } else {
                    // The chunk must be in its final place before pending_ is pointed at it, since
                    // moving a string can change where its bytes are. An empty chunk is not the
                    // end; the loop simply asks for the next one.
                    input_ = std::move(**next);
                    pending_ = input_;
                }
            }
            // Appends behind what is already in the piece, so several small outputs of the coder
            // leave as one chunk.
            Result<std::size_t> wrote = encoder_->encode(
                pending_, source_done_, piece.data() + filled, piece.size() - filled, finished_);
            if (!wrote) {
                failed_ = wrote.error();
                co_return tl::unexpected(wrote.error());
            }
            filled += *wrote;
            if (finished_ || filled == piece.size())
                break;
        }
        // Happens when the ending went out exactly with the previous piece and the coder had
        // nothing more to add.
        if (filled == 0)
            co_return std::nullopt;
        piece.resize(filled);
        co_return piece;
    }

    // The trailer fields of the source go on after the coded bytes: a content coding changes
    // the content, not the fields sent after it.
    std::optional<HeaderMap> take_trailers() override {
        // The source has its trailers only after its last chunk, so nothing is handed out while
        // coding is still under way.
        return finished_ ? source_->take_trailers() : std::nullopt;
    }

  private:
    std::unique_ptr<Encoder> encoder_;
    std::unique_ptr<HttpBodyStream> source_;
    BodyChunk input_;
    // The part of input_ not coded yet.
    std::string_view pending_;
    bool source_done_ = false;
    bool finished_ = false;
    std::optional<Error> failed_;
};

// Gives a body that is not a stream the stream interface. The view from memory_view points into
// the body held here and must not outlive this object.
class BufferStream final : public HttpBodyStream {
  public:
    explicit BufferStream(HttpBody body) : body_(std::move(body)) {}
    boost::asio::awaitable<Result<std::optional<BodyChunk>>> next_chunk() override {
        return body_.next_chunk();
    }
    std::optional<std::uint64_t> remaining_length() const override {
        return body_.remaining_length();
    }
    std::optional<std::string_view> memory_view() const override {
        if (const std::string* buffer = body_.buffer())
            return std::string_view(*buffer);
        return std::nullopt;
    }

  private:
    HttpBody body_;
};

}  // namespace

Result<std::unique_ptr<Encoder>> make_encoder(Coding coding, const EncoderOptions& options) {
    switch (coding) {
        case Coding::Gzip:
        case Coding::Deflate: {
            // init can fail halfway; the encoder is then destroyed on return, and its destructor
            // releases just what was set up.
            auto encoder = std::make_unique<ZlibEncoder>();
            if (auto ok = encoder->init(coding == Coding::Gzip); !ok)
                return tl::unexpected(ok.error());
            return std::unique_ptr<Encoder>(std::move(encoder));
        }
        case Coding::Zstd: {
            auto encoder = std::make_unique<ZstdEncoder>();
            if (auto ok = encoder->init(options.source_size); !ok)
                return tl::unexpected(ok.error());
            return std::unique_ptr<Encoder>(std::move(encoder));
        }
        case Coding::Br: {
            auto encoder = std::make_unique<BrotliEncoder>();
            if (auto ok = encoder->init(options); !ok)
                return tl::unexpected(ok.error());
            return std::unique_ptr<Encoder>(std::move(encoder));
        }
        // Identity ends in the error below, so callers have to pass such a body on without an
        // encoder.
        case Coding::Identity:
            break;
    }
    return make_error("identity is not a content coding to encode with");
}

Result<std::unique_ptr<HttpBodyStream>> make_encoding_stream(Coding coding,
                                                             std::unique_ptr<HttpBodyStream> source,
                                                             const EncoderOptions& options) {
    // The source is taken by value, so when the coder cannot be set up it is destroyed together
    // with its unread data; the caller cannot fall back to sending it uncoded.
    auto encoder = make_encoder(coding, options);
    if (!encoder)
        return tl::unexpected(encoder.error());
    return std::unique_ptr<HttpBodyStream>(
        std::make_unique<EncodingStream>(std::move(*encoder), std::move(source)));
}

std::unique_ptr<HttpBodyStream> body_as_stream(HttpBody body) {
    // A body that already is a stream gives up its own stream, which saves a layer between reader
    // and source.
    if (body.kind() == HttpBody::Kind::Stream)
        return body.take_stream();
    return std::make_unique<BufferStream>(std::move(body));
}

}  // namespace tarvex::http
