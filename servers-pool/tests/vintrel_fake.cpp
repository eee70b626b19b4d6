// The test's stand-in for a vintrel cluster: scripted joins and hand-driven watches.
#include "vintrel_fake.hpp"

#include <stdexcept>

#include "connection/address.hpp"
#include "runtime/time.hpp"

namespace servers_pool::testing {

// Resetting an optional destroys its sender, which ends that watch for its receivers. The senders
// must not be used afterwards, but `commands` stays open, so told_to_stop() still works.
void FakeMembership::close() {
    readonly.reset();
    primary.reset();
    replicas.reset();
}

// Consumes what it reads: commands before the Stop are dropped, and the Stop itself is taken, so a
// second call returns true only if another one was sent.
bool FakeMembership::told_to_stop() {
    while (auto command = commands.try_recv()) {
        if (command->get_if<kolda::cluster::NodeCommand::Stop>() != nullptr) {
            return true;
        }
    }
    return false;
}

FakeVintrel::Outcome FakeVintrel::member(std::optional<server::Address> primary, cluster::VintrelReplicaSet replicas,
                                         cluster::ReadonlySet readonly) {
    return Outcome{Outcome::Kind::Member, false, std::move(primary), std::move(replicas), std::move(readonly)};
}

FakeVintrel::Outcome FakeVintrel::fail() { return Outcome{Outcome::Kind::Fail, false, std::nullopt, {}, {}}; }

FakeVintrel::Outcome FakeVintrel::wait(Outcome then) {
    then.wait_for_release = true;
    return then;
}

// The script needs at least one outcome, since a join reads its front without checking.
FakeVintrel::FakeVintrel(std::vector<Outcome> script) : state_(std::make_shared<State>()) {
    state_->script.assign(script.begin(), script.end());
}

cluster::VintrelJoin FakeVintrel::join() {
    // The join function shares the state and does not refer to the fake, so it may outlive it.
    std::shared_ptr<State> state = state_;
    return [state](const config::VintrelConfig&) -> boost::asio::awaitable<cluster::VintrelJoinResult> {
        Outcome outcome;
        {
            // The lock ends before the first co_await, as a coroutine may resume on another
            // thread. The call is counted here, so joins that wait or fail count too.
            std::lock_guard lock(state->mutex);
            ++state->calls;
            outcome = state->script.front();
            // The last outcome is kept: a script of A, B plays A, B, B and so on.
            if (state->script.size() > 1) {
                state->script.pop_front();
            }
        }
        // The flag is never cleared, so after one release() later waiting outcomes go through at
        // once.
        while (outcome.wait_for_release && !state->released.load()) {
            co_await runtime::sleep(std::chrono::milliseconds(10));
        }
        if (outcome.kind == Outcome::Kind::Fail) {
            namespace rest = kolda::rest::client;
            co_return std::unexpected(cluster::VintrelError(cluster::vintrel_error_variants::GetReadonlyStatements{
                rest::Error(rest::error_variants::BadRequest{"scripted failure"})}));
        }
        // Each watch starts with the value that the handle also carries, so the two agree until
        // the test sends something.
        auto [primary_tx, primary_rx] = runtime::watch::channel<cluster::MasterWatchValue>(outcome.primary);
        auto [replicas_tx, replicas_rx] = runtime::watch::channel<cluster::VintrelReplicaSet>(outcome.replicas);
        auto [readonly_tx, readonly_rx] = runtime::watch::channel<cluster::ReadonlySet>(outcome.readonly);
        auto [commands_tx, commands_rx] = runtime::mpsc::unbounded<kolda::cluster::NodeCommand>();
        auto membership = std::make_shared<FakeMembership>(FakeMembership{
            std::move(primary_tx), std::move(replicas_tx), std::move(readonly_tx), std::move(commands_rx)});
        {
            std::lock_guard lock(state->mutex);
            // Stored before the handle is returned, so a caller that has its handle can already
            // reach the membership. Failed joins add none and do not shift the numbering.
            state->members.push_back(std::move(membership));
        }
        co_return cluster::VintrelHandle{outcome.primary,  std::move(primary_rx),  std::move(replicas_rx),
                                         outcome.readonly, std::move(readonly_rx), std::move(commands_tx)};
    };
}

int FakeVintrel::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

void FakeVintrel::release() { state_->released.store(true); }

// The reference stays good when later joins grow the vector, because the elements are pointers.
// The lock covers the lookup only, not the use of the membership.
FakeMembership& FakeVintrel::membership(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    if (n >= state_->members.size()) {
        throw std::out_of_range("no such membership");
    }
    return *state_->members[n];
}

std::size_t FakeVintrel::memberships() const {
    std::lock_guard lock(state_->mutex);
    return state_->members.size();
}

server::Address loopback_address(std::uint16_t port) {
    return server::Address(server::TcpFixed{*connection::IpSocketAddress::parse("127.0.0.1:" + std::to_string(port))});
}

}  // namespace servers_pool::testing
