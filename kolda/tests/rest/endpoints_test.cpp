/*
 * Pins the exact text of the URLs built for the leader's HTTP API, with IPv4 and IPv6 leaders and
 * two node roles.
 */
#include "kolda/rest/endpoints.hpp"

#include <gtest/gtest.h>

namespace kolda::rest {
namespace {

using connection::IpAddress;
using connection::IpSocketAddress;

TEST(Endpoints, PutTheLeadersApiAddressFirstAndTheValuesAsWritten) {
    const IpSocketAddress v4 = IpSocketAddress::v4({10, 0, 0, 1}, 8080);
    const IpSocketAddress v6 = *IpSocketAddress::parse("[fd00::1]:8080");
    EXPECT_EQ(info_url(v4), "http://10.0.0.1:8080/info");
    EXPECT_EQ(add_node_url(v4, IpAddress::v4({10, 0, 0, 5}), state::NodeRole::TYRN),
              "http://10.0.0.1:8080/node?ip=10.0.0.5&role=tyrn");
    // An IPv6 address is bracketed as the host, where a port follows, but bare as a query value;
    // the long form is shortened to fd00::5.
    EXPECT_EQ(add_node_url(v6, *IpAddress::parse("fd00:0:0:0:0:0:0:5"), state::NodeRole::VELK),
              "http://[fd00::1]:8080/node?ip=fd00::5&role=velk");
    EXPECT_EQ(remove_node_url(v4, state::NodeId{42}), "http://10.0.0.1:8080/node/42");
    EXPECT_EQ(readonly_url(v6), "http://[fd00::1]:8080/sql/readonly");
}

}  // namespace
}  // namespace kolda::rest
