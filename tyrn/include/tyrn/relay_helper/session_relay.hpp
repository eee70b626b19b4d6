#pragma once
// The relay a ready client's session runs: the relay package's run loop
// over the session's stream, pool handle and cancel channel.
//
//   settings.relay = relay_helper::run_session_relay;   // the default

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "tyrn/relay_helper/client_session.hpp"

namespace tyrn::relay_helper {

boost::asio::awaitable<errors::Result<void, errors::BoxedError>> run_session_relay(RelayStart start);

// For a client with session settings, whose handshake stopped after
// AuthenticationOk: the rest of its closing messages, with the values a
// backend reported for them. Nothing for a client without settings.
boost::asio::awaitable<errors::Result<void, errors::BoxedError>> finish_startup(const RelayStart& start,
                                                                                const relay::SessionSettings& reported);

}  // namespace tyrn::relay_helper
