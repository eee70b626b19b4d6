#pragma once
// Plain Unix stream sockets as the producer uses them: connecting to the
// collector within a deadline, switching blocking mode, and moving whole
// buffers with or without a deadline. Every call runs on the calling thread;
// nothing here is asynchronous. Writes never raise SIGPIPE.
//
//   auto socket = ipc_spsc::connect_domain_socket(address, steady_clock::now() + 2s);
//   ipc_spsc::write_with_deadline(socket->get(), bytes, deadline);   // socket non-blocking

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "ipc_spsc/domain_socket_address.hpp"
#include "ipc_spsc/errors.hpp"

namespace ipc_spsc {

using Clock = std::chrono::steady_clock;
// Absolute, on the monotonic clock, so that one deadline bounds several steps.
using Deadline = Clock::time_point;

// An owned file descriptor, closed with the object.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept;

private:
    int fd_ = -1;
};

// A connected, blocking stream socket. With a deadline the connection is
// made non-blocking and counts as made only when the socket's pending error
// is 0; a listener with a full backlog is retried until the deadline.
errors::Result<UniqueFd, DomainSocketError> connect_domain_socket(const DomainSocketAddress& address,
                                                                  std::optional<Deadline> deadline);

errors::Result<void, SetNonblockingError> set_nonblocking(int fd, bool nonblocking);

// The milliseconds left until `deadline` for poll(): 0 once it has passed,
// nullopt when they do not fit a signed 32-bit number.
std::optional<int> poll_timeout(Deadline deadline, Clock::time_point now);

// True when a write would not wait now: for a Unix stream socket, at least
// three quarters of the send buffer are free, so a small frame goes in whole.
// One poll() with a zero timeout.
bool writable_now(int fd) noexcept;

// On a non-blocking socket: the whole buffer, or the reason why not.
errors::Result<void, StreamWriteError> write_with_deadline(int fd, std::span<const std::byte> bytes, Deadline deadline);
// The collector closing the connection early fails with an unexpected end of stream.
errors::Result<void, StreamReadError> read_with_deadline(int fd, std::span<std::byte> buffer, Deadline deadline);

// On a blocking socket: interrupted calls are retried; a write of 0 bytes and
// a read that meets the end of the stream are errors.
errors::Result<void, errors::IoError> write_all(int fd, std::span<const std::byte> bytes);
errors::Result<void, errors::IoError> read_exact(int fd, std::span<std::byte> buffer);

}  // namespace ipc_spsc
