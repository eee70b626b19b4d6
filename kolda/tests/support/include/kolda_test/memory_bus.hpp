#pragma once
// An in-memory multicast group for consensus nodes in one process: every
// datagram goes through the real encoder and decoder and reaches every
// joined endpoint, the sender included, unless a partition separates them.
// `BusCluster` drives several nodes on a manual clock, one pass each per step.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "kolda/cluster/node.hpp"
#include "kolda/cluster/transport.hpp"
#include "kolda/state/commands.hpp"
#include "kolda_test/state_fixture.hpp"

namespace kolda_test {

using namespace kolda::cluster;

class MemoryBus;

// One node's end of the bus: its send batch and its inbox.
class BusEndpoint final : public NodeTransport {
public:
    BusEndpoint(std::shared_ptr<MemoryBus> bus, std::uint64_t id, std::size_t slots, std::size_t slot_size);

    errors::Result<void, kolda::udp::UdpSenderError> push_rpc(const Rpc& rpc) override;
    errors::Result<void, kolda::udp::UdpSenderError> push_sys(const SysMessage& message) override;
    boost::asio::awaitable<errors::Result<void, kolda::udp::UdpSenderError>> send_batch(const Node& header) override;
    errors::Result<void, errors::BoxedError> leave() override;

    // Sends the batch at once (what send_batch does).
    errors::Result<void, kolda::udp::UdpSenderError> flush(const Node& header);
    // Decodes what arrived since the last call.
    Delivery take();
    // Whether anything waits in the inbox.
    bool has_mail() const;
    bool left() const;

private:
    friend class MemoryBus;
    struct Datagram {
        bool sys = false;
        std::vector<std::uint8_t> bytes;
    };
    // Outlives the endpoint while a receiver task reads it.
    struct Inbox {
        std::mutex mutex;
        std::vector<Datagram> datagrams;
        bool left = false;
    };
    void deliver(Datagram datagram);
    static Delivery take_from(Inbox& inbox);

    std::shared_ptr<MemoryBus> bus_;
    std::uint64_t id_;
    std::size_t slots_;
    std::size_t slot_size_;
    std::vector<Datagram> batch_;  // payloads waiting for the header
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();

public:
    // A receiver for the node loop: every `period` one delivery of what arrived.
    std::function<void(DeliverySender, std::chrono::milliseconds)> receiver();
};

// A transport factory that joins the bus as `id`.
TransportFactory bus_transport(std::shared_ptr<MemoryBus> bus, std::uint64_t id);

class MemoryBus : public std::enable_shared_from_this<MemoryBus> {
public:
    static std::shared_ptr<MemoryBus> make() { return std::shared_ptr<MemoryBus>(new MemoryBus()); }

    std::unique_ptr<BusEndpoint> join(std::uint64_t id, std::size_t slots = 256, std::size_t slot_size = 16384);
    // From now on datagrams pass only between endpoints of the same side.
    void partition(std::set<std::uint64_t> side);
    void heal();
    std::size_t sent() const;
    // Endpoints that have not left.
    std::size_t joined() const;

private:
    friend class BusEndpoint;
    MemoryBus() = default;
    void publish(std::uint64_t from, const BusEndpoint::Datagram& datagram);
    void forget(BusEndpoint* endpoint);

    mutable std::mutex mutex_;
    std::vector<BusEndpoint*> endpoints_;
    std::optional<std::set<std::uint64_t>> side_;
    std::size_t sent_ = 0;
};

// A velk address 10.0.0.<id> with a database port.
kolda::state::NodeAddress velk_address(std::uint64_t id);
// A pooler address 10.0.1.<id>.
kolda::state::NodeAddress tyrn_address(std::uint64_t id);

// Nodes on one bus, stepped on a manual clock.
class BusCluster {
public:
    explicit BusCluster(kolda::state::config::Config settings = {});

    // A voter of a fresh cluster whose map holds every voter added so far and
    // `all_voters` (test-only: a real node starts as a listener).
    void add_voter(std::uint64_t id, std::vector<std::uint64_t> all_voters);
    // A listener started from a join record, as the pooler's node starts.
    void add_listener(const NewNode& joined, kolda::cluster::NodeConfig settings);

    // One pass on every running node at the current time, then `advance_ms`.
    void step(std::int64_t advance_ms = 100);
    // Steps until `done()` or `limit_ms` of cluster time; true when done.
    template <typename F>
    bool run_until(F done, std::int64_t limit_ms, std::int64_t advance_ms = 100) {
        for (std::int64_t t = 0; t <= limit_ms; t += advance_ms) {
            if (done()) return true;
            step(advance_ms);
        }
        return done();
    }

    // The node with that id; nodes that ended stay readable.
    ClusterNode& node(std::uint64_t id);
    bool running(std::uint64_t id) const;
    // Stops stepping a node (it goes silent) and takes it off the bus.
    void crash(std::uint64_t id);
    // Hands a command to a node as its loop would, with its pending queue.
    void command(std::uint64_t id, NodeCommand command);
    // Every event a node emitted so far, in order.
    std::vector<NodeEvent>& events(std::uint64_t id);
    // The leader every running voter agrees on, or 0.
    std::uint64_t agreed_leader() const;
    MemoryBus& bus() { return *bus_; }
    kolda::state::ClockReading now() const { return now_; }

private:
    struct Member {
        std::optional<ClusterNode> node;
        BusEndpoint* endpoint = nullptr;
        std::optional<EventReceiver> events;
        std::vector<NodeEvent> seen;
        PendingQueue pending;
        bool running = true;
    };
    void collect(Member& member);

    kolda::state::config::Config settings_;
    std::shared_ptr<MemoryBus> bus_ = MemoryBus::make();
    std::map<std::uint64_t, Member> members_;
    kolda::state::ClockReading now_ = at_ms(0);
};

}  // namespace kolda_test
