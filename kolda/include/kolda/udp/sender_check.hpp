#pragma once
// The check of a received RPC datagram's sender: its header claims a node
// id, and the datagram must come from the `ip` that the cluster map holds
// for that node. A datagram from any other address is dropped, with one
// warning per sender and wrong address however many datagrams follow.
//
// What cannot be checked passes through: a sender that the map does not
// list yet (a member whose AddNode we have not applied; the node ignores
// its messages itself), and a source of the other address family than the
// sender's record (an IPv6 group carries IPv6 sources, while members may be
// registered under their IPv4 address). Header-less datagrams (Hello,
// ClusterMap) claim no sender and are not looked at.
//
// This stops mistakes and strays on the cluster's segment, not a forger
// who can send from the right address.

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "connection/address.hpp"
#include "kolda/state/rpc.hpp"
#include "kolda/state/types.hpp"
#include "kolda/udp/batch.hpp"

namespace kolda::udp {

class SenderCheck {
public:
    // Removes from `datagrams` the RPC datagrams whose source is not the
    // claimed sender's address in `nodes`.
    void filter(ReceivedDatagrams& datagrams, const std::map<state::NodeId, state::NodeAddress>& nodes);
    // The same over messages and their sources side by side (one source per
    // message); both lists keep the order of what stays.
    void filter(std::vector<state::ReceivedMessage>& messages, std::vector<connection::IpAddress>& sources,
                const std::map<state::NodeId, state::NodeAddress>& nodes);

private:
    std::set<std::pair<state::NodeId, connection::IpAddress>> warned_;
};

}  // namespace kolda::udp
