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
// A read through the reactor (async_read_some) tells it so when it runs
// short. A plain recv does not, which leaves every later wait re-arming; this
// read is the plain recv that does: it reads under the socket's reactor lock
// and marks the socket drained when it found nothing, or, for a stream
// socket, when it ran short.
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

}  // namespace runtime
