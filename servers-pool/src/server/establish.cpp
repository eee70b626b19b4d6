// One connection attempt: connect, TLS, StartupMessage, login, start-up
// replies, up report.
#include "servers_pool/server/establish.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "connection/connect.hpp"
#include "connection/tls.hpp"
#include "db_connection/login.hpp"
#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "postgre_sql_errors/parse.hpp"
#include "protocol/load.hpp"
#include "protocol/parameter_status.hpp"
#include "protocol/readiness.hpp"
#include "protocol/writers.hpp"
#include "runtime/blocking.hpp"
#include "scram_sha_256/keys.hpp"
#include "servers_pool/duration_text.hpp"

namespace servers_pool::server {

namespace {

constexpr const char* attempt_target = "servers_pool::server::establish";
constexpr const char* step_target = "db_connection::establish";
// One buffer of this size serves a whole attempt: each step writes its message into it and loads
// the reply over it, so nothing may rely on its contents after the next load or send.
constexpr std::size_t buffer_size = 65536;

namespace de = db_connection::establish::error_variants;
using Failed = std::unexpected<ServerEstablishError>;
using Buffer = std::vector<std::byte>;

// The SSLRequest and the server's one-byte answer. True: go on with TLS.
boost::asio::awaitable<errors::Result<bool, ServerEstablishError>> request_tls(
    connection::ConnectionStream& stream, Buffer& buffer, const config::tls::BackendTlsConnector& tls) {
    // An SSLRequest is its length of 8 followed by the request code 1234 and 5679; it has no type
    // byte, like the start-up message.
    constexpr std::array<std::uint8_t, 8> ssl_request{0x00, 0x00, 0x00, 0x08, 0x04, 0xD2, 0x16, 0x2F};
    std::memcpy(buffer.data(), ssl_request.data(), ssl_request.size());
    auto sent = co_await stream.write_all(boost::asio::buffer(buffer.data(), ssl_request.size()));
    if (!sent) {
        co_return Failed(ServerEstablishError::SslRequest{de::SendSslRequest{std::move(sent.error())}});
    }
    TYRN_LOG_TRACE(step_target, "SSL request sent");
    // Exactly one byte is read, since whatever follows an 'S' belongs to the TLS handshake and
    // must stay in the stream for it.
    auto read = co_await stream.read_exact(boost::asio::buffer(buffer.data(), 1));
    if (!read) {
        co_return Failed(ServerEstablishError::SslRequest{de::ReadSslResponse{std::move(read.error())}});
    }
    const auto answer = std::to_integer<std::uint8_t>(buffer[0]);
    if (answer == 'S') {
        co_return true;
    }
    if (answer == 'N') {
        TYRN_LOG_DEBUG(step_target, "Server refused to initialize a TLS connection");
        if (tls.only_tls) {
            co_return Failed(ServerEstablishError::TlsRefused{});
        }
        // False keeps the connection usable: after an 'N' the server expects the ordinary start-up
        // message on the same stream.
        co_return false;
    }
    // Another answer leaves the state of the stream unknown, so the attempt ends rather than going
    // on in plain text.
    co_return Failed(ServerEstablishError::SslRequest{de::UnknownSslResponse{answer}});
}

// A handshake refused for the server's certificate or name never falls back
// to plain text: that would hand the login to whoever showed it.
bool certificate_refused(const connection::Error& error) {
    const auto* wrap = error.get_if<connection::Error::WrapTls>();
    // Failures outside the TLS wrapping, and TLS errors that do not concern the certificate, give
    // false and so leave the plain-text retry open to open_stream.
    if (wrap == nullptr) {
        return false;
    }
    const auto* tls_error = wrap->source.as<connection::TlsError>();
    return tls_error != nullptr && tls_error->certificate_refused();
}

struct Opened {
    // Ready for the start-up message, whether the stream was upgraded or stayed plain.
    connection::ConnectionStream stream;
    // Recorded for the log line of an established connection; the login looks at the stream
    // itself.
    bool tls_in_use;
};

// Connects, and upgrades to TLS when asked and offered; one reconnection in
// plain text after a failed handshake unless TLS is required.
boost::asio::awaitable<errors::Result<Opened, ServerEstablishError>> open_stream(
    const std::string& server_name, const ConnectParams& params, const config::tls::BackendTlsConnector& tls,
    Buffer& buffer) {
    // The loop runs at most twice: the flag is only ever cleared, and a pass without TLS returns
    // right after connecting.
    bool try_tls = !tls.no_tls;
    for (;;) {
        // Each pass needs a new connection, because the earlier stream was moved into the
        // handshake that failed.
        auto connected = co_await connection::connect(params.address);
        if (!connected) {
            co_return Failed(ServerEstablishError::Connect{std::move(connected.error())});
        }
        connection::ConnectionStream stream = std::move(connected->stream);
        if (!try_tls) {
            co_return Opened{std::move(stream), false};
        }
        auto offered = co_await request_tls(stream, buffer, tls);
        if (!offered) {
            co_return Failed(std::move(offered.error()));
        }
        // A refusal by the server needs no reconnection, unlike a failed handshake. With TLS
        // required, request_tls has already turned it into an error.
        if (!*offered) {
            co_return Opened{std::move(stream), false};
        }
        const connection::ClientTlsOptions options{tls.use_sni, tls.accept_invalid_hostnames, tls.accept_invalid_certs};
        auto upgraded = co_await connection::upgrade_client_tls(std::move(stream), *tls.context,
                                                                std::string(tls.server_name(server_name)), options);
        if (upgraded) {
            co_return Opened{std::move(*upgraded), true};
        }
        // These two cases must be ruled out before the fallback: one forbids plain text by
        // configuration, the other means the peer did not prove who it is.
        if (tls.only_tls || certificate_refused(upgraded.error())) {
            co_return Failed(ServerEstablishError::TlsUpgrade{std::move(upgraded.error())});
        }
        // A handshake cut short by a cancellation (the task aborted at a
        // shutdown, or the deadline) is no TLS failure: the attempt ends here,
        // without a retry in plain text.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
            TYRN_LOG_DEBUG(attempt_target, "TLS handshake with {} interrupted", params.address);
            co_return Failed(ServerEstablishError::TlsUpgrade{std::move(upgraded.error())});
        }
        const ServerEstablishError shown = ServerEstablishError::TlsUpgrade{std::move(upgraded.error())};
        TYRN_LOG_ERROR(attempt_target, "Unable to establish a TLS connection: {}\nFalling back to a non-TLS",
                       errors::ErrorChain{shown});
        // Reached only for a handshake that failed with TLS optional, the certificate not refused
        // and no cancellation under way.
        try_tls = false;
    }
}

boost::asio::awaitable<errors::Result<void, ServerEstablishError>> send_startup(connection::ConnectionStream& stream,
                                                                                Buffer& buffer,
                                                                                const ConnectParams& params) {
    // The lambda lets each builder step return early with its plain I/O error, for instance when a
    // parameter cannot be added; the caller wraps them all once as StartupBuilding.
    auto building = [&]() -> errors::Result<std::size_t, errors::IoError> {
        auto builder = protocol::StartupMessageBuilder::start(buffer);
        if (!builder) return std::unexpected(builder.error());
        const auto user = c_strings::to_c_string(params.user);
        if (auto added = builder->add_parameter("user", user); !added) return std::unexpected(added.error());
        // Without a database the parameter is left out and the server takes the user name as the
        // database; attempt logs the same default.
        if (params.database) {
            const auto database = c_strings::to_c_string(*params.database);
            if (auto added = builder->add_parameter("database", database); !added)
                return std::unexpected(added.error());
        }
        // The options follow user and database in the order the container gives them, and are sent
        // as they are.
        for (const auto& [name, value] : params.options) {
            const auto name_c = c_strings::to_c_string(name);
            const auto value_c = c_strings::to_c_string(value);
            if (auto added = builder->add_parameter(name_c, value_c); !added) return std::unexpected(added.error());
        }
        return builder->finish_startup_message();
    };
    auto length = building();
    if (!length) {
        co_return Failed(ServerEstablishError::Login{de::StartupBuilding{std::move(length.error())}});
    }
    // Only the built length is sent; the rest of the buffer holds unrelated bytes.
    auto sent = co_await stream.write_all(boost::asio::buffer(buffer.data(), *length));
    if (!sent) {
        co_return Failed(ServerEstablishError::Login{de::Startup{std::move(sent.error())}});
    }
    TYRN_LOG_TRACE(step_target, "Sent startup message to server (length = {})", *length);
    co_return errors::Result<void, ServerEstablishError>{};
}

db_connection::establish::Error error_response(std::span<const std::byte> body, bool while_ready) {
    auto parsed = postgre_sql_errors::parse_error_response(body);
    // An error response that cannot be parsed gives the same error in both phases, and
    // is_refused_login does not count it as a refusal.
    if (!parsed) {
        return de::AuthErrorParse{std::move(parsed.error())};
    }
    auto owned = postgre_sql_errors::clone_postgre_error(*parsed);
    // The phase decides the variant: the same server error is an authentication failure during
    // login, but a ready-for-query failure once the login was accepted.
    if (while_ready) {
        return de::ReadyForQueryErrorResponse{std::move(owned)};
    }
    return de::AuthErrorResponse{std::move(owned)};
}

// Set when the attempt is left (its deadline, an abort): a key derivation
// still running on its blocking thread stops at its next look.
struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> stop;
    // Relaxed order suffices, as the flag is a mere signal and publishes no other data.
    ~StopOnExit() { stop->store(true, std::memory_order_relaxed); }
};

// The SCRAM key derivation the login paused for, on the runtime's blocking
// threads: a server's iteration count (up to 10 million) then stalls no
// worker, and the attempt's deadline still ends it.
boost::asio::awaitable<errors::Result<scram_sha_256::Digest, db_connection::establish::Error>> derive_keys(
    const db_connection::establish::LoginState& state) {
    using db_connection::establish::ScramClientError;
    auto derivation = db_connection::establish::pending_key_derivation(state);
    // Empty when the login state is not waiting for a derivation, in which case there is nothing
    // to compute.
    if (!derivation) {
        co_return std::unexpected(de::ScramNotInit{});
    }
    TYRN_LOG_TRACE(step_target, "Deriving SCRAM keys ({} iterations)", derivation->iterations);
    // Has to be a local of this coroutine: when the attempt is cancelled the frame is destroyed,
    // the destructor sets the flag and the work stops early. After a normal end setting it has no
    // effect.
    StopOnExit left{std::make_shared<std::atomic<bool>>(false)};
    // The work owns its inputs and its own share of the flag, because it may still be running on
    // its thread after this coroutine is gone. A reference into the frame would dangle.
    auto work = [derivation = std::move(*derivation), stop = left.stop] {
        return scram_sha_256::salted_password_until(derivation.password, derivation.salt, derivation.iterations, *stop);
    };
    auto derived = co_await runtime::spawn_blocking(std::move(work));
    // Two layers of failure: here the derivation itself reported an error, while an empty value
    // below means that it saw the stop flag and gave up without a key.
    if (!derived) {
        co_return std::unexpected(de::ScramProcessing{ScramClientError::core(std::move(derived.error()))});
    }
    if (!*derived) {
        co_return std::unexpected(de::ScramProcessing{ScramClientError::core(
            errors::IoError::custom(errors::IoError::Kind::TimedOut, "key derivation stopped"))});
    }
    co_return **derived;
}

boost::asio::awaitable<errors::Result<void, ServerEstablishError>> log_in(connection::ConnectionStream& stream,
                                                                          Buffer& buffer, const ConnectParams& params) {
    // Carries the exchange from one server message to the next, so it must live outside the loop:
    // each SCRAM step depends on what the previous one stored.
    db_connection::establish::LoginState state{db_connection::establish::NoExchange{}, params.user, params.password};
    // The channel binding data comes from the TLS connection in use and stays the same for its
    // lifetime, so it is taken once and given to every login step.
    const auto binding = scram_sha_256::share_tls_end_point(connection::tls_server_end_point(stream));
    for (;;) {
        auto loaded = co_await protocol::load_backend_message(stream, buffer);
        if (!loaded) {
            co_return Failed(ServerEstablishError::Login{de::LoginPacketLoad{std::move(loaded.error())}});
        }
        const auto body = std::span<const std::byte>(buffer).first(loaded->body_length);
        switch (loaded->kind) {
            case protocol::BackendMessageKind::AuthenticationRequest: {
                // The answer is written into the same buffer that holds the request, so the body
                // view must not be used after this call.
                auto step = db_connection::establish::db_login(buffer, loaded->body_length, state, binding);
                // The login pauses here instead of computing the keys itself. They are derived off
                // the worker, and answer_with_keys then resumes with the same state, its result
                // replacing the paused step.
                if (step && std::holds_alternative<db_connection::establish::DeriveKeys>(*step)) {
                    auto salted = co_await derive_keys(state);
                    if (!salted) {
                        co_return Failed(ServerEstablishError::Login{std::move(salted.error())});
                    }
                    step = db_connection::establish::answer_with_keys(buffer, state, *salted);
                }
                // Checks the result of db_login and that of answer_with_keys alike, so it has to
                // come after the derivation.
                if (!step) {
                    co_return Failed(ServerEstablishError::Login{std::move(step.error())});
                }
                // The only successful way out of the loop. The server's remaining start-up
                // messages are left for wait_ready.
                if (std::holds_alternative<db_connection::establish::Authenticated>(*step)) {
                    co_return errors::Result<void, ServerEstablishError>{};
                }
                // A step with nothing to send falls through to the next load, and the loop reads
                // on until the server accepts, refuses or breaks off.
                if (const auto* send = std::get_if<db_connection::establish::Send>(&*step)) {
                    TYRN_LOG_TRACE(step_target, "Sending {} bytes to server", send->length);
                    auto sent = co_await stream.write_all(boost::asio::buffer(buffer.data(), send->length));
                    if (!sent) {
                        co_return Failed(ServerEstablishError::Login{de::AuthSending{std::move(sent.error())}});
                    }
                }
                break;
            }
            // The server's own refusal, a wrong password for example, arrives here and is what
            // is_refused_login later recognises.
            case protocol::BackendMessageKind::ErrorResponse:
                co_return Failed(ServerEstablishError::Login{error_response(body, false)});
            // Login is strict about message kinds, whereas wait_ready passes over those it has no
            // use for.
            default: co_return Failed(ServerEstablishError::Login{de::UnexpectedPacketKind{loaded->kind}});
        }
    }
}

struct Ready {
    // Stays empty when the server sends no key; the connection is still usable, but
    // send_cancel_request then fails for it.
    std::optional<protocol::CancelKey> cancel_key;
    SharedText server_version;
    // The transaction status from the final message; attempt writes it to the trace log and does
    // not pass it on.
    protocol::Readiness readiness;
};

// Collects what the server sends between accepting the login and its first ReadyForQuery, which is
// the only successful end. The messages before it may come in any order.
boost::asio::awaitable<errors::Result<Ready, ServerEstablishError>> wait_ready(connection::ConnectionStream& stream,
                                                                               Buffer& buffer) {
    Ready ready{std::nullopt, nullptr, protocol::Readiness::Idle};
    for (;;) {
        auto loaded = co_await protocol::load_backend_message(stream, buffer);
        if (!loaded) {
            co_return Failed(ServerEstablishError::WaitReady{de::WaitReadyPacketLoad{std::move(loaded.error())}});
        }
        const auto body = std::span<const std::byte>(buffer).first(loaded->body_length);
        switch (loaded->kind) {
            case protocol::BackendMessageKind::BackendKeyData: {
                if (ready.cancel_key) {
                    TYRN_LOG_WARN(step_target, "BackendKeyData packet is being received more then once!");
                }
                auto key = protocol::parse_cancellation_key(body);
                if (!key) {
                    co_return Failed(ServerEstablishError::WaitReady{de::BackendKeyDataParsing{}});
                }
                // A repeated key replaces the earlier one after the warning, so the last one
                // received is used for cancel requests.
                ready.cancel_key = key;
                break;
            }
            case protocol::BackendMessageKind::ParameterStatus: {
                auto status = protocol::parse_parameter_status(body);
                if (!status) {
                    co_return Failed(
                        ServerEstablishError::WaitReady{de::ParameterStatusParsing{std::move(status.error())}});
                }
                // Only the first "server_version" is kept; the rest is dropped.
                if (!ready.server_version && status->name.text() == "server_version") {
                    ready.server_version = make_shared_text(std::string(status->value.text()));
                }
                break;
            }
            case protocol::BackendMessageKind::ErrorResponse:
                co_return Failed(ServerEstablishError::WaitReady{error_response(body, true)});
            case protocol::BackendMessageKind::ReadyForQuery: {
                // The body is exactly one status byte. Checking the length first also keeps
                // body[0] within bounds for an empty body.
                if (loaded->body_length != 1) {
                    co_return Failed(ServerEstablishError::WaitReady{de::InvalidLength{loaded->raw_length}});
                }
                const auto status = std::to_integer<std::uint8_t>(body[0]);
                auto readiness = protocol::parse_readiness(status);
                // A status byte the protocol does not define ends the attempt, since the state of
                // the session would be unknown.
                if (!readiness) {
                    co_return Failed(ServerEstablishError::WaitReady{de::ReadyForQueryUnknown{status}});
                }
                ready.readiness = *readiness;
                co_return ready;
            }
            default: break;  // NoticeResponse and the rest
        }
    }
}

std::string elapsed_text(runtime::Duration elapsed) {
    return debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

// Runs the steps in the order the protocol demands: open the stream, send the start-up message,
// log in, wait for readiness. The first failure ends the attempt, and leaving the coroutine drops
// the stream and with it the connection. The time limit is not kept here but by establish_backend.
boost::asio::awaitable<errors::Result<EstablishedConnection, ServerEstablishError>> attempt(
    std::string server_name, const Address& address, const ConnectParams& params, cluster::UpDownReporter& reporter,
    const config::tls::BackendTlsConnector& tls) {
    Buffer buffer(buffer_size);
    const auto started = runtime::Clock::now();
    TYRN_LOG_DEBUG(attempt_target, "Connection to {} initiated", params.address);
    auto opened = co_await open_stream(server_name, params, tls, buffer);
    if (!opened) {
        co_return Failed(std::move(opened.error()));
    }
    // Refers into the opened result, which therefore has to stay in place until the stream is
    // moved out at the end.
    connection::ConnectionStream& stream = opened->stream;
    if (auto sent = co_await send_startup(stream, buffer, params); !sent) {
        co_return Failed(std::move(sent.error()));
    }
    if (auto logged_in = co_await log_in(stream, buffer, params); !logged_in) {
        co_return Failed(std::move(logged_in.error()));
    }
    TYRN_LOG_TRACE(step_target, "Waiting for `ready` message from {}, buf.len() = {}", params.address, buffer.size());
    auto ready = co_await wait_ready(stream, buffer);
    if (!ready) {
        co_return Failed(std::move(ready.error()));
    }
    const auto elapsed = runtime::Clock::now() - started;
    TYRN_LOG_TRACE(step_target, "Server {} is ready: {}", params.address, ready->readiness);
    (void)address;
    // Reported only after ReadyForQuery: an open port or an accepted password alone does not show
    // that the server can take queries. Failures are not reported from here, they go back to the
    // caller.
    reporter.report_server_up();
    const std::string& database = params.database ? *params.database : params.user;
    const char* tls_word = opened->tls_in_use ? "enabled" : "disabled";
    // The process id is logged only if the server sent a key; without one the line leaves it out.
    if (ready->cancel_key) {
        TYRN_LOG_INFO(attempt_target, "Connection to {} (user {}, db {}, {}, TLS {}) established in {}", params.address,
                      params.user, database, fmt_backend_pid(ready->cancel_key), tls_word, elapsed_text(elapsed));
    } else {
        TYRN_LOG_INFO(attempt_target, "Connection to {} (user {}, db {}, TLS {}) established in {}", params.address,
                      params.user, database, tls_word, elapsed_text(elapsed));
    }
    // The key is copied, while the stream and the version text are moved out, so neither may be
    // used after this point.
    co_return EstablishedConnection{std::move(stream), ready->cancel_key, std::move(ready->server_version)};
}

}  // namespace

std::string ServerEstablishError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const Connect&) { return std::string("Connection establish error"); },
            [](const WaitReady&) { return std::string("Packet loading error while waiting for ready-for-query"); },
            [](const Login&) { return std::string("Login error"); },
            [](const SslRequest&) { return std::string("Unable to request an SSL connection"); },
            [](const TlsRefused&) { return std::string("TLS is required, but the server refused"); },
            [](const TlsUpgrade&) { return std::string("Unable to upgrade connection to a TLS"); },
            [](const TimedOut&) {
                return fmt::format("Connection attempt did not complete within {}s", establish_attempt_limit.count());
            },
        },
        variant());
}

// Tells a server that answered and said no from one that could not be reached or understood. A
// rejected password gives true; a dropped connection during login, a failed TLS upgrade or a
// timeout gives false.
bool ServerEstablishError::is_refused_login() const noexcept {
    const db_connection::establish::Error* inner = nullptr;
    // The error holds one alternative at a time, so at most one of these two sets the pointer.
    if (const auto* login = get_if<Login>()) inner = &login->source;
    if (const auto* ready = get_if<WaitReady>()) inner = &ready->source;
    if (inner == nullptr) {
        return false;
    }
    const auto kind = inner->kind();
    // Both phases count, because a server may accept the password and still refuse the session
    // before it is ready, for example for a database that does not exist.
    return kind == de::Kind::AuthErrorResponse || kind == de::Kind::ReadyForQueryErrorResponse;
}

// Address, parameters, reporter and connector are held by reference across the whole attempt, so
// the caller must keep them alive until it finishes; only the server name is taken over.
boost::asio::awaitable<errors::Result<EstablishedConnection, ServerEstablishError>> establish_backend(
    std::string server_name, const Address& address, const ConnectParams& params, cluster::UpDownReporter& reporter,
    const config::tls::BackendTlsConnector& tls, runtime::Duration limit) {
    // Fixed once before the attempt starts, so that connecting, TLS, login and a plain-text retry
    // share one limit instead of getting a new one each.
    const auto deadline = runtime::Clock::now() + limit;
    auto bounded = co_await runtime::timeout_at(deadline,
                                                attempt(std::move(server_name), address, params, reporter, tls));
    // A step cut short by the deadline fails on its own: the deadline is the cause.
    if (!bounded || (!*bounded && runtime::Clock::now() >= deadline)) {
        co_return Failed(ServerEstablishError::TimedOut{errors::IoError::of_kind(errors::IoError::Kind::TimedOut)});
    }
    // Also reached by an attempt that succeeded right at the deadline: the established connection
    // is kept rather than thrown away.
    co_return std::move(*bounded);
}

}  // namespace servers_pool::server
