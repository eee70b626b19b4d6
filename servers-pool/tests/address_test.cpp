/*
 * Checks how server addresses are printed, compared and hashed, and how host and port text is
 * parsed into them. The first two tests build addresses directly, while the parser test runs once
 * for each row of a table. Those rows hold either the expected address or the expected error
 * message.
 */
#include "servers_pool/server/address.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "servers_pool/config/address_form.hpp"

namespace servers_pool::server {
namespace {

// The text must be a valid literal with a port, since the parse result is dereferenced without a
// check.
Address fixed(std::string_view text) { return TcpFixed{*connection::IpSocketAddress::parse(text)}; }

TEST(Address, DisplayAndDebugForms) {
    EXPECT_EQ(fixed("10.0.0.5:5432").to_string(), "10.0.0.5:5432");
    EXPECT_EQ(fixed("[::1]:5432").to_string(), "[::1]:5432");
    EXPECT_EQ(Address::tcp("db1", 5432).to_string(), "db1:5432");
    EXPECT_EQ(fmt::format("{}", Address::unix_socket("/run/db/s")), "/run/db/s");
    EXPECT_EQ(Address::unix_socket("/run/\xff").to_string(), "/run/\xEF\xBF\xBD");
    // A truncated sequence is one replacement character, not one per byte.
    EXPECT_EQ(Address::unix_socket("/run/\xE2\x82.s").to_string(), "/run/\xEF\xBF\xBD.s");
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. That byte is shown as "@".
    EXPECT_EQ(Address::unix_socket(std::string("\0db", 3)).to_string(), "@db");

    EXPECT_EQ(fixed("10.0.0.5:5432").debug_text(), "TcpFixed(10.0.0.5:5432)");
    EXPECT_EQ(Address::tcp("db1", 5432).debug_text(), "Tcp { host: \"db1\", port: 5432 }");
    EXPECT_EQ(Address::tcp("a\"b", 1).debug_text(), "Tcp { host: \"a\\\"b\", port: 1 }");
    EXPECT_EQ(Address::unix_socket("/run/db/s").debug_text(), "Unix(\"/run/db/s\")");
}

TEST(Address, Equality) {
    // Repeated slashes, a trailing slash and an inner "." do not matter, but ".." is not resolved
    // and a leading "./" does count.
    EXPECT_EQ(Address::unix_socket("/tmp//s"), Address::unix_socket("/tmp/s"));
    EXPECT_EQ(Address::unix_socket("/tmp/s/"), Address::unix_socket("/tmp/s"));
    EXPECT_EQ(Address::unix_socket("/tmp/./s"), Address::unix_socket("/tmp/s"));
    EXPECT_NE(Address::unix_socket("/tmp/../s"), Address::unix_socket("/s"));
    EXPECT_NE(Address::unix_socket("./s"), Address::unix_socket("s"));
    EXPECT_NE(Address::unix_socket("/s"), Address::unix_socket("s"));
    EXPECT_NE(Address::tcp("DB", 1), Address::tcp("db", 1));
    // The kind of address is part of equality, even when both print the same text.
    EXPECT_NE(fixed("127.0.0.1:5432"), Address::tcp("127.0.0.1", 5432));
    EXPECT_EQ(fixed("127.0.0.1:5432").to_string(), Address::tcp("127.0.0.1", 5432).to_string());
    EXPECT_NE(fixed("127.0.0.1:5432"), fixed("[::ffff:127.0.0.1]:5432"));

    // Equal addresses must also hash alike, or the set would keep both spellings of /tmp/s.
    std::unordered_set<Address> set{Address::unix_socket("/tmp//s"), Address::unix_socket("/tmp/s/")};
    EXPECT_EQ(set.size(), 1u);
}

// An empty expected value means that parsing must fail with exactly the given error text;
// otherwise the error is ignored.
struct TcpCase {
    const char* text;
    std::optional<Address> expected;
    const char* error;
    friend void PrintTo(const TcpCase& c, std::ostream* os) { *os << c.text; }
};

class ParseTcpAddress : public ::testing::TestWithParam<TcpCase> {};

TEST_P(ParseTcpAddress, Table) {
    const TcpCase& c = GetParam();
    auto address = config::parse_tcp_address(c.text);
    if (c.expected) {
        ASSERT_TRUE(address) << address.error().message();
        EXPECT_EQ(*address, *c.expected);
        // Confirms that the same alternative was chosen, so a literal IP address does not come
        // back as a host name.
        EXPECT_EQ(address->index(), c.expected->index());
    } else {
        ASSERT_FALSE(address);
        EXPECT_EQ(address.error().message(), c.error);
    }
}

// The last colon separates the port, so "::1:5432" has the host "::1", and an empty host is
// accepted. A plus sign may precede digits but not stand alone, and 65536 is one above the largest
// 16-bit port.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTcpAddress,
    ::testing::Values(
        TcpCase{"10.0.0.5:5432", fixed("10.0.0.5:5432"), ""}, TcpCase{"[::1]:5432", fixed("[::1]:5432"), ""},
        TcpCase{"[fe80::1%3]:5432", fixed("[fe80::1%3]:5432"), ""}, TcpCase{"db1:5432", Address::tcp("db1", 5432), ""},
        TcpCase{"::1:5432", Address::tcp("::1", 5432), ""}, TcpCase{":5432", Address::tcp("", 5432), ""},
        TcpCase{"db:+80", Address::tcp("db", 80), ""},
        TcpCase{"db", std::nullopt, "Looks like a host address, but semicolon and port are missing"},
        TcpCase{"db:", std::nullopt, "Invalid port number"}, TcpCase{"db:65536", std::nullopt, "Invalid port number"},
        TcpCase{"db:-1", std::nullopt, "Invalid port number"}, TcpCase{"db:+", std::nullopt, "Invalid port number"},
        TcpCase{"db:5x", std::nullopt, "Invalid port number"}));

}  // namespace
}  // namespace servers_pool::server
