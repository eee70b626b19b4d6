/*
 * One table-driven test checks that byte counts are shown in the largest 1024-based unit up to GB,
 * with exact fractions: 1536 gives "1.5 KB", while 2^64 - 1 rounds to 17179869184 GB.
 */
#include "async_fixed_arena/byte_size_display.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FmtByteSize, UnitsAndShortestFractions) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {1025, "1.0009765625 KB"},
        {66560, "65 KB"},
        {1048576, "1 MB"},
        {209664000, "199.951171875 MB"},
        {3221225472ULL, "3 GB"},
        {18446744073709551615ULL, "17179869184 GB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(async_fixed_arena::fmt_byte_size(bytes), text) << bytes;
    }
}

}  // namespace
