// Connecting, blocking-mode switches and deadline-bound transfers on Unix sockets.
#include "ipc_spsc/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

namespace ipc_spsc {

namespace {

errors::TextError timeout_conversion_error() {
    return errors::TextError("out of range integral type conversion attempted");
}

// Shared by both read loops for a stream that ends before the buffer is full.
errors::IoError unexpected_eof() {
    return errors::IoError::custom(errors::IoError::Kind::UnexpectedEof, "failed to fill whole buffer");
}

// Waits for `events` on `fd` until the deadline.
enum class Ready { Yes, TimedOut };
// Works out the timeout afresh in each round, so interruptions don't stretch the wait. A deadline
// already past still gets one poll with timeout 0, which can answer Yes. The returned events
// aren't looked at: Yes may also mean a hang-up or an error, which the caller finds in its next
// socket call. Error must offer the TimeoutTooLong and Poll alternatives.
template <typename Error>
errors::Result<Ready, Error> poll_until(int fd, short events, Deadline deadline) {
    for (;;) {
        const auto timeout = poll_timeout(deadline, Clock::now());
        if (!timeout) {
            return std::unexpected(Error(typename Error::TimeoutTooLong{timeout_conversion_error()}));
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, *timeout);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return std::unexpected(Error(typename Error::Poll{errors::OsCode::last()}));
        }
        return ready == 0 ? Ready::TimedOut : Ready::Yes;
    }
}

// The clock is checked first because poll_until would still poll once after the deadline and could
// report a connection that came too late.
errors::Result<void, WaitError> wait_for_connection(int fd, Deadline deadline) {
    if (Clock::now() >= deadline) {
        return std::unexpected(WaitError(WaitError::TimeoutExpired{}));
    }
    auto ready = poll_until<WaitError>(fd, POLLOUT, deadline);
    if (!ready) {
        return std::unexpected(std::move(ready.error()));
    }
    if (*ready == Ready::TimedOut) {
        return std::unexpected(WaitError(WaitError::TimeoutExpired{}));
    }
    return {};
}

// The socket's pending error after a non-blocking connect: 0 when connected.
int pending_error(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    // If the query itself fails, its errno stands in for the socket's error, so the caller handles
    // one kind of code.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

// Starts from the current flags so that just O_NONBLOCK changes and the others survive. The second
// fcntl is skipped when the mode is already the wanted one.
errors::Result<void, errors::IoError> change_mode(int fd, bool nonblocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return std::unexpected(errors::IoError::from_os(errno));
    }
    const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) {
        return std::unexpected(errors::IoError::from_os(errno));
    }
    return {};
}

}  // namespace

// Closes the descriptor held so far, then takes the other's and leaves -1 there, so just one
// object closes it. Without the self check, a self-move would close the descriptor and lose it.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Setting -1 after the close makes a second reset do nothing, instead of closing a number the
// system may have handed out again.
void UniqueFd::reset() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Rounds down to whole milliseconds: 1500 us left gives 1, and less than 1 ms gives 0, so a poll
// can end slightly before the deadline. A past deadline gives 0 because poll takes a negative
// timeout as no limit. Thirty days are 2592000000 ms, more than an int holds, hence nullopt.
std::optional<int> poll_timeout(Deadline deadline, Clock::time_point now) {
    if (deadline <= now) {
        return 0;
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (remaining > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(remaining);
}

// Returns a connected socket in blocking mode with or without a deadline. UniqueFd closes the
// descriptor on each error return. Without a deadline, EINTR and EAGAIN are retried with no time
// limit.
errors::Result<UniqueFd, DomainSocketError> connect_domain_socket(const DomainSocketAddress& address,
                                                                  std::optional<Deadline> deadline) {
    const int flags = SOCK_STREAM | SOCK_CLOEXEC | (deadline ? SOCK_NONBLOCK : 0);
    UniqueFd socket(::socket(AF_UNIX, flags, 0));
    if (!socket.valid()) {
        return std::unexpected(DomainSocketError(DomainSocketError::ServerSocket{errors::OsCode::last()}));
    }
    const auto* target = reinterpret_cast<const sockaddr*>(&address.sockaddr());
    for (;;) {
        if (::connect(socket.get(), target, address.length()) == 0) {
            break;
        }
        // Saved at once, because later calls may overwrite errno.
        const int code = errno;
        if (code == EINTR || code == EAGAIN) {
            // A full backlog: try again shortly, within the deadline.
            if (deadline && Clock::now() >= *deadline) {
                return std::unexpected(
                    DomainSocketError(DomainSocketError::WaitForConnection{WaitError(WaitError::TimeoutExpired{})}));
            }
            // The pause keeps a full backlog from turning into a busy loop. An interrupted call is
            // retried without it.
            if (code == EAGAIN) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            continue;
        }
        // Writability only shows that the attempt has ended. SO_ERROR then tells whether it
        // succeeded, so both steps are needed before the socket counts as connected.
        if (deadline && code == EINPROGRESS) {
            if (auto waited = wait_for_connection(socket.get(), *deadline); !waited) {
                return std::unexpected(
                    DomainSocketError(DomainSocketError::WaitForConnection{std::move(waited.error())}));
            }
            if (const int pending = pending_error(socket.get()); pending != 0) {
                return std::unexpected(
                    DomainSocketError(DomainSocketError::Connect{address.to_string(), errors::OsCode(pending)}));
            }
            break;
        }
        return std::unexpected(
            DomainSocketError(DomainSocketError::Connect{address.to_string(), errors::OsCode(code)}));
    }
    // Undoes SOCK_NONBLOCK from the creation flags, since write_all and read_exact report EAGAIN
    // as a failure.
    if (deadline) {
        if (auto blocking = change_mode(socket.get(), false); !blocking) {
            return std::unexpected(DomainSocketError(DomainSocketError::SetBlocking{std::move(blocking.error())}));
        }
    }
    return socket;
}

errors::Result<void, SetNonblockingError> set_nonblocking(int fd, bool nonblocking) {
    if (auto changed = change_mode(fd, nonblocking); !changed) {
        return std::unexpected(SetNonblockingError(nonblocking, std::move(changed.error())));
    }
    return {};
}

// Asks with a zero timeout and so doesn't wait. POLLOUT is tested as well because poll also counts
// a descriptor that has just an error or hang-up. A failed poll gives false.
bool writable_now(int fd) noexcept {
    pollfd entry{fd, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & POLLOUT) != 0;
}

// The deadline covers the whole span, not each piece. The descriptor should be non-blocking,
// otherwise a send can outlast the deadline. An empty span succeeds without a look at the clock.
errors::Result<void, StreamWriteError> write_with_deadline(int fd, std::span<const std::byte> bytes,
                                                           Deadline deadline) {
    while (!bytes.empty()) {
        auto ready = poll_until<StreamWriteError>(fd, POLLOUT, deadline);
        if (!ready) {
            return std::unexpected(std::move(ready.error()));
        }
        if (*ready == Ready::TimedOut) {
            return std::unexpected(StreamWriteError(StreamWriteError::TimeoutExpired{}));
        }
        // With MSG_NOSIGNAL a closed peer shows up as EPIPE here instead of a SIGPIPE that would
        // by default end the process.
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            // Room reported by poll may be gone by the time of the send, so go back and wait again
            // within the same deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return std::unexpected(StreamWriteError(StreamWriteError::Writing{errors::IoError::from_os(errno)}));
        }
        // Bytes remain at this point, so carrying on after a zero would loop without progress.
        if (written == 0) {
            return std::unexpected(StreamWriteError(
                StreamWriteError::Writing{errors::IoError::of_kind(errors::IoError::Kind::WriteZero)}));
        }
        // Keeps the part not yet accepted: if 4 of 10 bytes went out, the next round offers the
        // last 6.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// Fills the whole buffer or fails. On failure the bytes already received have left the socket, and
// the caller isn't told how many there were.
errors::Result<void, StreamReadError> read_with_deadline(int fd, std::span<std::byte> buffer, Deadline deadline) {
    while (!buffer.empty()) {
        auto ready = poll_until<StreamReadError>(fd, POLLIN, deadline);
        if (!ready) {
            return std::unexpected(std::move(ready.error()));
        }
        if (*ready == Ready::TimedOut) {
            return std::unexpected(StreamReadError(StreamReadError::TimeoutExpired{}));
        }
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return std::unexpected(StreamReadError(StreamReadError::Reading{errors::IoError::from_os(errno)}));
        }
        // The buffer isn't empty here, so zero bytes from a stream socket mean that the peer has
        // closed its side.
        if (got == 0) {
            return std::unexpected(StreamReadError(StreamReadError::Reading{unexpected_eof()}));
        }
        buffer = buffer.subspan(static_cast<std::size_t>(got));
    }
    return {};
}

// The counterpart for blocking sockets: waiting happens inside send, with no time limit. Only
// EINTR is retried, so a full buffer on a non-blocking socket ends in an error.
errors::Result<void, errors::IoError> write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errors::IoError::from_os(errno));
        }
        if (written == 0) {
            return std::unexpected(errors::IoError::of_kind(errors::IoError::Kind::WriteZero));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// Loops because a stream may deliver a frame in pieces: a 60-byte body can arrive as 40 and then
// 20 bytes.
errors::Result<void, errors::IoError> read_exact(int fd, std::span<std::byte> buffer) {
    while (!buffer.empty()) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errors::IoError::from_os(errno));
        }
        if (got == 0) {
            return std::unexpected(unexpected_eof());
        }
        buffer = buffer.subspan(static_cast<std::size_t>(got));
    }
    return {};
}

}  // namespace ipc_spsc
