// The vintrel tests' main: a network namespace of its own before anything else.
#include <gtest/gtest.h>

#include "testkit/net_namespace.hpp"

int main(int argc, char** argv) {
    // Before any thread: the multicast and the probes stay in this namespace.
    testkit::enter_own_network_namespace();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
