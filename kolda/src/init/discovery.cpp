// The hello exchange: Hellos to the group until the leader's ClusterMap comes back.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "errors/error_chain.hpp"
#include "kolda/init/join.hpp"
#include "kolda/udp/datagram.hpp"
#include "kolda/udp/socket.hpp"
#include "logging/logger.hpp"
#include "runtime/random.hpp"
#include "runtime/time.hpp"

namespace kolda::init {

namespace {

using boost::asio::awaitable;
using errors::IoError;

constexpr const char* config_target = "kolda::config";

// A Hello is a variant index alone.
constexpr std::size_t hello_size = 4;

std::array<std::uint8_t, hello_size> encoded_hello() {
    std::array<std::uint8_t, hello_size> bytes{};
    auto written = udp::encode_sys_message(state::SysMessage::Hello{}, bytes);
    if (!written || *written != hello_size) {
        // Four bytes always hold a variant index: only a broken encoder gets here.
        TYRN_LOG_ERROR(config_target, "error generating hello message");
        std::abort();
    }
    return bytes;
}

// The hello socket with the encoded Hello, the receive buffer and the
// group's address; everything goes when discovery ends.
class HelloExchange {
public:
    HelloExchange(udp::UdpSocket socket, const udp::config::Config& udp)
        : socket_(std::move(socket)), hello_(encoded_hello()), buffer_(udp.max_log_size) {
        group_length_ = udp::to_sockaddr(udp.socket.group, group_);
    }

    // One Hello to the group, waiting while the socket cannot take it.
    awaitable<errors::Result<void, IoError>> send_hello() {
        for (;;) {
            iovec piece{hello_.data(), hello_.size()};
            mmsghdr header{};
            header.msg_hdr.msg_name = &group_;
            header.msg_hdr.msg_namelen = group_length_;
            header.msg_hdr.msg_iov = &piece;
            header.msg_hdr.msg_iovlen = 1;
            auto sent = udp::udp_send_batch(socket_, &header, 0, 1);
            if (sent && *sent == 1) co_return errors::Result<void, IoError>{};
            if (sent || sent.error().kind() == IoError::Kind::WouldBlock) {
                if (auto ready = co_await socket_.wait_writable(); !ready) co_return std::unexpected(ready.error());
                continue;
            }
            if (sent.error().kind() == IoError::Kind::Interrupted) continue;
            co_return std::unexpected(sent.error());
        }
    }

    // One datagram if one waits (cut to the buffer), nothing when none does.
    errors::Result<std::optional<std::span<const std::uint8_t>>, IoError> try_receive() {
        iovec piece{buffer_.data(), buffer_.size()};
        mmsghdr header{};
        header.msg_hdr.msg_iov = &piece;
        header.msg_hdr.msg_iovlen = 1;
        auto received = udp::udp_recv_batch(socket_, &header, 0, 1);
        if (!received) {
            if (received.error().kind() == IoError::Kind::WouldBlock) return std::nullopt;
            // Look again only once the socket says it is readable: an error
            // that repeats must not spin.
            socket_.clear_read_ready();
            return std::unexpected(received.error());
        }
        if (*received == 0) return std::nullopt;
        const std::size_t length = std::min<std::size_t>(header.msg_len, buffer_.size());
        return std::span<const std::uint8_t>(buffer_.data(), length);
    }

    awaitable<errors::Result<void, IoError>> wait_readable() { return socket_.wait_readable(); }

private:
    udp::UdpSocket socket_;
    std::array<std::uint8_t, hello_size> hello_;
    std::vector<std::uint8_t> buffer_;
    sockaddr_storage group_{};
    socklen_t group_length_ = 0;
};

std::optional<state::ClusterMap> cluster_map_of(std::span<const std::uint8_t> bytes) {
    udp::WireReader in(bytes);
    auto message = udp::decode_sys_message(in);
    if (!message) return std::nullopt;
    if (const auto* map = message->get_if<state::SysMessage::ClusterMap>()) return map->map;
    return std::nullopt;
}

DiscoveryError send_failed(IoError error) { return discovery_error_variants::UdpSend{std::move(error)}; }

// What one look at a branch found.
enum class Look {
    Nothing,    // the branch was not ready
    Handled,    // it was, and discovery goes on
    MapArrived  // a ClusterMap came
};

}  // namespace

awaitable<errors::Result<state::ClusterMap, DiscoveryError>> discover_cluster_map(const cluster::NodeConfig& settings,
                                                                                  udp::SysCalls& sys_calls) {
    auto socket = udp::udp_socket_join(settings.udp.socket);
    if (!socket) co_return std::unexpected(DiscoveryError(discovery_error_variants::ConfigError{socket.error()}));
    socket->set_sys_calls(sys_calls);
    HelloExchange exchange(std::move(*socket), settings.udp);

    const auto retry = settings.hello_retry_interval.to_nanoseconds();
    // Already expired: the second Hello follows the first at once.
    runtime::Instant deadline = runtime::Clock::now();
    if (auto sent = co_await exchange.send_hello(); !sent) co_return std::unexpected(send_failed(sent.error()));

    std::optional<state::ClusterMap> map;
    std::optional<IoError> send_error;
    auto look_at_timer = [&]() -> awaitable<Look> {
        if (runtime::Clock::now() < deadline) co_return Look::Nothing;
        deadline = runtime::saturating_add(runtime::Clock::now(), retry);
        if (auto sent = co_await exchange.send_hello(); !sent) {
            send_error = sent.error();
            co_return Look::Handled;
        }
        TYRN_LOG_INFO(config_target, "hello sended");
        co_return Look::Handled;
    };
    auto look_at_socket = [&]() -> Look {
        auto received = exchange.try_receive();
        if (!received) {
            TYRN_LOG_ERROR(config_target, "error receiving udp: {}", received.error().message());
            return Look::Handled;
        }
        if (!*received) return Look::Nothing;
        // Hellos, ours looped back included, and other traffic on the group are ignored.
        map = cluster_map_of(**received);
        return map ? Look::MapArrived : Look::Handled;
    };

    for (;;) {
        // A fair two-way select: the branch looked at first is drawn each time.
        const bool timer_first = runtime::random_below(2) == 0;
        Look look = Look::Nothing;
        for (int branch = 0; branch < 2 && look == Look::Nothing; ++branch) {
            look = (branch == 0) == timer_first ? co_await look_at_timer() : look_at_socket();
        }
        if (send_error) co_return std::unexpected(send_failed(std::move(*send_error)));
        if (look == Look::MapArrived) co_return std::move(*map);
        if (look == Look::Handled) continue;
        // Neither ready: wait for the socket until the timer's deadline.
        auto waited = co_await runtime::timeout_at(deadline, exchange.wait_readable());
        // The deadline cancels the wait, which may then end with the cancellation.
        const bool timer_due = runtime::Clock::now() >= deadline;
        if (waited && !*waited && !timer_due) {
            TYRN_LOG_ERROR(config_target, "error receiving udp: {}", waited->error().message());
            co_await runtime::sleep_until(deadline);
        }
    }
}

}  // namespace kolda::init
