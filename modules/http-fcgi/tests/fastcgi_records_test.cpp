/*
 * Checks the FastCGI record code from both ends. The writing helpers fill strings whose lengths,
 * padding and header bytes are compared with worked-out values or with each other, and the reader
 * is fed bytes in pieces and drained with repeated calls to next. Some of its input is built or
 * altered by hand, because the writer's own padding would not cover all that a back end may send.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/http-fcgi/util/fastcgi_records.hpp"

namespace tarvex::http_fcgi {
namespace {

TEST(FastCgiRecords, NameValueLengths) {
    std::string out;
    // A length up to 127 takes one byte; from 128 on it takes four, with the top bit set, so 200
    // becomes 80 00 00 C8.
    append_name_value(out, std::string(127, 'n'), std::string(200, 'v'));
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x7F);
    EXPECT_EQ(out.substr(1, 4), std::string("\x80\x00\x00\xC8", 4));
    out.clear();
    append_name_value(out, std::string(128, 'n'), "");
    EXPECT_EQ(out.substr(0, 4), std::string("\x80\x00\x00\x80", 4));
}

TEST(FastCgiRecords, SplitAndPadding) {
    std::string out;
    append_records(out, RecordType::Params, 1, std::string(70000, 'p'));
    RecordReader reader;
    reader.feed(out);
    auto first = reader.next();
    auto second = reader.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->content.size(), 65535u);
    EXPECT_EQ(second->content.size(), 4465u);
    // Each record is padded to a multiple of eight: 65535 needs 1 byte more, 4465 needs 7.
    EXPECT_EQ(out.size(), 8 + 65535 + 1 + 8 + 4465 + 7);
    EXPECT_FALSE(reader.next());
    out.clear();
    append_begin_request(out, 1, true);
    // The body starts after the 8-byte header with a two-byte role, so this is the flags byte,
    // where 1 keeps the connection open.
    EXPECT_EQ(out[8 + 2], 1);
    EXPECT_EQ(out.size() % 8, 0u);
}

// Records written in place match the appended ones byte for byte, and their room is known to
// the byte before any is written.
TEST(FastCgiRecords, InPlaceHeadersAndSizesMatchAppendedRecords) {
    for (std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{13}, std::size_t{65535},
          std::size_t{65536}, std::size_t{131071}, std::size_t{131070}}) {
        SCOPED_TRACE(length);
        std::string appended;
        append_records(appended, RecordType::Stdin, 258, std::string(length, 's'));
        EXPECT_EQ(records_size(length), appended.size());
        // A longer text is split, so its first header would carry 65535 and not the whole length.
        if (length > 0 && length <= max_record_content) {
            char header[8];
            write_record_header(header, RecordType::Stdin, 258, length);
            EXPECT_EQ(std::string_view(header, 8), appended.substr(0, 8));
        }
    }
    char empty[8];
    write_record_header(empty, RecordType::Params, 1, 0);
    std::string appended;
    append_record(appended, RecordType::Params, 1, {});
    EXPECT_EQ(std::string_view(empty, 8), appended);
}

TEST(FastCgiRecords, ReaderTakesOddRecordsInPieces) {
    // Version 2, padding 255, an unknown type: all read like any other record.
    std::string bytes(
        "\x02\x0b\x00\x01\x00\x02\xff\x00"
        "ab",
        10);
    bytes += std::string(255, '\0');
    RecordReader reader;
    // Five bytes end between the two bytes of the content length, so not even the record's size is
    // known yet.
    reader.feed(bytes.substr(0, 5));
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.partial());
    reader.feed(bytes.substr(5));
    auto record = reader.next();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, 11);
    EXPECT_EQ(record->content, "ab");
    EXPECT_FALSE(reader.partial());
}

// A back end's answer in every cut it may arrive in: all records in one read, each record
// across many reads, and records larger than the reader's starting room.
TEST(FastCgiRecords, ReaderGivesTheSameRecordsForEveryCut) {
    std::string bytes;
    std::vector<std::string> expected;
    auto add = [&](RecordType type, std::uint16_t id, std::string content, int padding) {
        std::string one;
        append_record(one, type, id, content);
        // Padding of the back end's choice instead of the writer's.
        one.resize(8 + content.size());
        // Byte 6 of the header holds the padding length and must agree with the bytes appended
        // next, or the reader would lose the start of the following record.
        one[6] = static_cast<char>(padding);
        one.append(static_cast<std::size_t>(padding), 'p');
        bytes += one;
        expected.push_back(std::to_string(static_cast<int>(type)) + ":" + std::to_string(id) + ":" +
                           content);
    };
    for (int i = 0; i < 40; ++i)
        add(RecordType::Stdout, 1, std::string(static_cast<std::size_t>(i * 13), 'a' + i % 26),
            i % 9);
    add(RecordType::Stderr, 1, "warning", 255);
    add(RecordType::Stdout, 1, std::string(65535, 'z'), 255);
    // Another request's record and an empty one are expected back too: the reader neither filters
    // by id nor takes empty content for the end.
    add(RecordType::Stdout, 2, "other request", 0);
    add(RecordType::Stdout, 1, "", 0);
    add(RecordType::EndRequest, 1, std::string(8, '\0'), 0);

    // Steps of 1 and 7 cut inside headers, 8 is exactly one header, and 70000 cuts inside the
    // 65535-byte record.
    for (std::size_t step : {bytes.size(), std::size_t{1}, std::size_t{7}, std::size_t{8},
                             std::size_t{4096}, std::size_t{70000}}) {
        SCOPED_TRACE(step);
        RecordReader reader;
        std::vector<std::string> got;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            reader.feed(std::string_view(bytes).substr(at, step));
            while (auto r = reader.next())
                got.push_back(std::to_string(r->type) + ":" + std::to_string(r->request_id) + ":" +
                              std::string(r->content));
        }
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(reader.partial());
    }
}

}  // namespace
}  // namespace tarvex::http_fcgi
