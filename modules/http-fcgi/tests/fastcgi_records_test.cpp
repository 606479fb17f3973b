#include <gtest/gtest.h>

#include "modules/http-fcgi/util/fastcgi_records.hpp"

namespace tarvex::http_fcgi {
namespace {

TEST(FastCgiRecords, NameValueLengths) {
    std::string out;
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
    EXPECT_EQ(out.size(), 8 + 65535 + 1 + 8 + 4465 + 7);
    EXPECT_FALSE(reader.next());
    out.clear();
    append_begin_request(out, 1, true);
    EXPECT_EQ(out[8 + 2], 1);
    EXPECT_EQ(out.size() % 8, 0u);
}

TEST(FastCgiRecords, ReaderTakesOddRecordsInPieces) {
    // Version 2, padding 255, an unknown type: all read like any other record.
    std::string bytes(
        "\x02\x0b\x00\x01\x00\x02\xff\x00"
        "ab",
        10);
    bytes += std::string(255, '\0');
    RecordReader reader;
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

}  // namespace
}  // namespace tarvex::http_fcgi
