/*
 * Drives the start-up and statement steps without a network, using messages built by the testkit.
 * Outgoing bytes are compared with the testkit's own encoding of the same messages. For incoming
 * ones, a run of server messages is split into kind and body, fed to the step functions one by
 * one, and the outcome condensed into a short text that the case tables state. The step functions
 * keep their progress in a state object that the helpers create afresh for each run.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "pg_wire/extended_query.hpp"
#include "pg_wire/startup.hpp"
#include "testkit/pg_messages.hpp"

namespace {

namespace backend = testkit::backend;
namespace frontend = testkit::frontend;
using namespace std::string_literals;

// Only a view: the string must outlive the span, as message.body does for one turn of the loops
// below.
std::span<const std::byte> bytes(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}
std::string text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Splits a run of whole backend messages into (kind, body) pairs.
struct Received {
    protocol::BackendMessageKind kind;
    std::string body;
};
// A message is one kind byte, a four-byte big-endian length that counts itself but not the kind,
// and the body. With a length of 5 the body is 5 - 4 = 1 byte and the next message starts 1 + 5 =
// 6 bytes on.
std::vector<Received> split(const std::string& messages) {
    std::vector<Received> out;
    for (std::size_t at = 0; at < messages.size();) {
        // Reads just the low two bytes of the length, so test messages must stay below 65536
        // bytes. The casts to unsigned char keep bytes from 0x80 up from turning negative before
        // the shift.
        const auto length = static_cast<std::size_t>(static_cast<unsigned char>(messages[at + 3]) << 8 |
                                                     static_cast<unsigned char>(messages[at + 4]));
        // value() throws on a byte that is no known kind, so a badly built run stops the test.
        out.push_back({protocol::backend_message_kind(static_cast<std::uint8_t>(messages[at])).value(),
                       messages.substr(at + 5, length - 4)});
        at += 1 + length;
    }
    return out;
}

TEST(WriteStartup, ParametersInOrder) {
    std::vector<std::byte> buffer(256);
    // Filled by position: host, port, user, dbname.
    const pg_wire::ConnectConfig config{"10.0.0.5", 5432, "velk", "vintrel"};
    const auto written = pg_wire::write_startup(config, buffer);
    ASSERT_TRUE(written.has_value());
    // Compares only the bytes reported as written, so a wrong returned size fails the test as well
    // as wrong content.
    EXPECT_EQ(text(std::span(buffer).first(*written)),
              frontend::startup_message({{"client_encoding", "UTF8"}, {"user", "velk"}, {"database", "vintrel"}}));
}

// Runs the start-up steps over a server's messages: "ready", or the error
// with its causes at the first failing message.
std::string start_up(const std::string& messages) {
    // Every run starts before admission, so a table entry must include authentication_ok to get
    // any further.
    pg_wire::StartupState state = pg_wire::StartupState::Authenticating;
    for (const auto& message : split(messages)) {
        auto step = pg_wire::on_startup_message(state, message.kind, bytes(message.body));
        // Prints the chain and not just message(), because the server's own text is a cause below
        // "server error".
        if (!step) return fmt::format("{}", errors::ErrorChain{step.error()});
    }
    // "waiting" means that the messages ran out without an error before ReadyForQuery.
    return state == pg_wire::StartupState::Ready ? "ready" : "waiting";
}

struct StartupCase {
    std::string name;
    std::string messages;
    std::string outcome;
};

class Startup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(Startup, AdmitsOnlyAtOnce) { EXPECT_EQ(start_up(GetParam().messages), GetParam().outcome); }

// Trust places a notice between BackendKeyData and ReadyForQuery to show that it changes nothing.
// The last two cases send a valid message kind in the wrong state: ReadyForQuery before admission,
// and DataRow while settling.
INSTANTIATE_TEST_SUITE_P(
    Servers, Startup,
    ::testing::Values(
        StartupCase{"Trust",
                    backend::authentication_ok() + backend::parameter_status("server_version", "16.2") +
                        backend::backend_key_data(7, 8) + backend::notice_response({{'M', "hi"}}) +
                        backend::ready_for_query(),
                    "ready"},
        StartupCase{"NotYetReady", backend::authentication_ok() + backend::parameter_status("a", "b"), "waiting"},
        StartupCase{"Cleartext", backend::authentication_cleartext_password(),
                    "the server asks for cleartext password authentication, and this client sends no password"},
        StartupCase{"Md5", backend::authentication_md5_password("salt"),
                    "the server asks for MD5 password authentication, and this client sends no password"},
        StartupCase{"Scram", backend::authentication_sasl({"SCRAM-SHA-256"}),
                    "the server asks for SASL authentication, and this client sends no password"},
        StartupCase{"Refused", backend::error_response("FATAL", "28000", "no pg_hba.conf entry"),
                    "server error\nCaused by:\n  -> [FATAL] [28000] no pg_hba.conf entry"},
        StartupCase{"ReadyBeforeAuthentication", backend::ready_for_query(),
                    "unexpected message ReadyForQuery during start-up"},
        StartupCase{"RowDuringStartup", backend::authentication_ok() + backend::data_row({"1"}),
                    "unexpected message DataRow during start-up"}),
    [](const auto& info) { return info.param.name; });

// Writes the three batches one after another into a single sink, so the test also shows that each
// one appends after the last. The sum of the returned sizes must equal the sink's position.
TEST(Batches, BytesAsTheServerReadsThem) {
    std::vector<std::byte> buffer(256);
    c_strings::Cursor sink(buffer);
    const auto prepared = pg_wire::write_prepare("s0", "select 1;", sink);
    const auto executed = pg_wire::write_execute("s0", sink);
    const auto closed = pg_wire::write_close("s0", sink);
    // Must stop the test on a failure, since the next lines dereference all three results.
    ASSERT_TRUE(prepared && executed && closed);
    EXPECT_EQ(*prepared + *executed + *closed, sink.position());
    EXPECT_EQ(text(sink.written()), frontend::parse("s0", "select 1;") + frontend::describe('S', "s0") +
                                        frontend::sync() + frontend::bind("", "s0") + frontend::execute("", 0) +
                                        frontend::sync() + frontend::close('S', "s0") + frontend::sync());
}

// Runs the reply steps of one batch: one letter per reply (c continue,
// r row, d done), then "|" and the failure kept, or "!" and the error.
std::string replies(pg_wire::Batch batch, const std::string& messages) {
    // A fresh batch: open, with no failure kept.
    pg_wire::BatchReplies state{batch, pg_wire::BatchReplies::State::Open, std::nullopt};
    std::string out;
    for (const auto& message : split(messages)) {
        auto reply = pg_wire::on_reply(state, message.kind, bytes(message.body));
        // Keeps the letters so far, so the outcome also shows how many replies were accepted
        // before the refusal.
        if (!reply) return out + "!" + reply.error().message();
        out += reply == pg_wire::Reply::Continue ? "c" : reply == pg_wire::Reply::Row ? "r" : "d";
    }
    // A server failure does not stop the loop; it is added at the end, after the letters of the
    // replies that followed it.
    if (state.failure) out += "|" + fmt::format("{}", errors::ErrorChain{*state.failure});
    return out;
}

struct ReplyCase {
    std::string name;
    pg_wire::Batch batch;
    std::string messages;
    std::string outcome;
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, FollowTheBatch) { EXPECT_EQ(replies(GetParam().batch, GetParam().messages), GetParam().outcome); }

const std::string error_42601 = backend::error_response("ERROR", "42601", "syntax error");

// In ExecuteFailsMidway, BindComplete gives c, the row r, the ErrorResponse c and ReadyForQuery d,
// so "crcd" comes before the kept failure: the row was handed out before the error came. In
// Executed the notice between two rows gives a c of its own, hence "crcrcd". AfterReady finishes
// with d and then refuses CloseComplete, although that kind belongs to the batch, because the
// batch is already synchronised.
INSTANTIATE_TEST_SUITE_P(
    Batches, Replies,
    ::testing::Values(
        ReplyCase{"Prepared", pg_wire::Batch::Prepare,
                  backend::parse_complete() + backend::parameter_description({}) + backend::row_description({"x"}, 23) +
                      backend::ready_for_query(),
                  "cccd"},
        ReplyCase{"PreparedWithoutRows", pg_wire::Batch::Prepare,
                  backend::parse_complete() + backend::parameter_description({}) + backend::no_data() +
                      backend::ready_for_query(),
                  "cccd"},
        ReplyCase{"PrepareFails", pg_wire::Batch::Prepare, error_42601 + backend::ready_for_query(),
                  "cd|server error\nCaused by:\n  -> [ERROR] [42601] syntax error"},
        ReplyCase{"Executed", pg_wire::Batch::Execute,
                  backend::bind_complete() + backend::data_row({"1"}) + backend::notice_response({{'M', "n"}}) +
                      backend::data_row({"2"}) + backend::command_complete("SELECT 2") + backend::ready_for_query(),
                  "crcrcd"},
        ReplyCase{"ExecuteFailsMidway", pg_wire::Batch::Execute,
                  backend::bind_complete() + backend::data_row({"1"}) +
                      backend::error_response("ERROR", "22012", "division by zero") + backend::ready_for_query(),
                  "crcd|server error\nCaused by:\n  -> [ERROR] [22012] division by zero"},
        ReplyCase{"Closed", pg_wire::Batch::Close, backend::close_complete() + backend::ready_for_query(), "cd"},
        ReplyCase{"RowOutsideExecute", pg_wire::Batch::Prepare, backend::data_row({"1"}),
                  "!unexpected message DataRow during statement preparation"},
        ReplyCase{"AfterReady", pg_wire::Batch::Close, backend::ready_for_query() + backend::close_complete(),
                  "d!unexpected message CloseComplete during statement close"},
        ReplyCase{"AuthenticationMidway", pg_wire::Batch::Execute, backend::authentication_ok(),
                  "!unexpected message AuthenticationRequest during statement execution"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
