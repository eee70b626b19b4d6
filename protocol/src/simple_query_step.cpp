/*
 * Decides what each backend message means to a simple query in progress, without doing any I/O
 * itself. The caller passes its QueryState, the operation it is carrying out and the message;
 * on_message deals with errors, notices and copy requests first, then hands the kind to the
 * function for that operation. That function may move the state on, and the Step it returns tells
 * the caller whether to read another message or report a result. For a row, row_of turns the
 * message body into a reader.
 */
#include "protocol/simple_query_step.hpp"

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "protocol/notice_body.hpp"

namespace protocol::async_simple_query {

std::string Error::message() const {
    struct Visitor {
        std::string operator()(const QueryPacket&) const { return "Unable to create a query packet"; }
        std::string operator()(const SendQuery&) const { return "Unable to send a query"; }
        std::string operator()(const Response&) const { return "Unable to receive a response to a query"; }
        std::string operator()(const UnexpectedKind& e) const {
            return fmt::format("Received a packet of an unexpected kind {}", e.kind);
        }
        std::string operator()(const CopyUnsupported&) const { return "Copy queries are unsupported"; }
        std::string operator()(const ErrorDeserialization&) const { return "Unable to deserialize an error response"; }
        std::string operator()(const SqlError& e) const {
            return "SQL error response: " + postgre_sql_errors::debug_text(e.error);
        }
        std::string operator()(const DataRowParsing&) const { return "Unable to parse a data row"; }
    };
    return std::visit(Visitor{}, variant());
}

namespace {

using Kind = BackendMessageKind;

errors::Result<Step, Error> unexpected(Kind kind) { return std::unexpected(Error::UnexpectedKind{kind}); }

// Looks for the next row set. If the caller left the previous one half read, the state is still
// InRowSet, and its remaining rows are skipped until CommandComplete before a new one can be
// reported.
errors::Result<Step, Error> fetch_response(QueryState& state, Kind kind) {
    if (state == QueryState::InRowSet) {
        switch (kind) {
            case Kind::RowDescription:
            case Kind::DataRow: return Step::ReadNext;
            // Going back to AwaitingResponse matters: the next RowDescription then starts a new
            // row set instead of being skipped as part of the old one.
            case Kind::CommandComplete: state = QueryState::AwaitingResponse; return Step::ReadNext;
            case Kind::ReadyForQuery: state = QueryState::Finished; return Step::Finished;
            default: return unexpected(kind);
        }
    }
    switch (kind) {
        case Kind::RowDescription: state = QueryState::InRowSet; return Step::RowSetWithoutRow;
        // This DataRow is itself the first row, so it is reported with its own step; the caller
        // must use the body it already has, as the row will not come again.
        case Kind::DataRow: state = QueryState::InRowSet; return Step::RowSetWithRow;
        case Kind::ReadyForQuery: state = QueryState::Finished; return Step::Finished;
        default: return unexpected(kind);
    }
}

// Reads within the current row set. The state stays as it was while rows arrive and changes only
// at the end of the set, which is how a later fetch_response knows whether rows are left over.
errors::Result<Step, Error> fetch_row(QueryState& state, Kind kind) {
    switch (kind) {
        case Kind::RowDescription: return Step::ReadNext;
        case Kind::DataRow: return Step::Row;
        case Kind::CommandComplete:
        case Kind::EmptyQueryResponse: state = QueryState::AwaitingResponse; return Step::RowSetEnded;
        default: return unexpected(kind);
    }
}

// Drains whatever the query still sends, discarding rows, until ReadyForQuery marks the end.
errors::Result<Step, Error> finish(QueryState& state, Kind kind) {
    switch (kind) {
        case Kind::RowDescription:
        case Kind::DataRow:
        case Kind::CommandComplete: return Step::ReadNext;
        case Kind::ReadyForQuery: state = QueryState::Finished; return Step::Finished;
        default: return unexpected(kind);
    }
}

}  // namespace

errors::Result<Step, Error> on_message(QueryState& state, Operation operation, BackendMessageKind kind,
                                       std::span<const std::byte> body) {
    // These kinds get the same answer whatever the operation, and they leave the state unchanged.
    switch (kind) {
        case Kind::ErrorResponse: {
            auto record = postgre_sql_errors::parse_error_response(body);
            if (!record) {
                return std::unexpected(Error::ErrorDeserialization{std::move(record.error())});
            }
            // A record that parses well is still a failure for the caller: it is the server's SQL
            // error.
            return std::unexpected(Error::SqlError{postgre_sql_errors::clone_postgre_error(*record)});
        }
        case Kind::NoticeResponse:
            TYRN_LOG_INFO("protocol::async_simple_query", "Notice response received: {}", NoticeBody{body});
            return Step::ReadNext;
        case Kind::CopyInResponse:
        case Kind::CopyOutResponse: return std::unexpected(Error::CopyUnsupported{});
        default: break;
    }
    switch (operation) {
        case Operation::FetchResponse: return fetch_response(state, kind);
        case Operation::FetchRow: return fetch_row(state, kind);
        case Operation::Finish: return finish(state, kind);
    }
    // Reached only when `operation` matches none of the cases above.
    return unexpected(kind);
}

errors::Result<DataRowReader, Error> row_of(std::span<const std::byte> body) noexcept {
    auto reader = DataRowReader::create(body);
    if (!reader) {
        return std::unexpected(Error::DataRowParsing{std::move(reader.error())});
    }
    return *reader;
}

}  // namespace protocol::async_simple_query
