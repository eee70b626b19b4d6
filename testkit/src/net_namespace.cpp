// Entering, checking and populating network namespaces for multicast tests.
#include "testkit/net_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace testkit {

namespace {

// Two paths to the same namespace give the same inode number, so comparing results shows whether
// two processes share one.
std::optional<ino_t> namespace_inode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info.st_ino;
}

// The namespace the program started in, taken before it unshared.
std::optional<ino_t> starting_namespace;

}  // namespace

// The starting namespace is recorded before unshare because in_root_network_namespace may need it
// later. unshare moves only the calling thread, so call this on the main thread before starting
// others.
bool enter_own_network_namespace() {
    starting_namespace = namespace_inode("/proc/self/ns/net");
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "cannot enter a network namespace of our own: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool in_root_network_namespace() {
    const auto own = namespace_inode("/proc/self/ns/net");
    const auto root = namespace_inode("/proc/1/ns/net");
    // A namespace that cannot be identified counts as the root one.
    if (!own) {
        return true;
    }
    if (root && *own == *root) {
        return true;
    }
    // Where pid 1's namespace cannot be looked at, the one the program
    // started in stands for it: still there means unshare never happened.
    return !root && (!starting_namespace || *own == *starting_namespace);
}

errors::Result<std::string, CommandError> ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

// Runs the steps in order and stops at the first failure, leaving earlier ones in place. Addresses
// need the links to exist, and the routes need their device to be up.
errors::Result<void, CommandError> make_veth_pair(const VethPair& pair) {
    std::vector<std::vector<std::string>> steps{
        {"link", "set", "lo", "up"},
        {"link", "add", pair.name0, "type", "veth", "peer", "name", pair.name1},
        {"addr", "add", pair.v4_0, "dev", pair.name0},
        {"addr", "add", pair.v4_1, "dev", pair.name1},
    };
    // nodad skips duplicate address detection, so the address can be used at once instead of
    // staying tentative.
    if (pair.v6_0) {
        steps.push_back({"-6", "addr", "add", *pair.v6_0, "dev", pair.name0, "nodad"});
    }
    if (pair.v6_1) {
        steps.push_back({"-6", "addr", "add", *pair.v6_1, "dev", pair.name1, "nodad"});
    }
    steps.push_back({"link", "set", pair.name0, "up"});
    steps.push_back({"link", "set", pair.name1, "up"});
    if (pair.route_via) {
        // These ranges cover all IPv4 and IPv6 multicast, so group traffic without a more specific
        // route leaves through the chosen link.
        steps.push_back({"route", "add", "224.0.0.0/4", "dev", *pair.route_via});
        if (pair.v6_0 || pair.v6_1) {
            steps.push_back({"-6", "route", "add", "ff00::/8", "dev", *pair.route_via});
        }
    }
    for (const auto& step : steps) {
        auto done = ip(step);
        if (!done) {
            return std::unexpected(done.error());
        }
    }
    return {};
}

errors::Result<VethPairs, CommandError> VethPairs::make(const std::vector<VethPair>& pairs) {
    VethPairs made;
    for (const VethPair& pair : pairs) {
        // Recorded before the pair is built, so that a failure halfway lets the destructor of made
        // remove the partial pair along with the earlier ones.
        made.names_.push_back(pair.name0);
        if (auto done = make_veth_pair(pair); !done) {
            return std::unexpected(done.error());
        }
    }
    return made;
}

VethPairs& VethPairs::operator=(VethPairs&& other) noexcept {
    if (this != &other) {
        remove();
        // Emptying the source keeps its destructor from deleting links that now belong here.
        names_ = std::exchange(other.names_, {});
    }
    return *this;
}

VethPairs::~VethPairs() { remove(); }

// Deleting one end of a veth pair removes the other too, so only name0 is kept. A failed deletion
// is ignored.
void VethPairs::remove() noexcept {
    for (const std::string& name : names_) {
        try {
            (void)ip({"link", "del", name});
        } catch (...) {
            // Out of memory for the command: the link stays until the namespace goes.
        }
    }
    names_.clear();
}

// The namespace is held by a child process: unshare replaces itself with sleep, so the child's pid
// keeps naming the right process.
errors::Result<PeerNamespace, errors::IoError> PeerNamespace::create(const std::filesystem::path& dir) {
    auto child = ChildProcess::spawn({"unshare", "--net", "sleep", "600"}, dir, "peer-namespace");
    if (!child) {
        return std::unexpected(child.error());
    }
    const auto own = namespace_inode("/proc/self/ns/net");
    const std::string path = fmt::format("/proc/{}/ns/net", child->pid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // spawn can return before the child has unshared, and until then its inode equals ours.
    // Polling for a different one avoids handing out our own namespace.
    while (std::chrono::steady_clock::now() < deadline) {
        const auto theirs = namespace_inode(path);
        if (theirs && theirs != own) {
            return PeerNamespace(std::move(*child));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::unexpected(
        errors::IoError::custom(errors::IoError::Kind::TimedOut, "the peer namespace's process did not unshare"));
}

// The kernel drops a link's addresses when it changes namespace, so assign them afterwards through
// the member ip.
errors::Result<std::string, CommandError> PeerNamespace::adopt_link(const std::string& name) const {
    // Qualified because the member ip would run inside the peer, where the link does not exist
    // yet.
    return testkit::ip({"link", "set", name, "netns", std::to_string(pid())});
}

errors::Result<std::string, CommandError> PeerNamespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"nsenter", "-t", std::to_string(pid()), "-n", "ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

// setns moves only the calling thread, and sockets it opened earlier stay in their old namespace.
// Nothing here leads back, so use a thread that can be given up.
bool PeerNamespace::enter_on_this_thread() const {
    const std::string path = fmt::format("/proc/{}/ns/net", pid());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

}  // namespace testkit
