#pragma once
// One statement through the extended query protocol, without I/O: the three
// batches the client sends and its decision on each reply.
//
//   prepare:  Parse (named statement), Describe (statement), Sync
//   execute:  Bind (unnamed portal, no parameters), Execute (no row limit), Sync
//   close:    Close (statement), Sync
//
// Each batch ends with Sync, so each is answered up to one ReadyForQuery. An
// ErrorResponse inside a batch is kept and given when its ReadyForQuery
// arrives, so that the connection stays in step for the next statement.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "c_strings/cursor.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "pg_wire/error.hpp"
#include "protocol/message_kind.hpp"

namespace pg_wire {

errors::Result<std::size_t, errors::IoError> write_prepare(std::string_view statement, std::string_view query,
                                                           c_strings::Cursor& sink) noexcept;
errors::Result<std::size_t, errors::IoError> write_execute(std::string_view statement,
                                                           c_strings::Cursor& sink) noexcept;
errors::Result<std::size_t, errors::IoError> write_close(std::string_view statement, c_strings::Cursor& sink) noexcept;

// Which batch the replies answer.
enum class Batch { Prepare, Execute, Close };

// The replies of one batch as they arrive.
struct BatchReplies {
    enum class State {
        Open,          // the batch's own replies are still coming
        Failed,        // an ErrorResponse came; the rest is skipped up to ReadyForQuery
        Synchronised,  // ReadyForQuery arrived: the batch is answered
    };

    Batch batch;
    State state = State::Open;
    std::optional<Error> failure;  // the ErrorResponse, once it came
};

// What one reply means to the caller.
enum class Reply {
    Continue,  // nothing to do
    Row,       // a DataRow: the body is a row of the result
    Done,      // ReadyForQuery: the batch is answered (see `failure`)
};

// Moves `replies` on by one message. An error leaves the connection out of
// step for good.
errors::Result<Reply, Error> on_reply(BatchReplies& replies, protocol::BackendMessageKind kind,
                                      std::span<const std::byte> body);

}  // namespace pg_wire
