#pragma once
// A client's session settings: the start-up parameters other than `user`,
// `database`, `replication` and the `_pq_.` protocol options, with the
// `-c name=value` and `--name=value` switches inside `options`. The relay
// sets them on every backend the client's exchanges run on, as bind
// parameters of `pg_catalog.set_config` (never as SQL text), and tracks on
// each backend what it set there.
//
//   relay::StartupSettings startup;
//   startup.add("options", "-c search_path=s1");
//   auto changes = relay::settings_diff(backend_settings, startup.settings());

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "servers_pool/server/backend.hpp"

namespace relay {

using servers_pool::server::SessionSettings;

// One change to make on a backend: a value to set, or absent to bring the
// setting back to its default.
struct SettingChange {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const SettingChange&) const = default;
};

// Sets `name` to `value`, replacing an earlier value of the same name.
void put_setting(SessionSettings& settings, std::string name, std::string value);

// The settings of a start-up message, taken one parameter at a time:
// `options` is split into its switches, the names the relay does not pass
// on (`user`, `database`, `replication`, `_pq_.*`) are left out, every other
// one is a setting. A parameter named in the message wins over the same
// name inside `options`, wherever each stands, as for a PostgreSQL server.
class StartupSettings {
public:
    void add(std::string_view name, std::string_view value);
    // `options` first, the named parameters over them.
    SessionSettings settings() const;

private:
    SessionSettings named_;
    SessionSettings from_options_;
};

// The settings in an `options` value, split as a PostgreSQL server splits
// it: words apart at white space, a backslash takes the next character as
// it is; `-c name=value`, `-cname=value` and `--name=value` (a `-` in the
// name reads as `_`). Other switches are left out.
SessionSettings parse_options(std::string_view options);

// What to change on a backend that holds `current` so that it holds
// `wanted`: the values that differ or are missing, and the defaults of the
// names only `current` has.
std::vector<SettingChange> settings_diff(const SessionSettings& current, const SessionSettings& wanted);

// Whether a CommandComplete tag says that the statement may have changed
// a setting ("SET", "RESET", "DISCARD ...").
bool tag_changes_settings(std::string_view tag) noexcept;

// Whether a statement's text may call set_config (the name in any letter
// case, anywhere in the text): a setting changed by a function call leaves
// no tag to see it by. A mention inside a literal or a longer name counts
// too.
bool text_calls_set_config(std::string_view text) noexcept;

}  // namespace relay

#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "connection/stream.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace relay {

// How setting a client's settings on a backend went: the value each set
// setting now has (what `set_config` answered), or the server's
// ErrorResponse body when it refused one (nothing was changed then: the
// exchange is one implicit transaction).
struct SettingsOutcome {
    SessionSettings values;
    std::vector<std::byte> refusal;
};

// The one round trip that makes a backend hold `changes`: Parse, Bind and
// Execute of `pg_catalog.set_config($1, $2, false)` for each (a NULL value
// brings the default back), after `RESET ALL` when `reset_all`, then Sync.
std::vector<std::byte> settings_exchange(bool reset_all, std::span<const SettingChange> changes);

// Sends the exchange and reads its replies up to ReadyForQuery; none of
// them is passed on.
boost::asio::awaitable<errors::Result<SettingsOutcome, errors::IoError>> run_settings_exchange(
    connection::ConnectionStream& server, bool reset_all, std::span<const SettingChange> changes);

// The ErrorResponse body as a whole FATAL ErrorResponse message, as a
// server refuses a start-up parameter.
std::vector<std::byte> fatal_error_response(std::span<const std::byte> body);

// The names whose values a server reports in ParameterStatus, spelled as
// it reports them, when `name` is one of them (in any letter case).
std::optional<std::string_view> reported_parameter(std::string_view name) noexcept;

}  // namespace relay
