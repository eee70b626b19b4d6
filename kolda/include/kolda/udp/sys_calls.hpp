#pragma once
// The two batch system calls through which every consensus datagram passes,
// behind a seam: a socket calls them through a `SysCalls`, the real one by
// default, so that a test can make the kernel take part of a batch, be
// interrupted or say "would block".

#include <sys/socket.h>

namespace kolda::udp {

class SysCalls {
public:
    virtual ~SysCalls() = default;
    // As sendmmsg(2) / recvmmsg(2) without a timeout: the count, or -1 with errno set.
    virtual int sendmmsg(int fd, mmsghdr* headers, unsigned count, int flags) = 0;
    virtual int recvmmsg(int fd, mmsghdr* headers, unsigned count, int flags) = 0;
};

// The operating system's calls.
SysCalls& real_sys_calls() noexcept;

}  // namespace kolda::udp
