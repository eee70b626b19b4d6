// Dropping RPC datagrams that do not come from their claimed sender's address.
#include "kolda/udp/sender_check.hpp"

#include "logging/logger.hpp"

namespace kolda::udp {

void SenderCheck::filter(ReceivedDatagrams& datagrams, const std::map<state::NodeId, state::NodeAddress>& nodes) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < datagrams.rpcs.size(); ++i) {
        const auto id = datagrams.rpcs[i].header.id;
        const auto& source = datagrams.rpc_sources[i];
        const auto found = nodes.find(id);
        if (found != nodes.end() && found->second.ip != source) {
            if (warned_.insert(id).second) {
                TYRN_LOG_WARN("kolda::udp::receiver",
                              "dropping datagrams of node@{} sent from {}: its address in the cluster map is {}",
                              id.value, source.to_string(), found->second.ip.to_string());
            }
            continue;
        }
        if (found != nodes.end()) {
            warned_.erase(id);
        }
        if (kept != i) {
            datagrams.rpcs[kept] = std::move(datagrams.rpcs[i]);
            datagrams.rpc_sources[kept] = datagrams.rpc_sources[i];
        }
        ++kept;
    }
    datagrams.rpcs.erase(datagrams.rpcs.begin() + static_cast<std::ptrdiff_t>(kept), datagrams.rpcs.end());
    datagrams.rpc_sources.erase(datagrams.rpc_sources.begin() + static_cast<std::ptrdiff_t>(kept),
                                datagrams.rpc_sources.end());
}

}  // namespace kolda::udp
