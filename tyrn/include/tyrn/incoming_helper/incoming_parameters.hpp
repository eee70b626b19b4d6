#pragma once
// What a configuration reload hands to the incoming-connections task.

#include <optional>

#include "config_reader/duration.hpp"
#include "tyrn/auth_users.hpp"
#include "tyrn/config/config.hpp"
#include "tyrn/config/listening_address.hpp"
#include "tyrn/config/tls_server_acceptor.hpp"

namespace tyrn::incoming_helper {

struct IncomingParameters {
    // Sent on a bounded channel, which takes no aggregate: built member by member.
    IncomingParameters() = default;

    config::ListeningAddress listening_address;
    config_reader::Duration client_wait_limit;
    // Absent when the file has no `tls`; carries `only_tls`.
    std::optional<config::tls_server::ClientTlsAcceptor> tls;
    auth_users::SharedAuthUsers auth_users;
    auth_users::SharedUserDatabases user_databases;
    bool accept_clients_no_backends = false;
    config::RelayMode relay_mode = config::RelayMode::Smart;
};

}  // namespace tyrn::incoming_helper
