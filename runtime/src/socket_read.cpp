// A read that does not wait, done under the socket's reactor lock so that the reactor learns when it drained the
// socket.
#include "runtime/socket_read.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/error.hpp>
#include <boost/version.hpp>

static_assert(BOOST_VERSION / 100 == 1081, "check receive_now against the epoll reactor of this Boost");

namespace runtime::detail {

namespace {

namespace asio = boost::asio;
using Reactor = asio::detail::epoll_reactor;
using DescriptorState = Reactor::descriptor_state;
using DescriptorMutex = asio::detail::conditionally_enabled_mutex;

// The reactor's state of a descriptor is asio's own, private to its reactor.
// An explicit instantiation may name private members (access is not checked
// there), which lets these two functions hand out pointers to the two this
// read needs: the descriptor's lock, and its flags that say whether a read
// may find bytes (cleared once a read drained the socket, set by each edge).
struct LockMember {
    using type = DescriptorMutex DescriptorState::*;
    friend type member_of(LockMember);
};
struct SpeculativeMember {
    using type = bool (DescriptorState::*)[Reactor::max_ops];
    friend type member_of(SpeculativeMember);
};
struct RegisteredMember {
    using type = std::uint32_t DescriptorState::*;
    friend type member_of(RegisteredMember);
};

template <typename Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type member_of(Tag) { return Member; }
};

template struct Expose<LockMember, &DescriptorState::mutex_>;
template struct Expose<SpeculativeMember, &DescriptorState::try_speculative_>;
template struct Expose<RegisteredMember, &DescriptorState::registered_events_>;

// One recv that does not wait: its count, or -1 with errno.
ssize_t receive_once(int descriptor, asio::mutable_buffer buffer) noexcept {
    return ::recv(descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
}

std::size_t result_of(ssize_t received, boost::system::error_code& ec) noexcept {
    if (received >= 0) {
        ec.clear();
        return static_cast<std::size_t>(received);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        ec = asio::error::would_block;
    } else {
        ec = boost::system::error_code(errno, boost::system::system_category());
    }
    return 0;
}

}  // namespace

std::size_t receive_now(SocketImplementation& socket, asio::mutable_buffer buffer,
                        boost::system::error_code& ec) noexcept {
    if (socket.socket_ == asio::detail::invalid_socket) {
        ec = asio::error::bad_descriptor;
        return 0;
    }
    DescriptorState* state = socket.reactor_data_;
    if (state == nullptr) {
        return result_of(receive_once(socket.socket_, buffer), ec);
    }
    // Under the lock that the reactor takes to note an edge: an edge for
    // bytes that came after this recv is noted after the mark below, never
    // before it, so the mark cannot hide them.
    DescriptorMutex::scoped_lock lock(state->*member_of(LockMember{}));
    const ssize_t received = receive_once(socket.socket_, buffer);
    const int saved_errno = errno;
    // A short read or none at all drained a stream socket (as asio's own
    // reads count it; a datagram read that runs short leaves the next
    // datagram queued); an end of stream or a failure leaves the flag, so
    // that the next wait still sees that condition.
    const bool stream = (socket.state_ & asio::detail::socket_ops::stream_oriented) != 0;
    const bool drained = (received > 0 && static_cast<std::size_t>(received) < buffer.size() && stream) ||
                         (received < 0 && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK));
    if (drained && (state->*member_of(RegisteredMember{})) != 0) {
        (state->*member_of(SpeculativeMember{}))[Reactor::read_op] = false;
    }
    lock.unlock();
    errno = saved_errno;
    return result_of(received, ec);
}

bool may_have_input(SocketImplementation& socket) noexcept {
    DescriptorState* state = socket.reactor_data_;
    if (socket.socket_ == asio::detail::invalid_socket || state == nullptr) {
        return true;
    }
    DescriptorMutex::scoped_lock lock(state->*member_of(LockMember{}));
    return (state->*member_of(RegisteredMember{})) == 0 || (state->*member_of(SpeculativeMember{}))[Reactor::read_op];
}

}  // namespace runtime::detail
