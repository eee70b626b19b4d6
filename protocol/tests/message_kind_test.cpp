/*
 * Checks the tables that tie message type bytes to kinds, the texts printed for kinds and unknown
 * bytes, and the parsing of the readiness byte. The two mapping tests walk a table in both
 * directions and then sweep the remaining byte values, so accepting a byte missing from the table
 * fails as surely as a wrong mapping. The readiness test also captures the log, because an unknown
 * byte is reported there as well as in the return value.
 */
#include "protocol/message_kind.hpp"

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "protocol/readiness.hpp"

namespace {

using protocol::BackendMessageKind;
using protocol::FrontendMessageKind;

// Fourteen bytes are known and the other 242 must be refused. A new frontend kind has to be added
// to this table, or the sweep at the end fails on its byte.
TEST(MessageKind, FrontendBytesMapBothWays) {
    const std::pair<char, FrontendMessageKind> table[] = {
        {'B', FrontendMessageKind::Bind},         {'C', FrontendMessageKind::Close},
        {'d', FrontendMessageKind::CopyData},     {'c', FrontendMessageKind::CopyDone},
        {'f', FrontendMessageKind::CopyFail},     {'D', FrontendMessageKind::Describe},
        {'E', FrontendMessageKind::Execute},      {'H', FrontendMessageKind::Flush},
        {'F', FrontendMessageKind::FunctionCall}, {'p', FrontendMessageKind::Password},
        {'P', FrontendMessageKind::Parse},        {'Q', FrontendMessageKind::Query},
        {'S', FrontendMessageKind::Sync},         {'X', FrontendMessageKind::Terminate},
    };
    // Holds ints so that the sweep can look up its counter directly; the table's characters are
    // all ASCII, so none turns negative on the way in.
    std::set<int> known;
    for (const auto& [byte, kind] : table) {
        EXPECT_EQ(protocol::frontend_message_kind(byte).value(), kind) << byte;
        EXPECT_EQ(protocol::type_byte(kind), byte);
        known.insert(byte);
    }
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    for (int byte = 0; byte < 256; ++byte) {
        if (!known.contains(byte)) {
            EXPECT_FALSE(protocol::frontend_message_kind(static_cast<std::uint8_t>(byte)).has_value()) << byte;
        }
    }
}

// Kept apart from the frontend table because the directions reuse bytes with other meanings: 'D'
// is DataRow here but Describe there, and 'E' is ErrorResponse here but Execute there.
TEST(MessageKind, BackendBytesMapBothWays) {
    const std::pair<char, BackendMessageKind> table[] = {
        {'R', BackendMessageKind::AuthenticationRequest},
        {'K', BackendMessageKind::BackendKeyData},
        {'2', BackendMessageKind::BindComplete},
        {'3', BackendMessageKind::CloseComplete},
        {'C', BackendMessageKind::CommandComplete},
        {'d', BackendMessageKind::CopyData},
        {'c', BackendMessageKind::CopyDone},
        {'G', BackendMessageKind::CopyInResponse},
        {'H', BackendMessageKind::CopyOutResponse},
        {'W', BackendMessageKind::CopyBothResponse},
        {'D', BackendMessageKind::DataRow},
        {'I', BackendMessageKind::EmptyQueryResponse},
        {'E', BackendMessageKind::ErrorResponse},
        {'V', BackendMessageKind::FunctionCallResponse},
        {'v', BackendMessageKind::NegotiateProtocolVersion},
        {'n', BackendMessageKind::NoData},
        {'N', BackendMessageKind::NoticeResponse},
        {'A', BackendMessageKind::NotificationResponse},
        {'t', BackendMessageKind::ParameterDescription},
        {'S', BackendMessageKind::ParameterStatus},
        {'1', BackendMessageKind::ParseComplete},
        {'s', BackendMessageKind::PortalSuspended},
        {'Z', BackendMessageKind::ReadyForQuery},
        {'T', BackendMessageKind::RowDescription},
    };
    std::set<int> known;
    for (const auto& [byte, kind] : table) {
        EXPECT_EQ(protocol::backend_message_kind(byte).value(), kind) << byte;
        EXPECT_EQ(protocol::type_byte(kind), byte);
        known.insert(byte);
    }
    // With 24 bytes in the table, 232 values must be refused here, among them frontend-only ones
    // such as 'Q' and 'p'.
    for (int byte = 0; byte < 256; ++byte) {
        if (!known.contains(byte)) {
            EXPECT_FALSE(protocol::backend_message_kind(static_cast<std::uint8_t>(byte)).has_value()) << byte;
        }
    }
}

// Formatting a kind gives its description, whose leading space is part of the expected text, while
// debug_text gives the bare enumerator name.
TEST(MessageKind, DisplayAndDebugTexts) {
    EXPECT_EQ(fmt::format("{}", FrontendMessageKind::Query), " Simple query.");
    EXPECT_EQ(fmt::format("{}", FrontendMessageKind::Password),
              " GSSAPI or SSPI response, password response, initial SASL response, SASL response. The exact message "
              "type can be deduced from the context.");
    EXPECT_EQ(fmt::format("{}", BackendMessageKind::CloseComplete), " Close-complete indicator");
    EXPECT_EQ(fmt::format("{}", BackendMessageKind::ReadyForQuery),
              " ReadyForQuery is sent whenever the backend is ready for a new query cycle.");
    EXPECT_EQ(protocol::debug_text(BackendMessageKind::NegotiateProtocolVersion), "NegotiateProtocolVersion");
    EXPECT_EQ(protocol::debug_text(FrontendMessageKind::Terminate), "Terminate");
}

TEST(UnknownKind, ShowsTheByteAsCharacterAndHex) {
    const std::pair<std::uint8_t, std::string> cases[] = {
        {0x41, "Unknown packet kind 'A' (#0x41)"},        {0x5A, "Unknown packet kind 'Z' (#0x5a)"},
        {0x00, "Unknown packet kind '\\0' (#0x00)"},      {0x27, "Unknown packet kind '\\'' (#0x27)"},
        {0x0A, "Unknown packet kind '\\n' (#0x0a)"},      {0x7F, "Unknown packet kind '\\u{7f}' (#0x7f)"},
        {0xE9, "Unknown packet kind '\xC3\xA9' (#0xe9)"},
    };
    for (const auto& [byte, shown] : cases) {
        EXPECT_EQ(protocol::UnknownKind(byte).message(), shown);
    }
    EXPECT_EQ(protocol::UnknownKind(65).debug_text(), "UnknownKind(65)");
}

TEST(Readiness, KnownBytesAndAWarningForOthers) {
    // Has to exist before the first parse so that the warning lands in its sink.
    logging::LogCapture capture(logging::Level::Warn);
    const auto& sink = capture.sink();
    EXPECT_EQ(protocol::parse_readiness('I'), protocol::Readiness::Idle);
    EXPECT_EQ(protocol::parse_readiness('T'), protocol::Readiness::Transaction);
    EXPECT_EQ(protocol::parse_readiness('E'), protocol::Readiness::Failed);
    EXPECT_EQ(protocol::parse_readiness('X'), std::nullopt);
    // Comparing the whole list also shows that the three known bytes logged nothing. The byte
    // appears as a number: 'X' is 88.
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"[WARN] [protocol::common] Unknown readiness 88\n"});
    EXPECT_EQ(fmt::format("{}", protocol::Readiness::Transaction), "Transaction");
}

}  // namespace
