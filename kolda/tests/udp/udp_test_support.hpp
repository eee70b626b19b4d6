#pragma once
// Shared pieces of the UDP tests: sample messages, and reading a receive
// batch until enough datagrams have arrived or a deadline passes.

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "kolda/state/rpc.hpp"
#include "kolda/state/types.hpp"
#include "kolda/udp/batch.hpp"
#include "runtime/time.hpp"

namespace kolda::udp::test {

inline state::Node node(std::uint64_t id, std::uint64_t commit_index = 10) {
    state::Node n;
    n.id = state::NodeId{id};
    n.commit_index = state::LogIndex{commit_index};
    n.applied_index = state::LogIndex{commit_index};
    n.minimum_index = state::LogIndex{3};
    n.leader = state::NodeId{2};
    return n;
}

inline state::Rpc heartbeat(std::uint32_t term) { return state::Rpc::Heartbeat{state::Term{term}}; }

inline state::Rpc append_entry(std::uint32_t term, std::uint64_t pli) {
    return state::Rpc::AppendEntry{state::Term{term},
                                   state::AppendEntry{state::LogIndex{pli}, state::Term{term}, state::Term{term},
                                                      state::ClusterLog::LeaderReady{state::NodeId{2}}}};
}

// Read passes until `rpcs` RPC datagrams and `sys` Sys datagrams have come
// or `limit` has passed; everything read, in delivery order.
inline boost::asio::awaitable<ReceivedDatagrams> read_until(UdpRecvBuffer& batch, std::size_t rpcs, std::size_t sys,
                                                            std::chrono::milliseconds limit) {
    ReceivedDatagrams all;
    const auto deadline = runtime::Clock::now() + limit;
    while ((all.rpcs.size() < rpcs || all.sys.size() < sys) && runtime::Clock::now() < deadline) {
        auto pass = co_await runtime::timeout_at(deadline, batch.read_pass());
        if (!pass) {
            break;
        }
        for (std::size_t i = 0; i < pass->rpcs.size(); ++i) {
            all.rpcs.push_back(pass->rpcs[i]);
            all.rpc_sources.push_back(pass->rpc_sources[i]);
        }
        for (std::size_t i = 0; i < pass->sys.size(); ++i) {
            all.sys.push_back(pass->sys[i]);
            all.sys_sources.push_back(pass->sys_sources[i]);
        }
    }
    co_return all;
}

}  // namespace kolda::udp::test
