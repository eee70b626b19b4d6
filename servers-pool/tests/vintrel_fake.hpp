#pragma once
// A vintrel cluster played by the test, for the pool's vintrel tests: each
// join takes the next scripted outcome (a membership, a failure, or a wait
// until the test releases it). A membership's watch senders and the node's
// command receiver stay with the test, which drives the watches by hand.
//
//   FakeVintrel fake({FakeVintrel::member(primary), FakeVintrel::fail()});
//   auto cluster = co_await cluster::cluster_init(settings, fake.join());
//   fake.membership(0).primary.send(other);     // a leader change
//   fake.membership(0).close();                 // the membership ends

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "servers_pool/cluster/vintrel_side.hpp"

namespace servers_pool::testing {

struct FakeMembership {
    std::optional<cluster::MasterWatchSender> primary;
    std::optional<cluster::ReplicaWatchSender> replicas;
    std::optional<cluster::ReadonlyWatchSender> readonly;
    kolda::cluster::CommandReceiver commands;

    // Drops the senders in the watch task's order: read-only, primary, replicas.
    void close();
    // Whether the node was sent its stop command.
    bool told_to_stop();
};

class FakeVintrel {
public:
    struct Outcome {
        enum class Kind { Member, Fail } kind = Kind::Member;
        bool wait_for_release = false;
        std::optional<server::Address> primary;
        cluster::VintrelReplicaSet replicas;
        cluster::ReadonlySet readonly;
    };
    static Outcome member(std::optional<server::Address> primary, cluster::VintrelReplicaSet replicas = {},
                          cluster::ReadonlySet readonly = {});
    static Outcome fail();
    // Waits until release(), then joins as `then` says.
    static Outcome wait(Outcome then);

    explicit FakeVintrel(std::vector<Outcome> script);

    // The join function: takes the next outcome (the last repeats).
    cluster::VintrelJoin join();

    int calls() const;
    void release();
    // The membership made by the n-th successful join (from 0).
    FakeMembership& membership(std::size_t n);
    std::size_t memberships() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::deque<Outcome> script;
        std::vector<std::shared_ptr<FakeMembership>> members;
        int calls = 0;
        std::atomic<bool> released{false};
    };
    std::shared_ptr<State> state_;
};

// A TcpFixed address on loopback.
server::Address loopback_address(std::uint16_t port);

}  // namespace servers_pool::testing
