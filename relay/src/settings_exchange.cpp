// Setting a client's session settings on a backend in one round trip.
#include <array>
#include <cctype>

#include "protocol/load.hpp"
#include "protocol/message_kind.hpp"
#include "protocol/stream_io.hpp"
#include "relay/session_settings.hpp"

namespace relay {

namespace {

// Brings a backend to a client's settings with one batch of PostgreSQL extended-protocol messages.
// settings_exchange lays out an optional RESET ALL, one Parse of set_config and a Bind and Execute
// per change, closed by a single Sync; run_settings_exchange writes it all at once and reads
// replies up to ReadyForQuery. Rows carry no setting name, so they are matched to the changes by
// counting completed commands. The put_ helpers append to one growing buffer, and
// fatal_error_response uses them to reword a server's error for the client.
constexpr std::string_view set_statement = "SELECT pg_catalog.set_config($1, $2, false)";
constexpr std::string_view reset_statement = "RESET ALL";
constexpr std::int32_t text_oid = 25;
// Room for one reply; an ErrorResponse is the longest the exchange gets.
constexpr std::size_t reply_room = 16384;

void put_i16(std::vector<std::byte>& out, std::int32_t value) {
    out.push_back(static_cast<std::byte>((value >> 8) & 0xff));
    out.push_back(static_cast<std::byte>(value & 0xff));
}
void put_i32(std::vector<std::byte>& out, std::int32_t value) {
    // Shifting the unsigned bits sends the highest byte first and turns -1, the length of a null
    // parameter, into four 0xff bytes.
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((bits >> shift) & 0xff));
}
void put_text(std::vector<std::byte>& out, std::string_view text) {
    for (char c : text) out.push_back(static_cast<std::byte>(c));
}
void put_c_string(std::vector<std::byte>& out, std::string_view text) {
    put_text(out, text);
    out.push_back(std::byte{0});
}

// A message of `type`: its length goes in once the body is there.
template <typename Body>
void put_message(std::vector<std::byte>& out, char type, Body body) {
    out.push_back(static_cast<std::byte>(type));
    const std::size_t length_at = out.size();
    put_i32(out, 0);
    body();
    // The length counts its own four bytes and the body but not the type byte, so a Sync with no
    // body carries 4.
    const auto length = static_cast<std::uint32_t>(out.size() - length_at);
    for (int i = 0; i < 4; ++i) out[length_at + i] = static_cast<std::byte>((length >> (24 - 8 * i)) & 0xff);
}

void put_parse(std::vector<std::byte>& out, std::string_view statement, std::span<const std::int32_t> types) {
    put_message(out, 'P', [&] {
        // The empty name makes it the unnamed statement, which the next Parse replaces; so
        // set_config may follow RESET ALL without a Close between them.
        put_c_string(out, "");
        put_c_string(out, statement);
        put_i16(out, static_cast<std::int32_t>(types.size()));
        for (std::int32_t type : types) put_i32(out, type);
    });
}

// Bind of the unnamed statement, parameters in text (a null one as -1).
void put_bind(std::vector<std::byte>& out, std::span<const std::optional<std::string_view>> parameters) {
    put_message(out, 'B', [&] {
        // The unnamed portal first, then the unnamed statement, so a Bind refers to the Parse last
        // written.
        put_c_string(out, "");
        put_c_string(out, "");
        // No format codes at all means that the parameters are text; the zero at the end of the
        // body says the same of the result columns.
        put_i16(out, 0);
        put_i16(out, static_cast<std::int32_t>(parameters.size()));
        for (const auto& parameter : parameters) {
            if (!parameter) {
                put_i32(out, -1);
                continue;
            }
            put_i32(out, static_cast<std::int32_t>(parameter->size()));
            put_text(out, *parameter);
        }
        put_i16(out, 0);
    });
}

void put_execute(std::vector<std::byte>& out) {
    put_message(out, 'E', [&] {
        put_c_string(out, "");
        // Zero sets no row limit, so the portal runs to its end and answers with CommandComplete.
        put_i32(out, 0);
    });
}

// The first column of a DataRow as text, or nothing when it is NULL.
std::optional<std::string> first_column(std::span<const std::byte> body) {
    // Two bytes of column count and four of the first column's length come before its text.
    if (body.size() < 6) return std::nullopt;
    std::int32_t length = 0;
    for (int i = 2; i < 6; ++i) length = (length << 8) | std::to_integer<std::int32_t>(body[i]);
    // A NULL column has length -1, which the loop above rebuilds as a negative number. A length
    // beyond the rest of the body also gives nothing, so the copy stays inside it.
    if (length < 0 || static_cast<std::size_t>(length) > body.size() - 6) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(body.data() + 6), static_cast<std::size_t>(length));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, which a plain char above 127 may have; hence
        // the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// RESET ALL has to come before the changes, or it would undo them. The Sync is written even when
// there is nothing else, so the server answers with ReadyForQuery in each case.
std::vector<std::byte> settings_exchange(bool reset_all, std::span<const SettingChange> changes) {
    std::vector<std::byte> out;
    if (reset_all) {
        put_parse(out, reset_statement, {});
        put_bind(out, {});
        put_execute(out);
    }
    if (!changes.empty()) {
        const std::array<std::int32_t, 2> types{text_oid, text_oid};
        // One Parse serves all the changes; names and values travel as parameters and need no
        // quoting.
        put_parse(out, set_statement, types);
        for (const SettingChange& change : changes) {
            // The parameters are views into `change`, copied out by put_bind. A change without a
            // value is bound as NULL, which set_config takes as a return to the default.
            std::array<std::optional<std::string_view>, 2> parameters{std::string_view(change.name), std::nullopt};
            if (change.value) parameters[1] = std::string_view(*change.value);
            put_bind(out, parameters);
            put_execute(out);
        }
    }
    put_message(out, 'S', [] {});
    return out;
}

boost::asio::awaitable<errors::Result<SettingsOutcome, errors::IoError>> run_settings_exchange(
    connection::ConnectionStream& server, bool reset_all, std::span<const SettingChange> changes) {
    // Lives in the coroutine's frame, so the bytes outlast a suspended write. `changes` is only
    // borrowed: the caller must keep its elements until the exchange has ended.
    const std::vector<std::byte> request = settings_exchange(reset_all, changes);
    if (auto written = co_await protocol::write_all(server, std::span<const std::byte>(request)); !written) {
        co_return std::unexpected(std::move(written.error()));
    }
    SettingsOutcome outcome;
    std::vector<std::byte> reply(reply_room);
    // The Executes of set_config answer in order, after the one of RESET ALL.
    std::size_t completed = 0;
    // With RESET ALL the first set_config row arrives when one command has completed, and 1 - 1
    // picks changes[0]; without it 0 - 0 does.
    const std::size_t first_set = reset_all ? 1 : 0;
    for (;;) {
        auto header = co_await protocol::load_backend_message(server, std::span<std::byte>(reply));
        if (!header) {
            co_return std::unexpected(
                errors::IoError::custom(errors::IoError::Kind::InvalidData, header.error().message()));
        }
        const std::span<const std::byte> body(reply.data(), header->body_length);
        using protocol::BackendMessageKind;
        switch (header->kind) {
            case BackendMessageKind::DataRow:
                if (completed >= first_set && completed - first_set < changes.size()) {
                    if (auto value = first_column(body)) {
                        // Stores what the server answers and not what was sent, as the two can
                        // differ in spelling: a work_mem of 1024kB comes back as 1MB.
                        put_setting(outcome.values, changes[completed - first_set].name, std::move(*value));
                    }
                }
                break;
            case BackendMessageKind::CommandComplete: ++completed; break;
            case BackendMessageKind::ErrorResponse:
                // Keeps the first error and reads on: returning before ReadyForQuery would leave
                // replies of this exchange on the connection for its next user.
                if (outcome.refusal.empty()) outcome.refusal.assign(body.begin(), body.end());
                break;
            case BackendMessageKind::ReadyForQuery: co_return outcome;
            default: break;
        }
    }
}

// An ErrorResponse body is a run of fields, each a type byte and a zero-terminated string, with a
// zero byte after the last. The fields are copied in order, only the two severities S and V become
// FATAL: `SERROR`, `C42704` turns into `SFATAL`, `C42704`.
std::vector<std::byte> fatal_error_response(std::span<const std::byte> body) {
    std::vector<std::byte> out;
    put_message(out, 'E', [&] {
        std::size_t at = 0;
        while (at < body.size() && body[at] != std::byte{0}) {
            const char field = static_cast<char>(body[at]);
            std::size_t end = at + 1;
            while (end < body.size() && body[end] != std::byte{0}) ++end;
            out.push_back(body[at]);
            if (field == 'S' || field == 'V') {
                put_c_string(out, "FATAL");
            } else {
                out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at + 1),
                           body.begin() + static_cast<std::ptrdiff_t>(end));
                out.push_back(std::byte{0});
            }
            // Steps over the field's zero byte. In a body cut short this lands past the end and
            // the loop stops; the closing zeros are written either way.
            at = end + 1;
        }
        out.push_back(std::byte{0});
    });
    return out;
}

// Returns the spelling of the table and not the caller's, so `timezone` gives `TimeZone`. The view
// points at static text and stays valid after `name` is gone.
std::optional<std::string_view> reported_parameter(std::string_view name) noexcept {
    static constexpr std::array<std::string_view, 7> reported{"application_name",
                                                              "client_encoding",
                                                              "DateStyle",
                                                              "IntervalStyle",
                                                              "TimeZone",
                                                              "standard_conforming_strings",
                                                              "default_transaction_read_only"};
    for (std::string_view known : reported) {
        if (equal_ignoring_case(known, name)) return known;
    }
    return std::nullopt;
}

}  // namespace relay
