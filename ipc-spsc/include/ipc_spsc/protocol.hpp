#pragma once
// Framed messages on the collector socket: one frame per message, a 4-byte
// big-endian body length and the body. Without a deadline the calls block
// until done or failed; with one, the socket is switched to non-blocking mode
// for the transfer and back afterwards.
//
//   ipc_spsc::send_message(fd, ipc_spsc::Meta{name, id}, deadline);
//   auto reply = ipc_spsc::receive_reply(fd, deadline);   // Result<Reply, ReceiveError>
//
// Log targets "ipc_spsc::protocol::send" and "ipc_spsc::protocol::receive".

#include <cstdint>
#include <optional>

#include "errors/error.hpp"
#include "ipc_spsc/errors.hpp"
#include "ipc_spsc/messages.hpp"
#include "ipc_spsc/socket.hpp"

namespace ipc_spsc {

// The largest reply body accepted: a QueueCreated is a few dozen bytes, and a
// length above this is refused before anything is allocated.
inline constexpr std::uint32_t reply_size_limit = 64 * 1024;

errors::Result<void, SendError> send_message(int fd, const Hello& hello, std::optional<Deadline> deadline);
errors::Result<void, SendError> send_message(int fd, const Meta& meta, std::optional<Deadline> deadline);

errors::Result<Reply, ReceiveError> receive_reply(int fd, std::optional<Deadline> deadline);

}  // namespace ipc_spsc
