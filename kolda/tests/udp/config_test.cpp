/*
 * Checks how the UDP transport's settings are read from YAML text. Most cases are rows of one
 * table: an accepted row pairs a document with the changes it makes to a default `Config`, and a
 * refused row pairs it with the exact error message. A single parameterized test runs each row
 * through `read_udp_config`. Two plain tests add what the rows don't pin down: the default values
 * themselves and the position in an error.
 */
#include "kolda/udp/config.hpp"

#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "testkit/settings_table.hpp"


namespace kolda::udp::config {
namespace {

using connection::IpSocketAddress;

using Rows = testkit::SettingsTable<Config>;
// An accepted row without a function expects the plain defaults, so it shows that the document
// changes nothing.
constexpr auto accepted = Rows::accepted;
constexpr auto refused = Rows::refused;

// Gives the table its own suite name. The plain tests below share that name but take no row.
class UdpSettings : public Rows {};

TEST_P(UdpSettings, ReadToTheirValueOrMessage) { check(read_udp_config); }

// The order matters twice: the unknown-field message lists the keys in it, and a socket written as
// a sequence is read by position in the same order. A new key has to be added here and counted in
// the row that expects 8 elements.
const std::string socket_keys =
    "one of `group`, `loopback`, `send-buffer-size`, `recv-buffer-size`, `pacing-rate`, `interface`, `ipv4`, `ipv6`";

INSTANTIATE_TEST_SUITE_P(
    Table, UdpSettings,
    ::testing::Values(
        accepted("{}"), accepted("socket: {}"),
        accepted("socket: {interface: eth1}", [](Config& c) { c.socket.interface = "eth1"; }),
        accepted("socket: {send-buffer-size: ~, recv-buffer-size: null, interface: }"),
        accepted("socket: {send-buffer-size: 65536, loopback: false}",
                 [](Config& c) {
                     // These fields may also be null. The row before this one writes that as `~`,
                     // as `null` and as an empty value, and expects the defaults for all three.
                     c.socket.send_buffer_size = 65536;
                     c.socket.loopback = false;
                 }),
        accepted("socket: {pacing-rate: 4294967295}", [](Config& c) { c.socket.pacing_rate = 4294967295u; }),
        accepted("socket: {group: '10.0.0.5:9999'}",
                 [](Config& c) {
                     // An ordinary unicast address is accepted: the reader does not insist on a
                     // multicast group.
                     c.socket.group = IpSocketAddress::v4({10, 0, 0, 5}, 9999);
                 }),
        accepted("socket: {group: '[ff15::1234]:7000', ipv4: {ttl: 5}, ipv6: {hops: ~}}",
                 [](Config& c) {
                     // The quotes in the document are needed, since a bare `[` would start a YAML
                     // sequence. `hops: ~` leaves the field unset, so no line here mentions it.
                     c.socket.group = *IpSocketAddress::parse("[ff15::1234]:7000");
                     c.socket.ipv4.ttl = 5;
                 }),
        accepted("socket: ['239.0.0.1:7000', true]",
                 [](Config& c) {
                     // A struct may be written as a sequence, with values assigned by position.
                     // The two given here are the group and the loopback flag, and the six left
                     // out keep their defaults. Too many elements are refused, as rows further
                     // down show.
                     c.socket.group = IpSocketAddress::v4({239, 0, 0, 1}, 7000);
                     c.socket.loopback = true;
                 }),
        accepted("socket: {ipv4: [3]}", [](Config& c) { c.socket.ipv4.ttl = 3; }),
        accepted("[{}, 116, 1, 2]",
                 [](Config& c) {
                     // The smallest values that are accepted. Refused rows at the end of the table
                     // take the other side of each limit: 115 for the log size and 0 for the
                     // capacities.
                     c.max_log_size = 116;
                     c.send_buffer_capacity = 1;
                     c.recv_buffer_capacity = 2;
                 }),
        refused("~", "invalid type: unit value, expected struct Config"),
        refused("5", "invalid type: integer `5`, expected struct Config"),
        refused("other: 1",
                "unknown field `other`, expected one of `socket`, `max-log-size`, "
                "`send-buffer-capacity`, `recv-buffer-capacity`"),
        refused("socket: {ttl: 5}", "unknown field `ttl`, expected " + socket_keys),
        refused("socket: {ipv4: {hops: 1}}", "unknown field `hops`, expected `ttl`"),
        refused("socket: {ipv6: {ttl: 1}}", "unknown field `ttl`, expected `hops`"),
        refused("socket: ~", "invalid type: unit value, expected struct SocketConfig"),
        refused("socket: {ipv4: ~}", "invalid type: unit value, expected struct V4Config"),
        refused("socket: {ipv6: 1}", "invalid type: integer `1`, expected struct V6Config"),
        refused("socket: {pacing-rate: ~}", "invalid type: unit value, expected u32"),
        refused("socket: {pacing-rate: 4294967296}", "invalid value: integer `4294967296`, expected u32"),
        refused("socket: {ipv4: {ttl: -1}}", "invalid value: integer `-1`, expected u32"),
        refused("socket: {group: 239.1.2.3}", "invalid socket address syntax"),
        refused("socket: {group: 5}", "invalid type: integer `5`, expected socket address"),
        refused("socket: {group: '1.1.1.1:1', group: '1.1.1.1:2'}", "duplicate field `group`"),
        refused("socket: {loopback: yes}", "invalid type: string \"yes\", expected a boolean"),
        refused("socket: {interface: 5}", "invalid type: integer `5`, expected a string"),
        refused("socket: ['239.0.0.1:7000', true, 1, 2, 3, eth0, {}, {}, 9]",
                "invalid length 9, expected 8 elements in sequence"),
        refused("socket: {ipv4: [5, 6]}", "invalid length 2, expected 1 element in sequence"),
        refused("[{}, 116, 1, 2, 3]", "invalid length 5, expected 4 elements in sequence"),
        refused("max-log-size: 4 MB", "invalid type: string \"4 MB\", expected u64"),
        refused("max-log-size: 1.5", "invalid type: floating point `1.5`, expected u64"),
        refused("max-log-size: -1", "invalid value: integer `-1`, expected u64"),
        refused("socket: {recv-buffer-size: 18446744073709551616}",
                "invalid value: integer `18446744073709551616`, expected u64"),
        refused("max-log-size: ~", "invalid type: unit value, expected u64"),
        refused("send-buffer-capacity: ~", "invalid type: unit value, expected u64"),
        // A slot too small for the fixed-size messages, and empty batches,
        // would leave the transport unable to send or receive anything.
        refused("max-log-size: 115", "invalid value: integer `115`, expected a `max-log-size` of at least 116 bytes"),
        refused("send-buffer-capacity: 0", "invalid value: integer `0`, expected a non-zero `send-buffer-capacity`"),
        refused("recv-buffer-capacity: 0", "invalid value: integer `0`, expected a non-zero `recv-buffer-capacity`")));

// The accepted rows start from a default `Config` and would follow a changed default without
// failing, so the values are written out here.
TEST(UdpSettings, DefaultsAreTheClustersGroupAndBatches) {
    const Config c;
    EXPECT_EQ(c.socket.group.to_string(), "239.0.0.0:9999");
    EXPECT_EQ(c.socket.pacing_rate, 1073741824u);
    // One check for all optional settings: none may be set by default. If it fails, the message
    // does not tell which one was.
    EXPECT_FALSE(c.socket.loopback || c.socket.send_buffer_size || c.socket.recv_buffer_size || c.socket.interface ||
                 c.socket.ipv4.ttl || c.socket.ipv6.hops);
    EXPECT_EQ(c.max_log_size, 16384u);
    EXPECT_EQ(c.send_buffer_capacity, 256u);
    EXPECT_EQ(c.recv_buffer_capacity, 256u);
}

TEST(UdpSettings, ErrorsCarryThePositionOfTheValue) {
    // The value starts in column 16 of the second line: two spaces, the 12 characters of
    // `pacing-rate:`, one space, then the minus sign.
    auto document = config_reader::parse_document("socket:\n  pacing-rate: -3\n");
    // The document is well-formed YAML, so parsing succeeds. The negative number is refused later,
    // when the field is read as a u32, and the position must have survived until then.
    ASSERT_TRUE(document);
    auto config = read_udp_config(*document);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "invalid value: integer `-3`, expected u32 at line 2 column 16");
}

}  // namespace
}  // namespace kolda::udp::config
