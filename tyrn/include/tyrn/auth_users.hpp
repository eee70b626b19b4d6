#pragma once
// The users' authentication table: for every configured (user, database)
// pair, how a client of that pair proves itself to the pooler. Built at
// start-up and at every reload, then only read.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error.hpp"
#include "scram_sha_256/keys.hpp"
#include "servers_pool/config/connection.hpp"
#include "tyrn/config/config.hpp"

namespace tyrn::auth_users {

struct ScramAuth {
    scram_sha_256::ScramSecret secret;
};
struct TrustAuth {};
struct Md5Auth {
    std::string stored;  // 32 lower-case hexadecimal characters
};

// One pair's credential.
using UserAuth = std::variant<ScramAuth, TrustAuth, Md5Auth>;

// User name, then database name; both compared as exact bytes.
using AuthUsers = std::map<std::string, std::map<std::string, UserAuth, std::less<>>, std::less<>>;
using SharedAuthUsers = std::shared_ptr<const AuthUsers>;

// The table under construction, keyed by the pair.
using FlatAuthUsers = std::map<std::pair<std::string, std::string>, UserAuth>;

// Each user name with the set of its entries' databases.
using UserDatabases = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;
using SharedUserDatabases = std::shared_ptr<const UserDatabases>;

// From the connection entries in file order. Fails with the first
// NoPasswordForAuth or DuplicateConnection. Every build warns about the
// entries that `unauthenticated_entries` finds.
errors::Result<SharedAuthUsers, config::ConfigError> build_auth_users(
    std::span<const servers_pool::config::ServerConnectionCfg> connections);

// Lower-case hex of MD5(password bytes followed by user name bytes).
std::string md5_stored_password(std::string_view username, std::string_view password);

// A secret with 4096 iterations and a fresh salt: 32 random bytes followed
// by the user name.
scram_sha_256::ScramSecret scram_user_secret(std::string_view username, std::string_view password);

// Adds the entry unless the pair is there already (then the first stays).
// Answers whether the pair was new.
bool insert_auth_user(FlatAuthUsers& table, std::string username, std::string database, UserAuth auth);

// Null when the user or the pair is unknown.
const UserAuth* find_auth_entry(const AuthUsers& table, std::string_view username, std::string_view database);

SharedUserDatabases collect_user_databases(std::span<const servers_pool::config::ServerConnectionCfg> connections);

bool has_user_database(const UserDatabases& user_databases, std::string_view username, std::string_view database);

// `answer` is the client's answer without "md5", in lower case. Compares in
// time independent of where the first difference lies.
bool md5_salted_response(std::string_view stored, const std::array<std::uint8_t, 4>& salt, std::string_view answer);

// Entries with neither `password` nor `client_auth`: trusted, perhaps by
// accident. `number` counts from 1 in file order.
struct UnauthenticatedEntry {
    std::size_t number;
    std::string username;
    std::optional<std::string> database;
    bool operator==(const UnauthenticatedEntry&) const = default;
};
std::vector<UnauthenticatedEntry> unauthenticated_entries(
    std::span<const servers_pool::config::ServerConnectionCfg> connections);

// "Connection (user \"u\", db None) has no password and no client_auth: ..."
std::string unauthenticated_warning(const UnauthenticatedEntry& entry);

}  // namespace tyrn::auth_users
