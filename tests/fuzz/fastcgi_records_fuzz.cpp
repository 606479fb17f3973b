// FastCGI records come from back ends: the reader must take whole records out of any byte
// stream, fed in any pieces, and never read beyond what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modules/http-fcgi/util/fastcgi_records.hpp"

using tarvex::http_fcgi::RecordReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    // Whole at once, and in pieces: the same records.
    auto collect = [&](std::size_t step) {
        RecordReader reader;
        std::vector<std::string> out;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            reader.feed(bytes.substr(at, step));
            while (auto record = reader.next()) {
                out.push_back(std::to_string(record->type) + ":" +
                              std::to_string(record->request_id) + ":" +
                              std::string(record->content));
            }
        }
        return out;
    };
    if (collect(bytes.size() == 0 ? 1 : bytes.size()) != collect(piece))
        std::abort();
    // What the writer makes reads back.
    std::string written;
    tarvex::http_fcgi::append_records(written, tarvex::http_fcgi::RecordType::Stdout, 3, bytes);
    if (written.size() % 8 != 0)
        std::abort();
    RecordReader reader;
    reader.feed(written);
    std::string back;
    while (auto record = reader.next())
        back.append(record->content);
    if (back != bytes)
        std::abort();
    return 0;
}
