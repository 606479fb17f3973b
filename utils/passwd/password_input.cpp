/*
 * Splits the bytes of a descriptor into password lines and checks that each one is well-formed
 * UTF-8. next looks for a line feed in the buffered bytes and calls fill for another chunk when
 * there is none, until a line is complete or the input ends. Between calls, start_ marks the first
 * byte not yet handed out and end_ remembers that the input has ended. Buffers that held password
 * bytes are overwritten once they have been used.
 */
#include "utils/passwd/password_input.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tarvex::passwd {

namespace {

// No password is a megabyte long; an input without line ends (/dev/zero) would otherwise
// grow the buffer until memory runs out.
constexpr std::size_t kMaxLine = 1024 * 1024;

}  // namespace

// Takes one sequence per round: the lead byte fixes the length and, for some leads, a narrower
// range for the second byte. C0, C1 and F5 to FF match no branch and are refused, as is a
// continuation byte in lead position. Empty input is valid.
bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;  // overlong
            if (lead == 0xED)
                high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;  // overlong
            if (lead == 0xF4)
                high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // Checked before the continuation bytes are read: E2 82 at the end needs 3 bytes but has 2
        // left. The subtraction cannot wrap because i is below n.
        if (n - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<std::uint8_t>(bytes[i + k]);
            // The narrowed range applies to the second byte alone. E0 80 AF fails because 80 is
            // below A0, and ED A0 80 because A0 is above 9F.
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

PasswordLineReader::~PasswordLineReader() {
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
}

// Reads more bytes into the buffer; false at end of input.
Result<bool> PasswordLineReader::fill() {
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(got));
            OPENSSL_cleanse(chunk, static_cast<std::size_t>(got));
            return true;
        }
        if (got == 0) {
            return false;
        }
        switch (errno) {
            case EINTR:
                continue;
            case EBADF:  // standard input closed or never opened
            case EPIPE:
                return false;
            default:
                return make_error(std::error_code(errno, std::generic_category()).message());
        }
    }
}

Result<std::optional<std::string>> PasswordLineReader::next() {
    std::size_t searched = start_;
    for (;;) {
        const std::size_t line_feed = buffer_.find('\n', searched);
        std::size_t end = 0;
        std::size_t consumed = 0;
        if (line_feed != std::string::npos) {
            end = line_feed;
            consumed = line_feed + 1;
            // The test against start_ keeps an empty line from looking at the byte before it,
            // which belongs to the previous line. For "a\r\r\n" end goes from 3 to 2, giving
            // "a\r", and consumed is 4.
            if (end > start_ && buffer_[end - 1] == '\r') {
                --end;
            }
        } else if (end_) {
            if (start_ == buffer_.size()) {
                return std::optional<std::string>();
            }
            end = consumed = buffer_.size();
        } else {
            // The bytes up to here hold no line feed, so the next search begins at the new ones.
            // Dropping used bytes shifts that position: with 10 bytes buffered and start_ at 4,
            // searched becomes 6.
            searched = buffer_.size();
            // Drop what earlier lines used before the buffer grows.
            if (start_ > 0) {
                OPENSSL_cleanse(buffer_.data(), start_);
                buffer_.erase(0, start_);
                searched -= start_;
                start_ = 0;
            }
            // After the drop above, the buffer holds just the unfinished line. The check comes
            // before each read, so the buffer can exceed the limit by at most one 4096-byte chunk.
            if (buffer_.size() > kMaxLine) {
                OPENSSL_cleanse(buffer_.data(), buffer_.size());
                buffer_.clear();
                return make_error("the line is longer than 1 MiB");
            }
            auto filled = fill();
            if (!filled) {
                return tl::unexpected(filled.error());
            }
            // At end of input the loop runs once more, to hand out a last line without a line feed
            // or to report the end.
            end_ = !*filled;
            continue;
        }
        std::string password = buffer_.substr(start_, end - start_);
        // Moved on before the UTF-8 check, so a refused line counts as used.
        start_ = consumed;
        if (!is_valid_utf8(password)) {
            OPENSSL_cleanse(password.data(), password.size());
            return make_error("the line is not valid UTF-8 text");
        }
        return std::optional<std::string>(std::move(password));
    }
}

}  // namespace tarvex::passwd
