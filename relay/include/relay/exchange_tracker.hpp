#pragma once
// What the client's messages and the backend's replies mean for one held
// backend: which replies the backend still owes, and whether the relay knows
// where the backend's stream stands. No I/O: the relay feeds it each message
// it passes on and asks it when the backend may go back to the pool.
//
//   ExchangeTracker tracker;
//   tracker.client_message(FrontendMessageKind::Query);
//   ...
//   const BackendVerdict v = tracker.backend_message(kind, body);
//   if (tracker.settled() && tracker.status() == Readiness::Idle) { ...give it back... }
//
// The backend answers the client's messages in order, so the tracker keeps
// the messages it has passed on whose answer has not ended yet, oldest
// first, and pops one each time its last reply arrives:
//   Parse '1', Bind '2', Close '3', Describe 'T' or 'n', Execute 'C', 'I' or
//   's' (a COPY inside it runs to its 'C'), Query, Sync and FunctionCall 'Z'.
// The server's own rules apply: an ErrorResponse to an extended-protocol
// message makes it skip every message up to the next Sync (a Query among
// them); while COPY FROM STDIN runs it ignores Sync and Flush, so libpq's
// Sync sent with the Execute yields nothing. Whatever does not fit these
// rules makes the position unknown: such a backend serves its client until
// it leaves and is then closed, never reset.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/message_kind.hpp"
#include "protocol/readiness.hpp"

namespace relay {

// What a backend message meant.
enum class BackendVerdict : std::uint8_t {
    // A reply inside an answer, or a message the server may send at any time.
    Reply,
    // An ErrorResponse (the caller looks at its SQLSTATE).
    Error,
    // A ReadyForQuery that answers a Query, Sync or FunctionCall.
    Ready,
    // CopyInResponse: the client sends COPY data now.
    CopyIn,
    // Nothing the client's messages asked for: the stream position is unknown.
    Unexpected,
};

class ExchangeTracker {
public:
    // The client's message `kind` is passed on to the backend.
    void client_message(protocol::FrontendMessageKind kind);
    // The body of a Query or Parse passed on: a call of set_config in it
    // changes settings as SET does, though no tag tells of it.
    void client_statement(std::span<const std::byte> body) noexcept;
    // The backend sent `kind`; `body` is its body when the caller has it
    // whole (it must for ReadyForQuery and CommandComplete), else empty.
    BackendVerdict backend_message(protocol::BackendMessageKind kind, std::span<const std::byte> body);

    // Nothing is in flight: every message passed on is answered, no COPY
    // runs, no extended-protocol batch waits for its Sync.
    bool settled() const noexcept;
    // The position of the backend's stream is not known (see above).
    bool position_unknown() const noexcept { return unknown_; }
    // The status of the last ReadyForQuery (Idle before the first).
    protocol::Readiness status() const noexcept { return status_; }
    // ReadyForQuery replies still to come for what was passed on, when
    // that is known (nothing otherwise: a COPY runs, the server skips up to
    // a Sync not sent yet, or the position is unknown).
    std::optional<std::uint64_t> owed_ready_for_query() const noexcept;
    // The client ran LISTEN, or the backend passed a notification on.
    bool listened() const noexcept { return listened_; }
    // The client changed settings itself (SET, RESET, DISCARD, a statement
    // calling set_config): they stay with it on this backend.
    bool set_settings() const noexcept { return set_settings_; }
    // The client sent Parse: prepared statements live on the backend.
    bool prepared() const noexcept { return prepared_; }

    // A new backend: everything back to the start.
    void reset() noexcept;

    // What ends the answer to a message passed on (for the source file's helpers).
    enum class Awaiting : std::uint8_t { Parse, Bind, Close, Describe, Execute, Query, Sync, FunctionCall };

private:
    // Where COPY FROM STDIN stands.
    enum class Copy : std::uint8_t {
        None,
        // CopyInResponse came; the client sends COPY data.
        Running,
        // The client sent CopyDone or CopyFail; the COPY's end is to come.
        ClientEnded,
        // The server failed the COPY; the client's COPY data is ignored up
        // to its CopyDone or CopyFail.
        Aborted,
    };

    bool head_is(Awaiting what) const noexcept { return head_ < awaiting_.size() && awaiting_[head_] == what; }
    void push(Awaiting what);
    void push_extended(Awaiting what);
    void pop() noexcept;
    void skip_to_sync() noexcept;
    BackendVerdict start_copy_in() noexcept;
    BackendVerdict unexpected() noexcept;

    // Passed on, not yet answered: [head_, size()).
    std::vector<Awaiting> awaiting_;
    std::size_t head_ = 0;
    // Of those, the ones a ReadyForQuery answers (Sync, Query, FunctionCall).
    std::uint64_t ready_owed_ = 0;
    protocol::Readiness status_ = protocol::Readiness::Idle;
    // Extended-protocol messages were passed on since the last Sync.
    bool open_batch_ = false;
    // The server skips everything up to a Sync the client has not sent yet.
    bool skipping_ = false;
    Copy copy_ = Copy::None;
    bool unknown_ = false;
    bool listened_ = false;
    bool prepared_ = false;
    bool set_settings_ = false;
};

}  // namespace relay
