// Reading and writing the client's key=value connection strings.
#include "pg_wire/config.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace pg_wire {

namespace {

// The parser ends unquoted values at these characters and quote_connection_value adds quotes for
// them, so both sides must share this one set.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::unexpected<Error> invalid(std::string reason) {
    return std::unexpected(Error(Error::InvalidConfig{std::move(reason)}));
}

// Reads one value at `at`, which moves past it.
errors::Result<std::string, Error> read_value(std::string_view text, std::size_t& at, std::string_view key) {
    std::string value;
    // A quote opens a quoted value only as its first character; later in an unquoted value it is
    // kept as it stands, so ab'c reads as ab'c.
    if (at < text.size() && text[at] == '\'') {
        for (++at; at < text.size() && text[at] != '\''; ++at) {
            if (text[at] == '\\') {
                ++at;
                // Leaves before the loop's own ++at, which would step beyond the end and make the
                // unterminated check below miss this case.
                if (at == text.size()) break;
            }
            value.push_back(text[at]);
        }
        if (at == text.size()) {
            return invalid(fmt::format("unterminated quoted value of \"{}\"", key));
        }
        // No blank is needed after the closing quote. For 'it''s' the value is it, and the caller
        // goes on to read 's' as the next key.
        ++at;
        return value;
    }
    for (; at < text.size() && !is_blank(text[at]); ++at) {
        value.push_back(text[at]);
    }
    return value;
}

// Stores one pair. A repeated key overwrites the earlier value, and sslmode=disable is accepted
// without storing anything.
errors::Result<void, Error> apply(ConnectConfig& config, bool& has_dbname, std::string_view key, std::string value) {
    if (key == "host") {
        config.host = std::move(value);
    } else if (key == "user") {
        config.user = std::move(value);
    } else if (key == "dbname") {
        config.dbname = std::move(value);
        has_dbname = true;
    } else if (key == "port") {
        std::uint16_t port = 0;
        const auto [end, code] = std::from_chars(value.data(), value.data() + value.size(), port);
        // Each test catches a different input: 65536 overflows and sets the code, 54x stops at the
        // x before the end, and 0 parses but is refused as a port.
        if (code != std::errc() || end != value.data() + value.size() || port == 0) {
            return invalid(fmt::format("invalid port \"{}\"", value));
        }
        config.port = port;
    } else if (key == "sslmode") {
        if (value != "disable") {
            return invalid(fmt::format("sslmode \"{}\" is not supported: this client never uses TLS", value));
        }
    } else {
        return invalid(fmt::format("unknown key \"{}\"", key));
    }
    return {};
}

}  // namespace

errors::Result<ConnectConfig, Error> parse_connection_string(std::string_view text) {
    ConnectConfig config;
    // Tells an absent dbname from an empty one: dbname='' stays empty, while a missing dbname
    // takes the user's name.
    bool has_dbname = false;
    std::size_t at = 0;
    while (true) {
        while (at < text.size() && is_blank(text[at])) ++at;
        if (at == text.size()) break;
        const std::size_t key_start = at;
        while (at < text.size() && text[at] != '=' && !is_blank(text[at])) ++at;
        const std::string_view key = text.substr(key_start, at - key_start);
        while (at < text.size() && is_blank(text[at])) ++at;
        if (at == text.size() || text[at] != '=') {
            return invalid(fmt::format("missing \"=\" after \"{}\"", key));
        }
        ++at;
        while (at < text.size() && is_blank(text[at])) ++at;
        // Blanks after the "=" are already skipped, so an empty value must be written as ''. In
        // "user= host=h" the user becomes "host=h".
        auto value = read_value(text, at, key);
        if (!value) return std::unexpected(std::move(value.error()));
        if (auto applied = apply(config, has_dbname, key, std::move(*value)); !applied) {
            return std::unexpected(std::move(applied.error()));
        }
    }
    if (config.host.empty()) return invalid("no host");
    if (config.user.empty()) return invalid("no user");
    if (!has_dbname) config.dbname = config.user;
    return config;
}

// The inverse of read_value: it's becomes 'it\'s', which parses back to the same text.
std::string quote_connection_value(std::string_view value) {
    // An empty value counts as not plain, since without quotes the parser would take the next pair
    // as its value.
    bool plain = !value.empty();
    for (const char c : value) {
        if (is_blank(c) || c == '\'' || c == '\\') plain = false;
    }
    if (plain) return std::string(value);
    std::string quoted = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

}  // namespace pg_wire
