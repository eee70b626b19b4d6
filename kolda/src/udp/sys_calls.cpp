// The operating system's batch calls behind the seam.
#include "kolda/udp/sys_calls.hpp"

namespace kolda::udp {

namespace {

class RealSysCalls final : public SysCalls {
public:
    int sendmmsg(int fd, mmsghdr* headers, unsigned count, int flags) override {
        return ::sendmmsg(fd, headers, count, flags);
    }
    int recvmmsg(int fd, mmsghdr* headers, unsigned count, int flags) override {
        return ::recvmmsg(fd, headers, count, flags, nullptr);
    }
};

}  // namespace

SysCalls& real_sys_calls() noexcept {
    static RealSysCalls calls;
    return calls;
}

}  // namespace kolda::udp
