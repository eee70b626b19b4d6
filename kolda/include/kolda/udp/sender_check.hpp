#pragma once
// The check of a received RPC datagram's sender: its header claims a node
// id, and the datagram must come from the `ip` that the cluster map holds
// for that node. A datagram from any other address is dropped, with one
// warning per sender until it sends from its own address again. Senders
// that the map does not list pass through (the node ignores them itself).
// This stops mistakes and strays on the cluster's segment, not a forger
// who can send from the right address.

#include <map>
#include <set>

#include "kolda/state/types.hpp"
#include "kolda/udp/batch.hpp"

namespace kolda::udp {

class SenderCheck {
public:
    // Removes from `datagrams` the RPC datagrams whose source is not the
    // claimed sender's address in `nodes`.
    void filter(ReceivedDatagrams& datagrams, const std::map<state::NodeId, state::NodeAddress>& nodes);

private:
    std::set<state::NodeId> warned_;
};

}  // namespace kolda::udp
