#pragma once
// One read of a socket that does not wait, told to the socket's reactor.
//
//   boost::system::error_code ec;
//   const std::size_t n = runtime::receive_now(socket, buffer, ec);
//   if (ec == boost::asio::error::would_block) { ...wait for the socket... }
//
// The runtime's reactor keeps a socket's edge-triggered registration across
// waits for input once it knows the socket was drained: then any byte that
// comes later is a new edge, and a wait needs no EPOLL_CTL_MOD to re-arm it.
// Neither a plain recv nor asio's own reads tell it so (asio's read counts a
// stream socket as drained only at its end, which it reports as an error),
// which leaves every later wait re-arming; this read is the plain recv that
// does: it reads under the socket's reactor lock and marks the socket
// drained when it found nothing, or, for a stream socket, when it ran short.
//
// `may_have_input` asks the same reactor state whether a read could find
// anything now, for a caller that would otherwise ask the kernel first.
//
// The count read (0 with no error: the peer ended the stream), or
// `would_block` when the socket holds nothing now, or the failure. Any
// thread may call it; a socket that is not open gives `bad_descriptor`.

#include <cstddef>

#include <boost/asio/basic_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_service_base.hpp>
#include <boost/system/error_code.hpp>

namespace runtime {

namespace detail {

using SocketImplementation = boost::asio::detail::reactive_socket_service_base::base_implementation_type;

std::size_t receive_now(SocketImplementation& socket, boost::asio::mutable_buffer buffer,
                        boost::system::error_code& ec) noexcept;
bool may_have_input(SocketImplementation& socket) noexcept;

// Asio keeps a socket's implementation (descriptor and reactor state) in a
// protected member; a derived class may name it for a socket of the base.
template <typename Socket>
struct SocketAccess : Socket {
    static SocketImplementation& implementation(Socket& socket) noexcept {
        return (socket.*(&SocketAccess::impl_)).get_implementation();
    }
};

}  // namespace detail

template <typename Protocol, typename Executor>
std::size_t receive_now(boost::asio::basic_socket<Protocol, Executor>& socket, boost::asio::mutable_buffer buffer,
                        boost::system::error_code& ec) noexcept {
    using Socket = boost::asio::basic_socket<Protocol, Executor>;
    return detail::receive_now(detail::SocketAccess<Socket>::implementation(socket), buffer, ec);
}

// Whether a read of the socket may find something (bytes, the end of the
// stream, an error), as far as its reactor knows without a system call:
// false only while the last read drained the socket and the reactor has
// seen no edge since. Bytes that came after the drain raise an edge that the
// reactor picks up at its loop's next turn, so a false answer may be stale
// by that much (or, for a socket just registered with its reactor, until
// that turn): it can spare a look at the socket before a wait (the wait
// still sees the bytes), not prove that the socket is quiet. A socket
// without a registration may always have input.
template <typename Protocol, typename Executor>
bool may_have_input(boost::asio::basic_socket<Protocol, Executor>& socket) noexcept {
    using Socket = boost::asio::basic_socket<Protocol, Executor>;
    return detail::may_have_input(detail::SocketAccess<Socket>::implementation(socket));
}

}  // namespace runtime
