// Taking idle backends: the requester's own loop first, otherwise the backend
// idle longest, and the queue stays in order of last use; joining the lane;
// counting records with waiting requests.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "backend_fixture.hpp"
#include "servers_pool/server/shared.hpp"

namespace servers_pool::server {
namespace {

TEST(IdleQueue, TheRequestersLoopFirstThenTheOldest) {
    testing::BackendFixture backends;
    boost::asio::io_context first_loop, second_loop, other_loop;
    // The queue, oldest first: backends 0 and 2 on the first loop, 1 and 3 on the second.
    const std::vector<boost::asio::io_context*> placed{&first_loop, &second_loop, &first_loop, &second_loop};
    struct Case {
        const char* name;
        boost::asio::io_context* near;
        std::vector<std::size_t> taken;
    };
    const Case cases[] = {
        {"no loop given", nullptr, {0, 1, 2, 3}},
        {"first loop", &first_loop, {0, 2, 1, 3}},
        {"second loop", &second_loop, {1, 3, 0, 2}},
        {"a loop without backends", &other_loop, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        ServerShared server(Address::tcp("db", 5432), std::make_shared<ServerSharedState>(), {});
        std::vector<std::uint64_t> ids;
        for (auto* loop : placed) {
            BackendBox backend = backends.make_box(0, loop);
            ids.push_back(backend->id);
            add_idle_backend(server.state(), std::move(backend));
        }
        const Loop near = c.near == nullptr ? nullptr : loop_of(c.near->get_executor());
        std::vector<std::size_t> taken;
        for (std::size_t i = 0; i < placed.size(); ++i) {
            runtime::AbortHandle session;
            BackendBox backend = take_idle_backend(server, session, TakeFor::Taker, near);
            ASSERT_TRUE(backend) << c.name;
            taken.push_back(static_cast<std::size_t>(std::find(ids.begin(), ids.end(), backend->id) - ids.begin()));
        }
        EXPECT_EQ(taken, c.taken) << c.name;
        runtime::AbortHandle session;
        EXPECT_FALSE(take_idle_backend(server, session, TakeFor::Taker, near)) << c.name;
    }
}

// A request joining the open lane takes a backend that is idle, whatever the
// server holds; finding none, a requester goes to the actor while the server
// may open another, and waits in the lane once it holds `max`.
TEST(IdleQueue, JoiningTheLane) {
    testing::BackendFixture backends;
    struct Case {
        const char* name;
        bool counted;
        std::uint64_t max;
        std::size_t idle;
        std::size_t running;
        const char* outcome;
    };
    const Case cases[] = {
        {"an idle backend below max", false, 3, 1, 1, "taken"},     {"an idle backend at max", false, 2, 1, 1, "taken"},
        {"none idle below max", false, 3, 0, 1, "to the actor"},    {"none idle at max", false, 1, 0, 1, "queued"},
        {"the actor's request below max", true, 3, 0, 1, "queued"},
    };
    for (const auto& c : cases) {
        ServerShared server(Address::tcp("db", 5432), std::make_shared<ServerSharedState>(), {});
        for (std::size_t i = 0; i < c.idle + c.running; ++i) {
            add_idle_backend(server.state(), backends.make_box());
        }
        std::vector<BackendBox> lent;
        for (std::size_t i = 0; i < c.running; ++i) {
            runtime::AbortHandle session;
            lent.push_back(take_idle_backend(server, session));
        }
        std::deque<pool::PendingRequest> none;
        LaneSettings lane;
        lane.open = true;
        lane.max = c.max;
        set_lane(server, lane, none);
        if (c.counted) {
            add_waiting(*server.state());
        }
        auto channel = runtime::oneshot::channel<pool::BackendReply>();
        pool::PendingRequest request{false, nullptr, nullptr, runtime::AbortHandle(), std::move(channel.first)};
        LaneJoin joined = join_lane(server.state(), std::move(request), c.counted);
        const std::string outcome = joined.backend ? "taken" : joined.request ? "to the actor" : "queued";
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(lane_waiting(*server.state()), outcome == "queued" ? 1U : 0U) << c.name;
        EXPECT_EQ(server.state()->waiting, 0U) << c.name;
    }
}

// A record whose primary moved to another server (a switch-over in
// load-balancer mode promotes a replica's server) still counts once.
TEST(IdleQueue, ARecordCountsOnceAmongTheQueues) {
    auto queues = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto record = std::make_shared<std::atomic<bool>>(false);
    auto other_record = std::make_shared<std::atomic<bool>>(false);
    ServerShared old_primary(Address::tcp("db1", 5432), std::make_shared<ServerSharedState>(), {});
    ServerShared promoted(Address::tcp("db2", 5432), std::make_shared<ServerSharedState>(), {});
    ServerShared other(Address::tcp("db3", 5432), std::make_shared<ServerSharedState>(), {});
    std::deque<pool::PendingRequest> none;
    LaneSettings lane;
    lane.queues = queues;
    lane.ever_queued = record;
    set_lane(old_primary, lane, none);
    set_lane(promoted, lane, none);
    lane.ever_queued = other_record;
    set_lane(other, lane, none);
    EXPECT_EQ(note_queue(*old_primary.state()), 1U);
    EXPECT_EQ(note_queue(*old_primary.state()), 1U);
    EXPECT_EQ(note_queue(*promoted.state()), 1U);
    EXPECT_EQ(note_queue(*other.state()), 2U);
}

}  // namespace
}  // namespace servers_pool::server
