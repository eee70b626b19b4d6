#pragma once
// What the node loop sees of its transport: a send batch that takes peer
// and system messages and is sent once per pass with our header, a
// bounded channel of received deliveries, and the clock it reads.
//
//   transport.push_rpc(rpc);                     // SendBatch
//   co_await transport.send_batch(own_header);   // encodes the header once, sends, empties
//   auto delivery = co_await deliveries.recv();  // peer and system messages; empty: a wake-up
//
// The UDP transport implements `NodeTransport` over its multicast sockets
// (cluster/udp_transport.hpp); the tests implement it over an in-memory bus.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/address.hpp"
#include "errors/error.hpp"
#include "kolda/state/clock.hpp"
#include "kolda/state/rpc.hpp"
#include "kolda/state/send_batch.hpp"
#include "kolda/udp/config.hpp"
#include "kolda/udp/errors.hpp"
#include "runtime/mpsc.hpp"

namespace kolda::cluster {

// A header-less datagram and the address it came from.
struct ReceivedSys {
    state::SysMessage message;
    connection::IpAddress from;
};

// One received batch, in arrival order; both lists empty: a wake-up.
// `sources` holds the address each peer message came from, side by side
// with `messages`; the node drops those that do not come from their
// claimed sender's address. A transport that knows no addresses (one in
// memory) leaves it empty, and its messages are not checked.
struct Delivery {
    // Not an aggregate: it travels through a bounded channel.
    Delivery() = default;
    explicit Delivery(std::vector<state::ReceivedMessage> peer_messages, std::vector<ReceivedSys> sys_messages = {},
                      std::vector<connection::IpAddress> peer_sources = {})
        : messages(std::move(peer_messages)), sys(std::move(sys_messages)), sources(std::move(peer_sources)) {}

    std::vector<state::ReceivedMessage> messages;
    std::vector<ReceivedSys> sys;
    std::vector<connection::IpAddress> sources;
};

// Deliveries wait in a bounded channel: a receiver that finds it full waits
// (and the kernel drops what no longer fits its socket buffer, as UDP does).
inline constexpr std::size_t delivery_capacity = 64;
using DeliverySender = runtime::mpsc::Sender<Delivery>;
using DeliveryReceiver = runtime::mpsc::Receiver<Delivery>;

// The send half of a node's transport.
class NodeTransport : public state::SendBatch {
public:
    // Encodes `header` once as the shared header of every datagram placed
    // since the last call, sends them all to the group and empties the
    // batch. Fails with HeaderSerialization, SendMMsg or Writable.
    virtual boost::asio::awaitable<errors::Result<void, udp::UdpSenderError>> send_batch(const state::Node& header) = 0;
    // Leaves the multicast group; called once, when the node ends.
    virtual errors::Result<void, errors::BoxedError> leave() = 0;
};

// A transport as its factory builds it: the send half, and the start of its
// receiver, which puts one delivery per received batch on the channel and
// an empty one every `wake_period`, until the channel's receiver is gone.
struct TransportParts {
    std::unique_ptr<NodeTransport> sender;
    std::function<void(DeliverySender deliveries, std::chrono::milliseconds wake_period)> start_receiver;
};
using TransportFactory = std::function<errors::Result<TransportParts, udp::UdpConfigError>(const udp::config::Config&)>;

// The node's clock: wall-clock readings since the UNIX epoch.
class NodeClock {
public:
    virtual ~NodeClock() = default;
    virtual state::ClockReading now() = 0;
};

// The system clock, cut to whole milliseconds.
class SystemClock final : public NodeClock {
public:
    state::ClockReading now() override;
};

}  // namespace kolda::cluster
