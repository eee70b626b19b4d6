/*
 * Plays scripted server answers over a local socket pair to the simple-query client, so that
 * malformed and rare replies can be tested without a database. Constants hold whole backend
 * messages, and the tests join them into an answer. The serve coroutine takes the client's Query
 * and then sends that answer, while the client runs on the same io_context. It has to be spawned
 * before the client is run, or the client would wait for a reply that nobody sends. Table cases
 * reduce a value, a NULL or an error chain to one string; the last test steps through two row sets
 * by hand.
 */
#include "protocol/single_value.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asio_support.hpp"
#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "logging/logger.hpp"

namespace {

using namespace std::string_literals;
using protocol_tests::Socket;
namespace simple = protocol::async_simple_query;

// Frames a body as type byte, big-endian length and body. The length counts its own four bytes but
// not the type: body "I" has length 5, so message('Z', "I") is 'Z', 0, 0, 0, 5, 'I'.
std::string message(char type, const std::string& body) {
    const auto length = static_cast<std::uint32_t>(body.size() + 4);
    // The braces make a string of exactly these five characters, so the zero bytes of the length
    // are kept.
    return std::string{type, static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)} +
           body;
}

// The s suffix keeps the NULs inside; a plain literal would end at the first one. The body is 24
// bytes long, which MessageLongerThanTheBuffer depends on.
const std::string row_description = message('T', "\0\1bool\0\0\0\0\0\0\0\0\0\x10\0\1\xFF\xFF\xFF\xFF\0\0"s);
// One column, then a four-byte value length of 1, then the value itself.
const std::string row_t = message('D', "\0\1\0\0\0\1t"s);
// A value length of -1 marks NULL, and no value bytes follow it.
const std::string row_null = message('D', "\0\1\xFF\xFF\xFF\xFF"s);
// A row with zero columns, which is a valid row but has no field to take a value from.
const std::string row_empty = message('D', "\0\0"s);
const std::string complete = message('C', "SELECT 1\0"s);
const std::string ready = message('Z', "I");
// Each field is a code byte and NUL-ended text, and one more NUL closes the list. The body takes
// 31 bytes, so it fits the 64-byte buffers used here.
const std::string notice = message('N', "SNOTICE\0VNOTICE\0C00000\0Mhello\0\0"s);
const std::string error = message('E', "SERROR\0VERROR\0C42601\0Msyntax error\0P8\0\0"s);

// The server side: takes the Query, then answers in small pieces.
boost::asio::awaitable<void> serve(Socket& server, std::string answer, std::string& query) {
    std::vector<std::byte> buffer(256);
    const auto received = co_await protocol::load_frontend_message(server, buffer);
    // When the client closes without sending anything, the load fails and query stays empty, which
    // is what the test then expects.
    if (received && received->kind == protocol::FrontendMessageKind::Query) {
        // The body still has its closing NUL, so the expected text is "SELECT true\0" and not
        // "SELECT true".
        query = protocol_tests::text(std::span(buffer).first(received->body_length));
    }
    co_await protocol_tests::trickle(server, std::move(answer), 5);
}

using ValueResult = errors::Result<std::optional<std::vector<std::byte>>, simple::single_value::Error>;

// The name becomes part of the gtest name, so it has to be unique and made of letters and digits.
// The one buffer size limits both the Query sent and each message body received.
struct ValueCase {
    std::string name;
    std::string answer;
    std::size_t buffer_size;
    // The value in brackets, "NULL", or the error chain.
    std::string result;
};

class SingleValue : public ::testing::TestWithParam<ValueCase> {
protected:
    logging::LogCapture log_{logging::Level::Info};
    const std::shared_ptr<logging::MemorySink>& sink = log_.sink();
};

TEST_P(SingleValue, AnswersAsExpected) {
    const auto& c = GetParam();
    boost::asio::io_context io;
    Socket client(io), server(io);
    boost::asio::local::connect_pair(client, server);
    std::string query;
    // This only queues the server side, which starts once run drives io. The coroutine has its own
    // copy of the answer but refers to server and query, so both must outlive its run.
    boost::asio::co_spawn(io, serve(server, c.answer, query), boost::asio::detached);

    std::vector<std::byte> buffer(c.buffer_size);
    const auto value = protocol_tests::run(io, [&]() -> boost::asio::awaitable<ValueResult> {
        auto value = co_await simple::single_value::single_value(client, buffer, "SELECT true");
        client.close();  // lets the server side end when no query came
        co_return value;
    }());
    std::string shown;
    if (!value) {
        shown = errors::chain_text(value.error());
    } else {
        // The brackets keep an empty value, "[]", apart from NULL, and a value from an error text.
        shown = *value ? "[" + protocol_tests::text(**value) + "]" : "NULL";
    }
    EXPECT_EQ(shown, c.result);
    // The Query takes 17 bytes: 1 for the type, 4 for the length, 11 for the text and 1 for the
    // NUL. With 20 bytes it is sent; with 10 the client fails before anything reaches the server.
    EXPECT_EQ(query, c.buffer_size >= 17 ? "SELECT true\0"s : "");
}

// Opens the list of causes under the topmost error. Deeper causes add a "->" line of their own
// without repeating the heading.
const std::string caused = "\nCaused by:\n  -> ";

// The first line of an error tells the stage that met it: an unexpected message is reported under
// fetching a response, fetching a row or finalizing, depending on what came before.
// MessageLongerThanTheBuffer has room for the 17-byte Query in its 20 bytes but not for the
// 24-byte body, whose raw length is 24 + 4 = 28. ExtractField announces 9 value bytes where 1 is
// left.
INSTANTIATE_TEST_SUITE_P(
    Answers, SingleValue,
    ::testing::Values(
        ValueCase{"OneValue", row_description + row_t + complete + ready, 64, "[t]"},
        ValueCase{"RowFirst", row_t + complete + ready, 64, "[t]"},
        ValueCase{"NullColumn", row_description + row_null + complete + ready, 64, "NULL"},
        ValueCase{"NoticesAnywhere", notice + row_description + notice + row_t + notice + complete + notice + ready, 64,
                  "[t]"},
        ValueCase{"NoRows", row_description + complete + ready, 64, "No rows in a query response"},
        ValueCase{"NoResponse", ready, 64, "No response to a query received"},
        ValueCase{"NoFields", row_empty + complete + ready, 64, "No fields in a query response"},
        ValueCase{"ExtractField", message('D', "\0\1\0\0\0\x09t"s) + complete + ready, 64,
                  "Unable to extract a field from a query response" + caused +
                      "Column value length 9 of a column #0 exceeds the 1 bytes left in the row"},
        ValueCase{"BadFirstRow", message('D', "\xFF\xFF"s) + ready, 64,
                  "Unable to fetch a row from a query response" + caused + "Unable to parse a data row" +
                      "\n  -> Invalid columns count -1"},
        ValueCase{"ServerError", error + ready, 128,
                  "Unable to fetch a query response" + caused +
                      "SQL error response: PostgreError {\n    severity: ERROR,\n"
                      "    sqlstate_code: SyntaxErrorOrAccessRuleViolation(SyntaxError),\n"
                      "    message: Some(\"syntax error\"),\n    other_fields: [Position(\"8\")],\n}"},
        ValueCase{"UnreadableError", message('E', "Sbogus\0\0"s) + ready, 64,
                  "Unable to fetch a query response" + caused + "Unable to deserialize an error response" +
                      "\n  -> Field parsing error\n  -> Unknown severity message: \"bogus\""},
        ValueCase{"CopyOut", message('H', "\0\0\0"s) + ready, 64,
                  "Unable to fetch a query response" + caused + "Copy queries are unsupported"},
        ValueCase{"CopyIn", message('G', "\0\0\0"s) + ready, 64,
                  "Unable to fetch a query response" + caused + "Copy queries are unsupported"},
        ValueCase{"CommandCompleteFirst", complete + ready, 64,
                  "Unable to fetch a query response" + caused +
                      "Received a packet of an unexpected kind  Command-completed response."},
        ValueCase{"CopyBothIsUnexpected", message('W', "\0\0\0"s) + ready, 64,
                  "Unable to fetch a query response" + caused +
                      "Received a packet of an unexpected kind  Start Copy Both response."},
        ValueCase{"ReadyInsideRowSet", row_description + ready, 64,
                  "Unable to fetch a row from a query response" + caused +
                      "Received a packet of an unexpected kind  ReadyForQuery is sent whenever the backend is ready "
                      "for a new query cycle."},
        ValueCase{"EmptyQueryWhileFinishing", row_t + message('I', "") + ready, 64,
                  "Unable to finalize a simple-query process" + caused +
                      "Received a packet of an unexpected kind  Response to an empty query string."},
        ValueCase{"MessageLongerThanTheBuffer", row_description + row_t + complete + ready, 20,
                  "Unable to fetch a query response" + caused + "Unable to receive a response to a query" +
                      "\n  -> Provided buffer (20) is shorter than a packet length (body_length = 24, packet_id = 84 "
                      "(T), raw_length = 28)."},
        ValueCase{"StreamEnds", row_description, 64,
                  "Unable to fetch a row from a query response" + caused + "Unable to receive a response to a query" +
                      "\n  -> Reading message id error\n  -> early eof"},
        ValueCase{
            "QueryDoesNotFit", ready, 10,
            "Simple query failed" + caused + "Unable to create a query packet\n  -> failed to write whole buffer"}),
    [](const auto& info) { return info.param.name; });

// Uses the parameterized fixture for its log sink alone; GetParam has no value in a TEST_F and
// must not be called here.
TEST_F(SingleValue, NoticesAreLoggedAndChangeNothing) {
    boost::asio::io_context io;
    Socket client(io), server(io);
    boost::asio::local::connect_pair(client, server);
    std::string query;
    boost::asio::co_spawn(io, serve(server, notice + row_t + complete + ready, query), boost::asio::detached);
    std::vector<std::byte> buffer(64);
    const auto value = protocol_tests::run(io, simple::single_value::single_value(client, buffer, "SELECT true"));
    ASSERT_TRUE(value.has_value());
    // Comparing the whole list shows that one notice gives one line and that the rest of the
    // exchange logs nothing at this level.
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"[INFO] [protocol::async_simple_query] Notice response received: "
                                                      "Severity: NOTICE\nSeverity: NOTICE\nSql code: 00000\nhello\n"});
}

TEST(SimpleQuery, RowSetsOneAfterAnother) {
    boost::asio::io_context io;
    Socket client(io), server(io);
    boost::asio::local::connect_pair(client, server);
    std::string query;
    // The first row set opens with a description and has two rows. The second opens directly with
    // a row, which is how first_row comes to be set.
    const std::string answer = row_description + row_t + row_null + complete + row_t + complete + ready;
    boost::asio::co_spawn(io, serve(server, answer, query), boost::asio::detached);

    std::vector<std::byte> buffer(64);
    const auto seen = protocol_tests::run(io, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto started = co_await simple::start_simple_query(client, buffer, "SELECT 1; SELECT 2");
        auto& query_state = *started;
        while (true) {
            auto response = co_await query_state.fetch_response();
            if (!response || !*response) {
                // A successful but empty response means ReadyForQuery was reached, so no further
                // row set follows.
                seen.push_back(response ? "finished" : errors::chain_text(response.error()));
                break;
            }
            seen.push_back((*response)->first_row ? "row set with row" : "row set");
            if ((*response)->first_row) {
                continue;  // left unread: the next fetch_response skips the rest
            }
            while (true) {
                auto row = co_await query_state.fetch_row();
                // The end of the rows is a success without a row, kept apart from an error so that
                // the list shows which of the two ended the loop.
                if (!row || !*row) {
                    seen.push_back(row ? "end of rows" : errors::chain_text(row.error()));
                    break;
                }
                auto column = (*row)->next_data_row_column();
                seen.push_back((*column)->is_null() ? "NULL" : protocol_tests::text(*(*column)->value));
            }
        }
        // The scripted answer is used up by now, so asking again has to give the same empty result
        // without waiting for another message.
        auto again = co_await query_state.fetch_response();
        seen.push_back(again && !*again ? "still finished" : "read again");
        // Finishing has to succeed even though the end of the answer was already read.
        auto finished = co_await query_state.finish_simple_query();
        seen.push_back(finished ? "done" : "failed");
        co_return seen;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"row set", "t", "NULL", "end of rows", "row set with row", "finished",
                                              "still finished", "done"}));
}

}  // namespace
