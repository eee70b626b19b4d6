#pragma once
// One control exchange: connect to the pooler's control address, send one
// command frame, read the first reply frame and log it, then close.
//
//   auto outcome = co_await tyrn::ctrl::exchange(address, ControlCommand::Clients);
//   // Replied, ClosedBeforeReply (already logged at warning level), or a CtrlError.
//
// Log target "tyrn_ctrl".

#include <boost/asio/awaitable.hpp>

#include "connection/address.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "tyrn/control/codec.hpp"
#include "tyrn/control/protocol.hpp"

namespace tyrn::ctrl {

// The variants of `CtrlError`, named again inside it.
namespace ctrl_error_variants {

struct Connect {
    errors::IoError source;
    connection::IpSocketAddress address;
};
struct Send {
    control::ControlEncodeError source;
    control::ControlCommand command;
};
struct Receive {
    control::ControlDecodeError source;
};

// In the order of the variants.
enum class Kind { Connect, Send, Receive };

}  // namespace ctrl_error_variants

// Why a run of the control client failed.
class CtrlError final
    : public errors::VariantError<ctrl_error_variants::Kind, ctrl_error_variants::Connect, ctrl_error_variants::Send,
                                  ctrl_error_variants::Receive> {
public:
    using Connect = ctrl_error_variants::Connect;
    using Send = ctrl_error_variants::Send;
    using Receive = ctrl_error_variants::Receive;
    using VariantError::VariantError;

    // "Connection to TYRN at {address} failed", "Can't send command {name}",
    // "Receiving reply".
    std::string message() const override;
};

enum class ExchangeOutcome {
    Replied,            // the reply was logged
    ClosedBeforeReply,  // the pooler closed without a byte of a reply
};

boost::asio::awaitable<errors::Result<ExchangeOutcome, CtrlError>> exchange(connection::IpSocketAddress address,
                                                                            control::ControlCommand command);

}  // namespace tyrn::ctrl
