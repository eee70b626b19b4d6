// Where packed tasks go: the rule over the workers' counts, and the runtime
// placing long-lived packed tasks by it.
#include "../src/placement.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;

// One row for the placement rule: held is the number of packed tasks on each worker, share is how
// many a worker takes before the next gets any, and expected is the index of the chosen worker.
struct ChoiceCase {
    const char* name;
    std::vector<std::size_t> held;
    std::size_t share;
    std::size_t expected;
};

class PackedChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PackedChoice, PicksTheWorker) {
    const auto& c = GetParam();
    EXPECT_EQ(runtime::detail::packed_choice(c.held, c.share), c.expected);
}

// The first worker below the share wins, even when a later one holds fewer: with {8, 5, 8, 3} and
// a share of 8, workers 1 and 3 have room and 1 is chosen. When none is below the share, the
// fewest wins and a tie goes to the lower index: {9, 8, 10, 8} also gives 1. The names become part
// of the test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackedChoice,
    ::testing::Values(ChoiceCase{"EmptyRuntimeTakesTheFirst", {0, 0, 0, 0}, 8, 0},
                      ChoiceCase{"FirstBelowItsShare", {7, 0, 0, 0}, 8, 0},
                      ChoiceCase{"FullFirstGivesWayToTheSecond", {8, 0, 0, 0}, 8, 1},
                      ChoiceCase{"AGapLeftByAnEndedTaskIsFilledFirst", {8, 5, 8, 3}, 8, 1},
                      ChoiceCase{"AllFullTakesTheFewest", {9, 8, 10, 8}, 8, 1},
                      ChoiceCase{"AllFullAndEvenTakesTheFirst", {9, 9, 9, 9}, 8, 0},
                      ChoiceCase{"OneWorker", {40}, 8, 0},
                      ChoiceCase{"ShareOfOneSpreadsAtOnce", {1, 1, 0}, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Spawns `count` packed tasks that stay alive until released, and gives how
// many landed on each worker.
std::map<std::size_t, std::size_t> place_tasks(runtime::Runtime& rt, std::size_t count) {
    auto result = rt.block_on([count]() -> awaitable<std::map<std::size_t, std::size_t>> {
        // The senders are kept until every task is spawned. Each task waits on its own receiver,
        // so none ends early and frees a place while later ones are still being placed.
        std::vector<runtime::oneshot::Sender<std::size_t>> releases;
        runtime::TaskSet<std::size_t> set;
        for (std::size_t i = 0; i < count; ++i) {
            auto [tx, rx] = runtime::oneshot::channel<std::size_t>();
            releases.push_back(std::move(tx));
            set.spawn_packed([rx = std::move(rx)]() mutable -> awaitable<std::size_t> {
                (void)co_await rx.recv();
                // The index is read after the wait, so the result also depends on the task
                // resuming on the worker it was placed on.
                co_return *runtime::Runtime::current_worker_index();
            });
        }
        for (auto& release : releases) {
            (void)release.send(0);
        }
        std::map<std::size_t, std::size_t> per_worker;
        // A worker gets an entry only when a task reports it, so the expected maps leave out
        // workers that received nothing.
        while (auto next = co_await set.join_next()) {
            ++per_worker[next->value()];
        }
        co_return per_worker;
    });
    return result.value();
}

TEST(PackedPlacementTest, ALightLoadStaysOnOneWorker) {
    runtime::Runtime rt(4);
    // The last of these tasks finds worker 0 holding one less than its share, which is still room
    // enough, so no other worker is used.
    const auto per_worker = place_tasks(rt, runtime::Runtime::packing_share);
    EXPECT_EQ(per_worker, (std::map<std::size_t, std::size_t>{{0, runtime::Runtime::packing_share}}));
}

TEST(PackedPlacementTest, AModerateLoadFillsWorkersInOrder) {
    runtime::Runtime rt(4);
    const std::size_t share = runtime::Runtime::packing_share;
    // Two workers fill up to their share and the one task left over goes to worker 2. Worker 3
    // gets nothing and has no entry in the map.
    const auto per_worker = place_tasks(rt, 2 * share + 1);
    EXPECT_EQ(per_worker, (std::map<std::size_t, std::size_t>{{0, share}, {1, share}, {2, 1}}));
}

TEST(PackedPlacementTest, AHeavyLoadUsesEveryWorkerEvenly) {
    runtime::Runtime rt(4);
    const std::size_t share = runtime::Runtime::packing_share;
    // After 4 * share tasks every worker is full. The last six go to the worker with the fewest,
    // ties to the lower index, so they land on 0, 1, 2, 3, 0, 1: two extra on the first two
    // workers and one extra on the others.
    const auto per_worker = place_tasks(rt, 4 * share + 6);
    EXPECT_EQ(per_worker, (std::map<std::size_t, std::size_t>{
                              {0, share + 2}, {1, share + 2}, {2, share + 1}, {3, share + 1}}));
}

// A packed task that ended frees its place: the next packed task takes it
// before the next worker gets any. The test's own task is the runtime's first
// spawn from outside, on worker 0 like the packed tasks, so the join resumes
// it only after the ended task has left its worker's count.
TEST(PackedPlacementTest, AnEndedTaskGivesItsPlaceBack) {
    runtime::Runtime rt(4);
    auto result = rt.block_on([]() -> awaitable<bool> {
        const std::size_t share = runtime::Runtime::packing_share;
        std::vector<runtime::oneshot::Sender<int>> releases;
        std::vector<runtime::JoinHandle<std::size_t>> held;
        // Exactly one share fills worker 0, so a further packed task would go to worker 1 unless a
        // place comes free.
        for (std::size_t i = 0; i < share; ++i) {
            auto [tx, rx] = runtime::oneshot::channel<int>();
            releases.push_back(std::move(tx));
            held.push_back(runtime::spawn_packed([rx = std::move(rx)]() mutable -> awaitable<std::size_t> {
                (void)co_await rx.recv();
                co_return *runtime::Runtime::current_worker_index();
            }));
        }
        (void)releases.back().send(0);
        const auto ended_on = co_await held.back().join();
        auto next = runtime::spawn_packed(
            []() -> awaitable<std::size_t> { co_return *runtime::Runtime::current_worker_index(); });
        const auto next_on = co_await next.join();
        for (auto& release : releases) {
            (void)release.send(0);
        }
        // The first half shows that the ended task had been on worker 0, and the second that its
        // place was used again; without the freed place the next task would report 1.
        co_return ended_on.value() == 0 && next_on.value() == 0;
    });
    EXPECT_TRUE(result.value());
}

}  // namespace
