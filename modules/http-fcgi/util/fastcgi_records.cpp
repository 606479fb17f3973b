/*
 * Encodes FastCGI records into a string and decodes them from a growing byte buffer. The append
 * functions build on append_record, except append_name_value, which encodes parameter pairs that
 * still need a record around them. On the reading side, bytes enter through prepare and commit, or
 * through feed, and next takes whole records from the front.
 */
#include "modules/http-fcgi/util/fastcgi_records.hpp"

#include <cstring>

namespace tarvex::http_fcgi {

void append_record(std::string& out, RecordType type, std::uint16_t request_id,
                   std::string_view content) {
    // The length field has two bytes, so content past the limit is dropped here; append_records
    // avoids that by passing pieces that fit.
    const std::size_t length =
        content.size() > max_record_content ? max_record_content : content.size();
    // For 13 content bytes, 13 % 8 is 5 and the padding 3; for 16 the outer modulo turns 8 into 0.
    const std::size_t padding = (8 - length % 8) % 8;
    const char header[8] = {
        1,
        static_cast<char>(type),
        static_cast<char>(request_id >> 8),
        static_cast<char>(request_id & 0xFF),
        static_cast<char>(length >> 8),
        static_cast<char>(length & 0xFF),
        static_cast<char>(padding),
        0,
    };
    out.append(header, 8);
    out.append(content.data(), length);
    out.append(padding, '\0');
}

void append_records(std::string& out, RecordType type, std::uint16_t request_id,
                    std::string_view content) {
    while (!content.empty()) {
        const std::size_t piece =
            content.size() > max_record_content ? max_record_content : content.size();
        append_record(out, type, request_id, content.substr(0, piece));
        content.remove_prefix(piece);
    }
}

void append_begin_request(std::string& out, std::uint16_t request_id, bool keep_connection) {
    const char body[8] = {0, 1, static_cast<char>(keep_connection ? 1 : 0), 0, 0, 0, 0, 0};
    append_record(out, RecordType::BeginRequest, request_id, std::string_view(body, 8));
}

void append_name_value(std::string& out, std::string_view name, std::string_view value) {
    const std::size_t at = out.size();
    out.resize(at + name_value_size(name, value));
    // The pointer is taken after the resize, which may move the string's storage.
    write_name_value(out.data() + at, name, value);
}

char* RecordReader::prepare(std::size_t size) {
    if (begin_ > 0 && begin_ == end_) {
        begin_ = end_ = 0;
    }
    // With 8192 bytes, begin_ at 8000 and end_ at 8100, a request for 200 finds 92 free; moving
    // the 100 unread bytes to the front frees 8092, so nothing grows.
    if (buffer_.size() - end_ < size) {
        // Move what is left to the front, then grow when that is not enough.
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buffer_.size() - end_ < size) {
            buffer_.resize(end_ + size);
        }
    }
    return buffer_.data() + end_;
}

void RecordReader::feed(std::string_view bytes) {
    char* at = prepare(bytes.size());
    if (!bytes.empty())
        std::memcpy(at, bytes.data(), bytes.size());
    commit(bytes.size());
}

std::optional<Record> RecordReader::next() {
    const std::size_t available = end_ - begin_;
    if (available < 8) {
        return std::nullopt;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
    const std::size_t length = (static_cast<std::size_t>(h[4]) << 8) | h[5];
    const std::size_t padding = h[6];
    // Waits for the padding as well: 5 content bytes with 3 of padding need 16 buffered bytes.
    // begin_ is untouched until then, so a later call reads the same header again.
    if (available < 8 + length + padding) {
        return std::nullopt;
    }
    Record record;
    record.version = h[0];
    record.type = h[1];
    record.request_id = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
    // A view into buffer_, not a copy: advancing begin_ leaves the bytes in place, but a later
    // prepare may move or overwrite them.
    record.content = std::string_view(buffer_.data() + begin_ + 8, length);
    begin_ += 8 + length + padding;
    return record;
}

}  // namespace tarvex::http_fcgi
