#pragma once
// Moving an open socket to another event loop, keeping what asio knew of its
// descriptor.
//
//   boost::system::error_code ec;
//   runtime::move_socket(socket, executor, protocol, ec);
//
// Asio moves a socket between loops only by releasing its descriptor from
// one reactor and assigning it to the next, and the assigned socket forgets
// that the descriptor is in non-blocking mode already: its first operation
// sets the mode again, one ioctl for each move. This move carries the mode
// over (the descriptor keeps it all along). A socket already on the
// executor's loop is left as it is. A failed release leaves the socket
// where it was; a failed assignment closes the descriptor, and the socket
// is then closed too.

#include <unistd.h>

#include <boost/asio/basic_socket.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/socket_read.hpp"

namespace runtime {

template <typename Socket>
void move_socket(Socket& socket, const typename Socket::executor_type& executor,
                 const typename Socket::protocol_type& protocol, boost::system::error_code& ec) {
    using Base = boost::asio::basic_socket<typename Socket::protocol_type, typename Socket::executor_type>;
    using Access = detail::SocketAccess<Base>;
    ec.clear();
    if (socket.get_executor() == executor) {
        return;
    }
    const auto modes = Access::implementation(socket).state_ & boost::asio::detail::socket_ops::non_blocking;
    const auto handle = socket.release(ec);
    if (ec) {
        return;
    }
    Socket moved(executor);
    moved.assign(protocol, handle, ec);
    if (ec) {
        ::close(handle);
        return;
    }
    Access::implementation(moved).state_ |= modes;
    socket = std::move(moved);
}

}  // namespace runtime
