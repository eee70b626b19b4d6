// Taking idle backends: the requester's own loop first, otherwise the backend
// idle longest, and the queue stays in order of last use.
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

}  // namespace
}  // namespace servers_pool::server
