#pragma once
// The connection string of the PostgreSQL client: blank-separated
// key=value pairs, as in "host=10.0.0.5 user=velk port=5432 dbname=vintrel".
// A value may be written in single quotes, inside which a backslash escapes
// the next character; outside quotes a value ends at the first blank.
// Known keys: host, port, user, dbname (sslmode=disable is accepted, as the
// client never uses TLS); any other key is refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "pg_wire/error.hpp"

namespace pg_wire {

struct ConnectConfig {
    std::string host;           // an IP address or a host name; required
    std::uint16_t port = 5432;  // "port" in decimal
    std::string user;           // required
    std::string dbname;         // defaults to the user
};

errors::Result<ConnectConfig, Error> parse_connection_string(std::string_view text);

// The value as a connection string writes it: as it is when it needs no
// quoting (not empty, no blank, quote or backslash), otherwise in single
// quotes with each quote and backslash escaped.
std::string quote_connection_value(std::string_view value);

}  // namespace pg_wire
