/*
 * Checks the DER reader and the OCSP response evaluation with short hand-written byte strings,
 * comparing error texts because callers get the cause of a failure only through them. Each
 * response case here ends in an error.
 */
#include "modules/ocsp-stapler/ocsp_der.hpp"

#include <gtest/gtest.h>

#include "modules/ocsp-stapler/ocsp_exchange.hpp"

namespace tarvex::ocsp_stapler {
namespace {

TEST(ReadTlv, ShortLongAndFaultyForms) {
    const Bytes short_form{0x30, 0x02, 0x01, 0x02};
    auto t = read_tlv(short_form, 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tag, 0x30);
    EXPECT_EQ(t->header_length, 2u);
    EXPECT_EQ(t->end, 4u);
    // 0x81 means that one length byte follows, so the header takes three bytes: the content starts
    // at offset 3 and is 1 byte long.
    const Bytes long_form{0x04, 0x81, 0x01, 0xaa};
    t = read_tlv(long_form, 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->content_start, 3u);
    EXPECT_EQ(t->length, 1u);
    // In turn: no length byte at all; 0x80, the indefinite form that DER forbids; 0x85, which
    // announces five length bytes; 0x82 with only one of its two length bytes; and a length of 5
    // with one content byte left. The last message gives the size of the whole buffer, 3, as its
    // data len.
    const std::pair<Bytes, const char*> faults[] = {
        {{0x30}, "TLV out of bounds at offset 0"},
        {{0x30, 0x80, 0x00}, "unsupported DER length at offset 0"},
        {{0x30, 0x85, 1, 1, 1, 1, 1}, "unsupported DER length at offset 0"},
        {{0x30, 0x82, 0x01}, "TLV length bytes out of bounds"},
        {{0x30, 0x05, 0x00}, "TLV content out of bounds: offset 0 len 5 data len 3"},
    };
    for (const auto& [bytes, message] : faults) {
        auto r = read_tlv(bytes, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), message);
    }
}

TEST(OcspResponse, StatusAndBytesAreRead) {
    // A SEQUENCE holding only the ENUMERATED responseStatus. Value 3 is tryLater, 0 is successful
    // but lacks the response bytes, and 4 is not used by the standard, so it must fail at
    // decoding.
    auto outcome = evaluate_ocsp_response({0x30, 0x03, 0x0a, 0x01, 0x03}, nullptr, nullptr,
                                          std::chrono::system_clock::now());
    ASSERT_TRUE(std::holds_alternative<Error>(outcome));
    EXPECT_EQ(std::get<Error>(outcome).message(), "OCSP response status unsuccessful: TryLater");
    outcome = evaluate_ocsp_response({0x30, 0x03, 0x0a, 0x01, 0x00}, nullptr, nullptr,
                                     std::chrono::system_clock::now());
    EXPECT_EQ(std::get<Error>(outcome).message(), "No response bytes in OCSP response");
    outcome = evaluate_ocsp_response({0x30, 0x03, 0x0a, 0x01, 0x04}, nullptr, nullptr,
                                     std::chrono::system_clock::now());
    EXPECT_TRUE(std::get<Error>(outcome).message().starts_with("Failed to decode OCSP response: "));
    // responseType other than id-pkix-ocsp-basic
    outcome = evaluate_ocsp_response(
        {0x30, 0x0c, 0x0a, 0x01, 0x00, 0xa0, 0x07, 0x30, 0x05, 0x06, 0x01, 0x2a, 0x04, 0x00},
        nullptr, nullptr, std::chrono::system_clock::now());
    EXPECT_EQ(std::get<Error>(outcome).message(), "Unsupported OCSP response type");
}

TEST(OcspResponse, StatusPhrases) {
    EXPECT_EQ(status_with_reason(301), "301 Moved Permanently");
    EXPECT_EQ(status_with_reason(799), "799 <unknown status code>");
}

}  // namespace
}  // namespace tarvex::ocsp_stapler
