// The send batch with its flush, and the receive batch with its read pass.
#include "kolda/udp/batch.hpp"

#include <cerrno>
#include <compare>
#include <cstring>
#include <algorithm>

#include "errors/error_chain.hpp"
#include "kolda/udp/datagram.hpp"
#include "logging/logger.hpp"

namespace kolda::udp {

namespace {

// Queues outgoing messages in preallocated slots and sends them in batches to one group address,
// and on the other side reads waiting datagrams in batches and decodes them into one delivery. For
// sending, pushes encode payloads into slots, and udp_flush then encodes the node header once and
// sends the queued range. For receiving, read_pass waits for the socket, fills slots until none
// are left or nothing more waits, then decodes and sorts. Both buffers hand the kernel pointers
// into their own vectors, which must therefore keep the sizes given at construction.
constexpr auto sender_target = "kolda::udp::sender";
constexpr auto receiver_target = "kolda::udp::receiver";

using Order = std::strong_ordering;

// Nanos count only between equal seconds, so 1 s 900 ns sorts before 2 s 0 ns.
Order compare_duration(const config_reader::Duration& a, const config_reader::Duration& b) {
    if (const auto order = a.seconds <=> b.seconds; order != 0) {
        return order;
    }
    return a.nanos <=> b.nanos;
}

// Compares field by field and stops at the first difference. A field left out here would make two
// configurations that differ only in it compare as equal.
Order compare_config(const state::config::Config& a, const state::config::Config& b) {
    Order order = compare_duration(a.node_timeout, b.node_timeout);
    if (order == 0) order = compare_duration(a.pre_voting_timeout, b.pre_voting_timeout);
    if (order == 0) order = compare_duration(a.leader_voting_timeout, b.leader_voting_timeout);
    if (order == 0) order = compare_duration(a.heartbeat_interval, b.heartbeat_interval);
    if (order == 0) order = a.replication_factor <=> b.replication_factor;
    if (order == 0) order = a.quorum_replication <=> b.quorum_replication;
    if (order == 0) order = compare_duration(a.replication_retry_interval, b.replication_retry_interval);
    if (order == 0) order = a.autoremove_enabled <=> b.autoremove_enabled;
    if (order == 0) order = a.autoremove_minimum <=> b.autoremove_minimum;
    if (order == 0) order = compare_duration(a.remove_interval, b.remove_interval);
    if (order == 0) order = compare_duration(a.set_leader_timeout, b.set_leader_timeout);
    return order;
}

// Entries of different kinds are ordered by variant index alone. Past that check both sides hold
// the same kind, which is what makes each unchecked get_if on b below valid.
Order compare_log(const state::ClusterLog& a, const state::ClusterLog& b) {
    if (const auto order = a.index() <=> b.index(); order != 0) {
        return order;
    }
    using L = state::ClusterLog;
    return std::visit(errors::Overloaded{
                          [&](const L::AddNode& x) {
                              const auto& y = *b.get_if<L::AddNode>();
                              Order order = x.id <=> y.id;
                              if (order == 0)
                                  order = static_cast<std::uint32_t>(x.role) <=> static_cast<std::uint32_t>(y.role);
                              if (order == 0) order = x.ip <=> y.ip;
                              return order;
                          },
                          [&](const L::VelkReady& x) {
                              const auto& y = *b.get_if<L::VelkReady>();
                              Order order = x.id <=> y.id;
                              if (order == 0) order = x.db_port <=> y.db_port;
                              if (order == 0) order = x.api_port <=> y.api_port;
                              return order;
                          },
                          [&](const L::VelkDown& x) { return x.id <=> b.get_if<L::VelkDown>()->id; },
                          [&](const L::RemoveNode& x) { return x.id <=> b.get_if<L::RemoveNode>()->id; },
                          [&](const L::UpdateConfiguration& x) {
                              return compare_config(x.config, b.get_if<L::UpdateConfiguration>()->config);
                          },
                          [&](const L::SetLeader& x) {
                              const auto& y = *b.get_if<L::SetLeader>();
                              Order order = x.id <=> y.id;
                              return order == 0 ? x.term <=> y.term : order;
                          },
                          [&](const L::LeaderReady& x) { return x.id <=> b.get_if<L::LeaderReady>()->id; },
                      },
                      a.variant());
}

// Orders by kind, then term, then the fields of that kind. The kind outranks the term, so from one
// sender a Heartbeat of term 9 sorts before a PreVote of term 8.
Order compare_rpc(const state::Rpc& a, const state::Rpc& b) {
    if (const auto order = a.index() <=> b.index(); order != 0) {
        return order;
    }
    if (const auto order = a.term() <=> b.term(); order != 0) {
        return order;
    }
    using R = state::Rpc;
    // The visit looks only at a. The get_if calls on b rely on the index check above having
    // returned for unequal kinds.
    return std::visit(errors::Overloaded{
                          [&](const R::AppendEntry& x) {
                              const auto& y = b.get_if<R::AppendEntry>()->entry;
                              Order order = x.entry.prev_log_index <=> y.prev_log_index;
                              if (order == 0) order = x.entry.prev_log_term <=> y.prev_log_term;
                              if (order == 0) order = x.entry.log_term <=> y.log_term;
                              if (order == 0) order = compare_log(x.entry.log, y.log);
                              return order;
                          },
                          [&](const R::AppendEntryReply& x) {
                              const auto& y = *b.get_if<R::AppendEntryReply>();
                              Order order = x.success <=> y.success;
                              return order == 0 ? x.index <=> y.index : order;
                          },
                          [&](const R::Heartbeat&) { return Order::equal; },
                          [&](const R::PreVote&) { return Order::equal; },
                          [&](const R::PreVoteReply& x) { return x.granted <=> b.get_if<R::PreVoteReply>()->granted; },
                          [&](const R::LeaderVote& x) { return x.node <=> b.get_if<R::LeaderVote>()->node; },
                      },
                      a.variant());
}

connection::IpAddress ip_of(const sockaddr_storage& name) {
    if (auto address = from_sockaddr(name)) {
        return address->ip();
    }
    return connection::IpAddress::v4({0, 0, 0, 0});
}

}  // namespace

// The sort order of a delivery: sender id first, then the rpc, then the commit index. The term
// counts only within one sender and one kind: node 1 at term 9 still comes before node 2 at term
// 3.
bool received_before(const state::ReceivedMessage& a, const state::ReceivedMessage& b) {
    if (a.header.id != b.header.id) {
        return a.header.id < b.header.id;
    }
    if (const auto order = compare_rpc(a.rpc, b.rpc); order != 0) {
        return order < 0;
    }
    return a.header.commit_index < b.header.commit_index;
}

// Each slot owns two neighbouring vectors, 2 * i for the header and 2 * i + 1 for its payload.
// With a slot size of 1500, slot 3 uses vectors 6 and 7 and payload bytes 4500 to 5999. The
// message headers keep raw pointers to all of this; the destination sits on the heap so that its
// address survives a move of the buffer.
UdpSendBuffer::UdpSendBuffer(std::size_t slots, std::size_t slot_size, const connection::IpSocketAddress& group)
    : slot_size_(slot_size),
      headers_(slots),
      vectors_(2 * slots),
      header_buffer_(slot_size),
      payload_(slots * slot_size),
      destination_(std::make_unique<sockaddr_storage>()) {
    destination_length_ = to_sockaddr(group, *destination_);
    for (std::size_t i = 0; i < slots; ++i) {
        // All slots point at the one header buffer, so a single encoding in udp_flush serves the
        // whole batch. The length stays 0 until then.
        vectors_[2 * i] = iovec{header_buffer_.data(), 0};
        vectors_[2 * i + 1] = iovec{payload_.data() + i * slot_size, 0};
        auto& header = headers_[i].msg_hdr;
        header = {};
        header.msg_name = destination_.get();
        header.msg_namelen = destination_length_;
        header.msg_iov = &vectors_[2 * i];
        header.msg_iovlen = 2;
        headers_[i].msg_len = 0;
    }
}

// Gives the encoded message without the node header. Its length is the one set by the last push
// into this slot, and the slot index is not checked.
std::span<const std::uint8_t> UdpSendBuffer::payload(std::size_t slot) const noexcept {
    return {payload_.data() + slot * slot_size_, vectors_[2 * slot + 1].iov_len};
}

// Two vectors mean node header plus rpc; a system message is queued with its payload vector only.
bool UdpSendBuffer::carries_header(std::size_t slot) const noexcept { return headers_[slot].msg_hdr.msg_iovlen == 2; }

UdpSendBuffer udp_send_buffer_new(std::size_t slots, std::size_t slot_size, const connection::IpSocketAddress& group) {
    return UdpSendBuffer(slots, slot_size, group);
}

// Exactly one of rpc and sys must be given: a null rpc means that sys is dereferenced. The
// counters change only after the encoding succeeds, so a failed push leaves the queue as it was
// and the next push writes over the same slot.
errors::Result<std::size_t, UdpSenderError> push_datagram(UdpSendBuffer& batch, const state::Rpc* rpc,
                                                          const state::SysMessage* sys) {
    namespace v = udp_sender_error_variants;
    if (batch.queued_ >= batch.capacity()) {
        return std::unexpected(UdpSenderError(v::BufferIsFull{}));
    }
    // The queued datagrams always fill one unbroken range, from first_ up to first_ + queued_.
    // Once a flush has moved first_ forward, the free slot just before the range is taken: with
    // first_ 3 and queued_ 2 the push goes to slot 2, giving first_ 2 and queued_ 3. Only with
    // first_ at 0 does the range grow at its end. Slot order is therefore not always push order.
    const std::size_t slot = batch.first_ > 0 ? batch.first_ - 1 : batch.queued_;
    const std::span<std::uint8_t> bytes(batch.payload_.data() + slot * batch.slot_size_, batch.slot_size_);
    auto written = rpc != nullptr ? udp::encode_rpc(*rpc, bytes) : udp::encode_sys_message(*sys, bytes);
    if (!written) {
        if (rpc != nullptr) {
            return std::unexpected(UdpSenderError(v::RpcSerialization{std::move(written.error())}));
        }
        return std::unexpected(UdpSenderError(v::SysSerialization{std::move(written.error())}));
    }
    batch.vectors_[2 * slot + 1].iov_len = *written;
    auto& header = batch.headers_[slot].msg_hdr;
    // An rpc starts at the slot's header vector, a system message one vector later, which skips
    // the header: for slot 3 that is vectors 6 and 7 against vector 7 alone. Both fields are set
    // on every push because a slot may have held the other kind before.
    header.msg_iov = &batch.vectors_[rpc != nullptr ? 2 * slot : 2 * slot + 1];
    header.msg_iovlen = rpc != nullptr ? 2 : 1;
    batch.queued_ += 1;
    if (batch.first_ > 0) {
        batch.first_ -= 1;
    }
    return *written;
}

errors::Result<std::size_t, UdpSenderError> udp_push_rpc(UdpSendBuffer& batch, const state::Rpc& rpc) {
    return push_datagram(batch, &rpc, nullptr);
}

errors::Result<std::size_t, UdpSenderError> udp_push_sys(UdpSendBuffer& batch, const state::SysMessage& message) {
    return push_datagram(batch, nullptr, &message);
}

// For callers that have no use for the error: a full batch or a failed encoding costs this one
// rpc, and the log is the only trace of it.
void udp_send_rpc(UdpSendBuffer& batch, const state::Rpc& rpc) {
    if (auto pushed = udp_push_rpc(batch, rpc); !pushed) {
        TYRN_LOG_ERROR(sender_target, "rpc is dropped!: {}", pushed.error().message());
    }
}

// Sends the queued range and returns once it is empty or an error stops it. Datagrams not sent
// stay queued with first_ and queued_ up to date, so a later flush takes up where this one ended.
// The node header is encoded anew at each flush and so shows the node as passed here, not as it
// was at the push.
boost::asio::awaitable<errors::Result<void, UdpSenderError>> udp_flush(UdpSendBuffer& batch, UdpSocket& socket,
                                                                       const state::Node& header) {
    namespace v = udp_sender_error_variants;
    auto header_length = udp::encode_node_header(header, batch.header_buffer_);
    if (!header_length) {
        co_return std::unexpected(UdpSenderError(v::HeaderSerialization{std::move(header_length.error())}));
    }
    // Sets the header length in every queued slot. System messages get it too, without effect, as
    // their message header does not point at this vector.
    for (std::size_t i = batch.first_; i < batch.first_ + batch.queued_; ++i) {
        batch.vectors_[2 * i].iov_len = *header_length;
    }
    while (batch.queued_ > 0) {
        if (!socket.write_ready()) {
            if (auto ready = co_await socket.wait_writable(); !ready) {
                co_return std::unexpected(UdpSenderError(v::Writable{std::move(ready.error())}));
            }
        }
        // One call takes at most max_batch_datagrams; the loop sends the rest in further calls.
        const std::size_t count = std::min(batch.queued_, max_batch_datagrams);
        auto sent = udp_send_batch(socket, batch.headers_.data(), batch.first_, count);
        if (sent) {
            // A call may send fewer than asked. With 5 queued from slot 0 and 3 sent, first_
            // becomes 3 and queued_ 2, and the next call starts at slot 3.
            batch.first_ += *sent;
            batch.queued_ -= *sent;
            continue;
        }
        const auto code = sent.error().os_code();
        if (code == EINTR || sent.error().kind() == errors::IoError::Kind::Interrupted) {
            continue;
        }
        // A full socket is no failure: the loop goes back to the readiness check, and the queue is
        // untouched.
        if (code == EAGAIN || sent.error().kind() == errors::IoError::Kind::WouldBlock) {
            continue;
        }
        co_return std::unexpected(UdpSenderError(v::SendMMsg{std::move(sent.error())}));
    }
    co_return errors::Result<void, UdpSenderError>{};
}

// At least one slot is made even when slots is 0, since read_pass would otherwise never enter its
// read loop. The other vectors take their size from headers_, so headers_ must be declared before
// them in the class.
UdpRecvBuffer::UdpRecvBuffer(UdpSocket socket, std::size_t slots, std::size_t slot_size)
    : socket_(std::move(socket)),
      slot_size_(slot_size),
      headers_(std::max<std::size_t>(slots, 1)),
      vectors_(headers_.size()),
      names_(headers_.size()),
      payload_(headers_.size() * slot_size) {
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        vectors_[i] = iovec{payload_.data() + i * slot_size, slot_size};
        auto& header = headers_[i].msg_hdr;
        header = {};
        header.msg_name = &names_[i];
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_iov = &vectors_[i];
        header.msg_iovlen = 1;
    }
    rpcs_.reserve(headers_.size());
    sys_.reserve(8);
    sys_sources_.reserve(8);
}

UdpRecvBuffer udp_recv_buffer_new(UdpSocket socket, std::size_t slots, std::size_t slot_size) {
    return UdpRecvBuffer(std::move(socket), slots, slot_size);
}

// The kernel overwrites msg_namelen with the length of the address it stored, so the full room
// must be restored before a slot is used again, or a longer address would be cut.
void UdpRecvBuffer::reset_names(std::size_t from) noexcept {
    for (std::size_t i = from; i < headers_.size(); ++i) {
        headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
}

// Turns the first count slots into messages. A datagram is tried as node header plus rpc first,
// and as a system message only if the header does not decode. One that fits neither is logged and
// skipped, and the others still go through.
void UdpRecvBuffer::decode(std::size_t count) {
    namespace v = udp_receiver_error_variants;
    for (std::size_t j = 0; j < count; ++j) {
        std::size_t length = headers_[j].msg_len;
        // Only slot_size_ bytes of a longer datagram are in the slot. Without the cut the span
        // would run on into the next slot's bytes.
        if (length > slot_size_) {
            TYRN_LOG_WARN(receiver_target, "udp datagram of {} bytes cut to the slot size of {} bytes", length,
                          slot_size_);
            length = slot_size_;
        }
        const std::span<const std::uint8_t> bytes(payload_.data() + j * slot_size_, length);
        const auto source = ip_of(names_[j]);
        WireReader in(bytes);
        auto header = udp::decode_node(in);
        if (header) {
            auto rpc = udp::decode_rpc(in);
            if (rpc) {
                rpcs_.push_back(Entry{state::ReceivedMessage{std::move(*header), std::move(*rpc)}, source});
            } else {
                const UdpReceiverError error(v::RpcDeserialization{std::move(rpc.error())});
                TYRN_LOG_ERROR(receiver_target, "udp deserialization error: {}", errors::ErrorChain{error});
            }
            // With a readable header the datagram counts as an rpc, so a failed rpc is not tried
            // again as a system message.
            continue;
        }
        // A fresh reader is needed because the failed header attempt may have moved the first one
        // on.
        WireReader whole(bytes);
        if (auto sys = udp::decode_sys_message(whole)) {
            sys_.push_back(std::move(*sys));
            sys_sources_.push_back(source);
        } else {
            // Reports why the header failed; the error of the second attempt is not logged.
            const UdpReceiverError error(v::HeaderDeserialization{std::move(header.error())});
            TYRN_LOG_ERROR(receiver_target, "udp deserialization error: {}", errors::ErrorChain{error});
        }
    }
}

// Makes one delivery from what is waiting on the socket, up to the number of slots. Errors are
// logged and yield an empty delivery, so the caller has no failure to handle. The message lists
// are members that are cleared, not rebuilt, which keeps their memory from pass to pass.
boost::asio::awaitable<ReceivedDatagrams> UdpRecvBuffer::read_pass() {
    namespace v = udp_receiver_error_variants;
    rpcs_.clear();
    sys_.clear();
    sys_sources_.clear();
    ReceivedDatagrams delivery;
    if (!socket_.read_ready()) {
        if (auto ready = co_await socket_.wait_readable(); !ready) {
            const UdpReceiverError error(v::Readable{std::move(ready.error())});
            TYRN_LOG_ERROR(receiver_target, "udp receive error: {}", errors::ErrorChain{error});
            co_return delivery;
        }
    }
    std::size_t received = 0;
    reset_names(0);
    while (received < headers_.size()) {
        // Reads into the slots from received onwards, so what earlier calls of this pass stored is
        // kept.
        auto got = udp_recv_batch(socket_, headers_.data(), received, headers_.size());
        if (got) {
            if (*got == 0) {
                break;
            }
            received += *got;
            continue;
        }
        const auto code = got.error().os_code();
        if (code == EINTR) {
            continue;
        }
        // Nothing more is waiting, which ends the pass normally: the datagrams read so far are
        // decoded below.
        if (code == EAGAIN || got.error().kind() == errors::IoError::Kind::WouldBlock) {
            break;
        }
        const UdpReceiverError error(v::RecvMMsg{std::move(got.error())});
        TYRN_LOG_ERROR(receiver_target, "udp receive error: {}", errors::ErrorChain{error});
        co_return delivery;
    }
    decode(received);
    if (rpcs_.size() >= 2) {
        // The sort is stable, so messages that compare as equal keep their order of arrival. Each
        // source travels inside its Entry and so stays with its message.
        std::stable_sort(rpcs_.begin(), rpcs_.end(),
                         [](const Entry& a, const Entry& b) { return received_before(a.message, b.message); });
    }
    delivery.rpcs.reserve(rpcs_.size());
    delivery.rpc_sources.reserve(rpcs_.size());
    // Splits the sorted entries into two lists where rpc_sources[i] is the sender of rpcs[i].
    for (const auto& entry : rpcs_) {
        delivery.rpcs.push_back(entry.message);
        delivery.rpc_sources.push_back(entry.source);
    }
    delivery.sys = sys_;
    delivery.sys_sources = sys_sources_;
    co_return delivery;
}

}  // namespace kolda::udp
