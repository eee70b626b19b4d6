#pragma once
// The errors of the simple-query operation and its decision per received
// message, apart from any stream (the asynchronous loop is in
// async_simple_query.hpp).

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "postgre_sql_errors/parse.hpp"
#include "postgre_sql_errors/postgre_error.hpp"
#include "protocol/data_row.hpp"
#include "protocol/load_error.hpp"
#include "protocol/message_kind.hpp"

namespace protocol::async_simple_query {

// The variants of `Error`, named again inside it.
namespace error_variants {

struct QueryPacket {
    errors::IoError source;
};
struct SendQuery {
    errors::IoError source;
};
struct Response {
    LoadError source;
};
struct UnexpectedKind {
    BackendMessageKind kind;
};
struct CopyUnsupported {};
struct ErrorDeserialization {
    postgre_sql_errors::ParseError source;
};
struct SqlError {
    postgre_sql_errors::PostgreError error;
};
struct DataRowParsing {
    data_row::Error source;
};

// In the order of the variants.
enum class Kind {
    QueryPacket,
    SendQuery,
    Response,
    UnexpectedKind,
    CopyUnsupported,
    ErrorDeserialization,
    SqlError,
    DataRowParsing
};

}  // namespace error_variants

class Error final
    : public errors::VariantError<error_variants::Kind, error_variants::QueryPacket, error_variants::SendQuery,
                                  error_variants::Response, error_variants::UnexpectedKind,
                                  error_variants::CopyUnsupported, error_variants::ErrorDeserialization,
                                  error_variants::SqlError, error_variants::DataRowParsing> {
public:
    using QueryPacket = error_variants::QueryPacket;
    using SendQuery = error_variants::SendQuery;
    using Response = error_variants::Response;
    using UnexpectedKind = error_variants::UnexpectedKind;
    using CopyUnsupported = error_variants::CopyUnsupported;
    using ErrorDeserialization = error_variants::ErrorDeserialization;
    using SqlError = error_variants::SqlError;
    using DataRowParsing = error_variants::DataRowParsing;
    using VariantError::VariantError;

    std::string message() const override;
};

enum class QueryState {
    // The Query is sent, or the last row set ended with CommandComplete.
    AwaitingResponse,
    // A RowDescription or a first DataRow has been seen.
    InRowSet,
    // ReadyForQuery has been received.
    Finished,
};

enum class Operation { FetchResponse, FetchRow, Finish };

// What to do after one message.
enum class Step {
    ReadNext,
    // fetch_response: a row set that began with RowDescription / with DataRow.
    RowSetWithoutRow,
    RowSetWithRow,
    // fetch_row: the message is the next row.
    Row,
    // fetch_row: the row set has ended.
    RowSetEnded,
    // ReadyForQuery: fetch_response gives nothing, finish is done.
    Finished,
};

// Moves the state on for one loaded message; ErrorResponse, NoticeResponse
// (logged at info level, target protocol::async_simple_query) and the copy
// responses are handled alike in every operation.
errors::Result<Step, Error> on_message(QueryState& state, Operation operation, BackendMessageKind kind,
                                       std::span<const std::byte> body);

// A row over a DataRow body in the buffer.
errors::Result<DataRowReader, Error> row_of(std::span<const std::byte> body) noexcept;

}  // namespace protocol::async_simple_query
