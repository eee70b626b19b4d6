#pragma once
// The receive task and its ticker. The receive task owns the receive batch
// and hands the consensus node one `ReceivedDatagrams` per read pass; the
// ticker hands it an empty one every period, so that the node wakes up
// regularly while nothing arrives. Both hold a sender of the node's datagram
// channel and end by themselves once the node has dropped its receiving end
// (the receive task after its next pass, the ticker at its next tick).
//
// The channel is bounded. A receive task that finds it full waits for room
// and reads nothing meanwhile, so the excess piles up in the socket's buffer
// and the kernel drops what no longer fits, as UDP does. A ticker that finds
// it full skips the tick: the node has a delivery waiting, which wakes it.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "kolda/udp/batch.hpp"
#include "runtime/mpsc.hpp"

namespace kolda::udp {

using DatagramSender = runtime::mpsc::Sender<ReceivedDatagrams>;
using DatagramReceiver = runtime::mpsc::Receiver<ReceivedDatagrams>;

// The shortest tick period; a shorter one (a heartbeat interval under 2 ms)
// is raised to it with a warning.
inline constexpr std::chrono::milliseconds min_tick_period{1};

// Starts the receive task and the ticker on the current runtime; neither is
// kept. `tick_period` is half the node's heartbeat interval.
void spawn_udp_receiver(UdpRecvBuffer batch, DatagramSender sender, std::chrono::milliseconds tick_period);

boost::asio::awaitable<void> udp_receiver_task(UdpRecvBuffer batch, DatagramSender sender);
boost::asio::awaitable<void> udp_receiver_tick(std::chrono::milliseconds period, DatagramSender sender);

}  // namespace kolda::udp
