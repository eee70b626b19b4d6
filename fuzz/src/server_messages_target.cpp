// Fuzz target: what a server sends while a backend logs in, gets ready and is
// reset: authentication requests (answered by the login steps), ErrorResponse
// and NoticeResponse fields, ParameterStatus, BackendKeyData, ReadyForQuery,
// and the replies of a simple query with their DataRows.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "db_connection/login.hpp"
#include "errors/error_chain.hpp"
#include "postgre_sql_errors/parse.hpp"
#include "postgre_sql_errors/postgre_error.hpp"
#include "protocol/authentication.hpp"
#include "protocol/cancel_key.hpp"
#include "protocol/data_row.hpp"
#include "protocol/load.hpp"
#include "protocol/notice_body.hpp"
#include "protocol/parameter_status.hpp"
#include "protocol/parse_authentication.hpp"
#include "protocol/readiness.hpp"
#include "protocol/simple_query_step.hpp"
#include "run_io.hpp"

namespace fuzz {

namespace {

using protocol::BackendMessageKind;
namespace login = db_connection::establish;
namespace query = protocol::async_simple_query;

// Renders the error and drops the text, so that the formatting code also runs on the errors an
// input provokes.
template <typename E>
void show(const E& error) {
    (void)fmt::format("{}", errors::ErrorChain{error});
}

// Walks the row until the reader reports an error or the end, checking its column count and that
// the values stay inside `body`.
void read_data_row(std::span<const std::byte> body) {
    auto row = protocol::DataRowReader::create(body);
    if (!row) {
        show(row.error());
        return;
    }
    for (std::size_t read = 0;; ++read) {
        auto column = row->next_data_row_column();
        if (!column) {
            show(column.error());
            return;
        }
        // The outer result carries a failure, while an empty inner optional marks the end of the
        // row.
        if (!*column) {
            // A row that reports three columns has to hand out three before its end; ending after
            // two breaks the rule.
            if (read != row->count()) {
                fail(fmt::format("a row of {} columns ended after {}", row->count(), read));
            }
            return;
        }
        // A column without a value has nothing to check, and an empty value's pointer need not
        // point into the body. A value may end exactly where the body ends.
        if ((*column)->value && !(*column)->value->empty() &&
            ((*column)->value->data() < body.data() ||
             (*column)->value->data() + (*column)->value->size() > body.data() + body.size())) {
            fail("a column's value lies outside the DataRow body");
        }
    }
}

// The parsers that read this kind of message, in turn.
void parse_body(BackendMessageKind kind, std::span<const std::byte> body) {
    switch (kind) {
        case BackendMessageKind::AuthenticationRequest: {
            auto request = protocol::parse_authentication(body);
            // A parsed request is also converted to its owned form and rendered, so that those two
            // steps see the input's values as well.
            if (request) {
                (void)protocol::debug_text(protocol::into_owned(*request));
            } else {
                show(request.error());
            }
            break;
        }
        case BackendMessageKind::ErrorResponse: {
            auto parsed = postgre_sql_errors::parse_error_response(body);
            if (parsed) {
                (void)postgre_sql_errors::display_text(postgre_sql_errors::clone_postgre_error(*parsed));
            } else {
                show(parsed.error());
            }
            break;
        }
        case BackendMessageKind::NoticeResponse: (void)protocol::display_text(protocol::NoticeBody{body}); break;
        case BackendMessageKind::ParameterStatus: {
            auto status = protocol::parse_parameter_status(body);
            if (!status) {
                show(status.error());
            }
            break;
        }
        case BackendMessageKind::BackendKeyData: (void)protocol::parse_cancellation_key(body); break;
        case BackendMessageKind::ReadyForQuery:
            // `parse_readiness` takes a single byte, so a body of any other length is skipped and
            // `body[0]` is not read from an empty one.
            if (body.size() == 1) {
                (void)protocol::parse_readiness(std::to_integer<std::uint8_t>(body[0]));
            }
            break;
        case BackendMessageKind::DataRow: read_data_row(body); break;
        default: break;
    }
}

// One login, then simple queries, message by message until the input ends.
boost::asio::awaitable<void> read_all(testkit::MemoryStream& server) {
    // One buffer serves both directions: a loaded body starts at its front, and a login answer is
    // written over it. A span into it therefore holds a message only until the next load or login
    // step.
    std::vector<std::byte> buffer(4096);
    login::LoginState state{login::NoExchange{}, "bob", "secret"};
    bool logging_in = true;
    query::QueryState query_state = query::QueryState::AwaitingResponse;
    for (;;) {
        auto header = co_await protocol::load_backend_message(server, buffer);
        if (!header) {
            show(header.error());
            // An unknown message kind is rendered and reading goes on with the next message. Every
            // other load error returns, which is how the loop ends.
            if (header.error().kind() != protocol::LoadError::Kind::UnknownPacketKind) {
                co_return;
            }
            continue;
        }
        const std::span<const std::byte> body = std::span<const std::byte>(buffer).first(header->body_length);
        // This has to come before the login step, which overwrites the bytes that `body` refers
        // to.
        parse_body(header->kind, body);
        // Only authentication requests go to the login steps. Other kinds reach the query step
        // even during the login, and so does an authentication request once the login has
        // succeeded or failed.
        if (logging_in && header->kind == BackendMessageKind::AuthenticationRequest) {
            // The login steps write their answer over the request.
            auto step = login::db_login(buffer, header->body_length, state, nullptr);
            if (!step) {
                show(step.error());
                logging_in = false;
            } else if (const auto* send = std::get_if<login::Send>(&*step); send && send->length > buffer.size()) {
                // An answer may fill the buffer to its last byte, so a length of 4096 passes and
                // 4097 breaks the rule.
                fail(fmt::format("a login answer of {} bytes in a buffer of {}", send->length, buffer.size()));
            } else if (std::holds_alternative<login::Authenticated>(*step)) {
                logging_in = false;
            }
            continue;
        }
        const auto operation = query_state == query::QueryState::InRowSet ? query::Operation::FetchRow
                                                                          : query::Operation::FetchResponse;
        // The step moves `query_state` on. Its error is only rendered, so the following messages
        // meet the state it left behind.
        auto step = query::on_message(query_state, operation, header->kind, body);
        if (!step) {
            show(step.error());
        }
        // Starting over lets the rest of the input be read as the replies to another query.
        if (query_state == query::QueryState::Finished) {
            query_state = query::QueryState::AwaitingResponse;
        }
    }
}

}  // namespace

// A read size one above the input's length delivers the input in one read and is not zero even for
// an empty input. The coroutine refers to `server`, so it has to finish before this function
// returns.
void server_messages(Input input) {
    static boost::asio::io_context io;
    testkit::MemoryStream server(io.get_executor(), script_of(input, input.size() + 1));
    run_io(io, read_all(server));
}

}  // namespace fuzz
