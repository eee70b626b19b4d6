#include "testkit/postgres_env.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace testkit {

namespace {

struct Lookup {
    PostgresEnv env;
    std::string problem;
};

Lookup look_up() {
    Lookup result;
    auto text = [&](const char* name, std::string& into) {
        if (!result.problem.empty()) {
            return;
        }
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            result.problem = std::string(name) + " is not set";
            return;
        }
        into = value;
    };
    PostgresEnv& env = result.env;
    std::string port;
    text("TYRN_TEST_PG_HOST", env.host);
    text("TYRN_TEST_PG_PORT", port);
    text("TYRN_TEST_PG_SOCKET_DIR", env.socket_dir);
    text("TYRN_TEST_PG_DATABASE", env.database);
    text("TYRN_TEST_PG_PASSWORD", env.password);
    text("TYRN_TEST_PG_USER_TRUST", env.user_trust);
    text("TYRN_TEST_PG_USER_PASSWORD", env.user_password);
    text("TYRN_TEST_PG_USER_MD5", env.user_md5);
    text("TYRN_TEST_PG_USER_SCRAM", env.user_scram);
    text("TYRN_TEST_PG_SUPERUSER", env.superuser);
    text("TYRN_TEST_PG_CA", env.ca_path);
    text("TYRN_TEST_PG_CERT_DIR", env.cert_dir);
    text("TYRN_TEST_PG_BIN", env.bin_dir);
    if (result.problem.empty()) {
        const char* end = port.data() + port.size();
        auto [last, ec] = std::from_chars(port.data(), end, env.port);
        if (ec != std::errc{} || last != end || env.port == 0) {
            result.problem = "TYRN_TEST_PG_PORT is not a port number: " + port;
        }
    }
    return result;
}

}  // namespace

std::string PostgresEnv::socket_path() const { return socket_dir + "/.s.PGSQL." + std::to_string(port); }

std::optional<PostgresEnv> postgres_env() {
    Lookup lookup = look_up();
    if (!lookup.problem.empty()) {
        return std::nullopt;
    }
    return std::move(lookup.env);
}

std::string postgres_env_problem() { return look_up().problem; }

bool postgres_required() {
    const char* value = std::getenv("TYRN_TEST_REQUIRE_PG");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace testkit
