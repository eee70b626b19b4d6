#pragma once
// A scripted cluster leader on real multicast sockets, for tests of a join:
// it reads the group until enough Hellos came, then sends the datagrams it
// was given (stray traffic, say) and the cluster map. Also a `SysCalls`
// that passes every batch call through and keeps the time of each send,
// with a number of receives to fail first.
//
//   auto leader = testkit::require(ScriptedLeader::open(leader_socket));
//   runtime::spawn(leader.answer(map, 3, {garbage}, 10s));
//   auto joined = co_await kolda::init::join_cluster(settings, recording);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "kolda/state/rpc.hpp"
#include "kolda/state/types.hpp"
#include "kolda/udp/batch.hpp"
#include "kolda/udp/config.hpp"
#include "kolda/udp/errors.hpp"
#include "kolda/udp/sys_calls.hpp"
#include "runtime/time.hpp"

namespace kolda_test {

class ScriptedLeader {
public:
    static errors::Result<ScriptedLeader, kolda::udp::UdpConfigError> open(
        const kolda::udp::config::SocketConfig& config);

    // After `hellos` Hellos: each of `before`, then the map. False when the
    // bound passed first.
    boost::asio::awaitable<bool> answer(kolda::state::ClusterMap map, std::size_t hellos,
                                        std::vector<std::vector<std::uint8_t>> before, std::chrono::milliseconds bound);

    // Sends raw bytes to the group.
    bool send(const std::vector<std::uint8_t>& bytes);
    // Sends one RPC datagram under `header`: speaks for the node it names,
    // from this socket's address.
    bool send_rpc(const kolda::state::Node& header, const kolda::state::Rpc& rpc);

private:
    ScriptedLeader(kolda::udp::UdpRecvBuffer batch, kolda::udp::config::SocketConfig config)
        : batch_(std::move(batch)), config_(std::move(config)) {}
    kolda::udp::UdpRecvBuffer batch_;
    kolda::udp::config::SocketConfig config_;
};

// The bytes of a system message.
std::vector<std::uint8_t> sys_datagram(const kolda::state::SysMessage& message);

class RecordingSysCalls final : public kolda::udp::SysCalls {
public:
    explicit RecordingSysCalls(int failing_receives = 0, int error = 0)
        : failing_receives_(failing_receives), error_(error) {}
    int sendmmsg(int fd, mmsghdr* headers, unsigned count, int flags) override;
    int recvmmsg(int fd, mmsghdr* headers, unsigned count, int flags) override;

    // When each datagram went out.
    std::vector<runtime::Instant> sends() const;

private:
    mutable std::mutex mutex_;
    std::vector<runtime::Instant> sends_;
    int failing_receives_;
    int error_;
};

}  // namespace kolda_test
