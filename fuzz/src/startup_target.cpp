// Fuzz target: what a client sends from connecting to its first query (an
// SSLRequest or GSSENCRequest, a CancelRequest, the StartupMessage and its
// parameters, password, MD5 and SASL answers), read by the client handshake.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "errors/error_chain.hpp"
#include "run_io.hpp"
#include "tyrn/auth_users.hpp"
#include "tyrn/handshake/client_handshake.hpp"

namespace fuzz {

namespace {

namespace handshake = tyrn::handshake;
namespace auth_users = tyrn::auth_users;

// One user per way of logging in; a database without an entry for `orphan`.
struct Users {
    Users() {
        auth_users::AuthUsers table;
        table["alice"]["alice"] = auth_users::TrustAuth{};
        table["alice"]["orphan"] = auth_users::TrustAuth{};
        table["bob"]["bob"] = auth_users::Md5Auth{auth_users::md5_stored_password("bob", "secret")};
        table["carol"]["carol"] = auth_users::ScramAuth{auth_users::scram_user_secret("carol", "secret")};
        auth = std::move(table);
        databases["alice"] = {"alice"};
        databases["bob"] = {"bob"};
        databases["carol"] = {"carol"};
    }
    auth_users::AuthUsers auth;
    auth_users::UserDatabases databases;
};

void run_handshake(boost::asio::io_context& io, const Users& users, Input input, std::size_t read_size) {
    testkit::MemoryStream stream(io.get_executor(), script_of(input, read_size));
    std::vector<std::byte> buffer(4096);
    handshake::HandshakeInputs inputs;
    inputs.buffer = buffer;
    inputs.server_version = std::make_shared<const std::string>("15.0");
    inputs.cancel_key = {4242, -17};
    inputs.auth_users = &users.auth;
    inputs.user_databases = &users.databases;
    const connection::ConnectionAddress peer = connection::IpSocketAddress::v4({127, 0, 0, 1}, 50000);
    auto outcome = run_io(io, handshake::client_handshake(stream, peer, inputs));
    if (!outcome) {
        (void)fmt::format("{}", errors::ErrorChain{outcome.error()});
    }
}

}  // namespace

void startup(Input input) {
    static const Users users;
    static boost::asio::io_context io;
    // The whole input in one read, and in short reads. Their outcomes may
    // differ: bytes a client sends ahead of the answer to an SSLRequest or
    // GSSENCRequest are dropped, and how many depends on the reads.
    run_handshake(io, users, input, input.size() + 1);
    run_handshake(io, users, input, 7);
}

}  // namespace fuzz
