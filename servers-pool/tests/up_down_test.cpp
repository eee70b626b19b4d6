// Up reports a relay leaves out: only those that cannot change what the pool
// holds, never one sent after a Down or while an address is held down.
#include <gtest/gtest.h>

#include "runtime/mpsc.hpp"
#include "servers_pool/cluster/up_down.hpp"

namespace servers_pool::cluster {
namespace {

TEST(UpDownReporter, LeavesOutOnlyTheUpsThatChangeNothing) {
    auto [sender, receiver] = runtime::mpsc::unbounded<UpDownReport>();
    auto marks = std::make_shared<DownMarks>();
    UpDownReporter relay(server::Address::tcp("db", 5432), sender, marks);
    UpDownReporter other(server::Address::tcp("db", 5432), sender, marks);
    // What reaches the pool after each step: the states, in order.
    auto sent = [&receiver = receiver] {
        std::vector<UpDownState> states;
        while (auto report = receiver.try_recv()) {
            states.push_back(report->state);
        }
        return states;
    };
    using enum UpDownState;

    relay.report_server_up_if_needed();
    EXPECT_EQ(sent(), std::vector<UpDownState>{}) << "nothing held down";

    other.report_server_down();
    relay.report_server_up_if_needed();
    EXPECT_EQ(sent(), (std::vector<UpDownState>{Down, Up})) << "a Down on its way";
    EXPECT_FALSE(relay.is_down());

    // The pool takes the Down in: the address is held, the Down no longer on its way.
    marks->held.store(true);
    marks->on_the_way.fetch_sub(1);
    relay.report_server_up_if_needed();
    EXPECT_EQ(sent(), std::vector<UpDownState>{Up}) << "an address held down";

    // The pool takes the Up in.
    marks->held.store(false);
    relay.report_server_up_if_needed();
    relay.report_server_up();
    EXPECT_EQ(sent(), std::vector<UpDownState>{Up}) << "only the unconditional report";

    UpDownReporter unmarked(server::Address::tcp("db", 5432), sender);
    unmarked.report_server_up_if_needed();
    unmarked.report_server_up_if_needed();
    EXPECT_EQ(sent(), (std::vector<UpDownState>{Up, Up})) << "a reporter without marks";
}

// A Down that cannot be sent (the pool is gone) is not left counted.
TEST(UpDownReporter, ALostDownIsNotCounted) {
    auto marks = std::make_shared<DownMarks>();
    UpDownSender sender = runtime::mpsc::unbounded<UpDownReport>().first;  // its receiver is gone
    UpDownReporter reporter(server::Address::tcp("db", 5432), sender, marks);
    reporter.report_server_down();
    EXPECT_EQ(marks->on_the_way.load(), 0u);
    EXPECT_TRUE(reporter.is_down());
}

}  // namespace
}  // namespace servers_pool::cluster
