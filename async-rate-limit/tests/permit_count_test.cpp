#include "async_rate_limit/detail/permit_count.hpp"

#include <gtest/gtest.h>

namespace {

using async_rate_limit::detail::try_take_permit;
using async_rate_limit::detail::undo_refused_attempt;

TEST(PermitCount, AllowanceThenRefusalsLeaveTheCountAtTheAllowance) {
    std::atomic<std::uint64_t> used{0};
    EXPECT_TRUE(try_take_permit(used, 2));
    EXPECT_TRUE(try_take_permit(used, 2));
    EXPECT_FALSE(try_take_permit(used, 2));
    EXPECT_FALSE(try_take_permit(used, 2));
    EXPECT_EQ(used.load(), 2U);
}

TEST(PermitCount, RefusalUndoneAfterATickDoesNotWrap) {
    std::atomic<std::uint64_t> used{3};
    // A refused attempt raised the count to 4; the tick resets it before the
    // attempt takes itself back.
    used.fetch_add(1);
    used.store(0);
    undo_refused_attempt(used);
    EXPECT_EQ(used.load(), 0U);
    EXPECT_TRUE(try_take_permit(used, 3));  // the new window is open
}

}  // namespace
