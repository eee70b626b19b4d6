// The extended-protocol batches of one statement and the decision on each reply.
#include "pg_wire/extended_query.hpp"

#include "pg_wire/startup.hpp"
#include "protocol/writers.hpp"

namespace pg_wire {

namespace {

using protocol::BackendMessageKind;
using Written = errors::Result<std::size_t, errors::IoError>;

// Sums the sizes of writes that all succeeded, or gives the first failure.
template <typename... Writes>
Written all_of(Writes&&... writes) {
    // The writes arrive as callables, so none runs until the fold below calls it. The comma fold
    // goes from left to right, which puts the messages into the sink in argument order.
    std::size_t total = 0;
    std::optional<errors::IoError> failure;
    const auto add = [&](auto&& write) {
        // After one failure the remaining writes are skipped. What earlier writes put into the
        // sink is not taken back here, so on failure a caller may hold part of a batch.
        if (failure) return;
        auto written = write();
        if (written) {
            total += *written;
        } else {
            failure.emplace(std::move(written.error()));
        }
    };
    (add(writes), ...);
    if (failure) return std::unexpected(std::move(*failure));
    return total;
}

// Whether the message is one the batch may receive before ReadyForQuery.
bool belongs_to(Batch batch, BackendMessageKind kind) noexcept {
    // DataRow, ErrorResponse and ReadyForQuery are absent because on_reply deals with them before
    // it asks here.
    switch (batch) {
        case Batch::Prepare:
            return kind == BackendMessageKind::ParseComplete || kind == BackendMessageKind::ParameterDescription ||
                   kind == BackendMessageKind::RowDescription || kind == BackendMessageKind::NoData;
        case Batch::Execute:
            return kind == BackendMessageKind::BindComplete || kind == BackendMessageKind::CommandComplete ||
                   kind == BackendMessageKind::EmptyQueryResponse || kind == BackendMessageKind::PortalSuspended;
        case Batch::Close: return kind == BackendMessageKind::CloseComplete;
    }
    return false;
}

const char* batch_name(Batch batch) noexcept {
    switch (batch) {
        case Batch::Prepare: return "statement preparation";
        case Batch::Execute: return "statement execution";
        case Batch::Close: return "statement close";
    }
    return "";
}

}  // namespace

// Describing the statement makes the server send the parameter types and then either
// RowDescription or NoData. The closing Sync makes it answer with ReadyForQuery, which on_reply
// needs to finish the batch.
Written write_prepare(std::string_view statement, std::string_view query, c_strings::Cursor& sink) noexcept {
    return all_of([&] { return protocol::write_parse(statement, query, {}, sink); },
                  [&] { return protocol::write_describe(protocol::DescribeTarget::Statement, statement, sink); },
                  [&] { return protocol::write_sync(sink); });
}

// Binds the statement to the unnamed portal and executes that portal; the row limit of 0 asks for
// all rows.
Written write_execute(std::string_view statement, c_strings::Cursor& sink) noexcept {
    return all_of([&] { return protocol::write_bind("", statement, sink); },
                  [&] { return protocol::write_execute("", 0, sink); }, [&] { return protocol::write_sync(sink); });
}

Written write_close(std::string_view statement, c_strings::Cursor& sink) noexcept {
    return all_of([&] { return protocol::write_close(protocol::DescribeTarget::Statement, statement, sink); },
                  [&] { return protocol::write_sync(sink); });
}

// The order of the checks is the logic here: messages allowed at any time first, then the end of
// the batch, then the failed state, and the batch's own replies last.
errors::Result<Reply, Error> on_reply(BatchReplies& replies, BackendMessageKind kind, std::span<const std::byte> body) {
    using State = BatchReplies::State;
    // Messages the server may send at any time.
    if (kind == BackendMessageKind::NoticeResponse || kind == BackendMessageKind::ParameterStatus ||
        kind == BackendMessageKind::NotificationResponse) {
        return Reply::Continue;
    }
    // Once ReadyForQuery has been seen the batch is over, so even a second ReadyForQuery is an
    // error.
    if (replies.state == State::Synchronised) {
        return std::unexpected(Error(Error::UnexpectedMessage{kind, batch_name(replies.batch)}));
    }
    // Tested before the failed state, so a failed batch ends here as well. Done therefore does not
    // mean success: the caller must also look at replies.failure.
    if (kind == BackendMessageKind::ReadyForQuery) {
        replies.state = State::Synchronised;
        return Reply::Done;
    }
    if (replies.state == State::Failed) {
        return Reply::Continue;  // the server skips to Sync; whatever comes is dropped
    }
    // A server error is kept, not returned, because ReadyForQuery is still to come and has to be
    // read. The first failure stays, as later messages are dropped by the check above.
    if (kind == BackendMessageKind::ErrorResponse) {
        replies.failure.emplace(server_error(body));
        replies.state = State::Failed;
        return Reply::Continue;
    }
    if (kind == BackendMessageKind::DataRow && replies.batch == Batch::Execute) {
        return Reply::Row;
    }
    if (belongs_to(replies.batch, kind)) {
        return Reply::Continue;
    }
    return std::unexpected(Error(Error::UnexpectedMessage{kind, batch_name(replies.batch)}));
}

}  // namespace pg_wire
