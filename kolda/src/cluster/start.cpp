// The listener node's start, its task and the construction of the node.
#include "kolda/cluster/start.hpp"

#include "errors/error_chain.hpp"
#include "kolda/cluster/node_loop.hpp"
#include "kolda/cluster/udp_transport.hpp"
#include "kolda/state/apply.hpp"
#include "kolda/state/log_buffer.hpp"
#include "kolda/state/texts.hpp"
#include "logging/logger.hpp"
#include "runtime/task.hpp"

namespace kolda::cluster {

namespace {
// Brings up a listener member from the record it received on joining. The start function checks
// the record, creates the channels and the traffic ring, spawns the node's task and returns the
// handle without waiting. The task then opens the transport, starts the receiver, seeds the node
// state and enters the node loop. A transport failure is therefore logged by the task and not
// returned to the starter. The traffic ring is shared by the node and the handle, so a mutex
// guards its records.
constexpr const char* target = "kolda::cluster";

// The join record's debug form, as the "new node" line shows it.
std::string new_node_debug_text(const state::NewNode& joined) {
    std::string logs;
    for (const state::Log& log : joined.logs) logs += (logs.empty() ? "" : ", ") + state::debug_text(log);
    std::string nodes;
    for (const auto& [id, address] : joined.map.nodes) {
        nodes += fmt::format("{}{}: {}", nodes.empty() ? "" : ", ", state::debug_text(id), state::debug_text(address));
    }
    // Doubled braces print as single ones, so the triple braces around the nodes give one literal
    // pair with the list inside.
    return fmt::format(
        "NewNode {{ node_id: {}, term: {}, applied_index: {}, logs: [{}], map: ClusterMap {{ leader: {}, nodes: {{{}}} "
        "}}, config: {} }}",
        state::debug_text(joined.node_id), state::debug_text(joined.term), state::debug_text(joined.applied_index),
        logs, state::debug_text(joined.map.leader), nodes, state::debug_text(joined.config));
}
}  // namespace

// Success means the command was queued, not handled. Once the node's task has closed or dropped
// its receiver, sending gives Stopped.
errors::Result<void, NodeError> ClusterHandle::send(NodeCommand command) {
    if (!commands.send(std::move(command))) return std::unexpected(NodeError(state::node_error_variants::Stopped{}));
    return {};
}

std::string StartError::message() const {
    return kind_ == Kind::EmptyLogs ? "cluster logs not empty" : "node in cluster map";
}

// Half the heartbeat interval in whole milliseconds, rounded down: 25 ms gives 12, and 1 ms gives
// 0.
std::chrono::milliseconds wake_period(const state::config::Config& settings) {
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(
        settings.heartbeat_interval.to_nanoseconds());
    return std::chrono::milliseconds(interval.count() / 2);
}

// Opens nothing and starts nothing: the transport and the time are passed in, so the result
// depends on the arguments alone.
ClusterNode cluster_node_from_join(const state::NewNode& joined, NodeConfig settings, EventSender events,
                                   TrafficSender traffic, std::unique_ptr<NodeTransport> transport,
                                   state::ClockReading now) {
    // The removal timer starts at the present time, so the first automatic removal waits a full
    // interval after joining.
    ClusterNode node{
        .settings = std::move(settings),
        .change_leader = {},
        .state = state::node_state_new(joined.config, joined.node_id, now, joined.term, joined.applied_index,
                                       state::log_buffer_new(joined.logs)),
        .transport = std::move(transport),
        .outgoing = {},
        .traffic = std::move(traffic),
        .map = joined.map.nodes,
        .events = std::move(events),
        .created = now,
        .last_auto_remove = now,
        .stopped = false,
    };
    for (const auto& [id, address] : node.map) {
        // Our own id was already given to node_state_new; the loop adds the other members.
        if (id == joined.node_id) continue;
        state::add_node(node.state, now, id, LogIndex{});
        // A database node with a known port is ready and no longer counts as a listener. at()
        // relies on add_node having just created the record.
        if (address.role == NodeRole::VELK && address.db_port) node.state.nodes.at(id).listener = false;
    }
    if (auto followed = state::set_cluster_leader(node.state, now, joined.map.leader); !followed) {
        // The next leader claim sets it.
        TYRN_LOG_WARN(target, "leader@{} of the cluster map cannot be followed ({}): starting without a leader",
                      joined.map.leader, followed.error());
    }
    return node;
}

// The transport comes first because it is the step that can fail, and at that point there is no
// receiver or node to take down. It also reads the UDP settings before they are moved into the
// node.
errors::Result<NewClusterNode, NodeError> cluster_node_new(const state::NewNode& joined, NodeConfig settings,
                                                           EventSender events, TrafficSender traffic,
                                                           const TransportFactory& transport, NodeClock& clock) {
    TYRN_LOG_INFO("kolda::cluster::internal", "new node: {}", new_node_debug_text(joined));
    auto parts = transport(settings.udp);
    if (!parts) {
        return std::unexpected(NodeError(state::node_error_variants::UdpConfiguration{std::move(parts.error())}));
    }
    auto [delivery_sender, deliveries] = runtime::mpsc::bounded<Delivery>(delivery_capacity);
    // Started before the node exists; what arrives meanwhile waits in the bounded channel until
    // the loop reads it.
    parts->start_receiver(std::move(delivery_sender), wake_period(joined.config));
    ClusterNode node = cluster_node_from_join(joined, std::move(settings), std::move(events), std::move(traffic),
                                              std::move(parts->sender), clock.now());
    return NewClusterNode{std::move(node), std::move(deliveries)};
}

// Takes its arguments by value because the coroutine outlives the call that spawned it. If
// construction fails, the command receiver goes away with the task, and later sends through the
// handle give Stopped.
boost::asio::awaitable<void> cluster_task(state::NewNode joined, NodeConfig settings, EventSender events,
                                          CommandReceiver commands, TrafficSender traffic, TransportFactory transport,
                                          std::shared_ptr<NodeClock> clock) {
    auto built = cluster_node_new(joined, std::move(settings), std::move(events), std::move(traffic), transport,
                                  *clock);
    if (!built) {
        TYRN_LOG_ERROR(target, "{}", errors::ErrorChain{built.error()});
        co_return;
    }
    co_await cluster_node_loop(std::move(built->node), std::move(commands), std::move(built->deliveries),
                               std::move(clock));
}

// Both checks run before anything is created or spawned, so a refused start leaves nothing behind.
// The first also guarantees that logs.back() below has an entry to read.
errors::Result<ClusterHandle, StartError> cluster_start_listener(state::NewNode joined, NodeConfig settings,
                                                                 TransportFactory transport,
                                                                 std::shared_ptr<NodeClock> clock) {
    if (joined.logs.empty()) return std::unexpected(StartError(StartError::Kind::EmptyLogs));
    // Our entry is the one of our id: another member (a database node on
    // the same host) may share our address.
    const auto own = joined.map.nodes.find(joined.node_id);
    // Being listed is not enough: the address in the map must equal the configured one, or the
    // node would run under an entry that points elsewhere.
    if (own == joined.map.nodes.end() || own->second.ip != settings.ip) {
        return std::unexpected(StartError(StartError::Kind::OwnNodeMissing));
    }
    // Copies: the join record moves into the task below.
    const Term last_term = joined.logs.back().term;
    const LogIndex last_index = joined.logs.back().index;
    const NodeId id = own->first;
    TYRN_LOG_INFO(target, "starting listener node@{} with term#{} and index#{}.", id, last_term, last_index);
    auto [command_sender, command_receiver] = runtime::mpsc::unbounded<NodeCommand>();
    auto [event_sender, event_receiver] = runtime::mpsc::unbounded<NodeEvent>();
    // Shared ownership keeps the records readable through the handle after the node's task has
    // ended.
    auto ring = std::make_shared<TrafficRing>();
    runtime::spawn(cluster_task(std::move(joined), std::move(settings), std::move(event_sender),
                                std::move(command_receiver), TrafficSender(ring), std::move(transport),
                                std::move(clock)));
    TYRN_LOG_INFO(target, "listener node@{} started with term#{} and commit index#{}", id, last_term, last_index);
    return ClusterHandle{std::move(command_sender), std::move(event_receiver), std::move(ring)};
}

// The same start over real UDP sockets, with the clock left to the declaration's default.
errors::Result<ClusterHandle, StartError> cluster_start_listener(state::NewNode joined, NodeConfig settings) {
    return cluster_start_listener(std::move(joined), std::move(settings), udp_transport_factory());
}

// A full ring drops its oldest record and does not wait for a reader: with capacity 3 holding a, b
// and c, pushing d leaves b, c and d.
void TrafficRing::push(TrafficRecord record) {
    std::lock_guard lock(mutex_);
    if (records_.size() >= capacity_) records_.pop_front();
    records_.push_back(std::move(record));
}

// Takes the oldest record, or gives nothing at once when the ring is empty. The test and the
// removal share one lock, so two readers cannot get the same record.
std::optional<TrafficRecord> TrafficRing::try_take() {
    std::lock_guard lock(mutex_);
    if (records_.empty()) return std::nullopt;
    TrafficRecord record = std::move(records_.front());
    records_.pop_front();
    return record;
}

// The count may be out of date as soon as the lock is released; use try_take to learn whether a
// record is there.
std::size_t TrafficRing::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace kolda::cluster
