#pragma once

// FastCGI 1.0 records: the writer (header, content, padding to a multiple of eight), the
// name-value pair encoding of the parameters, and an incremental reader that takes records
// out of the bytes as they arrive.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/http-cgi/util/small_copy.hpp"

namespace tarvex::http_fcgi {

enum class RecordType : std::uint8_t {
    BeginRequest = 1,
    AbortRequest = 2,
    EndRequest = 3,
    Params = 4,
    Stdin = 5,
    Stdout = 6,
    Stderr = 7,
    Data = 8,
    GetValues = 9,
    GetValuesResult = 10,
    UnknownType = 11,
};

inline constexpr std::size_t max_record_content = 65535;

// Appends one record of `content` (at most 65535 bytes) padded to a multiple of eight.
void append_record(std::string& out, RecordType type, std::uint16_t request_id,
                   std::string_view content);
// Appends as many records as `content` needs, cut at 65535 bytes; nothing for empty content.
void append_records(std::string& out, RecordType type, std::uint16_t request_id,
                    std::string_view content);
// BEGIN_REQUEST for the responder role, with the keep-connection flag.
void append_begin_request(std::string& out, std::uint16_t request_id, bool keep_connection);
// One name-value pair: lengths below 128 in one byte, others in four with the top bit set.
void append_name_value(std::string& out, std::string_view name, std::string_view value);
// The bytes of one pair.
inline std::size_t name_value_size(std::string_view name, std::string_view value) {
    return (name.size() < 128 ? 1 : 4) + (value.size() < 128 ? 1 : 4) + name.size() + value.size();
}
namespace detail {
inline char* put_length(char* at, std::size_t length) {
    if (length < 128) {
        *at++ = static_cast<char>(length);
        return at;
    }
    const auto n = static_cast<std::uint32_t>(length) | 0x80000000u;
    *at++ = static_cast<char>(n >> 24);
    *at++ = static_cast<char>((n >> 16) & 0xFF);
    *at++ = static_cast<char>((n >> 8) & 0xFF);
    *at++ = static_cast<char>(n & 0xFF);
    return at;
}
}  // namespace detail

// Writes one pair into room of name_value_size bytes at `at`; returns the end. Inline: it runs
// for every variable of every request.
inline char* write_name_value(char* at, std::string_view name, std::string_view value) {
    at = detail::put_length(at, name.size());
    at = detail::put_length(at, value.size());
    // A gateway environment keeps a value right behind its name: one copy for the two.
    if (value.data() == name.data() + name.size() && !name.empty()) {
        http_cgi::copy_bytes(at, name.data(), name.size() + value.size());
        return at + name.size() + value.size();
    }
    http_cgi::copy_bytes(at, name.data(), name.size());
    at += name.size();
    http_cgi::copy_bytes(at, value.data(), value.size());
    return at + value.size();
}

// The padding behind `length` content bytes.
constexpr std::size_t record_padding(std::size_t length) {
    return (8 - length % 8) % 8;
}
// The bytes of the records `content` is cut into (none for empty content).
constexpr std::size_t records_size(std::size_t content) {
    const std::size_t full = content / max_record_content;
    const std::size_t rest = content % max_record_content;
    return full * (8 + max_record_content + record_padding(max_record_content)) +
           (rest > 0 ? 8 + rest + record_padding(rest) : 0);
}
// Writes a record header for `length` content bytes at `at`; returns the end.
inline char* write_record_header(char* at, RecordType type, std::uint16_t request_id,
                                 std::size_t length) {
    at[0] = 1;
    at[1] = static_cast<char>(type);
    at[2] = static_cast<char>(request_id >> 8);
    at[3] = static_cast<char>(request_id & 0xFF);
    at[4] = static_cast<char>(length >> 8);
    at[5] = static_cast<char>(length & 0xFF);
    at[6] = static_cast<char>(record_padding(length));
    at[7] = 0;
    return at + 8;
}

struct Record {
    std::uint8_t version = 1;
    std::uint8_t type = 0;
    std::uint16_t request_id = 0;
    std::string_view content;  // valid until the reader is fed or consumed again
};

// Collects bytes and yields whole records; version, reserved byte and padding are not checked.
class RecordReader {
  public:
    // Room for more bytes: write into it, then commit how many arrived.
    char* prepare(std::size_t size);
    void commit(std::size_t size) { end_ += size; }
    // Feeds bytes by copy (tests, fuzzing).
    void feed(std::string_view bytes);
    // The next whole record, or none until more bytes arrive.
    std::optional<Record> next();
    // Whether bytes of an unfinished record are buffered.
    bool partial() const noexcept { return end_ > begin_; }
    // The bytes buffered and not yet taken as records.
    std::size_t buffered() const noexcept { return end_ - begin_; }

  private:
    std::vector<char> buffer_ = std::vector<char>(8192);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace tarvex::http_fcgi
