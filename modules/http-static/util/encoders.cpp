/*
 * Wraps zlib, zstd and Brotli behind one encode call and feeds them from another body stream. A
 * factory picks the coder and runs its setup, and the stream then pulls source chunks, codes them
 * into a buffer and hands that buffer out in slices. Coders keep state between calls, so input
 * must arrive in order and the finishing call comes once, at the end. Encoders append to the
 * output text and leave what is already there alone.
 */
#include "modules/http-static/util/encoders.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

namespace tarvex::http_static {

namespace {

// Must stay at one address once set up: zlib keeps pointers back to the stream and to the gzip
// header. The factory therefore creates it on the heap and moves just the owning pointer.
class ZlibEncoder final : public Encoder {
  public:
    ~ZlibEncoder() override {
        if (ready_)
            deflateEnd(&stream_);
    }

    Result<void> init(bool gzip) {
        // 15 bits of window; 16 more ask zlib for the gzip wrapper, negative for none at all.
        const int window_bits = gzip ? 15 + 16 : -15;
        if (deflateInit2(&stream_, 4, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return make_error("cannot set up the deflate coder");
        // Set before the header step, so the destructor releases zlib's state even when that step
        // fails.
        ready_ = true;
        if (gzip) {
            header_.time = 0;
            header_.os = 255;  // unknown: the bytes do not depend on where the server runs
            if (deflateSetHeader(&stream_, &header_) != Z_OK)
                return make_error("cannot set up the gzip header");
        }
        return {};
    }

    Result<void> encode(std::string_view input, bool finish, std::string& out) override {
        // zlib's input pointer is not const in this interface, but deflate does not write through
        // it.
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_.avail_in = static_cast<uInt>(input.size());
        const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
        while (true) {
            const std::size_t before = out.size();
            // Grows the output by one full piece for zlib to write into and cuts it back
            // afterwards. With 100 bytes present and 16000 left unused, the new length is 100 +
            // 16384 - 16000 = 484.
            out.resize(before + coded_piece_size);
            stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
            stream_.avail_out = static_cast<uInt>(coded_piece_size);
            const int rc = deflate(&stream_, flush);
            out.resize(before + coded_piece_size - stream_.avail_out);
            if (rc == Z_STREAM_END)
                return {};
            // Z_BUF_ERROR means that no progress was possible, for example with empty input or
            // when the last round exactly filled its piece. It does not end the stream, so the
            // checks below decide.
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return make_error(fmt::format("deflate failed ({})", rc));
            // A completely filled piece may hide more waiting output, so input used up is not
            // enough to stop. When finishing, Z_STREAM_END is the one successful way out.
            if (!finish && stream_.avail_in == 0 && stream_.avail_out != 0)
                return {};
        }
    }

  private:
    z_stream stream_{};
    // A member rather than a local because zlib reads it later, when the first deflate call writes
    // the header.
    gz_header header_{};
    bool ready_ = false;
};

class ZstdEncoder final : public Encoder {
  public:
    // Freeing a null context is allowed, so a failed creation needs no special case.
    ~ZstdEncoder() override { ZSTD_freeCCtx(context_); }

    Result<void> init(std::uint64_t size) {
        context_ = ZSTD_createCCtx();
        if (context_ == nullptr)
            return make_error("cannot set up the zstd coder");
        for (auto [parameter, value] :
             {std::pair{ZSTD_c_compressionLevel, 4}, std::pair{ZSTD_c_windowLog, 17},
              std::pair{ZSTD_c_hashLog, 10}}) {
            if (ZSTD_isError(ZSTD_CCtx_setParameter(context_, parameter, value)))
                return make_error("cannot set up the zstd coder");
        }
        // The pledge is a promise, not a hint: a source that yields more bytes than this makes a
        // later encode call fail.
        if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context_, size)))
            return make_error("cannot set up the zstd coder");
        return {};
    }

    Result<void> encode(std::string_view input, bool finish, std::string& out) override {
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        const ZSTD_EndDirective mode = finish ? ZSTD_e_end : ZSTD_e_continue;
        while (true) {
            const std::size_t before = out.size();
            out.resize(before + coded_piece_size);
            ZSTD_outBuffer o{out.data() + before, coded_piece_size, 0};
            const std::size_t left = ZSTD_compressStream2(context_, &o, &in, mode);
            out.resize(before + o.pos);
            if (ZSTD_isError(left))
                return make_error(fmt::format("zstd failed: {}", ZSTD_getErrorName(left)));
            // When ending, the return value counts bytes still to be flushed, and 0 means the
            // frame is complete. Otherwise taking in all the input is enough, and zstd may hold
            // back output until a later call.
            if (finish ? left == 0 : in.pos == in.size)
                return {};
        }
    }

  private:
    ZSTD_CCtx* context_ = nullptr;
};

class BrotliEncoder final : public Encoder {
  public:
    ~BrotliEncoder() override {
        if (state_ != nullptr)
            BrotliEncoderDestroyInstance(state_);
    }

    Result<void> init(std::uint64_t size) {
        state_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        if (state_ == nullptr || !BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, 4) ||
            !BrotliEncoderSetParameter(state_, BROTLI_PARAM_LGWIN, 17))
            return make_error("cannot set up the brotli coder");
        // The hint is optional, so its result is ignored, and a size beyond its 32-bit range is
        // left out instead of being cut short.
        if (size <= UINT32_MAX)
            BrotliEncoderSetParameter(state_, BROTLI_PARAM_SIZE_HINT,
                                      static_cast<std::uint32_t>(size));
        return {};
    }

    Result<void> encode(std::string_view input, bool finish, std::string& out) override {
        std::size_t available_in = input.size();
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
        const BrotliEncoderOperation op =
            finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        while (true) {
            // With no output space offered, Brotli keeps the coded bytes in its own buffer, from
            // which they are taken below.
            std::size_t available_out = 0;
            if (!BrotliEncoderCompressStream(state_, op, &available_in, &next_in, &available_out,
                                             nullptr, nullptr))
                return make_error("brotli failed");
            // Zero asks for as much as is ready, and the call replaces it with the number of bytes
            // given. The pointer belongs to the encoder, so the bytes are copied before it is
            // called again.
            std::size_t size = 0;
            const std::uint8_t* data = BrotliEncoderTakeOutput(state_, &size);
            out.append(reinterpret_cast<const char*>(data), size);
            if (BrotliEncoderHasMoreOutput(state_))
                continue;
            if (finish ? BrotliEncoderIsFinished(state_) : available_in == 0)
                return {};
        }
    }

  private:
    BrotliEncoderState* state_ = nullptr;
};

// Owns both the coder and the source. The buffer is refilled after it has been handed out
// completely, so coded data does not pile up across source chunks.
class EncodingStream final : public http::HttpBodyStream {
  public:
    EncodingStream(std::unique_ptr<Encoder> encoder, std::unique_ptr<http::HttpBodyStream> source)
        : encoder_(std::move(encoder)), source_(std::move(source)) {}

    boost::asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        // An error is kept and repeated on later calls, so neither a failed source nor a failed
        // coder is touched again.
        if (failed_)
            co_return tl::unexpected(*failed_);
        // A coder may swallow a chunk without giving output, so this keeps reading until there are
        // bytes or the end. An empty piece is never returned in place of the end.
        while (pending_offset_ >= pending_.size()) {
            pending_.clear();
            pending_offset_ = 0;
            // Tested once the buffer is empty, so the coder's closing bytes go out before the end
            // is reported.
            if (finished_)
                co_return std::nullopt;
            auto input = co_await source_->next_chunk();
            if (!input) {
                failed_ = input.error();
                co_return tl::unexpected(input.error());
            }
            // The end of the source becomes one finishing call with empty input. Even an empty
            // source thus yields a properly closed coded stream.
            const bool finish = !input->has_value();
            Result<void> coded = encoder_->encode(
                finish ? std::string_view() : std::string_view(**input), finish, pending_);
            if (!coded) {
                failed_ = coded.error();
                co_return tl::unexpected(coded.error());
            }
            finished_ = finish;
        }
        // A buffer of 40000 bytes leaves as 16384, 16384 and 7232.
        const std::size_t n = std::min(coded_piece_size, pending_.size() - pending_offset_);
        std::string piece = pending_.substr(pending_offset_, n);
        pending_offset_ += n;
        co_return piece;
    }

  private:
    std::unique_ptr<Encoder> encoder_;
    std::unique_ptr<http::HttpBodyStream> source_;
    std::string pending_;
    std::size_t pending_offset_ = 0;
    bool finished_ = false;
    std::optional<Error> failed_;
};

}  // namespace

// Setup runs on the concrete type, as it is not part of the common interface. On failure the local
// pointer destroys the coder along with whatever it had allocated. The size matters to zstd and
// Brotli; the zlib branch does not use it.
Result<std::unique_ptr<Encoder>> make_encoder(Coding coding, std::uint64_t source_size) {
    switch (coding) {
        case Coding::Gzip:
        case Coding::Deflate: {
            auto encoder = std::make_unique<ZlibEncoder>();
            if (auto ok = encoder->init(coding == Coding::Gzip); !ok)
                return tl::unexpected(ok.error());
            return std::unique_ptr<Encoder>(std::move(encoder));
        }
        case Coding::Zstd: {
            auto encoder = std::make_unique<ZstdEncoder>();
            if (auto ok = encoder->init(source_size); !ok)
                return tl::unexpected(ok.error());
            return std::unique_ptr<Encoder>(std::move(encoder));
        }
        case Coding::Br: {
            auto encoder = std::make_unique<BrotliEncoder>();
            if (auto ok = encoder->init(source_size); !ok)
                return tl::unexpected(ok.error());
            return std::unique_ptr<Encoder>(std::move(encoder));
        }
        case Coding::Identity:
            break;
    }
    return make_error("identity is not a content coding to encode with");
}

// Takes over the source in either case: if the coder cannot be set up, the source is destroyed on
// return.
Result<std::unique_ptr<http::HttpBodyStream>> make_encoding_stream(
    Coding coding, std::unique_ptr<http::HttpBodyStream> source, std::uint64_t source_size) {
    auto encoder = make_encoder(coding, source_size);
    if (!encoder)
        return tl::unexpected(encoder.error());
    return std::unique_ptr<http::HttpBodyStream>(
        std::make_unique<EncodingStream>(std::move(*encoder), std::move(source)));
}

}  // namespace tarvex::http_static
