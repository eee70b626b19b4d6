#pragma once
// The incoming-connections task and the context it shares with client
// sessions.
//
//   auto context = new_incoming_context({...});
//   auto task = runtime::spawn(incoming_task(config.listening_address, context, std::move(parameters_rx)));
//
// This build binds and listens on `listening_address` and applies new
// parameters, but serves no clients yet: connections wait in the backlog.
// It ends with success when the shutdown watch fires.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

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
#include "tyrn/incoming_helper/incoming_parameters.hpp"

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
};

// Shared by the task and its client sessions; the settings are replaced by
// each IncomingParameters.
struct IncomingContext {
    IncomingContext(IncomingSettings settings, runtime::watch::Receiver<std::monostate> shutdown,
                    stats::StatsSender stats)
        : settings(std::move(settings)), shutdown(std::move(shutdown)), stats(std::move(stats)) {}

    IncomingSettings settings;
    runtime::watch::Receiver<std::monostate> shutdown;
    stats::StatsSender stats;
};

std::shared_ptr<IncomingContext> new_incoming_context(IncomingSettings settings,
                                                      runtime::watch::Receiver<std::monostate> shutdown,
                                                      stats::StatsSender stats);

// "Can't bind to {}" with the listening address as configured.
class IncomingError final : public errors::Error {
public:
    enum class Kind { Bind };

    static IncomingError bind(std::string address, errors::IoError source) {
        return IncomingError(Kind::Bind, std::move(address), std::move(source));
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& address() const noexcept { return address_; }
    std::string message() const override;
    const errors::Error* source() const noexcept override { return &source_; }

private:
    IncomingError(Kind kind, std::string address, errors::IoError source)
        : kind_(kind), address_(std::move(address)), source_(std::move(source)) {}

    Kind kind_;
    std::string address_;
    errors::IoError source_;
};

// The listening address as messages show it: "host:port" or the socket path.
std::string listening_address_text(const config::ListeningAddress& address);

boost::asio::awaitable<errors::Result<void, IncomingError>> incoming_task(
    config::ListeningAddress listening_address, std::shared_ptr<IncomingContext> context,
    runtime::mpsc::Receiver<IncomingParameters> parameters);

}  // namespace tyrn::incoming_helper
