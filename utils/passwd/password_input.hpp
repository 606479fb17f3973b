#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::passwd {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Reads passwords from a file descriptor, one per line: a line feed ends a line and is
// dropped together with one carriage return right before it; a last line without a line feed
// keeps all its bytes. A closed or missing descriptor and a broken pipe count as end of input.
class PasswordLineReader {
  public:
    explicit PasswordLineReader(int fd) : fd_(fd) {}
    PasswordLineReader(const PasswordLineReader&) = delete;
    PasswordLineReader& operator=(const PasswordLineReader&) = delete;
    ~PasswordLineReader();

    // The next password; nullopt at end of input. Fails on a read error and on a line that is
    // not valid UTF-8.
    Result<std::optional<std::string>> next();

  private:
    Result<bool> fill();

    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool end_ = false;
};

}  // namespace tarvex::passwd
