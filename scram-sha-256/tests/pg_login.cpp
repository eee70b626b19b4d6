/*
 * Logs in to a real PostgreSQL server with the SCRAM client, speaking just enough of the wire
 * protocol to get through authentication. scram_login connects, switches to TLS when asked and
 * derives the channel binding data from the server's certificate; sasl_login then sends the
 * startup message and exchanges the SASL messages over either kind of stream. Progress and errors
 * are gathered in a LoginOutcome, and exceptions from the network or TLS layers are turned into
 * one as well. Two further helpers read the connection settings from the environment and fetch a
 * role's stored verifier through psql.
 */
#include "pg_login.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "errors/error_chain.hpp"
#include "scram_sha_256/client.hpp"
#include "scram_sha_256/nonce.hpp"

namespace scram_test {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// An empty variable counts as unset, so callers have only null to test for.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Writes the highest byte first, as the protocol requires; each cast keeps the low 8 bits of the
// shifted value. For example, 196608 is 0x00030000 and becomes the bytes 00 03 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value >> 24);
    out += static_cast<char>(value >> 16);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value);
}

// The caller must make sure that four bytes exist from at onwards. The casts to unsigned char stop
// bytes of 0x80 and above from being sign-extended into the higher bits.
std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

// A typed message: the type byte, then the length that counts itself.
std::string typed_message(char type, const std::string& body) {
    std::string out(1, type);
    // The length covers itself and the body but not the type byte: a 10-byte body gives 14, and 15
    // bytes are sent.
    put_u32(out, static_cast<std::uint32_t>(body.size() + 4));
    return out + body;
}

struct Message {
    char type;
    std::string body;
};

template <typename Stream>
Message read_message(Stream& stream) {
    // Five bytes hold the type and the length. asio::read returns only when the buffer is full and
    // throws otherwise, so a short read needs no handling here.
    std::array<char, 5> header{};
    asio::read(stream, asio::buffer(header));
    const std::uint32_t length = get_u32(std::string(header.data() + 1, 4), 0);
    // The received length includes its own four bytes, so a length of 12 leaves a body of 8.
    std::string body(length - 4, '\0');
    asio::read(stream, asio::buffer(body));
    return {header[0], std::move(body)};
}

// The 'M' field of an ErrorResponse.
std::string error_text(const std::string& body) {
    // The body is a row of fields, each a code byte and a zero-terminated text, closed by a lone
    // zero byte. In "SERROR\0Mbad\0\0" the S field ends at 6, the next starts at 7 with 'M', and
    // the text returned is "bad".
    std::size_t at = 0;
    while (at < body.size() && body[at] != '\0') {
        const char field = body[at];
        const std::size_t end = body.find('\0', at + 1);
        if (field == 'M') {
            return body.substr(at + 1, end - at - 1);
        }
        at = end + 1;
    }
    return "error response";
}

// tls-server-end-point (RFC 5929): the server certificate hashed with its
// signature's digest, SHA-256 in place of MD5 and SHA-1.
scram_sha_256::TlsEndPointData tls_server_end_point(SSL* ssl) {
    // SSL_get1_peer_certificate hands over a reference of its own, which the unique_ptr gives back
    // on every return path.
    std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(ssl), X509_free);
    if (!certificate) {
        return nullptr;
    }
    int digest_nid = NID_undef;
    if (X509_get_signature_info(certificate.get(), &digest_nid, nullptr, nullptr, nullptr) != 1) {
        return nullptr;
    }
    if (digest_nid == NID_md5 || digest_nid == NID_sha1) {
        digest_nid = NID_sha256;
    }
    const EVP_MD* digest = EVP_get_digestbynid(digest_nid);
    if (digest == nullptr) {
        return nullptr;
    }
    // The buffer starts at the largest digest size OpenSSL can produce and is cut to the real
    // length afterwards. Without the cut, the trailing zeros would become part of the binding data
    // and the server would see a mismatch.
    std::vector<std::uint8_t> bytes(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (X509_digest(certificate.get(), digest, bytes.data(), &length) != 1) {
        return nullptr;
    }
    bytes.resize(length);
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Runs startup and SASL authentication on a connected stream, either a plain socket or TLS after
// its handshake. It returns at the first failure with the error set, and what was learned before,
// such as the offered mechanisms, stays in the outcome.
template <typename Stream>
LoginOutcome sasl_login(Stream& stream, const PgCoordinates& pg, scram_sha_256::TlsEndPointData tls_data,
                        scram_sha_256::Mechanism mechanism) {
    LoginOutcome outcome;
    std::string startup;
    put_u32(startup, 196608);
    startup += "user";
    startup += '\0';
    startup += pg.user;
    startup += '\0';
    startup += "database";
    startup += '\0';
    startup += pg.database;
    startup += '\0';
    // Names and values each end in a zero byte, and this extra one closes the list.
    startup += '\0';
    std::string startup_message;
    // The startup message has no type byte, so typed_message cannot be used and the length is put
    // in front separately.
    put_u32(startup_message, static_cast<std::uint32_t>(startup.size() + 4));
    asio::write(stream, asio::buffer(startup_message + startup));

    // Reads one message and returns what follows the four-byte authentication code. On an
    // ErrorResponse or any other message it stores the reason in outcome.error and returns
    // nothing, so callers can simply return the outcome.
    auto expect_auth = [&](std::uint32_t code) -> std::optional<std::string> {
        const Message message = read_message(stream);
        if (message.type == 'E') {
            outcome.error = error_text(message.body);
            return std::nullopt;
        }
        // The size is tested before get_u32 reads the four bytes, so this order must be kept.
        if (message.type != 'R' || message.body.size() < 4 || get_u32(message.body, 0) != code) {
            outcome.error = fmt::format("unexpected message '{}' instead of authentication {}", message.type, code);
            return std::nullopt;
        }
        return message.body.substr(4);
    };

    const auto mechanisms = expect_auth(10);  // AuthenticationSASL
    if (!mechanisms) {
        return outcome;
    }
    // The names are zero-terminated and an empty name ends the list. With "SCRAM-SHA-256\0\0" the
    // first end is 13, and position 14 holds the zero that stops the loop. The list is only
    // recorded; the login goes on with the mechanism the caller asked for.
    for (std::size_t at = 0; at < mechanisms->size() && (*mechanisms)[at] != '\0';) {
        const std::size_t end = mechanisms->find('\0', at);
        outcome.offered_mechanisms.push_back(mechanisms->substr(at, end - at));
        at = end + 1;
    }

    std::string client_first;
    // The user name inside the SCRAM message is left empty; the role to log in as was already
    // named in the startup message.
    auto state = scram_sha_256::client_first_message("", pg.password, *scram_sha_256::generate_nonce(),
                                                     std::move(tls_data), mechanism, client_first);
    std::string initial(scram_sha_256::mechanism_name(mechanism));
    initial += '\0';
    // Unlike the length in typed_message, this one counts only the client-first-message and not
    // its own four bytes.
    put_u32(initial, static_cast<std::uint32_t>(client_first.size()));
    initial += client_first;
    asio::write(stream, asio::buffer(typed_message('p', initial)));

    const auto server_first = expect_auth(11);  // AuthenticationSASLContinue
    if (!server_first) {
        return outcome;
    }
    std::string client_final;
    const auto expected = scram_sha_256::scram_client_exchange(std::move(state), *server_first, client_final);
    if (!expected) {
        outcome.error = errors::chain_text(expected.error());
        return outcome;
    }
    asio::write(stream, asio::buffer(typed_message('p', client_final)));

    const auto server_final = expect_auth(12);  // AuthenticationSASLFinal
    if (!server_final) {
        return outcome;
    }
    const auto verified = scram_sha_256::handle_server_final(*expected, *server_final);
    if (!verified) {
        outcome.error = errors::chain_text(verified.error());
        return outcome;
    }
    // This is set before waiting for AuthenticationOk, so an outcome can show a verified server
    // and still not be authenticated.
    outcome.server_verified = true;
    // An empty payload still counts as a value here; only an error or an unexpected message makes
    // this false, and expect_auth has then set the error.
    outcome.authenticated = expect_auth(0).has_value();  // AuthenticationOk
    return outcome;
}

LoginOutcome failed(std::string error) {
    LoginOutcome outcome;
    outcome.error = std::move(error);
    return outcome;
}

}  // namespace

std::optional<PgCoordinates> pg_coordinates_from_env() {
    const char* host = env("TYRN_TEST_PG_HOST");
    const char* port = env("TYRN_TEST_PG_PORT");
    const char* socket_dir = env("TYRN_TEST_PG_SOCKET_DIR");
    const char* database = env("TYRN_TEST_PG_DATABASE");
    const char* user = env("TYRN_TEST_PG_USER_SCRAM");
    const char* password = env("TYRN_TEST_PG_PASSWORD");
    const char* ca_file = env("TYRN_TEST_PG_CA");
    // The settings are taken all together or not at all, so a caller gets either a complete set or
    // nothing.
    if (!host || !port || !socket_dir || !database || !user || !password || !ca_file) {
        return std::nullopt;
    }
    return PgCoordinates{host,   static_cast<std::uint16_t>(std::atoi(port)), socket_dir, database, user, password,
                         ca_file};
}

LoginOutcome scram_login(const PgCoordinates& pg, bool tls, scram_sha_256::Mechanism mechanism) {
    try {
        asio::io_context io;
        tcp::socket socket(io);
        // make_address accepts only a numeric address; a host name makes it throw, which ends up
        // as a failed outcome.
        socket.connect(tcp::endpoint(asio::ip::make_address(pg.host), pg.port));
        if (!tls) {
            return sasl_login(socket, pg, nullptr, mechanism);
        }

        std::string ssl_request;
        // The request is 8 bytes long, four for this length and four for the code, and has no type
        // byte.
        put_u32(ssl_request, 8);
        put_u32(ssl_request, 80877103);
        asio::write(socket, asio::buffer(ssl_request));
        char answer = 0;
        // Exactly one byte is read, because whatever follows belongs to the TLS handshake.
        asio::read(socket, asio::buffer(&answer, 1));
        if (answer != 'S') {
            return failed("server refused TLS");
        }
        asio::ssl::context context(asio::ssl::context::tls_client);
        context.load_verify_file(pg.ca_file);
        context.set_verify_mode(asio::ssl::verify_peer);
        asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
        // Verification has to be set up before the handshake, which is when the certificate is
        // checked against the CA file and the host.
        stream.set_verify_callback(asio::ssl::host_name_verification(pg.host));
        stream.handshake(asio::ssl::stream_base::client);
        // The server's certificate is available only once the handshake is done. Missing binding
        // data is an error here even when the plain mechanism was requested.
        auto tls_data = tls_server_end_point(stream.native_handle());
        if (!tls_data) {
            return failed("no tls-server-end-point data");
        }
        return sasl_login(stream, pg, std::move(tls_data), mechanism);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

// Returns what psql prints for the role, and nothing only when the pipe cannot be opened. Since
// stderr is merged into the output, a failing psql gives its error text, and an unknown role gives
// an empty string.
std::optional<std::string> pg_stored_verifier(const PgCoordinates& pg, const std::string& role) {
    // Role names in the test kit are plain identifiers; quote them anyway.
    std::string literal = "'";
    for (const char c : role) {
        literal += c == '\'' ? std::string("''") : std::string(1, c);
    }
    literal += "'";
    const char* superuser_env = env("TYRN_TEST_PG_SUPERUSER");
    const std::string superuser = superuser_env != nullptr ? superuser_env : "postgres";
    const std::string command = fmt::format(
        "psql -X -q -t -A -h '{}' -p {} -U {} -d postgres -c \"SELECT rolpassword FROM pg_authid WHERE rolname "
        "= {}\" 2>&1",
        pg.socket_dir, pg.port, superuser, literal);
    // The deleter is pclose, which also waits for the child process, so the pipe is closed
    // properly on each return.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        return std::nullopt;
    }
    std::string output;
    std::array<char, 512> buffer{};
    // fgets delivers at most 511 characters at a time; longer lines arrive in pieces and are
    // joined here.
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) {
        output += buffer.data();
    }
    // psql ends its row with a newline, which would otherwise spoil a comparison with the
    // verifier.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
        output.pop_back();
    }
    return output;
}

}  // namespace scram_test
