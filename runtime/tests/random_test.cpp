/*
 * Checks the runtime's random helpers by properties that hold whatever values are drawn, bar a
 * negligible chance.
 */
#include <array>
#include <cstdint>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/random.hpp"

namespace {

TEST(RandomTest, CryptoBytesFillTheBuffer) {
    std::array<std::uint8_t, 64> first{};
    std::array<std::uint8_t, 64> second{};
    ASSERT_TRUE(runtime::crypto_random_bytes(first));
    ASSERT_TRUE(runtime::crypto_random_bytes(std::as_writable_bytes(std::span(second))));
    // Both buffers start zeroed, so they would still be equal if neither call wrote to them.
    EXPECT_NE(first, second);
}

TEST(RandomTest, ThreadGeneratorsDiffer) {
    std::uint64_t here = runtime::thread_rng()();
    std::uint64_t there = 0;
    std::thread([&] { there = runtime::thread_rng()(); }).join();
    EXPECT_NE(here, there);
}

TEST(RandomTest, RandomBelowStaysInRange) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto value = runtime::random_below(3);
        ASSERT_LT(value, 3u);
        seen.insert(value);
    }
    // The chance that 1000 draws miss one of three values is about 3 * (2/3)^1000, which is
    // negligible.
    EXPECT_EQ(seen.size(), 3u);
    // No value lies below zero, so a bound of 0 is a special case that gives 0.
    EXPECT_EQ(runtime::random_below(0), 0u);
}

}  // namespace
