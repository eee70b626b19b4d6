#pragma once
// The send batch and the receive batch of a consensus node's datagrams.
//
// The send batch holds N slots of S bytes and one shared header buffer:
// `udp_push_rpc` and `udp_push_sys` encode a message straight into a free
// slot, `udp_flush` encodes the node's header once and sends every queued
// datagram with as few sendmmsg calls as it can (at most 1024 each). An RPC
// datagram is two pieces, the shared header and its slot; a Sys datagram is
// its slot alone. Slots below `first` fill downwards after a flush, so
// datagrams queued there leave in the reverse order of their queueing; the
// receiving side sorts what it reads.
//
// The receive batch holds N slots of S bytes, each with room for the
// sender's address; `udp_recv_read_pass` reads one pass of datagrams
// (recvmmsg until the socket would block or the batch is full) and decodes
// them into `ReceivedDatagrams`.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/address.hpp"
#include "errors/error.hpp"
#include "kolda/state/rpc.hpp"
#include "kolda/state/types.hpp"
#include "kolda/udp/errors.hpp"
#include "kolda/udp/socket.hpp"

namespace kolda::udp {

class UdpSendBuffer {
public:
    // `slots` datagrams of `slot_size` bytes each, all addressed to `group`.
    UdpSendBuffer(std::size_t slots, std::size_t slot_size, const connection::IpSocketAddress& group);
    UdpSendBuffer(UdpSendBuffer&&) noexcept = default;
    UdpSendBuffer& operator=(UdpSendBuffer&&) noexcept = default;

    std::size_t capacity() const noexcept { return headers_.size(); }
    std::size_t slot_size() const noexcept { return slot_size_; }
    // The queued datagrams are the slots first() .. first() + queued() - 1.
    std::size_t first() const noexcept { return first_; }
    std::size_t queued() const noexcept { return queued_; }
    // The payload bytes of slot i as last queued.
    std::span<const std::uint8_t> payload(std::size_t slot) const noexcept;
    // Whether slot i holds an RPC datagram (header and payload).
    bool carries_header(std::size_t slot) const noexcept;

private:
    friend errors::Result<std::size_t, UdpSenderError> push_datagram(UdpSendBuffer&, const state::Rpc*,
                                                                     const state::SysMessage*);
    friend boost::asio::awaitable<errors::Result<void, UdpSenderError>> udp_flush(UdpSendBuffer&, UdpSocket&,
                                                                                  const state::Node&);

    std::size_t slot_size_;
    std::vector<mmsghdr> headers_;
    std::vector<iovec> vectors_;
    std::vector<std::uint8_t> header_buffer_;
    std::vector<std::uint8_t> payload_;
    std::unique_ptr<sockaddr_storage> destination_;
    socklen_t destination_length_ = 0;
    std::size_t first_ = 0;
    std::size_t queued_ = 0;
};

UdpSendBuffer udp_send_buffer_new(std::size_t slots, std::size_t slot_size, const connection::IpSocketAddress& group);

// Queue one datagram; the payload bytes written, or BufferIsFull /
// RpcSerialization / SysSerialization (then nothing changes).
errors::Result<std::size_t, UdpSenderError> udp_push_rpc(UdpSendBuffer& batch, const state::Rpc& rpc);
errors::Result<std::size_t, UdpSenderError> udp_push_sys(UdpSendBuffer& batch, const state::SysMessage& message);

// udp_push_rpc that logs "rpc is dropped!: {}" on failure and goes on.
void udp_send_rpc(UdpSendBuffer& batch, const state::Rpc& rpc);

// Encode `header` once and send every queued datagram. On a send error the
// datagrams not yet sent stay queued for the next flush.
boost::asio::awaitable<errors::Result<void, UdpSenderError>> udp_flush(UdpSendBuffer& batch, UdpSocket& socket,
                                                                       const state::Node& header);

// What one read pass (or one tick) hands the consensus node. `rpcs` and
// `rpc_sources` run side by side, as do `sys` and `sys_sources`: the source
// is the IP address the datagram came from.
struct ReceivedDatagrams {
    // Not an aggregate: it travels through a bounded channel.
    ReceivedDatagrams() = default;

    std::vector<state::ReceivedMessage> rpcs;
    std::vector<connection::IpAddress> rpc_sources;
    std::vector<state::SysMessage> sys;
    std::vector<connection::IpAddress> sys_sources;

    bool empty() const noexcept { return rpcs.empty() && sys.empty(); }
};

class UdpRecvBuffer {
public:
    // Takes the socket; `slots` of `slot_size` bytes (at least one slot).
    UdpRecvBuffer(UdpSocket socket, std::size_t slots, std::size_t slot_size);
    UdpRecvBuffer(UdpRecvBuffer&&) noexcept = default;
    UdpRecvBuffer& operator=(UdpRecvBuffer&&) noexcept = default;

    UdpSocket& socket() noexcept { return socket_; }
    std::size_t capacity() const noexcept { return headers_.size(); }
    std::size_t slot_size() const noexcept { return slot_size_; }

    // One read pass: waits for the socket to be readable, reads up to N
    // datagrams, decodes and sorts them. Errors are logged here; a pass that
    // fails gives what it holds so far (nothing).
    boost::asio::awaitable<ReceivedDatagrams> read_pass();

private:
    // Decodes datagrams [0, count) of the pass into the lists.
    void decode(std::size_t count);
    void reset_names(std::size_t from) noexcept;

    UdpSocket socket_;
    std::size_t slot_size_;
    std::vector<mmsghdr> headers_;
    std::vector<iovec> vectors_;
    std::vector<sockaddr_storage> names_;
    std::vector<std::uint8_t> payload_;
    struct Entry {
        state::ReceivedMessage message;
        connection::IpAddress source;
    };
    std::vector<Entry> rpcs_;
    std::vector<state::SysMessage> sys_;
    std::vector<connection::IpAddress> sys_sources_;
};

UdpRecvBuffer udp_recv_buffer_new(UdpSocket socket, std::size_t slots, std::size_t slot_size);

// The order in which a pass hands over its RPC datagrams: by sender id,
// then by message (variant, then fields in wire order), then by the
// sender's commit index.
bool received_before(const state::ReceivedMessage& a, const state::ReceivedMessage& b);

}  // namespace kolda::udp
