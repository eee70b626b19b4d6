// Recognition of the old configuration layout: the old record, read and dropped.
#include "tyrn/config/old_layout.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "config_reader/forms.hpp"
#include "config_reader/map_reader.hpp"
#include "config_reader/parse.hpp"
#include "metrics_collector/domain_socket_address.hpp"
#include "servers_pool/back_off/back_off_config.hpp"
#include "tyrn/config/arena.hpp"
#include "tyrn/config/listening_address.hpp"
#include "tyrn/config/logging.hpp"

// The old layout is only recognised, never run: every record here reads into
// throw-away values, and only whether reading succeeds matters.
namespace tyrn::config::config151 {

using config_reader::Duration;
using config_reader::Entry;
using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

namespace {

// Linux keeps a socket path in a 108-byte field, and one byte goes to the terminating zero.
constexpr std::size_t max_unix_path = 107;

// Keys read straight from the text take any scalar as its text.
ReadResult<std::string> read_text(const Value& value) {
    // A bare `1234` or `true` therefore serves as a password in `authentication`, while null,
    // sequences, mappings and tagged values are refused.
    switch (value.kind()) {
        case Value::Kind::String:
        case Value::Kind::Bool:
        case Value::Kind::Integer:
        case Value::Kind::Float: return value.scalar_text();
        default: return std::unexpected(ReaderError::invalid_type(value, "a string"));
    }
}

// Wraps a reader of whatever type into one that yields only `true` or the reader's own error, so
// that fields of different types can share one throw-away `bool`. The reader is captured by copy,
// so the returned lambda doesn't depend on the argument's lifetime.
template <typename F>
auto ignored(F form) {
    return [form](const Value& value) -> ReadResult<bool> {
        auto read = form(value);
        if (!read) {
            return std::unexpected(read.error());
        }
        return true;
    };
}

// Like `ignored`, but an explicit null counts as a successful read and the wrapped reader never
// sees it. This lets a key stand in the document with a null value.
template <typename F>
auto or_null(F form) {
    return [form](const Value& value) -> ReadResult<bool> {
        if (value.is_null()) {
            return true;
        }
        return ignored(form)(value);
    };
}

ReadResult<bool> read_duration_text(const Value& value) {
    // Going through the text first means an unquoted number reaches the duration parser as text
    // instead of being refused for its type.
    auto text = read_text(value);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!config_reader::parse_duration(*text)) {
        return std::unexpected(ReaderError::invalid_value(value, "a duration"));
    }
    return true;
}

// `Tcp` with a socket address or `Unix` with a path of at most 107 bytes (null: unnamed).
ReadResult<bool> read_socket_addr_kind(const Value& value, bool tagged_form) {
    // A plain string is refused here, before `read_variant` could look at it. The `!Tcp` or
    // `!Unix` tag spelling passes only when the caller allows it: standby addresses do, the
    // server's own address does not and has to be a mapping.
    if (!value.is_mapping() && !(tagged_form && value.kind() == Value::Kind::Tagged)) {
        return std::unexpected(ReaderError::invalid_type(value, "enum SocketAddrKind"));
    }
    auto variant = config_reader::read_variant(value, {"Tcp", "Unix"}, "enum SocketAddrKind");
    if (!variant) {
        return std::unexpected(variant.error());
    }
    if (variant->index == 0) {
        return ignored(config_reader::read_socket_address)(variant->payload);
    }
    if (variant->payload.is_null()) {
        return true;
    }
    auto path = config_reader::read_string(variant->payload);
    if (!path) {
        return std::unexpected(path.error());
    }
    // Measured in bytes, not characters: 107 passes, and 108 gives "Address is too long: 108 >
    // 107".
    if (path->size() > max_unix_path) {
        return std::unexpected(ReaderError::custom(
            fmt::format("Address is too long: {} > {}", path->size(), max_unix_path), variant->payload.mark()));
    }
    return true;
}

ReadResult<bool> read_backends(const Value& value) {
    std::uint64_t initial = 0;
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    auto read = config_reader::MapReader(value, "struct BackendsAmount")
                    .required("initial", initial, config_reader::read_u64)
                    .required("min", min, config_reader::read_u64)
                    .required("max", max, config_reader::read_u64)
                    .read();
    if (!read) {
        return std::unexpected(read.error());
    }
    // `initial` and `min` may be 0, but `max` may not. The amounts are kept in locals just for
    // this check.
    if (max == 0) {
        return std::unexpected(ReaderError::custom("invalid value: integer `0`, expected a nonzero u64", value.mark()));
    }
    return true;
}

ReadResult<bool> read_standby(const Value& value) {
    bool address = false;
    bool priority = false;
    auto read = config_reader::MapReader(value, "struct StandbyServerCfg")
                    .required("address", address, [](const Value& v) { return read_socket_addr_kind(v, true); })
                    .optional("priority", priority, or_null(config_reader::read_u16))
                    .read();
    if (!read) {
        return std::unexpected(read.error());
    }
    return true;
}

// Sorts a server's flat mapping into three groups by passing leftovers along: keys the first
// reader doesn't name go to `network`, and those the second doesn't name go to `rate`. A key must
// therefore be named in one group only, since an earlier group would take it away from a later
// one. Errors come out in the same order, with the server's own fields first.
ReadResult<bool> read_server(const Value& value) {
    bool unused = false;
    std::vector<Entry> network;
    auto own = config_reader::MapReader(value, "struct OldServerConfig")
                   .required("backends", unused, read_backends)
                   .optional("inactive_timeout", unused, or_null(read_duration_text))
                   .optional("check_interval", unused, or_null(read_duration_text))
                   .optional("lifetime", unused, or_null(read_duration_text))
                   .optional("heart_beat_interval", unused, or_null(read_duration_text))
                   .optional("stand_by", unused,
                             [](const Value& v) {
                                 // There is no `or_null` here, unlike the optional fields around
                                 // it, so an explicit null goes on to `read_sequence` for it to
                                 // judge.
                                 return ignored([](const Value& list) {
                                     return config_reader::read_sequence<bool>(list, read_standby);
                                 })(v);
                             })
                   .optional("stand_by_interval", unused, or_null(read_duration_text))
                   .optional("reserved_for_heartbeat", unused, or_null(config_reader::read_u64))
                   .rest(network)
                   .read();
    if (!own) {
        return std::unexpected(own.error());
    }
    // The two groups see their keys as generic values: texts must be strings.
    std::vector<Entry> rate;
    auto group = config_reader::MapReader(network, value.mark(), "struct NetworkServerConfig")
                     .required("address", unused, [](const Value& v) { return read_socket_addr_kind(v, false); })
                     .required("username", unused, ignored(config_reader::read_string))
                     .optional("database", unused, or_null(config_reader::read_string))
                     .optional("password", unused, or_null(config_reader::read_string))
                     .optional("options", unused,
                               ignored([](const Value& v) { return config_reader::read_string_map(v); }))
                     .rest(rate)
                     .read();
    if (!group) {
        return std::unexpected(group.error());
    }
    // `interval` must be present in each server, though its value may be null; a server without
    // the key isn't in the old layout. `allowance` may be left out.
    auto limits = config_reader::MapReader(rate, value.mark(), "struct RateLimiting")
                      .required("interval", unused, or_null(config_reader::read_duration))
                      .optional("allowance", unused, or_null(config_reader::read_u64))
                      .read();
    if (!limits) {
        return std::unexpected(limits.error());
    }
    return true;
}

ReadResult<bool> read_servers(const Value& value) {
    // The key itself is required by `read_old_config`, but a null value counts as having no
    // servers.
    if (value.is_null()) {
        return true;
    }
    return ignored([](const Value& v) { return config_reader::read_sequence<bool>(v, read_server); })(value);
}

// Entry by entry: `method` first; `trust` ends there, `md5` takes a `password`.
ReadResult<bool> read_authentication(const Value& value) {
    if (value.is_null()) {
        return std::unexpected(ReaderError::missing_field("method", value.mark()));
    }
    if (!value.is_mapping()) {
        return std::unexpected(ReaderError::invalid_type(value, "credentials string"));
    }
    const std::vector<Entry>& entries = value.entries();
    if (entries.empty()) {
        return std::unexpected(ReaderError::missing_field("method", value.mark()));
    }
    const auto key_is = [](const Entry& entry, std::string_view name) {
        return entry.key.is_string() && entry.key.as_string() == name;
    };
    // `password` written before `method` is refused as an unknown field, even if `method` comes
    // next.
    if (!key_is(entries[0], "method")) {
        return std::unexpected(
            ReaderError::unknown_field(entries[0].key.scalar_text(), {"method"}, entries[0].key.mark()));
    }
    auto method = read_text(entries[0].value);
    if (!method) {
        return std::unexpected(method.error());
    }
    // Only the copy is lowered, so `MD5` and `Trust` match while the error below still quotes the
    // text as written. The `unsigned char` parameter matters: `tolower` is undefined for negative
    // values, which bytes above 127 can be in a plain `char`.
    std::string lowered = *method;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t consumed = 1;
    if (lowered == "md5") {
        if (entries.size() < 2) {
            return std::unexpected(ReaderError::missing_field("password", value.mark()));
        }
        if (!key_is(entries[1], "password")) {
            return std::unexpected(
                ReaderError::unknown_field(entries[1].key.scalar_text(), {"password"}, entries[1].key.mark()));
        }
        if (auto password = read_text(entries[1].value); !password) {
            return std::unexpected(password.error());
        }
        consumed = 2;
    } else if (lowered != "trust") {
        return std::unexpected(
            ReaderError::custom(fmt::format("Unknown authentication method {}", *method), entries[0].value.mark()));
    }
    // No surplus entries: `trust` followed by a `password` has 2 entries against 1 consumed, and
    // `md5` with a third entry has 3 against 2.
    if (entries.size() > consumed) {
        return std::unexpected(ReaderError::invalid_length(
            entries.size(), consumed == 1 ? "1 element in map" : "2 elements in map", value.mark()));
    }
    return true;
}

ReadResult<bool> read_relay_mode(const Value& value) {
    if (value.is_null()) {
        return true;
    }
    return ignored([](const Value& v) {
        return config_reader::read_name(v, {"Smart", "Session"}, "enum RelayMode");
    })(value);
}

ReadResult<bool> read_collector(const Value& value) {
    auto text = read_text(value);
    if (!text) {
        return std::unexpected(text.error());
    }
    // The address parser is given only the text, so its message is wrapped with this value's mark
    // to place the error.
    auto address = metrics_collector::parse_domain_socket_address(*text);
    if (!address) {
        return std::unexpected(ReaderError::custom(address.error().message(), value.mark()));
    }
    return true;
}

ReadResult<bool> read_old_config(const Value& document) {
    bool unused = false;
    // `listening_address`, `servers` and `authentication` must be present for a document to count
    // as old. The listening address and log readers are the ones defined for `tyrn::config`, so
    // loosening or tightening them also changes which documents are recognised here.
    // `log_colouring` goes through `ignored`, so null isn't waved through as it is for
    // `log_level`.
    auto read = config_reader::MapReader(document, "struct Config")
                    .required("listening_address", unused, ignored(read_listening_address))
                    .optional("client_inactivity_timeout", unused, or_null(read_duration_text))
                    .required("servers", unused, read_servers)
                    .optional("control_address", unused, or_null(config_reader::read_socket_address))
                    .optional("servers_retry_back_off", unused, or_null(servers_pool::back_off::read_back_off_config))
                    .optional("arena", unused, or_null([](const Value& v) { return read_arena_builder(v, true); }))
                    .optional("relay_mode", unused, read_relay_mode)
                    .optional("log_level", unused, or_null(read_log_level))
                    .optional("log_output", unused, or_null(read_log_output))
                    .optional("log_colouring", unused, ignored(read_log_colouring))
                    .optional("log_timestamps", unused, or_null(config_reader::read_bool))
                    .optional("collector_address", unused, or_null(read_collector))
                    .required("authentication", unused, read_authentication)
                    .optional("client_wait_limit", unused, or_null(read_duration_text))
                    .optional("accept_clients_no_backends", unused, or_null(config_reader::read_bool))
                    .optional("worker_threads", unused, or_null(config_reader::read_u64))
                    .read();
    if (!read) {
        return std::unexpected(read.error());
    }
    return true;
}

}  // namespace

// An empty result means the text is in the old layout. Text that doesn't parse as a document gives
// its parse error, the same way as a document with the wrong fields.
std::optional<ReaderError> old_format_error(std::string_view text) {
    auto document = config_reader::parse_document(text);
    if (!document) {
        return std::move(document).error();
    }
    if (auto read = read_old_config(*document); !read) {
        return std::move(read).error();
    }
    return std::nullopt;
}

bool is_old_format(std::string_view text, std::FILE* err) {
    // A held error means a mismatch, so the reason goes to `err` and the answer is no; a match
    // writes nothing. `err` must be an open stream.
    const auto error = old_format_error(text);
    if (!error) {
        return true;
    }
    const std::string line = error->message() + "\n";
    std::fwrite(line.data(), 1, line.size(), err);
    // Pushes the line out before returning, so it doesn't sit in the buffer behind later output
    // elsewhere.
    std::fflush(err);
    return false;
}

}  // namespace tyrn::config::config151
