/*
 * Checks the address types of the connection library: parsing, display and debug texts, equality,
 * order and the length limit of Unix paths, and also the texts of the errors that carry addresses.
 * Two short helpers turn literals into addresses by unwrapping the parse result, so the tests can
 * state their inputs as text. Larger sets of inputs are kept in tables, each row holding an input
 * and the text it should give.
 */
#include "connection/address.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connection/error.hpp"
#include "connection/socket_address_of.hpp"
#include "errors/error_chain.hpp"
#include "test_support.hpp"

namespace {

using connection::ConnectionAddress;
using connection::IpAddress;
using connection::IpSocketAddress;
using connection::uds_address_from_path;
using connection::UnixAddress;

// value() throws when the path is refused, so a wrong literal fails the test that uses it. The
// string_view keeps NUL bytes inside the path.
UnixAddress unix_address(std::string_view path) { return uds_address_from_path(path).value(); }

IpSocketAddress ip(std::string_view text) { return IpSocketAddress::parse(text).value(); }

// One row of the table: display is what both to_string and "{}" must give, debug what both
// debug_string and "{:?}" must give.
struct ShowCase {
    std::string label;
    ConnectionAddress address;
    std::string display;
    std::string debug;
};

// GoogleTest finds this by argument lookup and prints the label for a failed row instead of the
// struct's raw bytes.
void PrintTo(const ShowCase& c, std::ostream* out) { *out << c.label; }

class AddressTexts : public ::testing::TestWithParam<ShowCase> {};

TEST_P(AddressTexts, DisplayAndDebugForms) {
    const ShowCase& c = GetParam();
    EXPECT_EQ(c.address.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.address), c.display);
    EXPECT_EQ(c.address.debug_string(), c.debug);
    EXPECT_EQ(fmt::format("{:?}", c.address), c.debug);
}

// In UnixInvalidUtf8 the byte FF is never valid and C3 lacks its continuation byte because "x"
// follows. Each becomes one replacement character in the display form and \xNN in the debug form,
// while the valid pair C3 A9 stays as it is. UnixAbstract passes its length, 5, since the leading
// NUL would end a C string at once. The labels become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressTexts,
    ::testing::Values(ShowCase{"Ipv4", IpSocketAddress::v4({127, 0, 0, 1}, 5432), "127.0.0.1:5432", "127.0.0.1:5432"},
                      ShowCase{"Ipv6", IpSocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5432),
                               "[::1]:5432", "[::1]:5432"},
                      ShowCase{"Ipv6Scoped", ip("[fe80::1%3]:6432"), "[fe80::1%3]:6432", "[fe80::1%3]:6432"},
                      ShowCase{"Ipv4MappedIpv6", ip("[::ffff:10.1.2.3]:1"), "[::ffff:10.1.2.3]:1",
                               "[::ffff:10.1.2.3]:1"},
                      ShowCase{"UnixPath", unix_address("/run/tyrn/.s.PGSQL.5432"), "/run/tyrn/.s.PGSQL.5432",
                               "\"/run/tyrn/.s.PGSQL.5432\""},
                      ShowCase{"UnixEscapes", unix_address("/tmp/a\"b\\c\nd\te\x01"), "/tmp/a\"b\\c\nd\te\x01",
                               "\"/tmp/a\\\"b\\\\c\\nd\\te\\u{1}\""},
                      ShowCase{"UnixInvalidUtf8", unix_address("/tmp/\xff\xc3x\xc3\xa9"),
                               "/tmp/\xEF\xBF\xBD\xEF\xBF\xBDx\xC3\xA9", "\"/tmp/\\xFF\\xC3x\xC3\xA9\""},
                      ShowCase{"UnixAbstract", unix_address(std::string("\0tyrn", 5)), "@tyrn", "\"\\0tyrn\""},
                      ShowCase{"Unnamed", UnixAddress(), "[unnamed]", "[unnamed]"}),
    [](const auto& info) { return info.param.label; });

TEST(UnixAddress, PathsUpTo107BytesFit) {
    const std::string longest(107, 'x');
    const auto address = uds_address_from_path(longest);
    ASSERT_TRUE(address.has_value());
    // The length is 2 bytes of address family plus 107 of path.
    EXPECT_EQ(address->length(), 109U);
    EXPECT_EQ(address->path(), longest);
    EXPECT_EQ(address->path_area()[107], '\0');  // a NUL always follows the path

    // A path of 108 bytes would fill the path area and leave no room for the NUL. The error keeps
    // both lengths and the refused path for the caller.
    const auto too_long = uds_address_from_path(std::string(108, 'x'));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().message(), "Address is too long: 108 > 107");
    EXPECT_EQ(too_long.error().provided, 108U);
    EXPECT_EQ(too_long.error().expected, 107U);
    EXPECT_EQ(too_long.error().path, std::string(108, 'x'));
}

TEST(UnixAddress, NoPathGivesTheUnnamedAddress) {
    const auto unnamed = uds_address_from_path(std::nullopt);
    ASSERT_TRUE(unnamed.has_value());
    EXPECT_TRUE(unnamed->is_unnamed());
    // An unnamed address consists of the 2 family bytes alone.
    EXPECT_EQ(unnamed->length(), 2U);
    EXPECT_EQ(connection::uds_pathname(*unnamed), std::nullopt);
    EXPECT_EQ(connection::uds_pathname(unix_address("/a")), "/a");
    EXPECT_EQ(UnixAddress::family, 1);
}

// Code that reads the index depends on this order of alternatives.
TEST(ConnectionAddress, VariantIndexIsTcpThenUnix) {
    EXPECT_EQ(ConnectionAddress(ip("127.0.0.1:1")).index(), 0U);
    EXPECT_EQ(ConnectionAddress(UnixAddress()).index(), 1U);
}

TEST(ConnectionAddress, TotalOrder) {
    // Each address sorts before the next one.
    const std::vector<ConnectionAddress> ordered = {
        ip("10.0.0.1:9"),     ip("127.0.0.1:5432"), ip("127.0.0.1:5433"), ip("[::1]:1"),
        ip("[::1]:2"),        UnixAddress(),        unix_address("/"),    unix_address("/a"),
        unix_address("/a/b"), unix_address("/a/c"), unix_address("/b"),   unix_address("a"),
    };
    // Twelve addresses give eleven neighbouring pairs; writing the bound as i + 1 avoids a
    // subtraction that would wrap on an empty list.
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        EXPECT_LT(ordered[i], ordered[i + 1]) << ordered[i].to_string() << " vs " << ordered[i + 1].to_string();
    }
    // Starts from the exact reverse, so the sort has to move the addresses to pass.
    std::vector<ConnectionAddress> shuffled(ordered.rbegin(), ordered.rend());
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, ordered);
}

// Doubled slashes, "." and a trailing slash make no difference. ".." is kept as a component,
// because behind a symbolic link "/tmp/../s" need not be "/s".
TEST(ConnectionAddress, UnixPathsCompareByComponents) {
    EXPECT_EQ(ConnectionAddress(unix_address("/tmp//s")), ConnectionAddress(unix_address("/tmp/s")));
    EXPECT_EQ(ConnectionAddress(unix_address("/tmp/./s/")), ConnectionAddress(unix_address("/tmp/s")));
    EXPECT_NE(ConnectionAddress(unix_address("/tmp/../s")), ConnectionAddress(unix_address("/s")));
    EXPECT_EQ(ConnectionAddress(UnixAddress()), ConnectionAddress(UnixAddress()));
    EXPECT_NE(ConnectionAddress(UnixAddress()), ConnectionAddress(unix_address("/")));
}

TEST(IpSocketAddress, ParsesBothFamilies) {
    const auto v4 = ip("192.168.1.20:80");
    EXPECT_TRUE(v4.is_v4());
    EXPECT_EQ(v4.port(), 80);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(std::vector<std::uint8_t>(v4.octets().begin(), v4.octets().end()),
              (std::vector<std::uint8_t>{192, 168, 1, 20}));
    const auto v6 = ip("[fe80::1%7]:443");
    EXPECT_TRUE(v6.is_v6());
    EXPECT_EQ(v6.scope_id(), 7U);
    // In turn: no port, a port one above the 16-bit maximum, IPv6 without brackets, brackets
    // without a port, a host name, and a port that isn't a number.
    for (const std::string_view bad : {"127.0.0.1", "127.0.0.1:65536", "::1:5432", "[::1]", "host:5432", "[::1]:x"}) {
        EXPECT_FALSE(IpSocketAddress::parse(bad).has_value()) << bad;
    }
}

// A row pairs an input with the normal form it should print as, which may differ from what was
// written.
struct SocketAddressForm {
    std::string text;
    std::optional<std::string> shown;  // none: refused
};

// The forms the configuration's socket addresses accept: the port in
// decimal digits, leading zeros allowed, no sign; IPv4 octets without
// leading zeros; IPv6 in brackets with an optional decimal scope id.
TEST(IpSocketAddress, AcceptedForms) {
    // Accepted rows show that leading zeros vanish from port and scope id and that "0:0::1" is
    // shortened to "::1". The row with a NUL passes its full 13 bytes, so a parser that stopped at
    // the NUL would not see the port. The last scope id is 2 to the power of 32, one more than 32
    // bits can hold.
    const std::vector<SocketAddressForm> forms = {
        {"127.0.0.1:1512", "127.0.0.1:1512"},
        {"127.0.0.1:01512", "127.0.0.1:1512"},
        {"127.0.0.1:000001512", "127.0.0.1:1512"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"127.0.0.1:65535", "127.0.0.1:65535"},
        {"[::1]:5432", "[::1]:5432"},
        {"[0:0::1]:5432", "[::1]:5432"},
        {"[fe80::1%2]:5432", "[fe80::1%2]:5432"},
        {"[fe80::1%02]:5432", "[fe80::1%2]:5432"},
        {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:+1", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1: 1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"localhost:1512", std::nullopt},
        {"01.2.3.4:5", std::nullopt},
        {"1.2.3:5", std::nullopt},
        {" 127.0.0.1:5", std::nullopt},
        {std::string("127.0.0.1\0x:5", 13), std::nullopt},
        {"::1:5432", std::nullopt},
        {"[::1]", std::nullopt},
        {"[::1:5432", std::nullopt},
        {"[1.2.3.4]:5", std::nullopt},
        {"[::1%x]:5", std::nullopt},
        {"[::1%]:5", std::nullopt},
        {"[::1%4294967296]:5", std::nullopt},
    };
    for (const auto& form : forms) {
        const auto parsed = IpSocketAddress::parse(form.text);
        // ASSERT ends the test on a mismatch, so the expected text is known to be there when it is
        // dereferenced below.
        ASSERT_EQ(parsed.has_value(), form.shown.has_value()) << form.text;
        if (parsed) {
            EXPECT_EQ(parsed->to_string(), *form.shown) << form.text;
        }
    }
}

TEST(IpSocketAddress, OfAnAddressAndAPortKeepsTheFamily) {
    for (const char* text : {"10.0.0.5", "fd00::1", "::ffff:10.0.0.5"}) {
        SCOPED_TRACE(text);
        const IpAddress address = IpAddress::parse(text).value();
        const IpSocketAddress socket = connection::socket_address_of(address, 5432);
        EXPECT_EQ(socket.ip(), address);
        EXPECT_EQ(socket.port(), 5432);
        // The expected value is parsed from text, where only an IPv6 address needs brackets to set
        // it apart from the port.
        EXPECT_EQ(socket, ip(address.is_v6() ? fmt::format("[{}]:5432", text) : fmt::format("{}:5432", text)));
    }
}

TEST(IpAddress, ParsesBareAddressesOnly) {
    const auto v4 = IpAddress::parse("10.0.0.5");
    ASSERT_TRUE(v4);
    EXPECT_TRUE(v4->is_v4());
    EXPECT_EQ(v4->to_string(), "10.0.0.5");
    EXPECT_EQ(*v4, ip("10.0.0.5:5432").ip());
    const auto v6 = IpAddress::parse("::1");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->is_v6());
    EXPECT_EQ(v6->to_string(), "::1");
    EXPECT_EQ(*v6, ip("[::1]:5432").ip());
    EXPECT_LT(*v4, *v6);
    // A bare address takes no port, brackets, space or scope id, and an IPv4 octet takes no
    // leading zero, as in "010".
    for (const std::string_view bad : {"10.0.0.5:5432", "[::1]", " ::1", "fe80::1%2", "010.0.0.5", "db1", ""}) {
        EXPECT_FALSE(IpAddress::parse(bad)) << bad;
    }
}

TEST(ConnectionError, TextsAndCauses) {
    using connection::Error;
    // The numbers in the expected texts, 111 and 107, are Linux error codes.
    const auto refused = errors::IoError::from_os(ECONNREFUSED);
    const auto unnamed_peer = ConnectionAddress(UnixAddress());
    // auto copies the error out of the temporary result, which is gone after this statement.
    const auto too_long = uds_address_from_path(std::string(200, 'x')).error();

    EXPECT_EQ(errors::chain_text(Error(Error::Establish{refused, ip("127.0.0.1:1")})),
              "Failed to establish connection to 127.0.0.1:1\nCaused by:\n  -> Connection refused (os error 111)");
    EXPECT_EQ(errors::chain_text(Error(Error::NoPeerAddress{errors::IoError::from_os(ENOTCONN)})),
              "Can't fetch peer address\nCaused by:\n  -> Transport endpoint is not connected (os error 107)");
    // message() gives the outer text alone; chain_text adds the causes below it.
    EXPECT_EQ(Error(Error::NoLocalAddress{refused, unix_address("/run/s")}).message(),
              "Can't fetch local address for connection to /run/s");
    EXPECT_EQ(Error(Error::NoLocalAddress{refused, unnamed_peer}).message(),
              "Can't fetch local address for connection to [unnamed]");
    EXPECT_EQ(errors::chain_text(Error(Error::IncorrectUnixSocketAddress{too_long})),
              "Incorrect unix socket address provided\nCaused by:\n  -> Address is too long: 200 > 107");
    // This error has no cause, so no "Caused by" part follows.
    EXPECT_EQ(errors::chain_text(Error(Error::ConnectToUnnamed{})),
              "Tried to connect to a unix socket using `unnamed` address");
    EXPECT_EQ(errors::chain_text(Error(Error::WrapTls{connection::TlsError("no shared cipher")})),
              "Unable to wrap a connection in a TLS\nCaused by:\n  -> no shared cipher");
    // WrapTls also accepts an I/O error as its source, as happens when the socket fails during a
    // handshake, and the kind stays the same.
    EXPECT_EQ(Error(Error::WrapTls{refused}).kind(), Error::Kind::WrapTls);
}

}  // namespace
