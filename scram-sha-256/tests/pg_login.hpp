#pragma once
// Just enough of the PostgreSQL protocol to log in with SASL over plain
// TCP or TLS, for checking our SCRAM client against a real server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scram_sha_256/mechanism.hpp"

namespace scram_test {

struct PgCoordinates {
    std::string host;
    std::uint16_t port;
    std::string socket_dir;
    std::string database;
    std::string user;
    std::string password;
    std::string ca_file;
};

// The coordinates from the environment, or nothing when they are not set.
std::optional<PgCoordinates> pg_coordinates_from_env();

struct LoginOutcome {
    std::vector<std::string> offered_mechanisms;
    bool authenticated = false;    // AuthenticationOk received
    bool server_verified = false;  // the server-final-message carried the right signature
    std::string error;             // what went wrong, empty on success
};

// Logs in with `mechanism`; with `tls` over a verified TLS session whose
// tls-server-end-point data is handed to the SCRAM client.
LoginOutcome scram_login(const PgCoordinates& pg, bool tls, scram_sha_256::Mechanism mechanism);

// The verifier PostgreSQL keeps in pg_authid for `role`, read with psql as
// the superuser (TYRN_TEST_PG_SUPERUSER, else postgres) over the Unix socket.
std::optional<std::string> pg_stored_verifier(const PgCoordinates& pg, const std::string& role);

}  // namespace scram_test
