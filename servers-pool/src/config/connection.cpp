/*
 * Turns a configuration mapping into a ServerConnectionCfg and checks it, in two separate steps.
 * The readers deal with the shape and type of single fields, including backend counts and client
 * authentication. Verification then compares fields with one another, which the readers do not do,
 * so a configuration that was only read may still be inconsistent. The remaining code makes text
 * for people: error messages and quoted forms of user and database names.
 */
#include "servers_pool/config/connection.hpp"

#include <cctype>

#include <fmt/format.h>

#include "config_reader/map_reader.hpp"
#include "servers_pool/config/tls_reader.hpp"

namespace servers_pool::config {

using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

namespace {

// Reads a u64 and refuses zero. The outcome splits three ways so that the error fits the input: 0
// and integers that read_u64 refuses are invalid values, anything else that fails is an invalid
// type.
ReadResult<std::uint64_t> read_nonzero_u64(const Value& value) {
    auto number = config_reader::read_u64(value);
    if (number && *number == 0) {
        return std::unexpected(ReaderError::invalid_value(value, "a nonzero u64"));
    }
    // The kind is right but read_u64 refused the number, so the error blames the value and not its
    // type.
    if (!number && value.kind() == Value::Kind::Integer) {
        return std::unexpected(ReaderError::invalid_value(value, "a nonzero u64"));
    }
    if (!number) {
        return std::unexpected(ReaderError::invalid_type(value, "a nonzero u64"));
    }
    return number;
}

ReadResult<BackendsAmount> read_backends(const Value& value) {
    BackendsAmount amount;
    auto read = config_reader::MapReader(value, "struct BackendsAmount")
                    .required("initial", amount.initial, config_reader::read_u64)
                    .required("min", amount.min, config_reader::read_u64)
                    .required("max", amount.max, read_nonzero_u64)
                    .read();
    if (!read) {
        return std::unexpected(read.error());
    }
    return amount;
}

// Lowering the text first makes the match ignore case: "MD5" and "Scram-SHA-256" are both
// accepted.
ReadResult<ClientAuthMethod> read_method(const Value& value) {
    auto text = config_reader::read_string(value);
    if (!text) {
        return std::unexpected(text.error());
    }
    std::string lowered = *text;
    for (char& c : lowered) {
        // std::tolower is undefined for negative arguments other than EOF, and a plain char from
        // 0x80 up may be negative, hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The lowered copy keeps the mark of the original value, so an unknown name is still reported
    // at its place in the configuration.
    auto index = config_reader::read_name(Value::string(lowered, value.mark()), {"trust", "md5", "scram-sha-256"},
                                          "enum ClientAuthMethod");
    if (!index) {
        return std::unexpected(index.error());
    }
    // The position in the name list is cast straight to the enum, so the list has to keep the
    // order of the enumerator values.
    return static_cast<ClientAuthMethod>(*index);
}

ReadResult<ClientAuthentication> read_client_auth(const Value& value) {
    ClientAuthentication auth;
    // Stays empty until the reader fills it. The field is required, so it is dereferenced only
    // after a successful read.
    std::optional<ClientAuthMethod> method;
    auto read = config_reader::MapReader(value, "struct ClientAuthentication")
                    .required("method", method, read_method)
                    .maybe("password", auth.password, config_reader::read_c_string)
                    .read();
    if (!read) {
        return std::unexpected(read.error());
    }
    auth.method = *method;
    return auth;
}

ReadResult<std::map<std::string, std::string>> read_options(const Value& value) {
    return config_reader::read_string_map(value, config_reader::read_c_string);
}

}  // namespace

// These are the same spellings that read_method matches, so a name printed here can be read back.
// The empty result is reached only by a value outside the enumerators.
std::string_view client_auth_method_name(ClientAuthMethod method) {
    switch (method) {
        case ClientAuthMethod::Trust: return "trust";
        case ClientAuthMethod::Md5: return "md5";
        case ClientAuthMethod::ScramSha256: return "scram-sha-256";
    }
    return {};
}

ReadResult<ServerConnectionCfg> read_connection_cfg(const Value& value) {
    ServerConnectionCfg cfg;
    std::optional<BackendsAmount> backends;
    auto read = config_reader::MapReader(value, "struct ServerConnectionCfg")
                    .required("username", cfg.username, config_reader::read_c_string)
                    .maybe("password", cfg.password, config_reader::read_c_string)
                    .maybe("database", cfg.database, config_reader::read_c_string)
                    .required("backends", backends, read_backends)
                    .optional("options", cfg.options, read_options)
                    .maybe("client_auth", cfg.client_auth, read_client_auth)
                    .maybe("tls_client", cfg.tls_client, tls::read_tls_client_config)
                    .read();
    if (!read) {
        return std::unexpected(read.error());
    }
    cfg.backends = *backends;
    return cfg;
}

// Quotes the name and escapes it byte by byte, so the result holds printable ASCII only.
// Multi-byte characters are not kept together: a UTF-8 "é" comes out as \xc3\xa9, and a tab as \t.
std::string shown_username(std::string_view username) {
    std::string out = "\"";
    for (const char raw : username) {
        // The unsigned value stays within 0 to 255, so the hex escape below has exactly two
        // digits.
        const auto c = static_cast<unsigned char>(raw);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += raw;
                } else {
                    out += fmt::format("\\x{:02x}", c);
                }
        }
    }
    out += '"';
    return out;
}

// The wrapper tells a missing database, None, from an empty name, Some("").
std::string shown_database(const std::optional<std::string>& database) {
    if (!database) {
        return "None";
    }
    return fmt::format("Some({})", shown_username(*database));
}

// The maximum is stored first although it is the second argument, because the message prints it
// first: min 10 and max 5 read as "(5) is lesser than the minimum (10)". Trust only fills the
// method slot, which the message does not use for this kind.
ServerConnectionCfgVerificationError ServerConnectionCfgVerificationError::max_lesser_than_min(std::uint64_t min,
                                                                                               std::uint64_t max) {
    return ServerConnectionCfgVerificationError(Kind::MaxLesserThanMin, max, min, ClientAuthMethod::Trust);
}

ServerConnectionCfgVerificationError ServerConnectionCfgVerificationError::init_greater_than_max(std::uint64_t initial,
                                                                                                 std::uint64_t max) {
    return ServerConnectionCfgVerificationError(Kind::InitGreaterThanMax, initial, max, ClientAuthMethod::Trust);
}

// The zeros fill the two count slots, which the message does not read for this kind.
ServerConnectionCfgVerificationError ServerConnectionCfgVerificationError::client_auth_no_password(
    ClientAuthMethod auth) {
    return ServerConnectionCfgVerificationError(Kind::ClientAuthNoPassword, 0, 0, auth);
}

std::string ServerConnectionCfgVerificationError::message() const {
    switch (kind_) {
        case Kind::MaxLesserThanMin:
            return fmt::format("The maximum amount of backends ({}) is lesser than the minimum ({})", first_, second_);
        case Kind::InitGreaterThanMax:
            return fmt::format("The initial amount of connection ({}) is greater than the maximum ({})", first_,
                               second_);
        case Kind::ClientAuthNoPassword:
            return fmt::format("Client authentication ({}) requires a password, but no password is set",
                               client_auth_method_name(auth_));
    }
    return {};
}

// Returns the first rule that is broken, testing the backend limits before the password. Equal
// limits pass, so initial, min and max may all be 10.
errors::Result<void, ServerConnectionCfgVerificationError> verify_connection_cfg(const ServerConnectionCfg& cfg) {
    const BackendsAmount& b = cfg.backends;
    if (b.max < b.min) {
        return std::unexpected(ServerConnectionCfgVerificationError::max_lesser_than_min(b.min, b.max));
    }
    if (b.initial > b.max) {
        return std::unexpected(ServerConnectionCfgVerificationError::init_greater_than_max(b.initial, b.max));
    }
    // Either password satisfies a method other than Trust: the one inside client_auth or the one
    // of the connection itself.
    if (cfg.client_auth && cfg.client_auth->method != ClientAuthMethod::Trust && !cfg.client_auth->password &&
        !cfg.password) {
        return std::unexpected(ServerConnectionCfgVerificationError::client_auth_no_password(cfg.client_auth->method));
    }
    return {};
}

}  // namespace servers_pool::config
