#pragma once
// One connection entry of `server.connections`: a pair of user name and
// database with its credentials, pool bounds, startup options, client
// authentication and optional TLS settings of its own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config_reader/error.hpp"
#include "config_reader/value.hpp"
#include "errors/error.hpp"
#include "servers_pool/config/tls.hpp"

namespace servers_pool::config {

enum class ClientAuthMethod { Trust, Md5, ScramSha256 };

// "trust", "md5", "scram-sha-256".
std::string_view client_auth_method_name(ClientAuthMethod method);

struct BackendsAmount {
    std::uint64_t initial = 0;
    std::uint64_t min = 0;
    std::uint64_t max = 1;  // at least 1
    bool operator==(const BackendsAmount&) const = default;
};

struct ClientAuthentication {
    ClientAuthMethod method = ClientAuthMethod::Trust;
    std::optional<std::string> password;  // none: the entry's password
    bool operator==(const ClientAuthentication&) const = default;
};

// Every text is free of NUL bytes, so it goes into protocol messages as it is.
struct ServerConnectionCfg {
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> database;  // none: the user name is the database
    BackendsAmount backends;
    std::map<std::string, std::string> options;  // extra startup parameters
    std::optional<ClientAuthentication> client_auth;
    // Used instead of the server-level `tls_client` as a whole when present.
    std::optional<tls::TlsClientConfig> tls_client;

    const std::string& effective_database() const { return database ? *database : username; }
    bool operator==(const ServerConnectionCfg&) const = default;
};

config_reader::ReadResult<ServerConnectionCfg> read_connection_cfg(const config_reader::Value& value);

// The user name as messages show it: "name" in double quotes, with \\, \',
// \", \t, \r, \n escaped and other non-printable bytes as \xNN.
std::string shown_username(std::string_view username);
// None, or Some("name") in the same quoted form.
std::string shown_database(const std::optional<std::string>& database);

class ServerConnectionCfgVerificationError final : public errors::Error {
public:
    enum class Kind {
        MaxLesserThanMin,      // "The maximum amount of backends ({}) is lesser than the minimum ({})"
        InitGreaterThanMax,    // "The initial amount of connection ({}) is greater than the maximum ({})"
        ClientAuthNoPassword,  // "Client authentication ({}) requires a password, but no password is set"
    };

    static ServerConnectionCfgVerificationError max_lesser_than_min(std::uint64_t min, std::uint64_t max);
    static ServerConnectionCfgVerificationError init_greater_than_max(std::uint64_t initial, std::uint64_t max);
    static ServerConnectionCfgVerificationError client_auth_no_password(ClientAuthMethod auth);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;

private:
    ServerConnectionCfgVerificationError(Kind kind, std::uint64_t first, std::uint64_t second, ClientAuthMethod auth)
        : kind_(kind), first_(first), second_(second), auth_(auth) {}

    Kind kind_;
    std::uint64_t first_;
    std::uint64_t second_;
    ClientAuthMethod auth_;
};

// max >= min, initial <= max, and a password for md5 and scram-sha-256.
errors::Result<void, ServerConnectionCfgVerificationError> verify_connection_cfg(const ServerConnectionCfg& cfg);

}  // namespace servers_pool::config
