// Dropping RPC datagrams that do not come from their claimed sender's address.
#include "kolda/udp/sender_check.hpp"

#include "logging/logger.hpp"

namespace kolda::udp {

// Removes messages whose source address contradicts the address the cluster map holds for the
// sender id in their header. A sender the map does not know, or one whose mapped address is of the
// other IP family, passes unchecked. Messages and sources are parallel lists, so both are
// compacted in place and cut to the same length.
void SenderCheck::filter(ReceivedDatagrams& datagrams, const std::map<state::NodeId, state::NodeAddress>& nodes) {
    filter(datagrams.rpcs, datagrams.rpc_sources, nodes);
}

void SenderCheck::filter(std::vector<state::ReceivedMessage>& messages, std::vector<connection::IpAddress>& sources,
                         const std::map<state::NodeId, state::NodeAddress>& nodes) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto id = messages[i].header.id;
        const auto& source = sources[i];
        const auto found = nodes.find(id);
        const bool comparable = found != nodes.end() && found->second.ip.is_v4() == source.is_v4();
        if (comparable && found->second.ip != source) {
            // The emplace succeeds only for a new entry, so a repeated mismatch is still dropped
            // but not logged again.
            if (warned_.emplace(id, source).second) {
                TYRN_LOG_WARN("kolda::udp::receiver",
                              "dropping datagrams of node@{} sent from {}: its address in the cluster map is {}",
                              id.value, source.to_string(), found->second.ip.to_string());
            }
            continue;
        }
        // With the second of three dropped, the third moves from slot 2 to slot 1 and kept ends at
        // 2. The test avoids moving an element onto itself.
        if (kept != i) {
            messages[kept] = std::move(messages[i]);
            sources[kept] = sources[i];
        }
        ++kept;
    }
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(kept), messages.end());
    sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(kept), sources.end());
}

}  // namespace kolda::udp
