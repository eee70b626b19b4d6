// The client's start-up steps: the StartupMessage and the replies to it.
#include "pg_wire/startup.hpp"

#include <fmt/format.h>

#include "c_strings/c_string.hpp"
#include "postgre_sql_errors/parse.hpp"
#include "protocol/parse_authentication.hpp"
#include "protocol/writers.hpp"

namespace pg_wire {

namespace {

using protocol::BackendMessageKind;

// The name of what the server asks for, as the error shows it.
std::string method_name(const protocol::Authentication& request) {
    namespace auth = protocol::auth;
    if (std::holds_alternative<auth::CleartextPassword>(request)) return "cleartext password";
    if (std::holds_alternative<auth::MD5Password>(request)) return "MD5 password";
    if (std::holds_alternative<auth::SASL>(request)) return "SASL";
    // Other requests have no name here and are shown by their numeric code.
    return fmt::format("code {}", protocol::authentication_code(request));
}

// Moves to Settling on Ok alone; on a malformed body or any other request the state stays as it
// was and the error ends the start-up.
errors::Result<void, Error> on_authentication(StartupState& state, std::span<const std::byte> body) {
    auto request = protocol::parse_authentication(body);
    if (!request) {
        return std::unexpected(Error(Error::Malformed{"Authentication message: " + request.error().message()}));
    }
    if (!std::holds_alternative<protocol::auth::Ok>(*request)) {
        return std::unexpected(Error(Error::AuthenticationRequested{method_name(*request)}));
    }
    state = StartupState::Settling;
    return {};
}

}  // namespace

errors::Result<std::size_t, errors::IoError> write_startup(const ConnectConfig& config, std::span<std::byte> buffer) {
    auto builder = protocol::StartupMessageBuilder::start(buffer);
    if (!builder) return std::unexpected(std::move(builder.error()));
    // These named copies must live until the parameters are added, since as_c_str gives only a
    // view of them.
    const auto user = c_strings::to_c_string(config.user);
    const auto database = c_strings::to_c_string(config.dbname);
    auto done = builder->add_parameter("client_encoding", c_strings::CStr::from_literal("UTF8"));
    // Each parameter is added only if the one before succeeded, so `done` ends up holding the
    // first failure.
    if (done) done = builder->add_parameter("user", user.as_c_str());
    if (done) done = builder->add_parameter("database", database.as_c_str());
    if (!done) return std::unexpected(std::move(done.error()));
    return builder->finish_startup_message();
}

// Gives an error in either case: Server with the parsed record, or Malformed when the body itself
// cannot be parsed.
Error server_error(std::span<const std::byte> body) {
    auto parsed = postgre_sql_errors::parse_error_response(body);
    if (!parsed) {
        return Error(Error::Malformed{"ErrorResponse: " + parsed.error().message()});
    }
    // The parsed record only views `body`, so it is cloned to let the error outlive the received
    // bytes.
    return Error(
        Error::Server{postgre_sql_errors::PostgreErrorCause(postgre_sql_errors::clone_postgre_error(*parsed))});
}

errors::Result<void, Error> on_startup_message(StartupState& state, BackendMessageKind kind,
                                               std::span<const std::byte> body) {
    // Checked before the state, so an ErrorResponse ends the exchange at whatever point it
    // arrives. Notices are likewise skipped in every state.
    if (kind == BackendMessageKind::ErrorResponse) {
        return std::unexpected(server_error(body));
    }
    if (kind == BackendMessageKind::NoticeResponse) {
        return {};
    }
    switch (state) {
        case StartupState::Authenticating:
            // Admission happens once: a second Authentication message arrives in Settling and is
            // refused as unexpected.
            if (kind == BackendMessageKind::AuthenticationRequest) return on_authentication(state, body);
            break;
        case StartupState::Settling:
            // Both kinds are accepted without reading their bodies, in any number and order.
            if (kind == BackendMessageKind::ParameterStatus || kind == BackendMessageKind::BackendKeyData) return {};
            if (kind == BackendMessageKind::ReadyForQuery) {
                state = StartupState::Ready;
                return {};
            }
            break;
        // The start-up is finished here, so replies to statements belong to on_reply and not to
        // this function.
        case StartupState::Ready: break;
    }
    return std::unexpected(Error(Error::UnexpectedMessage{kind, "start-up"}));
}

}  // namespace pg_wire
