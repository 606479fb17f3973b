/*
 * Checks that filled_string offers its callback the full requested room and returns a string cut
 * to the count the callback reports.
 */
#include "modules/http-static/util/filled_string.hpp"

#include <gtest/gtest.h>

namespace tarvex::http_static {
namespace {

// The string holds exactly what the filler wrote, however much room it was given.
TEST(FilledString, KeepsWhatTheFillerWrote) {
    struct Case {
        std::size_t room;
        std::size_t written;
    };
    const Case cases[] = {{0, 0},         {1, 0},     {1, 1},     {15, 15},       {16, 16},
                          {65536, 65536}, {65536, 3}, {65536, 0}, {100000, 99999}};
    for (const Case& c : cases) {
        std::size_t offered = 0;
        // The callback stores just c.written bytes. With room 65536 and written 3 the result must
        // therefore be "abc" with size 3, and none of the unused room may show up in it.
        const std::string out = filled_string(c.room, [&](char* data, std::size_t room) noexcept {
            offered = room;
            for (std::size_t i = 0; i < c.written; ++i)
                data[i] = static_cast<char>('a' + i % 26);
            return c.written;
        });
        EXPECT_EQ(offered, c.room);
        ASSERT_EQ(out.size(), c.written) << c.room;
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], static_cast<char>('a' + i % 26)) << c.room << " at " << i;
    }
}

}  // namespace
}  // namespace tarvex::http_static
