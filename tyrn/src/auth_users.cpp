// The users' authentication table built from the connection entries, and the MD5 answer check.
#include "tyrn/auth_users.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "logging/logger.hpp"
#include "protocol/md5.hpp"

namespace tyrn::auth_users {

namespace {

using servers_pool::config::ClientAuthMethod;
using servers_pool::config::ServerConnectionCfg;

// Turns the connection entries into shared lookup tables, nested by user and then database, and
// checks MD5 answers against them. build_auth_users derives one credential per entry, refuses
// repeated pairs in a flat table, and regroups the result into the nested form that
// find_auth_entry searches. collect_user_databases keys its own table by the same effective
// database names, so both agree on which pairs exist.
constexpr std::string_view log_target = "tyrn::auth_users";
constexpr std::uint32_t scram_iterations = 4096;

std::span<const std::byte> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// The credential an entry asks for, or the method that lacks a password.
std::variant<UserAuth, ClientAuthMethod> credential_of(const ServerConnectionCfg& entry) {
    // Without client_auth, a password alone selects MD5, and an entry with neither admits its
    // clients on trust.
    if (!entry.client_auth) {
        if (entry.password) {
            return UserAuth{Md5Auth{md5_stored_password(entry.username, *entry.password)}};
        }
        return UserAuth{TrustAuth{}};
    }
    const ClientAuthMethod method = entry.client_auth->method;
    if (method == ClientAuthMethod::Trust) {
        return UserAuth{TrustAuth{}};
    }
    // The client_auth password wins over the entry's own: with "a" on the entry and "b" in
    // client_auth, clients are checked against "b".
    const std::optional<std::string>& password = entry.client_auth->password ? entry.client_auth->password
                                                                             : entry.password;
    if (!password) {
        // Handing back the method instead of a credential lets build_auth_users name it in its
        // error.
        return method;
    }
    if (method == ClientAuthMethod::Md5) {
        return UserAuth{Md5Auth{md5_stored_password(entry.username, *password)}};
    }
    return UserAuth{ScramAuth{scram_user_secret(entry.username, *password)}};
}

}  // namespace

std::string md5_stored_password(std::string_view username, std::string_view password) {
    // The password goes before the username; swapping them would change every hash, and
    // md5_salted_response would refuse correct answers.
    return protocol::md5_hex({bytes_of(password), bytes_of(username)});
}

scram_sha_256::ScramSecret scram_user_secret(std::string_view username, std::string_view password) {
    // The salt is 32 random bytes followed by the username, so "bob" gets 35 bytes. Being drawn
    // afresh on each call, it makes the secret differ between builds even for an unchanged
    // password.
    std::vector<std::uint8_t> salt(32);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        // No secure randomness: no secret may be made from a guessable salt.
        std::abort();
    }
    salt.insert(salt.end(), username.begin(), username.end());
    return scram_sha_256::stored_secret(password, salt, scram_iterations);
}

bool insert_auth_user(FlatAuthUsers& table, std::string username, std::string database, UserAuth auth) {
    // On a repeated pair the first credential stays and the result is false. The name strings are
    // consumed either way, so callers that still need them must pass copies.
    return table.try_emplace({std::move(username), std::move(database)}, std::move(auth)).second;
}

errors::Result<SharedAuthUsers, config::ConfigError> build_auth_users(
    std::span<const ServerConnectionCfg> connections) {
    // Warnings go out before anything can fail, so they are logged even when an entry below is
    // refused.
    for (const UnauthenticatedEntry& entry : unauthenticated_entries(connections)) {
        TYRN_LOG_WARN(log_target, "{}", unauthenticated_warning(entry));
    }
    FlatAuthUsers flat;
    std::uint64_t number = 0;
    for (const ServerConnectionCfg& entry : connections) {
        ++number;
        const std::string database = entry.effective_database();
        auto credential = credential_of(entry);
        if (const auto* method = std::get_if<ClientAuthMethod>(&credential)) {
            return std::unexpected(config::ConfigError::no_password_for_auth(number, *method));
        }
        // Duplicates are judged by the effective database, not by the field as configured.
        if (!insert_auth_user(flat, entry.username, database, std::get<UserAuth>(std::move(credential)))) {
            return std::unexpected(config::ConfigError::duplicate_connection(entry.username, database));
        }
    }
    auto table = std::make_shared<AuthUsers>();
    // The flat table is discarded afterwards, so its credentials can be moved out. Nesting lets a
    // lookup go by two string views without building a pair of strings.
    for (auto& [pair, auth] : flat) {
        (*table)[pair.first].emplace(pair.second, std::move(auth));
    }
    return SharedAuthUsers(std::move(table));
}

// The pointer leads into the table and is valid only while the caller keeps that table alive. It
// is null both for an unknown user and for a known user with another database.
const UserAuth* find_auth_entry(const AuthUsers& table, std::string_view username, std::string_view database) {
    const auto user = table.find(username);
    if (user == table.end()) {
        return nullptr;
    }
    const auto pair = user->second.find(database);
    return pair != user->second.end() ? &pair->second : nullptr;
}

SharedUserDatabases collect_user_databases(std::span<const ServerConnectionCfg> connections) {
    auto map = std::make_shared<UserDatabases>();
    for (const ServerConnectionCfg& entry : connections) {
        (*map)[entry.username].insert(entry.effective_database());
    }
    return map;
}

bool has_user_database(const UserDatabases& user_databases, std::string_view username, std::string_view database) {
    const auto user = user_databases.find(username);
    return user != user_databases.end() && user->second.contains(database);
}

// The stored hash is used as text: its 32 hex digits and the 4 raw salt bytes are hashed together.
// The answer must be the bare 32 digits, since any other length is refused before the comparison,
// which also keeps that comparison within the answer. CRYPTO_memcmp takes the same time wherever
// the first difference lies.
bool md5_salted_response(std::string_view stored, const std::array<std::uint8_t, 4>& salt, std::string_view answer) {
    const std::string expected = protocol::md5_hex({bytes_of(stored), std::as_bytes(std::span(salt))});
    // The length is no secret: it is 32 for every stored password.
    return answer.size() == expected.size() && CRYPTO_memcmp(answer.data(), expected.data(), expected.size()) == 0;
}

std::vector<UnauthenticatedEntry> unauthenticated_entries(std::span<const ServerConnectionCfg> connections) {
    std::vector<UnauthenticatedEntry> found;
    std::size_t number = 0;
    for (const ServerConnectionCfg& entry : connections) {
        ++number;
        // This is the case in which credential_of falls back to trust; an entry that names Trust
        // in client_auth is not reported.
        if (!entry.password && !entry.client_auth) {
            found.push_back(UnauthenticatedEntry{number, entry.username, entry.database});
        }
    }
    return found;
}

std::string unauthenticated_warning(const UnauthenticatedEntry& entry) {
    return fmt::format(
        "Connection #{} (user {}, db {}) has no password and no client_auth: clients are admitted without "
        "authentication",
        entry.number, servers_pool::config::shown_username(entry.username),
        servers_pool::config::shown_database(entry.database));
}

}  // namespace tyrn::auth_users
