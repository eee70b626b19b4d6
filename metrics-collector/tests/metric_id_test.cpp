#include "metrics_collector/metric_id.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using metrics_collector::metric_id_hash;

struct HashCase {
    std::string name;
    std::uint64_t id;
};

void PrintTo(const HashCase& c, std::ostream* out) { *out << '"' << c.name << '"'; }

class MetricIdHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(MetricIdHash, MatchesTheCollectorsIds) { EXPECT_EQ(metric_id_hash(GetParam().name), GetParam().id); }

// The edges of each branch of the hash (empty, 1-3, 4-8, 9-16, 17-48, more
// than 48 bytes) and the system's own names. The values beyond the check
// values that come with the algorithm were computed from its description by
// an implementation of its own, not by this code.
INSTANTIATE_TEST_SUITE_P(
    CheckValues, MetricIdHash,
    ::testing::Values(HashCase{"", 0x42bc986dc5eec4d3ULL}, HashCase{"abc", 0xb4808df22d44ffcfULL},
                      HashCase{"abcd", 0x8cd6fedc542c39e1ULL}, HashCase{"abcdefgh", 0x3c36fed2521530c0ULL},
                      HashCase{"abcdefghi", 0x1958d0433e7579faULL}, HashCase{"abcdefghijklmnop", 0x4ff3b52ca1e858d2ULL},
                      HashCase{"0123456789abcdefg", 0xbc763654215cc584ULL},
                      HashCase{"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL", 0x7071c5087681db81ULL},
                      HashCase{"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLM", 0xcf8cd022ec471defULL},
                      HashCase{"async-fixed-arena.queue", 0x20c46e38b2a99775ULL},
                      HashCase{"tyrn.queue", 0x31448a012fde5917ULL},
                      HashCase{"tyrn.obtain_backend", 0x0a4cafe3fc6dde5eULL},
                      HashCase{"tyrn.obtain_backend_failed", 0x16d7c7a866bc4ff7ULL},
                      HashCase{"127_0_0_1:5432.in_use", 0xc0e59b5bee091e82ULL}));

TEST(MetricIdHash, LastByteOfLongNamesDoesNotCount) {
    EXPECT_EQ(metric_id_hash("0123456789abcdefh"), 0xbc763654215cc584ULL);
    const std::string long_name(100, 'x');
    EXPECT_EQ(metric_id_hash(long_name), metric_id_hash(long_name.substr(0, 99) + "y"));
    EXPECT_NE(metric_id_hash(long_name), metric_id_hash("y" + long_name.substr(1)));
}

TEST(MetricIdHash, NamesOfMoreThan48BytesMixEveryBlock) {
    // Differences in each of the three interleaved lanes change the id.
    const std::string base(97, 'a');
    for (const std::size_t position : {0U, 16U, 32U, 48U, 64U, 80U}) {
        std::string changed = base;
        changed[position] = 'b';
        EXPECT_NE(metric_id_hash(changed), metric_id_hash(base)) << position;
    }
}

TEST(MetricId, DebugFormShowsTheDecimalValue) {
    EXPECT_EQ(fmt::format("{:?}", metrics_collector::MetricId{42}), "MetricId(42)");
    EXPECT_EQ(fmt::format("{}", metrics_collector::metric_id_of("abc")), "MetricId(13006551795127091151)");
}

}  // namespace
