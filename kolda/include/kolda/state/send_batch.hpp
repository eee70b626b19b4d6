#pragma once
// The send side of the transport as the consensus state sees it: peer
// messages and system messages are placed into the pass's batch, which the
// node loop sends with its header once per pass.

#include "errors/error.hpp"
#include "kolda/state/clock.hpp"
#include "kolda/state/config.hpp"
#include "kolda/state/errors.hpp"
#include "kolda/state/rpc.hpp"
#include "kolda/state/types.hpp"
#include "kolda/udp/errors.hpp"

namespace kolda::state {

class SendBatch {
public:
    virtual ~SendBatch() = default;
    // Takes the next free slot; BufferIsFull when every slot is used,
    // RpcSerialization when the message does not fit a slot.
    virtual errors::Result<void, udp::UdpSenderError> push_rpc(const Rpc& rpc) = 0;
    // A header-less datagram; BufferIsFull or SysSerialization.
    virtual errors::Result<void, udp::UdpSenderError> push_sys(const SysMessage& message) = 0;
};

// push_rpc that drops a message that does not fit, with an error line.
void send_rpc(SendBatch& batch, const Rpc& rpc);

}  // namespace kolda::state
