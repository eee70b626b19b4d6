#pragma once
// The incoming-connections task: binds `listening_address` (TCP, or a Unix
// socket; a path that begins with a NUL byte names an abstract socket),
// accepts clients one after another behind the accept gate, registers each
// with the statistics actor and starts its session task. A reload replaces
// the settings; a new address is bound before the old listener is closed,
// and a failed bind keeps the old one. Log target "tyrn::incoming_helper".
//
//   auto context = new_incoming_context({...}, shutdown, stats);
//   auto task = runtime::spawn(incoming_task(config.listening_address, context, std::move(parameters_rx)));
//
// It ends without an error when the shutdown watch changes, and with one
// when the first bind fails, accepting fails for good, or the statistics
// actor is gone. Sessions it started run on: they are not its to stop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async_fixed_arena/arena.hpp"
#include "config_reader/duration.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/pool/pool_handle.hpp"
#include "stats/stats.hpp"
#include "tyrn/auth_users.hpp"
#include "tyrn/config/config.hpp"
#include "tyrn/config/listening_address.hpp"
#include "tyrn/config/tls_server_acceptor.hpp"
#include "tyrn/handshake/cancel_registry.hpp"
#include "tyrn/incoming_helper/incoming_parameters.hpp"
#include "tyrn/relay_helper/client_session.hpp"
#include "tyrn/relay_helper/session_relay.hpp"

namespace tyrn::incoming_helper {

struct IncomingSettings {
    config_reader::Duration client_wait_limit;
    std::optional<config::tls_server::ClientTlsAcceptor> tls;
    servers_pool::pool::PoolHandle pool;
    std::shared_ptr<async_fixed_arena::Arena> arena;
    auth_users::SharedAuthUsers auth_users;
    auth_users::SharedUserDatabases user_databases;
    bool accept_clients_no_backends = false;
    config::RelayMode relay_mode = config::RelayMode::Smart;
    std::chrono::milliseconds handshake_limit = relay_helper::default_handshake_limit;
    relay_helper::RelayRunner relay = relay_helper::run_session_relay;
};

// Takes in what a configuration gives the incoming side, at start-up and on
// each reload; the pool handle, the arena, the handshake limit and the relay
// stay. The listening address is the task's own.
void apply_parameters(IncomingSettings& settings, IncomingParameters parameters);

// What the task and its sessions share; the settings are replaced by each
// IncomingParameters, the cancel registry lives as long as the process.
struct IncomingContext {
    IncomingContext(IncomingSettings settings, runtime::watch::Receiver<std::monostate> shutdown,
                    stats::StatsSender stats)
        : settings(std::move(settings)),
          shutdown(std::move(shutdown)),
          stats(std::move(stats)),
          cancel_registry(std::make_shared<handshake::CancelRegistry>()) {}

    IncomingSettings settings;
    runtime::watch::Receiver<std::monostate> shutdown;
    stats::StatsSender stats;
    std::shared_ptr<handshake::CancelRegistry> cancel_registry;
};

std::shared_ptr<IncomingContext> new_incoming_context(IncomingSettings settings,
                                                      runtime::watch::Receiver<std::monostate> shutdown,
                                                      stats::StatsSender stats);

// "Can't bind to {}" (the address as configured, the bind error as cause),
// "Accepting connection" (cause "Connection accept error: {}"), or
// "Statistics unreachable".
class IncomingError final : public errors::Error {
public:
    enum class Kind { Bind, Accept, StatsUnreachable };

    static IncomingError bind(std::string address, errors::IoError source) {
        return IncomingError(Kind::Bind, std::move(address), std::move(source));
    }
    static IncomingError accept(errors::IoError source) {
        return IncomingError(Kind::Accept, {}, errors::TextError("Connection accept error: " + source.message()));
    }
    static IncomingError stats_unreachable() { return IncomingError(Kind::StatsUnreachable, {}, std::nullopt); }

    Kind kind() const noexcept { return kind_; }
    const std::string& address() const noexcept { return address_; }
    std::string message() const override;
    const errors::Error* source() const noexcept override { return source_ ? &*source_ : nullptr; }

private:
    IncomingError(Kind kind, std::string address, std::optional<errors::BoxedError> source)
        : kind_(kind), address_(std::move(address)), source_(std::move(source)) {}

    Kind kind_;
    std::string address_;
    std::optional<errors::BoxedError> source_;
};

// The listening address as messages show it: "host:port", the socket path,
// or "@" and the name of an abstract socket.
std::string listening_address_text(const config::ListeningAddress& address);

// What a failed accept leads to.
struct AcceptAgain {};
struct AcceptAfter {
    std::chrono::milliseconds pause;
};
struct AcceptFatal {
    IncomingError error;
};
using AcceptDecision = std::variant<AcceptAgain, AcceptAfter, AcceptFatal>;

// Refused, reset, aborted, broken pipe, interrupted and EPERM (a firewall
// rule refused that one connection): again at once; EACCES and EINVAL:
// fatal; anything else (EMFILE, ENOBUFS, ...): again after 100 ms.
AcceptDecision accept_error_policy(const boost::system::error_code& code);

// Completes when the next client may be accepted: at once with
// `accept_clients_no_backends`, else once the pool has a backend to offer
// (checked every second, logging the stop and the resume once each).
boost::asio::awaitable<void> accept_gate(const IncomingSettings& settings);

boost::asio::awaitable<errors::Result<void, IncomingError>> incoming_task(
    config::ListeningAddress listening_address, std::shared_ptr<IncomingContext> context,
    runtime::mpsc::Receiver<IncomingParameters> parameters);

}  // namespace tyrn::incoming_helper
