#pragma once
// The errors of the simple-query operation and its decision per received
// message, apart from any stream (the asynchronous loop is in
// async_simple_query.hpp).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "postgre_sql_errors/parse.hpp"
#include "postgre_sql_errors/postgre_error.hpp"
#include "protocol/data_row.hpp"
#include "protocol/load_error.hpp"
#include "protocol/message_kind.hpp"

namespace protocol::async_simple_query {

class Error final : public errors::Error {
public:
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
    enum class Kind { QueryPacket, SendQuery, Response, UnexpectedKind, CopyUnsupported, ErrorDeserialization, SqlError, DataRowParsing };
    using Variant = std::variant<QueryPacket, SendQuery, Response, UnexpectedKind, CopyUnsupported, ErrorDeserialization,
                                 SqlError, DataRowParsing>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    Error(V&& variant) : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit on purpose

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    template <typename V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&variant_);
    }

    std::string message() const override;
    const errors::Error* source() const noexcept override;

private:
    Variant variant_;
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
