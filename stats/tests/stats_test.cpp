/*
 * Runs the real actor, handles and registrations on a runtime and checks the states a handle shows
 * and the log lines failures leave. Most tests follow one order: create the Stats, take its sender
 * and a handle, and only then move it into the spawned actor, since both are read from the object
 * itself. Results are gathered inside the coroutine and compared after block_on() returns. Two
 * tests replace the clock with a shared instant they advance by hand, so that the refresh interval
 * passes without waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "stats/stats.hpp"

namespace {

using boost::asio::awaitable;
using connection::ConnectionAddress;
using connection::IpSocketAddress;
using stats::ConnectionStats;
using stats::ServerState;

ConnectionAddress tcp(std::uint16_t port) { return IpSocketAddress::v4({127, 0, 0, 1}, port); }
ConnectionStats client_at(std::uint16_t port) { return ConnectionStats{tcp(port)}; }

class StatsTest : public ::testing::Test {
protected:
    std::size_t lines_with(const std::string& text) const { return log_.count_containing(text); }

    logging::LogCapture log_{logging::Level::Trace};
    // Declared after the capture and so destroyed before it: the capture is still there for
    // whatever is logged while the runtime shuts down.
    runtime::Runtime rt_{2};
    // Refers into log_, which therefore has to be declared first.
    const std::shared_ptr<logging::MemorySink>& sink_ = log_.sink();
};

TEST_F(StatsTest, IdsCountFromZeroAndAnUndeliveredRegistrationGivesItsIdBack) {
    auto result = rt_.block_on([]() -> awaitable<std::vector<std::uint64_t>> {
        stats::Stats state = stats::Stats::create();
        stats::StatsSender sender = state.sender();
        stats::StatsHandle handle(state);
        auto actor = runtime::spawn(stats::stats_actor(std::move(state)));

        std::vector<std::uint64_t> ids;
        auto first = co_await stats::register_client(sender, client_at(1));
        auto second = co_await stats::register_client(sender, client_at(2));
        auto backend = co_await stats::register_backend(sender, ServerState::establishing(tcp(5432)));
        ids.push_back(first->id());
        ids.push_back(second->id());
        ids.push_back(backend->id());

        // A requester that is gone before the reply: its entry and id are undone.
        {
            // Moving the receiver into an inner scope destroys it before the request is sent, so
            // the actor's reply is bound to fail.
            auto reply = runtime::oneshot::channel<stats::ClientRegistration>();
            { auto gone = std::move(reply.second); }
            stats::RegisterClient request{ConnectionStats{tcp(3)}, std::move(reply.first)};
            (void)sender.send(stats::StatsMessage(std::move(request)));
        }
        // Queued behind the undeliverable request, so the actor has already undone that one when
        // it picks this id.
        auto third = co_await stats::register_client(sender, client_at(4));
        ids.push_back(third->id());

        co_await handle.update();
        for (const auto& client : handle.clients()) {
            ids.push_back(client.address.as_tcp()->port());
        }
        actor.abort();
        co_return ids;
    });
    ASSERT_TRUE(result.has_value());
    // Clients get 0 and 1, and the backend gets 0 from its own counter. The lost request took 2
    // and gave it back, so the next client is 2 again. The last three numbers are the listed ports
    // in id order: 1, 2 and 4, without the lost client's 3.
    EXPECT_EQ(*result, (std::vector<std::uint64_t>{0, 1, 0, 2, 1, 2, 4}));
    EXPECT_EQ(lines_with("Unable to send client registration"), 1U);
}

TEST_F(StatsTest, StatesFollowTheBackendAndDroppedRegistrationsLeave) {
    auto result = rt_.block_on([]() -> awaitable<std::vector<std::string>> {
        stats::Stats state = stats::Stats::create();
        stats::StatsSender sender = state.sender();
        stats::StatsHandle handle(state);
        auto actor = runtime::spawn(stats::stats_actor(std::move(state)));
        std::vector<std::string> seen;
        auto record = [&] {
            std::string text;
            for (const auto& client : handle.clients()) text += client.debug_string() + ";";
            text += " | ";
            for (const auto& server : handle.servers()) text += server.debug_string() + ";";
            seen.push_back(text);
        };

        auto client = co_await stats::register_client(sender, client_at(40000));
        auto backend = co_await stats::register_backend(sender, ServerState::establishing(tcp(5432)));
        co_await handle.update();
        record();
        // Same address as registered, so this goes into the status cell; the update below finds it
        // through the snapshot's overlay.
        backend->set_status(ServerState::waiting(tcp(5432)));
        co_await handle.update();
        record();
        backend->set_status(ServerState::active(tcp(5432)));
        co_await handle.update();
        record();
        // Destroying the registration queues its unregister message. The line below does the same
        // for the backend by replacing the result's value with an error. Both messages are ahead
        // of the next snapshot request in the channel, so one update shows both gone.
        client.reset();
        backend = std::unexpected(stats::StatsTerminated());
        co_await handle.update();
        record();
        actor.abort();
        co_return seen;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (std::vector<std::string>{
                           "ConnectionStats { address: 127.0.0.1:40000 }; | Establishing(127.0.0.1:5432);",
                           "ConnectionStats { address: 127.0.0.1:40000 }; | "
                           "Waiting(ConnectionStats { address: 127.0.0.1:5432 });",
                           "ConnectionStats { address: 127.0.0.1:40000 }; | "
                           "Active(ConnectionStats { address: 127.0.0.1:5432 });",
                           " | ",
                       }));
}

// With the actor gone, every update that asks for a snapshot logs its
// failure: the log shows which updates asked.
TEST_F(StatsTest, RefreshSkipsOnlyAfterFiveQuietSeconds) {
    // The handle's clock reads this shared instant, so the loop sets the time exactly.
    auto now = std::make_shared<runtime::Instant>(runtime::Instant{});
    struct Step {
        std::chrono::milliseconds at;
        bool change_before;
        bool asks;
    };
    // Times count from the handle's creation at 0. A skipped update does not move the time of the
    // last request: after the skip at 7 s that is still 1 s, and only the request at 13 s moves it
    // on. The last step shows that the limit itself counts as passed, as 18.5 s less 13.5 s is
    // exactly 5 s.
    const std::vector<Step> steps{
        {std::chrono::milliseconds(1000), false, true},    // within 5 s of creation
        {std::chrono::milliseconds(7000), false, false},   // 6 s quiet
        {std::chrono::milliseconds(13000), true, true},    // 6 s, but something changed
        {std::chrono::milliseconds(13500), false, true},   // within 5 s
        {std::chrono::milliseconds(18500), false, false},  // exactly 5 s quiet
    };
    auto result = rt_.block_on([&]() -> awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> failures;
        stats::Stats state = stats::Stats::create();
        auto clock = [now] { return *now; };
        stats::StatsHandle handle(state, clock);
        // Taken before the Stats object is destroyed: the counter is shared with the handle, so
        // raising it here stands in for a change made by the actor.
        auto changes = state.changes();
        { stats::Stats gone = std::move(state); }
        for (const auto& step : steps) {
            *now = runtime::Instant{} + step.at;
            if (step.change_before) {
                changes->fetch_add(1);
            }
            co_await handle.update();
            // A running total, not a count per step.
            failures.push_back(lines_with("Statistics update failed: Statistics backend has terminated"));
        }
        co_return failures;
    });
    ASSERT_TRUE(result.has_value());
    std::size_t expected = 0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        // Adds up the steps that ask, which gives 1, 1, 2, 3, 3; a skipped step repeats the total
        // before it.
        expected += steps[k].asks ? 1 : 0;
        EXPECT_EQ((*result)[k], expected) << "step " << k;
    }
}

// Waiting and Active at the registered address go into the registration's
// status cell, not the channel; a snapshot shows the newest state either
// way, and a cell written after five quiet seconds still makes the next
// update ask.
TEST_F(StatsTest, StatusCellsShowTheNewestStateWithoutMessages) {
    auto now = std::make_shared<runtime::Instant>(runtime::Instant{});
    auto result = rt_.block_on([&]() -> awaitable<std::vector<std::string>> {
        stats::Stats state = stats::Stats::create();
        stats::StatsSender sender = state.sender();
        stats::StatsHandle handle(state, [now] { return *now; });
        auto actor = runtime::spawn(stats::stats_actor(std::move(state)));
        std::vector<std::string> seen;
        auto backend = co_await stats::register_backend(sender, ServerState::establishing(tcp(5432)));
        // The first entry is the state the backend is registered with, so the loop does not send
        // it. The Error goes by message and resets the cell, or the Active written before it would
        // still override it. The last step resets the cell in the same way, so that the Waiting at
        // port 5432 does not hide the Active at port 5433.
        const std::vector<ServerState> steps{
            ServerState::establishing(tcp(5432)),     ServerState::active(tcp(5432)),
            ServerState::error(tcp(5432), "refused"), ServerState::waiting(tcp(5432)),
            ServerState::active(tcp(5433)),  // another address: a message
        };
        // Six quiet seconds before each cell write; a message is followed
        // within five (the counter it moves may not have moved yet).
        const int gaps[] = {6, 6, 1, 6, 1};
        for (std::size_t i = 0; i < steps.size(); ++i) {
            *now += std::chrono::seconds(gaps[i]);
            if (i > 0) backend->set_status(steps[i]);
            co_await handle.update();
            const auto servers = handle.servers();
            // Exactly one backend is expected; a missing or additional one shows up as "?" in the
            // comparison.
            seen.push_back(servers.size() == 1 ? servers[0].debug_string() : "?");
        }
        actor.abort();
        co_return seen;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (std::vector<std::string>{
                           "Establishing(127.0.0.1:5432)",
                           "Active(ConnectionStats { address: 127.0.0.1:5432 })",
                           "Error(127.0.0.1:5432, \"refused\")",
                           "Waiting(ConnectionStats { address: 127.0.0.1:5432 })",
                           "Active(ConnectionStats { address: 127.0.0.1:5433 })",
                       }));
}

// Registers one client and one backend while the actor runs, then stops it and tries each
// operation again: registrations fail, a status change only warns, and a failed update leaves the
// handle's earlier copy in place.
TEST_F(StatsTest, AGoneActorFailsRegistrationsAndKeepsTheSnapshot) {
    auto result = rt_.block_on([]() -> awaitable<std::string> {
        stats::Stats state = stats::Stats::create();
        stats::StatsSender sender = state.sender();
        stats::StatsHandle handle(state);
        auto actor = runtime::spawn(stats::stats_actor(std::move(state)));
        auto client = co_await stats::register_client(sender, client_at(7));
        auto backend = co_await stats::register_backend(sender, ServerState::establishing(tcp(5432)));
        co_await handle.update();

        actor.abort();
        // abort() alone may return while the actor is still running; joining makes sure it has
        // ended before the late calls are tried.
        co_await actor.join();
        std::string outcome;
        auto late_client = co_await stats::register_client(sender, client_at(8));
        auto late_backend = co_await stats::register_backend(sender, ServerState::establishing(tcp(5433)));
        outcome += late_client ? "client;" : "no client;";
        outcome += late_backend ? "backend;"
                                : late_backend.error().message() + ";" + late_backend.error().debug_string() + ";";
        // The registration outlives the actor. Its cell is still there, but the `gone` flag makes
        // the call warn and return before writing it.
        backend->set_status(ServerState::active(tcp(5432)));
        co_await handle.update();
        outcome += std::to_string(handle.clients().size()) + "," + std::to_string(handle.servers().size());
        co_return outcome;
    });
    ASSERT_TRUE(result.has_value());
    // The closing "1,1" is the client and the backend from the update made before the abort; the
    // late ones at ports 8 and 5433 never got in.
    EXPECT_EQ(*result, "no client;Statistics backend has terminated;Terminated;1,1");
    // Exactly one: the registrations' destructors also send to the closed channel, but ignore the
    // failure without logging.
    EXPECT_EQ(lines_with("[WARN] [stats] Unable to change status of a backend."), 1U);
    EXPECT_EQ(lines_with("[ERROR] [stats] Statistics update failed: Statistics backend has terminated"), 1U);
}

}  // namespace
