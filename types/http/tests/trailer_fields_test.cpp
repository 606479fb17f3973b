/*
 * Checks which trailer names may be forwarded with a request, and that dropping the others from a
 * HeaderMap leaves the remaining fields in their order.
 */
#include "types/http/trailer_fields.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvex::http {
namespace {

TEST(TrailerFields, HeadOnlyFieldsStayBehind) {
    struct Case {
        std::string_view name;
        bool forwarded;
    };
    // Names are compared whole and without regard to case, so "x-forwarded-forx" passes although
    // it begins with a refused name. Pseudo-header names and the empty name are refused.
    const Case cases[] = {
        {"x-checksum", true},
        {"grpc-status", true},
        {"Server-Timing", true},
        {"host", false},
        {"Host", false},
        {"content-length", false},
        {"Transfer-Encoding", false},
        {"authorization", false},
        {"X-Forwarded-For", false},
        {"forwarded", false},
        {"x-real-ip", false},
        {"traceparent", false},
        {":path", false},
        {"", false},
        {"x-forwarded-forx", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(forwardable_request_trailer(c.name), c.forwarded) << c.name;
}

// Refused fields stand between kept ones, at the end and twice under one name, so removal must not
// skip a neighbour.
TEST(TrailerFields, DropKeepsTheRestInOrder) {
    HeaderMap trailers;
    trailers.append("x-a", "1");
    trailers.append("Host", "elsewhere");
    trailers.append("x-b", "2");
    trailers.append("x-forwarded-for", "203.0.113.9");
    trailers.append("host", "again");
    drop_head_only_trailers(trailers);
    std::string seen;
    for (const HeaderField& field : trailers)
        seen += field.name + "=" + field.value + ";";
    EXPECT_EQ(seen, "x-a=1;x-b=2;");
}

}  // namespace
}  // namespace tarvex::http
