#pragma once
// Network namespaces for tests that open multicast sockets. Such a test
// program enters a fresh network namespace first thing in `main`, before any
// thread starts (unshare moves the calling thread only), so that nothing it
// sends can leave the machine; each test then refuses to run when the
// process is still in the machine's root namespace.
//
//   int main(int argc, char** argv) {
//       testkit::enter_own_network_namespace();
//       ::testing::InitGoogleTest(&argc, argv);
//       return RUN_ALL_TESTS();
//   }
//   TEST(Multicast, Loop) {
//       TESTKIT_REQUIRE_OWN_NETWORK_NAMESPACE();
//       testkit::require(testkit::ip({"link", "set", "lo", "up"}));
//       auto pair = testkit::require(testkit::make_veth_pair(testkit::VethPair{}));
//   }
//
// A further "host" is a process of its own (`unshare -n sleep`) that holds a
// namespace of its own; links move into it by its pid, commands run in it
// with nsenter, and a thread of the test joins it with `enter_on_this_thread`.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "testkit/child_process.hpp"
#include "testkit/command.hpp"
#include "testkit/temp_dir.hpp"

namespace testkit {

// unshare(CLONE_NEWNET) for the calling thread; false (with a line on
// standard error) when the system refuses.
bool enter_own_network_namespace();

// Whether the process's network namespace is the one of pid 1 (compared by
// the namespace files' inode numbers). Where pid 1's is hidden, whether it is
// still the one the program started in before enter_own_network_namespace;
// true when that cannot be told either.
bool in_root_network_namespace();

// Runs `ip` with the given arguments.
errors::Result<std::string, CommandError> ip(const std::vector<std::string>& args);

// One veth pair with an address on each end, both ends up. The IPv6
// addresses are optional; the multicast routes go to `route_via` (one of the
// two names) when it is set.
struct VethPair {
    std::string name0 = "v0";
    std::string name1 = "v1";
    std::string v4_0 = "198.51.100.1/24";
    std::string v4_1 = "198.51.100.2/24";
    std::optional<std::string> v6_0 = "fd10::1/64";
    std::optional<std::string> v6_1 = "fd10::2/64";
    std::optional<std::string> route_via = "v0";
};

// Brings `lo` up, then makes the pair in the current namespace.
errors::Result<void, CommandError> make_veth_pair(const VethPair& pair);

// The veth pairs of one test, made in order (`make_veth_pair` each) and
// deleted when the object goes, each by its first end (which takes the other
// along, wherever it was moved), so that the next test of the program starts
// afresh. A pair that fails half-made is deleted too.
//
//   links_ = testkit::require(testkit::VethPairs::make());   // one VethPair{}
class VethPairs {
public:
    static errors::Result<VethPairs, CommandError> make(const std::vector<VethPair>& pairs = {VethPair{}});
    VethPairs(VethPairs&& other) noexcept : names_(std::exchange(other.names_, {})) {}
    VethPairs& operator=(VethPairs&& other) noexcept;
    VethPairs(const VethPairs&) = delete;
    VethPairs& operator=(const VethPairs&) = delete;
    ~VethPairs();

private:
    VethPairs() = default;
    void remove() noexcept;

    std::vector<std::string> names_;  // the first ends
};

// A second network namespace held by a sleeping child process, which is
// stopped by its pid when the object goes.
class PeerNamespace {
public:
    static errors::Result<PeerNamespace, errors::IoError> create(const std::filesystem::path& dir);

    int pid() const noexcept { return child_.pid(); }
    // Moves the link `name` of the current namespace into this one.
    errors::Result<std::string, CommandError> adopt_link(const std::string& name) const;
    // Runs `ip` inside this namespace.
    errors::Result<std::string, CommandError> ip(const std::vector<std::string>& args) const;
    // setns() of the calling thread into this namespace (for a helper thread).
    bool enter_on_this_thread() const;

private:
    explicit PeerNamespace(ChildProcess child) : child_(std::move(child)) {}
    ChildProcess child_;
};

}  // namespace testkit

// Fails the test at once when the process is still in the root namespace.
#define TESTKIT_REQUIRE_OWN_NETWORK_NAMESPACE()                                               \
    do {                                                                                      \
        if (::testkit::in_root_network_namespace()) {                                         \
            FAIL() << "refusing to run in the root network namespace: multicast would leave " \
                      "the machine; main must call testkit::enter_own_network_namespace()";   \
        }                                                                                     \
    } while (false)
