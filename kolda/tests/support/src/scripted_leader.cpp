// The scripted leader and the recording system calls.
#include "kolda_test/scripted_leader.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <span>

#include "kolda/udp/datagram.hpp"
#include "kolda/udp/socket.hpp"

namespace kolda_test {

// Plays the leader's side of a join on a real group socket, and wraps the batch system calls to
// time sends and fail receives. `open` joins the group and gives the socket to the receive buffer;
// `answer` reads through that buffer, and `send` uses the same socket. The recording calls share
// one mutex over the send times and the failure count, which is not held during the real call.
errors::Result<ScriptedLeader, kolda::udp::UdpConfigError> ScriptedLeader::open(
    const kolda::udp::config::SocketConfig& config) {
    auto socket = kolda::udp::udp_socket_join(config);
    if (!socket) return std::unexpected(socket.error());
    return ScriptedLeader(kolda::udp::UdpRecvBuffer(std::move(*socket), 64, 65536), config);
}

bool ScriptedLeader::send(const std::vector<std::uint8_t>& bytes) {
    sockaddr_storage group{};
    const socklen_t length = kolda::udp::to_sockaddr(config_.group, group);
    // A short send counts as a failure, as an error does.
    return ::sendto(batch_.socket().fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), length) ==
           static_cast<ssize_t>(bytes.size());
}

bool ScriptedLeader::send_rpc(const kolda::state::Node& header, const kolda::state::Rpc& rpc) {
    std::vector<std::uint8_t> bytes(65536);
    auto head = kolda::udp::encode_node_header(header, bytes);
    if (!head) return false;
    // The body is encoded right behind the header: with a 40-byte header it starts at offset 40,
    // and a 100-byte body makes the datagram 140 bytes.
    auto body = kolda::udp::encode_rpc(rpc, std::span<std::uint8_t>(bytes).subspan(*head));
    if (!body) return false;
    bytes.resize(*head + *body);
    return send(bytes);
}

boost::asio::awaitable<bool> ScriptedLeader::answer(kolda::state::ClusterMap map, std::size_t hellos,
                                                    std::vector<std::vector<std::uint8_t>> before,
                                                    std::chrono::milliseconds bound) {
    // One deadline covers the whole wait, so stray traffic cannot extend it. The sends afterwards
    // are not bounded.
    const auto deadline = runtime::Clock::now() + bound;
    std::size_t seen = 0;
    while (seen < hellos) {
        auto pass = co_await runtime::timeout_at(deadline, batch_.read_pass());
        if (!pass) co_return false;
        for (const auto& message : pass->sys) {
            // Counts messages, not senders, so repeated Hellos from one node add up. All Hellos of
            // a pass count: waiting for 3, two passes of 2 end with 4.
            if (message.get_if<kolda::state::SysMessage::Hello>() != nullptr) ++seen;
        }
    }
    for (const auto& bytes : before) {
        if (!send(bytes)) co_return false;
    }
    co_return send(sys_datagram(kolda::state::SysMessage::ClusterMap{std::move(map)}));
}

std::vector<std::uint8_t> sys_datagram(const kolda::state::SysMessage& message) {
    std::vector<std::uint8_t> bytes(65536);
    auto written = kolda::udp::encode_sys_message(message, bytes);
    // A failed encode gives an empty vector.
    bytes.resize(written ? *written : 0);
    return bytes;
}

int RecordingSysCalls::sendmmsg(int fd, mmsghdr* headers, unsigned count, int flags) {
    const int sent = kolda::udp::real_sys_calls().sendmmsg(fd, headers, count, flags);
    std::lock_guard lock(mutex_);
    // Only datagrams the call accepted get a time, taken after it returned; a result of -1 adds
    // none.
    for (int i = 0; i < sent; ++i) sends_.push_back(runtime::Clock::now());
    return sent;
}

int RecordingSysCalls::recvmmsg(int fd, mmsghdr* headers, unsigned count, int flags) {
    {
        std::lock_guard lock(mutex_);
        // A failed receive does not reach the socket, so waiting datagrams stay for a later call.
        // With a count of 2, the third call is the first real one.
        if (failing_receives_ > 0) {
            --failing_receives_;
            errno = error_;
            return -1;
        }
    }
    return kolda::udp::real_sys_calls().recvmmsg(fd, headers, count, flags);
}

std::vector<runtime::Instant> RecordingSysCalls::sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
}

}  // namespace kolda_test
