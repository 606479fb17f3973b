#include "utils/precompress/side_file_writer.hpp"

#include <brotli/encode.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tarvex::precompress {

namespace {

std::string os_error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

Unexpected os_error() {
    return make_error(os_error_text(errno));
}

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Closes the descriptor and reports a failing close, which on some file systems is where
    // a failed write shows up.
    Result<void> close() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
            return os_error();
        }
        return {};
    }

    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

// The compressed output: a temporary file beside the side file.
class SideFileOutput {
  public:
    explicit SideFileOutput(FileDescriptor fd) : fd_(std::move(fd)) {}

    Result<void> write(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_.get(), data, size);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return os_error();
            }
            if (written == 0) {
                return make_error("failed to write whole buffer");
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return {};
    }

    Result<void> close() { return fd_.close(); }

  private:
    FileDescriptor fd_;
};

constexpr std::size_t OUTPUT_PIECE = 16 * 1024;

class DeflateEncoder {
  public:
    // windowBits 15 is a 32 KiB window; adding 16 asks zlib for the gzip wrapper, a negative
    // value for a raw stream without header or checksum.
    static Result<std::unique_ptr<DeflateEncoder>> create(bool gzip) {
        auto encoder = std::unique_ptr<DeflateEncoder>(new DeflateEncoder());
        const int window_bits = gzip ? 15 + 16 : -15;
        if (deflateInit2(&encoder->stream_, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            return make_error("cannot initialise the deflate encoder");
        }
        encoder->initialised_ = true;
        if (gzip) {
            // No name, no time stamp, "unknown" operating system: the member's header is the
            // same for every asset, so identical content gives identical side files.
            encoder->header_.os = 255;
            if (deflateSetHeader(&encoder->stream_, &encoder->header_) != Z_OK) {
                return make_error("cannot set the gzip header");
            }
        }
        return encoder;
    }

    ~DeflateEncoder() {
        if (initialised_) {
            deflateEnd(&stream_);
        }
    }

    Result<void> update(const std::uint8_t* data, std::size_t size, SideFileOutput& out) {
        return run(data, size, Z_NO_FLUSH, out);
    }
    Result<void> finish(SideFileOutput& out) { return run(nullptr, 0, Z_FINISH, out); }

  private:
    DeflateEncoder() = default;

    Result<void> run(const std::uint8_t* data, std::size_t size, int flush, SideFileOutput& out) {
        stream_.next_in = const_cast<Bytef*>(data);
        stream_.avail_in = static_cast<uInt>(size);
        std::uint8_t buffer[OUTPUT_PIECE];
        for (;;) {
            stream_.next_out = buffer;
            stream_.avail_out = sizeof buffer;
            const int rc = deflate(&stream_, flush);
            if (rc == Z_STREAM_ERROR) {
                return make_error("deflate encoder failed");
            }
            const std::size_t produced = sizeof buffer - stream_.avail_out;
            if (produced > 0) {
                if (auto written = out.write(buffer, produced); !written) {
                    return written;
                }
            }
            if (flush == Z_FINISH ? rc == Z_STREAM_END
                                  : (stream_.avail_in == 0 && stream_.avail_out != 0)) {
                return {};
            }
        }
    }

    z_stream stream_{};
    gz_header header_{};
    bool initialised_ = false;
};

class BrotliEncoder {
  public:
    static constexpr std::size_t OUTPUT = 4096;

    static Result<std::unique_ptr<BrotliEncoder>> create() {
        auto encoder = std::unique_ptr<BrotliEncoder>(new BrotliEncoder());
        encoder->state_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        if (encoder->state_ == nullptr ||
            !BrotliEncoderSetParameter(encoder->state_, BROTLI_PARAM_QUALITY, 11) ||
            !BrotliEncoderSetParameter(encoder->state_, BROTLI_PARAM_LGWIN, 22)) {
            return make_error("cannot initialise the brotli encoder");
        }
        return encoder;
    }

    ~BrotliEncoder() {
        if (state_ != nullptr) {
            BrotliEncoderDestroyInstance(state_);
        }
    }

    Result<void> update(const std::uint8_t* data, std::size_t size, SideFileOutput& out) {
        return run(data, size, BROTLI_OPERATION_PROCESS, out);
    }
    Result<void> finish(SideFileOutput& out) {
        return run(nullptr, 0, BROTLI_OPERATION_FINISH, out);
    }

  private:
    BrotliEncoder() = default;

    Result<void> run(const std::uint8_t* data, std::size_t size, BrotliEncoderOperation op,
                     SideFileOutput& out) {
        const std::uint8_t* next_in = data;
        std::size_t avail_in = size;
        std::uint8_t buffer[OUTPUT];
        for (;;) {
            std::uint8_t* next_out = buffer;
            std::size_t avail_out = sizeof buffer;
            if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, &next_out,
                                             nullptr)) {
                return make_error("brotli encoder failed");
            }
            const std::size_t produced = sizeof buffer - avail_out;
            if (produced > 0) {
                if (auto written = out.write(buffer, produced); !written) {
                    return written;
                }
            }
            const bool drained = avail_in == 0 && !BrotliEncoderHasMoreOutput(state_);
            if (drained && (op != BROTLI_OPERATION_FINISH || BrotliEncoderIsFinished(state_))) {
                return {};
            }
        }
    }

    BrotliEncoderState* state_ = nullptr;
};

class ZstdEncoder {
  public:
    static Result<std::unique_ptr<ZstdEncoder>> create() {
        auto encoder = std::unique_ptr<ZstdEncoder>(new ZstdEncoder());
        encoder->context_ = ZSTD_createCCtx();
        if (encoder->context_ == nullptr) {
            return make_error("cannot initialise the zstd encoder");
        }
        // Level 0 selects the library's default level.
        for (auto [parameter, value] :
             {std::pair{ZSTD_c_compressionLevel, 0}, std::pair{ZSTD_c_windowLog, 17}}) {
            const std::size_t rc = ZSTD_CCtx_setParameter(encoder->context_, parameter, value);
            if (ZSTD_isError(rc)) {
                return make_error(ZSTD_getErrorName(rc));
            }
        }
        encoder->buffer_.resize(ZSTD_CStreamOutSize());
        return encoder;
    }

    ~ZstdEncoder() { ZSTD_freeCCtx(context_); }

    Result<void> update(const std::uint8_t* data, std::size_t size, SideFileOutput& out) {
        return run(data, size, ZSTD_e_continue, out);
    }
    Result<void> finish(SideFileOutput& out) { return run(nullptr, 0, ZSTD_e_end, out); }

  private:
    ZstdEncoder() = default;

    Result<void> run(const std::uint8_t* data, std::size_t size, ZSTD_EndDirective directive,
                     SideFileOutput& out) {
        ZSTD_inBuffer input{data, size, 0};
        for (;;) {
            ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
            const std::size_t remaining =
                ZSTD_compressStream2(context_, &output, &input, directive);
            if (ZSTD_isError(remaining)) {
                return make_error(ZSTD_getErrorName(remaining));
            }
            if (output.pos > 0) {
                if (auto written = out.write(buffer_.data(), output.pos); !written) {
                    return written;
                }
            }
            const bool done = directive == ZSTD_e_end ? remaining == 0 : input.pos == input.size;
            if (done) {
                return {};
            }
        }
    }

    ZSTD_CCtx* context_ = nullptr;
    std::vector<std::uint8_t> buffer_;
};

template <typename Encoder>
Result<void> stream_through(int asset_fd, std::size_t piece, Encoder& encoder,
                            SideFileOutput& out) {
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
        const ssize_t got = ::read(asset_fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error();
        }
        if (got == 0) {
            return encoder.finish(out);
        }
        if (auto fed = encoder.update(buffer.data(), static_cast<std::size_t>(got), out); !fed) {
            return fed;
        }
    }
}

Result<void> encode(SideFileCoding coding, int asset_fd, SideFileOutput& out) {
    switch (coding) {
        case SideFileCoding::Gzip:
        case SideFileCoding::Deflate: {
            auto encoder = DeflateEncoder::create(coding == SideFileCoding::Gzip);
            if (!encoder) {
                return tl::unexpected(encoder.error());
            }
            return stream_through(asset_fd, 8192, **encoder, out);
        }
        case SideFileCoding::Brotli: {
            auto encoder = BrotliEncoder::create();
            if (!encoder) {
                return tl::unexpected(encoder.error());
            }
            return stream_through(asset_fd, 4096, **encoder, out);
        }
        case SideFileCoding::Zstd: {
            auto encoder = ZstdEncoder::create();
            if (!encoder) {
                return tl::unexpected(encoder.error());
            }
            return stream_through(asset_fd, 8192, **encoder, out);
        }
    }
    return make_error("unknown side-file coding");
}

// Opens the asset for reading. O_NONBLOCK keeps the open from waiting for a writer should the
// path have been replaced by a named pipe; only regular files are read.
Result<FileDescriptor> open_asset(const std::filesystem::path& asset) {
    FileDescriptor fd(::open(asset.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        return os_error();
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return os_error();
    }
    if (!S_ISREG(info.st_mode)) {
        return make_error("not a regular file");
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return os_error();
    }
    return fd;
}

std::atomic<std::uint64_t> temporary_counter{0};

constexpr std::string_view kTemporaryMark = ".tmp-";

// A run of decimal digits at the start of `text`, consumed; none when there is none or when it
// does not fit.
std::optional<std::uint64_t> take_number(std::string_view& text) noexcept {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        if (digits == 19) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    text.remove_prefix(digits);
    return value;
}

// A fresh name beside the side file. It starts with '.' and ends with the side file's own
// suffix, so a concurrent walk of the directory leaves it out like any side file.
std::filesystem::path temporary_path(const std::filesystem::path& side_file,
                                     std::string_view suffix) {
    std::string name = side_file.filename().native();
    name.resize(name.size() - suffix.size());
    constexpr std::size_t MAX_STEM = 180;  // leaves room below NAME_MAX for the decoration
    if (name.size() > MAX_STEM) {
        name.resize(MAX_STEM);
    }
    const std::uint64_t n = temporary_counter.fetch_add(1, std::memory_order_relaxed);
    name = fmt::format(".{}{}{}-{}{}", name, kTemporaryMark, ::getpid(), n, suffix);
    return side_file.parent_path() / name;
}

// Creates the temporary file exclusively, readable by no one the asset does not let read it:
// its read and write bits are the asset's, narrowed by the umask.
Result<std::pair<std::filesystem::path, FileDescriptor>> create_temporary(
    const std::filesystem::path& side_file, std::string_view suffix, const struct stat& asset) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path path = temporary_path(side_file, suffix);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                              asset.st_mode & 0666);
        if (fd >= 0) {
            return std::pair{std::move(path), FileDescriptor(fd)};
        }
        if (errno != EEXIST) {
            return os_error();
        }
    }
    return make_error("cannot create a temporary file");
}

// The side file holds the asset's content, so it goes to the asset's owner and group where
// the process may give it away. Where the group cannot be the asset's, the file's group is
// granted no more than the asset grants everyone else.
Result<void> match_asset_access(int fd, const struct stat& asset) {
    if (::fchown(fd, asset.st_uid, asset.st_gid) != 0) {
        (void)::fchown(fd, static_cast<uid_t>(-1), asset.st_gid);
    }
    struct stat created {};
    if (::fstat(fd, &created) != 0) {
        return os_error();
    }
    if (created.st_gid != asset.st_gid) {
        const mode_t others = created.st_mode & 07;
        const mode_t mode =
            (created.st_mode & 0600) | ((created.st_mode & 060) & (others << 3)) | others;
        if (::fchmod(fd, mode) != 0) {
            return os_error();
        }
    }
    return {};
}

// What tells one version of an asset from the next: a write or a replacement changes at
// least one of these.
bool same_version(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

constexpr std::string_view kChanged = "the asset changed while it was compressed";

Result<void> write_side_file(const std::filesystem::path& asset, const SideFileEncoding& encoding,
                             std::optional<struct stat>& version);

}  // namespace

bool is_stale_temporary(std::string_view file_name) noexcept {
    const std::size_t mark = file_name.rfind(kTemporaryMark);
    if (!file_name.starts_with('.') || mark == std::string_view::npos || mark < 2) {
        return false;
    }
    std::string_view rest = file_name.substr(mark + kTemporaryMark.size());
    const auto pid = take_number(rest);
    if (!pid || !rest.starts_with('-')) {
        return false;
    }
    rest.remove_prefix(1);
    if (!take_number(rest) ||
        std::none_of(SIDE_FILE_ENCODINGS.begin(), SIDE_FILE_ENCODINGS.end(),
                     [&](const SideFileEncoding& e) { return e.suffix == rest; })) {
        return false;
    }
    if (*pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    // Only a process that does not exist is gone: one of another user's (EPERM) is not.
    return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

std::filesystem::path side_file_path(const std::filesystem::path& asset, std::string_view suffix) {
    std::filesystem::path out = asset;
    out += suffix;
    return out;
}

Result<void> write_side_file(const std::filesystem::path& asset, const SideFileEncoding& encoding) {
    std::optional<struct stat> version;
    return write_side_file(asset, encoding, version);
}

namespace {

// Writes one side file; `version` is the asset as the first side file found it, so that all
// four hold the same content, and a side file is only put in place when the asset stayed as
// it was while it was read: a side file of a half-written asset would be served for it.
Result<void> write_side_file(const std::filesystem::path& asset, const SideFileEncoding& encoding,
                             std::optional<struct stat>& version) {
    const std::filesystem::path side_file = side_file_path(asset, encoding.suffix);
    auto input = open_asset(asset);
    if (!input) {
        return tl::unexpected(input.error());
    }
    // An existing side file that may not be written (made read-only on purpose) is left alone
    // and reported, as opening it for writing would.
    if (::access(side_file.c_str(), W_OK) != 0 && errno != ENOENT) {
        return os_error();
    }
    struct stat asset_info {};
    if (::fstat(input->get(), &asset_info) != 0) {
        return os_error();
    }
    if (!version) {
        version = asset_info;
    } else if (!same_version(*version, asset_info)) {
        return make_error(std::string(kChanged));
    }
    auto temporary = create_temporary(side_file, encoding.suffix, asset_info);
    if (!temporary) {
        return tl::unexpected(temporary.error());
    }
    auto& [temporary_name, temporary_fd] = *temporary;
    Result<void> result = match_asset_access(temporary_fd.get(), asset_info);
    SideFileOutput out(std::move(temporary_fd));
    if (result) {
        result = encode(encoding.coding, input->get(), out);
    }
    if (auto closed = out.close(); result && !closed) {
        result = closed;
    }
    if (struct stat after{};
        result && (::fstat(input->get(), &after) != 0 || !same_version(asset_info, after))) {
        result = make_error(std::string(kChanged));
    }
    if (result && ::rename(temporary_name.c_str(), side_file.c_str()) != 0) {
        result = os_error();
    }
    if (!result) {
        ::unlink(temporary_name.c_str());
    }
    return result;
}

}  // namespace

Result<void> compress_asset(const std::filesystem::path& asset, const std::atomic<bool>* stop) {
    std::optional<struct stat> version;
    for (const SideFileEncoding& encoding : SIDE_FILE_ENCODINGS) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return {};
        }
        if (auto written = write_side_file(asset, encoding, version); !written) {
            return written;
        }
    }
    return {};
}

}  // namespace tarvex::precompress
