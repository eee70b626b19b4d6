// Cancel key draws and the registry's entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "tyrn/handshake/cancel_registry.hpp"

namespace tyrn::handshake {
namespace {

// Process ids start at 2, while the secret uses the whole signed range. A half of the secrets
// should be negative, so 2000 draws without one would mean that the sign bit is never set.
TEST(CancelKeys, DrawsStayInTheirRanges) {
    CancelRegistry registry;
    bool negative_secret = false;
    for (int i = 0; i < 2000; ++i) {
        const auto key = new_cancel_key(registry);
        ASSERT_TRUE(key.has_value());
        EXPECT_GE(key->process_id, 2);
        negative_secret = negative_secret || key->secret_key < 0;
    }
    EXPECT_TRUE(negative_secret);
    // Each drawn key stays reserved in the registry, as no guard is there to release it.
    EXPECT_EQ(registry.size(), 2000u);
}

TEST(CancelKeys, IndependentDrawsDoNotRepeatEitherNumber) {
    // 2000 draws of 31 and 32 random bits: a repeat of either number is a
    // one-in-a-thousand event; a generator stuck on a seed repeats them all.
    std::set<std::int32_t> process_ids;
    std::set<std::int32_t> secrets;
    for (int i = 0; i < 2000; ++i) {
        const auto key = draw_cancel_key();
        ASSERT_TRUE(key.has_value());
        process_ids.insert(key->process_id);
        secrets.insert(key->secret_key);
    }
    // Allows two repeats. 2000 draws make 1999000 pairs, so over 2^31 values fewer than 0.001
    // repeats are expected.
    EXPECT_GE(process_ids.size(), 1998u);
    EXPECT_GE(secrets.size(), 1998u);
}

TEST(CancelKeys, AFailedDrawReservesNothing) {
    CancelRegistry registry;
    // The second argument replaces the random source, here with one that always fails. The call
    // must then end and not try again.
    const auto key = new_cancel_key(registry, [] { return std::optional<CancelKey>(); });
    EXPECT_FALSE(key.has_value());
    EXPECT_EQ(registry.size(), 0u);
}

// The whole pair has to be unique, not each number: {7, 10} is accepted although process id 7 is
// in use.
TEST(CancelKeys, APairHeldByALiveSessionIsDrawnAgain) {
    CancelRegistry registry;
    ASSERT_TRUE(registry.reserve(CancelKey{7, 9}));
    // The first two draws repeat the reserved pair and the third is free, so the counter must stop
    // at 3.
    std::vector<CancelKey> draws{{7, 9}, {7, 9}, {7, 10}};
    std::size_t next = 0;
    const auto key = new_cancel_key(registry, [&] { return draws[next++]; });
    EXPECT_EQ(key, std::optional<CancelKey>(CancelKey{7, 10}));
    EXPECT_EQ(next, 3u);
}

TEST(CancelRegistryLookups, OneNumberDifferentFindsNothing) {
    CancelRegistry registry;
    const CancelKey key = new_cancel_key(registry).value();
    // A key that is reserved but has no sender yet is told apart from a key that is unknown.
    EXPECT_TRUE(std::holds_alternative<CancelNotArmed>(find_cancel_sender(registry, key)));
    // Both numbers must match: the right process id with a wrong secret looks the same as no entry
    // at all.
    EXPECT_TRUE(std::holds_alternative<CancelNotFound>(
        find_cancel_sender(registry, CancelKey{key.process_id, key.secret_key + 1})));
    EXPECT_TRUE(std::holds_alternative<CancelNotFound>(
        find_cancel_sender(registry, CancelKey{key.process_id + 1, key.secret_key})));
}

TEST(CancelRegistryLookups, AnArmedEntryHandsOutACopyOfItsSender) {
    CancelRegistry registry;
    const CancelKey key = new_cancel_key(registry).value();
    auto [tx, rx] = new_cancel_channel();
    ASSERT_TRUE(attach_cancel_sender(registry, key, std::move(tx)));
    auto found = find_cancel_sender(registry, key);
    ASSERT_TRUE(std::holds_alternative<CancelArmed>(found));
    // Sends through the sender that the lookup returned and receives on the original channel,
    // which proves that both belong together.
    ASSERT_TRUE(std::get<CancelArmed>(found).sender.try_send(std::monostate{}));
    EXPECT_TRUE(rx.try_recv().has_value());
}

// A sender can be attached only to a key that was reserved first.
TEST(CancelRegistryLookups, AttachingWithoutAReservationFails) {
    CancelRegistry registry;
    auto [tx, rx] = new_cancel_channel();
    EXPECT_FALSE(attach_cancel_sender(registry, CancelKey{5, 5}, std::move(tx)));
}

TEST(CancelKeyGuards, TheEntryGoesWithTheGuardAndItsSenderWithIt) {
    auto registry = std::make_shared<CancelRegistry>();
    auto [tx, rx] = new_cancel_channel();
    // Declared outside the block so that the pair can still be looked up once its guard is gone.
    CancelKey key{};
    {
        auto guard = CancelKeyGuard::draw(registry);
        ASSERT_TRUE(guard.has_value());
        key = guard->key();
        // The sender moves into the registry, so the entry holds the only one and its removal
        // closes the channel.
        ASSERT_TRUE(attach_cancel_sender(*registry, key, std::move(tx)));
    }
    EXPECT_TRUE(std::holds_alternative<CancelNotFound>(find_cancel_sender(*registry, key)));
    EXPECT_EQ(registry->size(), 0u);
    // The pair is free again.
    EXPECT_TRUE(registry->reserve(key));
    // The only sender went with the entry: the channel is closed.
    auto received = rx.try_recv();
    // An open channel with nothing in it would fail to receive as well, so the kind of the error
    // has to be checked too.
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error().kind(), runtime::mpsc::TryRecvError::Kind::Disconnected);
}

}  // namespace
}  // namespace tyrn::handshake
