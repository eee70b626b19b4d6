/*
 * Checks that addresses parse strictly and that socket addresses print back as the same text.
 */
#include "config_reader/socket_address.hpp"

#include <gtest/gtest.h>

namespace config_reader {
namespace {

TEST(IpSocketAddress, ParsesStandardForms) {
    const auto v4 = IpSocketAddress::parse("127.0.0.1:1512");
    ASSERT_TRUE(v4);
    EXPECT_EQ(*v4, IpSocketAddress::v4(127, 0, 0, 1, 1512));
    EXPECT_EQ(v4->to_string(), "127.0.0.1:1512");

    const auto v6 = IpSocketAddress::parse("[::1]:5432");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->ip.v6);
    EXPECT_EQ(v6->to_string(), "[::1]:5432");

    // The number after the percent sign is the scope id, and printing has to keep it.
    const auto scoped = IpSocketAddress::parse("[fe80::1%2]:5432");
    ASSERT_TRUE(scoped);
    EXPECT_EQ(scoped->scope_id, 2u);
    EXPECT_EQ(scoped->to_string(), "[fe80::1%2]:5432");
}

// Near misses: a host name, an absent, empty, signed or too large port (65535 is the highest),
// IPv6 without brackets, a leading zero, a non-numeric scope.
TEST(IpSocketAddress, RefusesOtherTexts) {
    for (const char* text : {"localhost:1512", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:+1",
                             "::1:5432", "[::1]", "1.2.3:5", "01.2.3.4:5", "[::1%x]:5", " 127.0.0.1:5"}) {
        EXPECT_FALSE(IpSocketAddress::parse(text)) << text;
    }
}

TEST(IpAddress, ParsesBareAddressesOnly) {
    EXPECT_TRUE(IpAddress::parse("10.0.0.5"));
    EXPECT_TRUE(IpAddress::parse("::1"));
    // Ports and brackets belong to socket addresses.
    EXPECT_FALSE(IpAddress::parse("10.0.0.5:5432"));
    EXPECT_FALSE(IpAddress::parse("[::1]"));
    EXPECT_FALSE(IpAddress::parse(" ::1"));
}

}  // namespace
}  // namespace config_reader
