// tarvex-passwd --stdin reads any bytes a script pipes in: every input must split into the
// passwords its lines hold (a line feed ends a line and takes one carriage return before it
// along; a last line without one keeps all its bytes) up to the first line that is not UTF-8,
// which is an error, and never crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/passwd/password_input.hpp"

namespace {

// What the reader must give: the passwords in order, and whether an invalid line ends them.
std::pair<std::vector<std::string>, bool> expected_lines(std::string_view input) {
    std::vector<std::string> lines;
    while (!input.empty()) {
        const std::size_t line_feed = input.find('\n');
        std::string_view line = input.substr(0, line_feed);
        if (line_feed != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!tarvex::passwd::is_valid_utf8(line)) {
            return {lines, true};
        }
        lines.emplace_back(line);
        input.remove_prefix(line_feed == std::string_view::npos ? input.size() : line_feed + 1);
    }
    return {lines, false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const int fd = ::memfd_create("passwords", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    if (::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return 0;
    }
    std::vector<std::string> lines;
    bool failed = false;
    {
        tarvex::passwd::PasswordLineReader reader(fd);
        for (;;) {
            auto line = reader.next();
            if (!line) {
                failed = true;
                break;
            }
            if (!*line) {
                break;
            }
            lines.push_back(std::move(**line));
        }
    }
    ::close(fd);
    if (std::pair(lines, failed) != expected_lines(input)) {
        std::abort();
    }
    return 0;
}
