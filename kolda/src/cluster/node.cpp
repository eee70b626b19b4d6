// The node loop's steps: commands, the delivery pass, completions, the map snapshot.
#include "kolda/cluster/node.hpp"

#include <algorithm>

#include "errors/error_chain.hpp"
#include "kolda/state/log_buffer.hpp"
#include "kolda/state/messages.hpp"
#include "kolda/state/missing.hpp"
#include "kolda/state/texts.hpp"
#include "logging/logger.hpp"

namespace kolda::cluster {

namespace {
// Carries out a member's part in the cluster on two inputs, commands and deliveries. A proposal is
// checked against the map, appended to the log and announced as an event, and its completion waits
// in the pending queue. A delivery pass then works through the timeout, messages, notices, leader
// duties, log application, replication and timers, and places the outgoing RPCs in the transport;
// the caller sends the batch and afterwards has the queue settled from its front. While a leader
// change is under way, commands first go through a filter that refuses most proposals.
constexpr const char* internal = "kolda::cluster::internal";
namespace nev = state::node_error_variants;
using state::ClockReading;
using state::ClusterLog;

// The outcome of the send is ignored, so a requester that has dropped its receiving end does not
// disturb the node's step.
template <typename T>
void answer(runtime::oneshot::Sender<T>& sender, T value) {
    (void)sender.send(std::move(value));
}

// Settles both channels of a proposal that was not appended. Such a proposal has no place in the
// pending queue, so answer_completions would not reach its completion later.
void refuse(ProposalReply& reply, CompletionSender& completion, NodeError error) {
    answer(reply, errors::Result<Accepted, NodeError>(std::unexpected(std::move(error))));
    // The first field says failed, as in answer_completions; the term is left at its default
    // because no log entry stands behind it.
    answer(completion, Completion{true, Term{}});
}

// The two answers mean different things: the reply says at once that the entry was appended, while
// the completion waits in the queue until its index is applied. The completion is moved after the
// success check, so a refusal can still answer it.
void propose_and_track(ClusterNode& node, PendingQueue& pending, ClusterLog entry, ProposalReply& reply,
                       CompletionSender& completion) {
    auto accepted = propose(node, std::move(entry));
    if (!accepted) {
        refuse(reply, completion, std::move(accepted.error()));
        return;
    }
    pending.push_back(PendingCompletion{accepted->index, accepted->term, std::move(completion)});
    answer(reply, errors::Result<Accepted, NodeError>(*accepted));
}

// Gives the reason to refuse an entry, or nothing when it may be appended. The map it consults is
// the one apply_logs works on, so an entry that is appended but not yet applied does not count
// here. Entry kinds without an arm of their own, such as LeaderReady and UpdateConfiguration, pass
// unchecked.
std::optional<NodeError> check_proposal(const ClusterNode& node, const ClusterLog& entry) {
    const NodeId own = node.state.own_id;
    const auto& map = node.map;
    // at() throws for an id that the map lacks, so each arm tests contains() before asking for a
    // role.
    auto role_of = [&](NodeId id) { return map.at(id).role; };
    return std::visit(errors::Overloaded{
                          [&](const ClusterLog::AddNode& add) -> std::optional<NodeError> {
                              if (map.contains(add.id)) return NodeError(nev::AlreadyInCluster{add.id});
                              // The map is keyed by node id, so an address already in use is found
                              // by walking the entries.
                              for (const auto& [id, address] : map) {
                                  if (address.ip == add.ip) return NodeError(nev::IpInUse{add.ip});
                              }
                              return std::nullopt;
                          },
                          [&](const ClusterLog::VelkReady& ready) -> std::optional<NodeError> {
                              if (!map.contains(ready.id)) return NodeError(nev::NotInCluster{ready.id});
                              if (role_of(ready.id) != NodeRole::VELK) return NodeError(nev::NotVelk{});
                              return std::nullopt;
                          },
                          [&](const ClusterLog::VelkDown& down) -> std::optional<NodeError> {
                              if (!map.contains(down.id)) return NodeError(nev::NotInCluster{down.id});
                              // Comes before the general role test so that a database node asked
                              // to mark itself down gets the more specific error; our own id under
                              // another role falls through to NotVelk.
                              if (role_of(down.id) == NodeRole::VELK && down.id == own)
                                  return NodeError(nev::VelkDownLeader{});
                              if (role_of(down.id) != NodeRole::VELK) return NodeError(nev::NotVelk{});
                              return std::nullopt;
                          },
                          [&](const ClusterLog::RemoveNode& remove) -> std::optional<NodeError> {
                              // Tested ahead of membership: our own id gives RemoveLeader whether
                              // or not the map lists it.
                              if (remove.id == own) return NodeError(nev::RemoveLeader{});
                              if (!map.contains(remove.id)) return NodeError(nev::NotInCluster{remove.id});
                              return std::nullopt;
                          },
                          [&](const ClusterLog::SetLeader& set) -> std::optional<NodeError> {
                              if (!map.contains(set.id)) return NodeError(nev::NotInCluster{set.id});
                              const state::NodeAddress& address = map.at(set.id);
                              // A leader candidate needs both the role and a known database port.
                              // Because this precedes the own-id test, our own node without a port
                              // is answered with VelkReadyRequired, not AlreadyLeader.
                              if (address.role != NodeRole::VELK || !address.db_port)
                                  return NodeError(nev::VelkReadyRequired{});
                              if (set.id == own) return NodeError(nev::AlreadyLeader{});
                              if (node.state.missing.contains(set.id)) return NodeError(nev::LeaderMissing{});
                              return std::nullopt;
                          },
                          [](const auto&) -> std::optional<NodeError> { return std::nullopt; },
                      },
                      entry.variant());
}

// Turns notices into events in the order they were raised. Clearing the list at the end lets
// delivery_pass reuse it for the timers without reporting the first notices twice.
void take_notices(ClusterNode& node, state::NoticeList& notices) {
    for (const state::LeaderNotice& notice : notices) {
        if (const auto* started = std::get_if<state::ElectionStarted>(&notice)) {
            emit(node, NodeEvent::LeaderLost{started->term});
        } else {
            // std::get throws on another alternative, so a further kind of notice would need its
            // own branch ahead of this one.
            const auto& elected = std::get<state::LeaderElected>(notice);
            // An elected leader ends a running leader change whichever node it is, and
            // dispatch_command stops filtering proposals.
            node.change_leader.phase = state::ChangeLeader::Phase::Idle;
            emit(node, NodeEvent::LeaderChanged{elected.leader, elected.term});
        }
    }
    notices.clear();
}

// Compares the set copied before the messages were handled with the present one. With {2, 3}
// before and {3, 4} now, node 4 is reported missing and node 2 returned; an empty difference
// raises no event.
void report_missing_changes(ClusterNode& node, const NodeSet& before) {
    NodeSet entered;
    NodeSet left;
    for (NodeId id : node.state.missing) {
        if (!before.contains(id)) entered.insert(id);
    }
    for (NodeId id : before) {
        if (!node.state.missing.contains(id)) left.insert(id);
    }
    if (!entered.empty()) emit(node, NodeEvent::NodesMissing{std::move(entered)});
    if (!left.empty()) emit(node, NodeEvent::NodesReturned{std::move(left)});
}

// Gives up on a successor that was committed but has not taken over. The comparison is strict, so
// a pass exactly at the deadline still waits, and in the other phases the deadline is not looked
// at.
void change_leader_timeout(ClusterNode& node, ClockReading now) {
    state::ChangeLeader& change = node.change_leader;
    if (change.phase != state::ChangeLeader::Phase::WaitingForTakeover || !(now > change.deadline)) return;
    // Starts from the higher of the two terms, so the result also goes past the one promised to
    // the successor: with our term 5 and the change's term 6, next_term is given 6.
    const Term term = state::next_term(std::max(node.state.term, change.term));
    node.state.term = term;
    change.phase = state::ChangeLeader::Phase::Idle;
    TYRN_LOG_INFO(internal, "change-leader timeout (now#{} > deadline#{}). increace term#{}",
                  state::display_clock_reading(now), state::display_clock_reading(change.deadline), term);
}

// Runs ahead of log application and replication in the same pass, so a removal appended here is
// already in the log when they look at it. A cluster map that cannot be pushed is the one error it
// returns.
errors::Result<void, NodeError> leader_duties(ClusterNode& node, ClockReading now, const Delivery& delivery) {
    state::NodeState& state = node.state;
    if (state::has_passed(node.last_auto_remove.plus(state.settings.remove_interval), now)) {
        // Stamped whether or not a candidate turns up, which limits the search to once per remove
        // interval.
        node.last_auto_remove = now;
        if (auto candidate = state::auto_remove_candidate(state)) {
            // Appended directly, not through propose: there is no LogAdded event and no completion
            // to track. A failed append is dropped, and the next search comes an interval later.
            TYRN_LOG_INFO(internal, "auto remove node@{}", *candidate);
            (void)state::append_new_log(state, ClusterLog::RemoveNode{*candidate});
        }
    }
    // However many Hellos one delivery holds, a single cluster map answers them.
    const bool hello = std::any_of(delivery.sys.begin(), delivery.sys.end(), [](const ReceivedSys& sys) {
        return sys.message.get_if<state::SysMessage::Hello>() != nullptr;
    });
    if (hello) {
        TYRN_LOG_INFO(internal, "hello received, sending cluster map");
        if (auto pushed = node.transport->push_sys(state::SysMessage::ClusterMap{cluster_map_snapshot(node)});
            !pushed) {
            return std::unexpected(NodeError(nev::UdpSend{std::move(pushed.error())}));
        }
    }
    return {};
}

}  // namespace

// A failed send is ignored, so the node keeps working after the holder has dropped its event
// receiver.
void emit(ClusterNode& node, NodeEvent event) { (void)node.events.send(std::move(event)); }

// Builds an independent copy from two sources: addresses come from the applied map, progress
// details from the node state. A member without a state record keeps the info its map entry
// already has.
ClusterMap cluster_map_snapshot(const ClusterNode& node) {
    ClusterMap map;
    map.leader = state::current_leader(node.state);
    map.nodes = node.map;
    for (auto& [id, address] : map.nodes) {
        if (auto found = node.state.nodes.find(id); found != node.state.nodes.end()) address.info = found->second.node;
    }
    return map;
}

// Lets the holder of a snapshot keep it current from the event stream. Added, ready and down
// events carry the full address record and replace the whole entry, so applying one twice changes
// nothing; events that do not concern the map are ignored.
void cluster_map_apply_event(ClusterMap& map, const NodeEvent& event) {
    std::visit(errors::Overloaded{
                   [&](const NodeEvent::NodeAdded& e) { map.nodes[e.address.id] = e.address; },
                   [&](const NodeEvent::VelkNodeReady& e) { map.nodes[e.address.id] = e.address; },
                   [&](const NodeEvent::VelkNodeDown& e) { map.nodes[e.address.id] = e.address; },
                   [&](const NodeEvent::NodeRemoved& e) {
                       // Without this the map would go on naming a leader it no longer lists.
                       if (map.leader == e.address.id) map.leader = NodeId{};
                       map.nodes.erase(e.address.id);
                   },
                   [&](const NodeEvent::LeaderLost&) { map.leader = NodeId{}; },
                   [&](const NodeEvent::LeaderChanged& e) { map.leader = e.leader; },
                   [](const auto&) {},
               },
               event.variant());
}

// The check comes first and changes nothing, so a refused entry leaves neither a log record nor an
// event.
errors::Result<Accepted, NodeError> propose(ClusterNode& node, ClusterLog entry) {
    if (auto refused = check_proposal(node, entry)) return std::unexpected(std::move(*refused));
    auto appended = state::append_new_log(node.state, entry);
    if (!appended) return std::unexpected(NodeError(nev::PushLog{std::move(appended.error())}));
    // Announced after the append because the index and term come from its result; the entry is
    // moved here, at its last use.
    emit(node, NodeEvent::LogAdded{state::Log{appended->index, appended->term, Term{}, std::move(entry)}});
    return Accepted{appended->index, appended->term};
}

// Filters commands during a leader change. A refused proposal has its reply and completion
// answered here and yields nothing; other commands come back for normal handling. VelkDown and
// LeaderReady proposals are among those let through, as are Stop and the queries.
std::optional<NodeCommand> reject_command(NodeCommand command) {
    auto refuse_it = [](auto& proposal) {
        refuse(proposal.reply, proposal.completion, NodeError(nev::LogNotCommitted{}));
        return true;
    };
    const bool refused = std::visit(
        errors::Overloaded{
            [&](NodeCommand::ProposeAddNode& c) {
                // Has its own arm because this reply carries a NewNode result, which refuse()
                // cannot build.
                answer(c.reply, errors::Result<NewNode, NodeError>(std::unexpected(NodeError(nev::LogNotCommitted{}))));
                answer(c.completion, Completion{true, Term{}});
                return true;
            },
            [&](NodeCommand::ProposeVelkReady& c) { return refuse_it(c); },
            [&](NodeCommand::ProposeRemoveNode& c) { return refuse_it(c); },
            [&](NodeCommand::ProposeLeader& c) { return refuse_it(c); },
            [&](NodeCommand::ProposeConfig& c) { return refuse_it(c); },
            [](auto&) { return false; },
        },
        command.variant());
    if (refused) return std::nullopt;
    return command;
}

// Runs each command to its end without suspending, so no delivery pass can come between a
// proposal's append and the queueing of its completion.
void handle_command(ClusterNode& node, NodeCommand command, PendingQueue& pending) {
    state::NodeState& state = node.state;
    std::visit(
        errors::Overloaded{
            [&](NodeCommand::Stop&) {
                emit(node, NodeEvent::Stopped{});
                // Just raises the flag; the node loop sees it before its next wait and does the
                // teardown.
                node.stopped = true;
            },
            [&](NodeCommand::ProposeAddNode& c) {
                // The id is derived from the commit index: at commit index 7 the new node gets id
                // 9. check_proposal refuses it if the map already holds that id.
                const NodeId new_id{state.commit_index.value + 2};
                auto accepted = propose(node, ClusterLog::AddNode{new_id, c.role, c.ip});
                if (!accepted) {
                    answer(c.reply, errors::Result<NewNode, NodeError>(std::unexpected(std::move(accepted.error()))));
                    answer(c.completion, Completion{true, Term{}});
                    return;
                }
                // Collected after the append, so the log copy is taken with the AddNode entry
                // already in place.
                NewNode joined{new_id,
                               accepted->term,
                               accepted->index,
                               state::buffered_logs(state.log),
                               cluster_map_snapshot(node),
                               state.settings};
                pending.push_back(PendingCompletion{accepted->index, accepted->term, std::move(c.completion)});
                answer(c.reply, errors::Result<NewNode, NodeError>(std::move(joined)));
            },
            [&](NodeCommand::ProposeVelkReady& c) {
                propose_and_track(node, pending, ClusterLog::VelkReady{c.id, c.db_port, c.api_port}, c.reply,
                                  c.completion);
            },
            [&](NodeCommand::ProposeVelkDown& c) {
                propose_and_track(node, pending, ClusterLog::VelkDown{c.id}, c.reply, c.completion);
            },
            [&](NodeCommand::ProposeRemoveNode& c) {
                propose_and_track(node, pending, ClusterLog::RemoveNode{c.id}, c.reply, c.completion);
            },
            [&](NodeCommand::ProposeLeaderReady& c) {
                propose_and_track(node, pending, ClusterLog::LeaderReady{c.id}, c.reply, c.completion);
            },
            [&](NodeCommand::ProposeConfig& c) {
                propose_and_track(node, pending, ClusterLog::UpdateConfiguration{c.config}, c.reply, c.completion);
            },
            [&](NodeCommand::ProposeLeader& c) {
                // Computed once and used twice, in the log entry and in the change record, so that
                // both name the same term for the successor.
                const Term term = state::next_term(state.term);
                auto accepted = propose(node, ClusterLog::SetLeader{c.id, term});
                if (!accepted) {
                    refuse(c.reply, c.completion, std::move(accepted.error()));
                    return;
                }
                // Set after acceptance, so a refused proposal does not start the command filter.
                // The deadline can stay empty because change_leader_timeout ignores it in the
                // WaitingForCommit phase.
                node.change_leader = state::ChangeLeader{
                    c.id, accepted->index, term, state::ChangeLeader::Phase::WaitingForCommit, {}};
                pending.push_back(PendingCompletion{accepted->index, accepted->term, std::move(c.completion)});
                answer(c.reply, errors::Result<Accepted, NodeError>(*accepted));
            },
            [&](NodeCommand::GetConfig& c) { answer(c.reply, state.settings); },
            [&](NodeCommand::SetMissingVelk& c) { state.missing_velk = std::move(c.ids); },
            [&](NodeCommand::GetClusterMap& c) {
                answer(c.reply, OwnClusterMap{state.own_id, cluster_map_snapshot(node)});
            },
            [&](NodeCommand::GetInfo& c) {
                answer(c.reply,
                       ClusterInfo{state.term, state.applied_index, state::buffered_logs(state.log), state.settings});
            },
        },
        command.variant());
}

void dispatch_command(ClusterNode& node, NodeCommand command, PendingQueue& pending) {
    if (node.change_leader.phase != state::ChangeLeader::Phase::Idle) {
        auto passed = reject_command(std::move(command));
        if (!passed) return;
        handle_command(node, std::move(*passed), pending);
        return;
    }
    handle_command(node, std::move(command), pending);
}

// Rebuilt at each use, so it shows the indexes and leader of that moment. The values are given by
// position and must follow the field order of state::Node.
state::Node own_header(const ClusterNode& node) {
    const state::NodeState& state = node.state;
    return state::Node{
        state.own_id,  state.commit_index, state.applied_index, state.log.minimum_index, state::current_leader(state),
        state.missing, state.missing_velk};
}

// The filter pairs a message with its source by position, hence the equal lengths. It has to run
// before delivery_pass, which records and handles whatever messages remain.
void check_senders(ClusterNode& node, Delivery& delivery) {
    if (delivery.sources.size() != delivery.messages.size()) return;
    node.sender_check.filter(delivery.messages, delivery.sources, node.map);
}

// An empty delivery goes through the same steps, which is how timeouts, replication retries and
// timers advance while nothing arrives. An error from the leader duties ends the pass before logs
// are applied or RPCs placed.
errors::Result<void, NodeError> delivery_pass(ClusterNode& node, ClockReading now, const Delivery& delivery) {
    state::NodeState& state = node.state;
    // Done before the messages, so that they are judged against the raised term.
    change_leader_timeout(node, now);
    for (const state::ReceivedMessage& message : delivery.messages) {
        node.traffic.push(TrafficRecord{TrafficRecord::Direction::Received, message.header, message.rpc});
    }
    // A copy, because handling the messages may change the set it is compared with.
    const NodeSet missing_before = state.missing;
    state::NoticeList notices;
    state::node_handle_message(state, now, delivery.messages, node.outgoing, notices);
    report_missing_changes(node, missing_before);
    // The leader a message names is reported before the log that follows it is
    // applied, so that a holder never sees the new leader's entries under the old one.
    take_notices(node, notices);
    // Asked after the messages, which may have changed the leader, and asked again below because
    // applied entries may change it too.
    if (state::is_leader(state)) {
        if (auto done = leader_duties(node, now, delivery); !done) return done;
    }
    state::EventList applied;
    state::apply_logs(state::ApplyTarget{state, node.map, node.change_leader, applied, node.stopped}, now);
    for (NodeEvent& event : applied) emit(node, std::move(event));
    if (state::is_leader(state) &&
        state::log_buffer_replicate(state.log, now, state.term, state.settings.replication_retry_interval,
                                    *node.transport)) {
        // Stamped ahead of cluster_timers, which works on the same state and so finds this pass's
        // replication already counted.
        state.last_sent = now;
    }
    state::cluster_timers(state, now, node.outgoing, notices);
    take_notices(node, notices);
    // Taken after the logs are applied, so the traffic records show this pass's progress.
    const state::Node header = own_header(node);
    for (const state::Rpc& rpc : node.outgoing) {
        // This places the RPC in the transport; run_pass sends the batch once the pass has
        // returned.
        state::send_rpc(*node.transport, rpc);
        node.traffic.push(TrafficRecord{TrafficRecord::Direction::Sent, header, rpc});
    }
    node.outgoing.clear();
    return {};
}

// Stops at the first entry not yet applied, relying on proposals being queued in log order. With
// 12 applied and 11, 12 and 14 waiting, the first two are answered and 14 stays.
void answer_completions(ClusterNode& node, PendingQueue& pending) {
    while (!pending.empty() && pending.front().index <= node.state.applied_index) {
        PendingCompletion done = std::move(pending.front());
        pending.pop_front();
        // An index alone does not prove that our entry survived: if we proposed index 12 in term 3
        // and the log holds term 4 there, another entry took its place. An entry the buffer no
        // longer holds also counts as failed.
        const state::BufferedLog* held = state::log_get(node.state.log, done.index);
        const bool failed = held == nullptr || held->term != done.term;
        answer(done.completion, Completion{failed, node.state.term});
    }
}

}  // namespace kolda::cluster
