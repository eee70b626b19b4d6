#pragma once
// The UDP multicast transport's settings, the `udp` record of the vintrel
// settings: the group and port, the interface and socket options, and the
// sizes of the datagram batches. Read from YAML by `read_udp_config`; plain
// data afterwards.
//
// These records refuse unknown keys, take a sequence of their values in key
// order as well, and refuse null where a record or a required number is
// expected.

#include <cstdint>
#include <optional>
#include <string>

#include "config_reader/error.hpp"
#include "config_reader/value.hpp"
#include "connection/address.hpp"

namespace kolda::udp::config {

// Applies only to an IPv4 group.
struct V4Config {
    std::optional<std::uint32_t> ttl;  // IP_MULTICAST_TTL
    friend bool operator==(const V4Config&, const V4Config&) = default;
};

// Applies only to an IPv6 group.
struct V6Config {
    std::optional<std::uint32_t> hops;  // IPV6_MULTICAST_HOPS
    friend bool operator==(const V6Config&, const V6Config&) = default;
};

struct SocketConfig {
    // The group and port every consensus socket binds to, joins and sends to.
    connection::IpSocketAddress group = connection::IpSocketAddress::v4({239, 0, 0, 0}, 9999);
    std::optional<bool> loopback;                   // IP(V6)_MULTICAST_LOOP; absent: the system's default
    std::optional<std::uint64_t> send_buffer_size;  // SO_SNDBUF
    std::optional<std::uint64_t> recv_buffer_size;  // SO_RCVBUF
    std::uint32_t pacing_rate = 1073741824;         // SO_MAX_PACING_RATE, bytes per second, always applied
    std::optional<std::string> interface;           // absent: chosen automatically
    V4Config ipv4;
    V6Config ipv6;
    friend bool operator==(const SocketConfig&, const SocketConfig&) = default;
};

struct Config {
    SocketConfig socket;
    // Bytes per datagram slot of both batches: bounds one encoded message.
    std::uint64_t max_log_size = 16384;
    std::uint64_t send_buffer_capacity = 256;  // slots in the send batch
    std::uint64_t recv_buffer_capacity = 256;  // slots in the receive batch
    friend bool operator==(const Config&, const Config&) = default;
};

// The smallest `max-log-size` accepted: the largest datagram whose size does
// not depend on its data (a header with empty sets and an AppendEntry
// carrying an AddNode with an IPv6 address), 116 bytes.
inline constexpr std::uint64_t min_max_log_size = 56 + 24 + 36;

// The value of `udp`; "struct Config" in type errors. Capacities of 0 and a
// `max-log-size` below `min_max_log_size` are refused, naming the key.
config_reader::ReadResult<Config> read_udp_config(const config_reader::Value& value);
config_reader::ReadResult<SocketConfig> read_socket_config(const config_reader::Value& value);
config_reader::ReadResult<V4Config> read_v4_config(const config_reader::Value& value);
config_reader::ReadResult<V6Config> read_v6_config(const config_reader::Value& value);

}  // namespace kolda::udp::config
