// The in-memory multicast bus and the cluster driver of the kolda tests.
#include "kolda_test/memory_bus.hpp"

#include <algorithm>
#include <stdexcept>

#include "kolda/cluster/start.hpp"
#include "kolda/udp/datagram.hpp"
#include "kolda_test/voter.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace kolda_test {

namespace usv = kolda::udp::udp_sender_error_variants;
using kolda::udp::UdpSenderError;

// Carries encoded datagrams between endpoints in one process and drives several nodes over them.
// Pushes encode into the endpoint's batch; a flush puts the header before each RPC and publishes
// through the bus, which copies every datagram into the inboxes on the sender's side. Emptying an
// inbox decodes it into a delivery, for `BusCluster::step` or for the task that `receiver` starts.
// The bus mutex guards the endpoint list, the side and the counter; each inbox has its own mutex,
// taken after the bus mutex when both are held. The batch has no lock, so pushes and flushes must
// not overlap.
BusEndpoint::BusEndpoint(std::shared_ptr<MemoryBus> bus, std::uint64_t id, std::size_t slots, std::size_t slot_size)
    : bus_(std::move(bus)), id_(id), slots_(slots), slot_size_(slot_size) {}

errors::Result<void, UdpSenderError> BusEndpoint::push_rpc(const Rpc& rpc) {
    // The limit counts RPCs and system messages together, since both wait in the same batch.
    if (batch_.size() >= slots_) return std::unexpected(UdpSenderError(usv::BufferIsFull{}));
    std::vector<std::uint8_t> slot(slot_size_);
    auto written = kolda::udp::encode_rpc(rpc, slot);
    // Returns before the push, so a message that fails to encode leaves the earlier ones in the
    // batch untouched.
    if (!written) return std::unexpected(UdpSenderError(usv::RpcSerialization{std::move(written.error())}));
    slot.resize(*written);
    batch_.push_back(Datagram{false, std::move(slot)});
    return {};
}

errors::Result<void, UdpSenderError> BusEndpoint::push_sys(const SysMessage& message) {
    if (batch_.size() >= slots_) return std::unexpected(UdpSenderError(usv::BufferIsFull{}));
    std::vector<std::uint8_t> slot(slot_size_);
    auto written = kolda::udp::encode_sys_message(message, slot);
    if (!written) return std::unexpected(UdpSenderError(usv::SysSerialization{std::move(written.error())}));
    slot.resize(*written);
    // The `true` makes `flush` send the bytes without a header and `take_from` decode them as a
    // system message.
    batch_.push_back(Datagram{true, std::move(slot)});
    return {};
}

errors::Result<void, UdpSenderError> BusEndpoint::flush(const Node& header) {
    std::vector<std::uint8_t> header_slot(slot_size_);
    auto written = kolda::udp::encode_node_header(header, header_slot);
    // The header is encoded before the batch is touched, so a failure here publishes nothing and
    // keeps the batch for a later flush.
    if (!written) return std::unexpected(UdpSenderError(usv::HeaderSerialization{std::move(written.error())}));
    header_slot.resize(*written);
    std::vector<Datagram> batch = std::move(batch_);
    batch_.clear();
    for (Datagram& datagram : batch) {
        // The header comes on top of the slot size: a 40-byte header and a 100-byte RPC go out as
        // 140 bytes.
        if (!datagram.sys) datagram.bytes.insert(datagram.bytes.begin(), header_slot.begin(), header_slot.end());
        bus_->publish(id_, datagram);
    }
    return {};
}

boost::asio::awaitable<errors::Result<void, UdpSenderError>> BusEndpoint::send_batch(const Node& header) {
    co_return flush(header);
}

// The inbox lock is released before `forget` takes the bus lock. `publish` locks in the order bus,
// then inbox, so holding both here the other way round could deadlock. A second call finds nothing
// to erase.
errors::Result<void, errors::BoxedError> BusEndpoint::leave() {
    {
        std::lock_guard lock(inbox_->mutex);
        inbox_->left = true;
    }
    bus_->forget(this);
    return {};
}

bool BusEndpoint::left() const {
    std::lock_guard lock(inbox_->mutex);
    return inbox_->left;
}

void BusEndpoint::deliver(Datagram datagram) {
    std::lock_guard lock(inbox_->mutex);
    inbox_->datagrams.push_back(std::move(datagram));
}

bool BusEndpoint::has_mail() const {
    std::lock_guard lock(inbox_->mutex);
    return !inbox_->datagrams.empty();
}

Delivery BusEndpoint::take() { return take_from(*inbox_); }

std::function<void(DeliverySender, std::chrono::milliseconds)> BusEndpoint::receiver() {
    // The task captures the inbox and not the endpoint, so it may outlive the endpoint. It sends a
    // delivery each period even when nothing arrived, and ends when a send reports failure.
    return [inbox = inbox_](DeliverySender deliveries, std::chrono::milliseconds period) {
        runtime::spawn([inbox, deliveries = std::move(deliveries), period]() mutable -> boost::asio::awaitable<void> {
            for (;;) {
                co_await runtime::sleep(period);
                if (!co_await deliveries.send(take_from(*inbox))) co_return;
            }
        });
    };
}

TransportFactory bus_transport(std::shared_ptr<MemoryBus> bus, std::uint64_t id) {
    return [bus, id](const kolda::udp::config::Config&) -> errors::Result<TransportParts, kolda::udp::UdpConfigError> {
        auto endpoint = bus->join(id);
        // Must be made before the endpoint is moved into the result.
        auto receiver = endpoint->receiver();
        return TransportParts{std::move(endpoint), std::move(receiver)};
    };
}

Delivery BusEndpoint::take_from(Inbox& source) {
    std::vector<Datagram> inbox;
    {
        std::lock_guard lock(source.mutex);
        // Swapping under the lock keeps it short: decoding runs on the local list while senders
        // can already deliver again.
        inbox.swap(source.datagrams);
    }
    Delivery delivery;
    for (const Datagram& datagram : inbox) {
        kolda::udp::WireReader in(datagram.bytes);
        if (datagram.sys) {
            if (auto message = kolda::udp::decode_sys_message(in)) {
                // The bus records no source address, so every system message reports loopback.
                delivery.sys.push_back(ReceivedSys{std::move(*message), connection::IpAddress::v4({127, 0, 0, 1})});
            }
            continue;
        }
        auto header = kolda::udp::decode_node(in);
        // Datagrams that do not decode are dropped without an error, here and in the other
        // branches.
        if (!header) continue;
        // Reads on from where the header ended, matching the order in which `flush` joined the
        // two.
        auto rpc = kolda::udp::decode_rpc(in);
        if (!rpc) continue;
        delivery.messages.push_back(ReceivedMessage{std::move(*header), std::move(*rpc)});
    }
    return delivery;
}

std::unique_ptr<BusEndpoint> MemoryBus::join(std::uint64_t id, std::size_t slots, std::size_t slot_size) {
    // `shared_from_this` needs a bus held by a `shared_ptr`, which `make` ensures. The caller owns
    // the endpoint; the bus keeps a plain pointer until `leave`, so the two do not own each other.
    auto endpoint = std::make_unique<BusEndpoint>(shared_from_this(), id, slots, slot_size);
    std::lock_guard lock(mutex_);
    endpoints_.push_back(endpoint.get());
    return endpoint;
}

// Replaces any earlier side. Datagrams already in an inbox are still taken.
void MemoryBus::partition(std::set<std::uint64_t> side) {
    std::lock_guard lock(mutex_);
    side_ = std::move(side);
}

void MemoryBus::heal() {
    std::lock_guard lock(mutex_);
    side_.reset();
}

std::size_t MemoryBus::joined() const {
    std::lock_guard lock(mutex_);
    return endpoints_.size();
}

std::size_t MemoryBus::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void MemoryBus::publish(std::uint64_t from, const BusEndpoint::Datagram& datagram) {
    std::lock_guard lock(mutex_);
    // Counts a datagram once, however many endpoints receive it.
    ++sent_;
    for (BusEndpoint* endpoint : endpoints_) {
        // Compares membership, so the ids outside the set form the second side. With side {1, 2},
        // 1 reaches 2 and 3 reaches 4, but 1 does not reach 3. A sender matches itself and gets
        // its own datagram.
        if (side_ && side_->contains(from) != side_->contains(endpoint->id_)) continue;
        endpoint->deliver(datagram);
    }
}

void MemoryBus::forget(BusEndpoint* endpoint) {
    std::lock_guard lock(mutex_);
    std::erase(endpoints_, endpoint);
}

// The id is cut to one byte for the address, so ids must stay below 256 to be distinct: 257 would
// share the address of 1.
kolda::state::NodeAddress velk_address(std::uint64_t id) {
    return kolda::state::NodeAddress{
        NodeId{id},     connection::IpAddress::v4({10, 0, 0, static_cast<std::uint8_t>(id)}),
        NodeRole::VELK, 5432,
        8080,           Node{NodeId{id}}};
}

kolda::state::NodeAddress tyrn_address(std::uint64_t id) {
    return kolda::state::NodeAddress{
        NodeId{id},     connection::IpAddress::v4({10, 0, 1, static_cast<std::uint8_t>(id)}),
        NodeRole::TYRN, std::nullopt,
        std::nullopt,   Node{NodeId{id}}};
}

BusCluster::BusCluster(kolda::state::config::Config settings) : settings_(std::move(settings)) {}

void BusCluster::add_voter(std::uint64_t id, std::vector<std::uint64_t> all_voters) {
    std::map<NodeId, kolda::state::NodeAddress> members;
    // Only `all_voters` goes into the map, so a voter added earlier is in it only if listed.
    for (std::uint64_t voter : all_voters) members[NodeId{voter}] = velk_address(voter);
    const NewNode joined = voter_join(id, std::move(members), settings_);
    auto endpoint = bus_->join(id);
    Member& member = members_[id];
    // The node takes ownership of the endpoint below; this pointer lets the cluster take, flush
    // and leave without going through the node.
    member.endpoint = endpoint.get();
    auto [event_sender, event_receiver] = runtime::mpsc::unbounded<NodeEvent>();
    member.events.emplace(std::move(event_receiver));
    kolda::cluster::NodeConfig settings;
    settings.ip = velk_address(id).ip;
    member.node.emplace(kolda::cluster::cluster_node_from_join(joined, settings, std::move(event_sender), {},
                                                               std::move(endpoint), now_));
    // Must follow the construction, since a node built from a join record is not yet a voter.
    make_voter(*member.node);
}

void BusCluster::add_listener(const NewNode& joined, kolda::cluster::NodeConfig settings) {
    const std::uint64_t id = joined.node_id.value;
    auto endpoint = bus_->join(id);
    Member& member = members_[id];
    member.endpoint = endpoint.get();
    auto [event_sender, event_receiver] = runtime::mpsc::unbounded<NodeEvent>();
    member.events.emplace(std::move(event_receiver));
    member.node.emplace(kolda::cluster::cluster_node_from_join(joined, std::move(settings), std::move(event_sender), {},
                                                               std::move(endpoint), now_));
}

void BusCluster::collect(Member& member) {
    while (auto event = member.events->try_recv()) member.seen.push_back(std::move(*event));
}

// Nodes run in id order and a flush fills inboxes at once. What node 1 sends is handled by node 3
// in the same step, while the answer of node 3 reaches node 1 in the next one.
void BusCluster::step(std::int64_t advance_ms) {
    for (auto& [id, member] : members_) {
        if (!member.running) continue;
        ClusterNode& node = *member.node;
        const Delivery delivery = member.endpoint->take();
        if (auto placed = delivery_pass(node, now_, delivery); placed) {
            // Completions are answered only after the pass and its flush succeeded; otherwise they
            // stay pending for a later step.
            if (member.endpoint->flush(own_header(node))) answer_completions(node, member.pending);
        }
        // Checked after the flush, so a node that stops in this pass still gets its last messages
        // out.
        if (node.stopped) {
            member.running = false;
            member.pending.clear();
            (void)member.endpoint->leave();
        }
        collect(member);
    }
    // Moves once per step, so all nodes of a step see the same time. `advance_ms` must not be
    // negative because of the unsigned cast.
    now_ = now_.plus(kolda::state::config::Duration::from_millis(static_cast<std::uint64_t>(advance_ms)));
}

ClusterNode& BusCluster::node(std::uint64_t id) { return *members_.at(id).node; }

bool BusCluster::running(std::uint64_t id) const { return members_.at(id).running; }

// The member stays in the map, so its node and events can still be read. An unknown id throws from
// `at`.
void BusCluster::crash(std::uint64_t id) {
    Member& member = members_.at(id);
    member.running = false;
    (void)member.endpoint->leave();
}

void BusCluster::command(std::uint64_t id, NodeCommand command) {
    Member& member = members_.at(id);
    // Runs at once, outside a step and without a flush; anything it leaves in the batch goes out
    // with the node's next flush.
    dispatch_command(*member.node, std::move(command), member.pending);
    if (member.node->stopped) {
        member.running = false;
        (void)member.endpoint->leave();
    }
    collect(member);
}

std::vector<NodeEvent>& BusCluster::events(std::uint64_t id) {
    Member& member = members_.at(id);
    // Picks up what was emitted since the last step. The returned list is the member's own and
    // grows with later steps.
    collect(member);
    return member.seen;
}

std::uint64_t BusCluster::agreed_leader() const {
    std::optional<std::uint64_t> agreed;
    for (const auto& [id, member] : members_) {
        if (!member.running || member.node->state.listener) continue;
        const std::uint64_t leader = kolda::state::current_leader(member.node->state).value;
        // One running voter without a known leader is enough for 0, as are two that name different
        // leaders. Crashed nodes and listeners have no say, and with no running voter the result
        // is 0 too.
        if (!std::holds_alternative<kolda::state::LeaderKnown>(member.node->state.leader_status)) return 0;
        if (agreed && *agreed != leader) return 0;
        agreed = leader;
    }
    return agreed.value_or(0);
}

}  // namespace kolda_test
