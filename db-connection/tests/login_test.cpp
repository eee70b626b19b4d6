/*
 * Drives the login steps with hand-built request bodies in memory, without a socket or a server.
 * Each test puts an authentication code and its data into a buffer, runs db_login on it with a
 * LoginState and looks at the returned step, the bytes written over the request and the state left
 * behind. The SCRAM tests pass one state through several requests, so their order matters. Errors
 * are checked by kind or by exact text, which ties these tests to the wording of the messages.
 */
#include "db_connection/login.hpp"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"

namespace db_connection::establish {
namespace {

// An Authentication body (code and data) at the start of a 256-byte buffer.
struct Request {
    // The same storage serves as request and answer, as in real use. Data may take up to 252
    // bytes, since 4 go to the code and the copy below isn't bounded.
    std::array<std::byte, 256> buffer{};
    std::size_t length = 0;

    Request(std::int32_t code, std::string_view data = {}) {
        const std::uint32_t c = static_cast<std::uint32_t>(code);
        // The code is sent in network byte order: 10 becomes 00 00 00 0A.
        const std::uint8_t header[4] = {static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                                        static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
        std::memcpy(buffer.data(), header, 4);
        // A default string_view has a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!data.empty()) std::memcpy(buffer.data() + 4, data.data(), data.size());
        length = 4 + data.size();
    }
    // Reads the answer from the start of the buffer, so it makes sense only after a step returned
    // Send with this length.
    std::string sent(std::size_t n) const { return std::string(reinterpret_cast<const char*>(buffer.data()), n); }
};

// The fields are set by position, so a new member at the front of LoginState would break this.
// scram_unverified keeps its default of false.
LoginState state_with(std::optional<std::string> password) {
    return LoginState{NoExchange{}, "alice", std::move(password)};
}

// What the login code looks at is whether the pointer is null; these 32 bytes merely stand for a
// connection that has binding data.
scram_sha_256::TlsEndPointData some_binding() {
    return std::make_shared<const std::vector<std::uint8_t>>(32, std::uint8_t{7});
}

TEST(DbLogin, TrustIsAuthenticatedWithNothingSent) {
    Request ok(0);
    // No password on purpose: an AuthenticationOk outside a SCRAM exchange must pass without one.
    auto state = state_with(std::nullopt);
    auto step = db_login(ok.buffer, ok.length, state, nullptr);
    ASSERT_TRUE(step.has_value());
    EXPECT_TRUE(std::holds_alternative<Authenticated>(*step));
}

TEST(DbLogin, CleartextAndMd5Messages) {
    Request clear(3);
    auto state = state_with("abc");
    auto step = db_login(clear.buffer, clear.length, state, nullptr);
    ASSERT_TRUE(step.has_value());
    ASSERT_EQ(std::get<Send>(*step).length, 9u);
    // The literal is split after \x08 because a hex escape takes all hex digits that follow, and
    // a, b and c are hex digits. The total is 1 tag, 4 length and 4 text bytes, including the NUL.
    EXPECT_EQ(clear.sent(9), std::string("p\0\0\0\x08"
                                         "abc\0",
                                         9));

    // The four bytes are the salt. Reusing the state works because cleartext and MD5 answers leave
    // it unchanged.
    Request md5(5, std::string_view("\x01\x02\x03\x04", 4));
    step = db_login(md5.buffer, md5.length, state, nullptr);
    ASSERT_TRUE(step.has_value());
    ASSERT_EQ(std::get<Send>(*step).length, 41u);
    const std::string sent = md5.sent(41);
    // 0x28 is 40: 4 bytes of length field, "md5", 32 hex digits and a NUL. The tag makes it 41.
    EXPECT_EQ(sent.substr(0, 5), std::string("p\0\0\0\x28", 5));
    EXPECT_EQ(sent.substr(5, 3), "md5");
    EXPECT_EQ(sent.back(), '\0');
}

TEST(DbLogin, RefusalsAndTheirTexts) {
    struct Case {
        std::int32_t code;
        std::string data;
        std::optional<std::string> password;
        bool tls;
        std::string text;
    };
    // Each row gets a fresh state, so codes 11 and 12 meet NoExchange and are refused before their
    // data is looked at. The "OTHER" row runs with a binding, since the offered names are compared
    // only then.
    const std::vector<Case> cases = {
        {3, "", std::nullopt, false, "Password requested, but no password provided"},
        {5, std::string("\1\2\3\4", 4), std::nullopt, false, "Password requested, but no password provided"},
        {7, "", "pw", false, "Unsupported auth kind requested: GSS"},
        {8, "xy", "pw", false, "Unsupported auth kind requested: GSSContinue"},
        {4, "", "pw", false, "Auth parse error"},
        {13, "", "pw", false, "Auth parse error"},
        {10, std::string("OTHER\0\0", 7), "pw", true, "No supported SASL authentication mechanisms provided"},
        {11, "r=abc", "pw", false, "SASL SCRAM hasn't been initialized"},
        {12, "v=abc", "pw", false, "SASL SCRAM hasn't been initialized"},
    };
    for (const auto& c : cases) {
        Request request(c.code, c.data);
        auto state = state_with(c.password);
        auto step = db_login(request.buffer, request.length, state, c.tls ? some_binding() : nullptr);
        ASSERT_FALSE(step.has_value()) << c.text;
        EXPECT_EQ(step.error().message(), c.text);
    }
}

// The mechanism and GS2 header chosen for each offer, with and without TLS.
TEST(DbLogin, MechanismChoice) {
    struct Case {
        std::string offered;
        bool tls;
        std::string mechanism;
        std::string gs2;
    };
    // Each offer is a list of NUL-terminated names closed by one more NUL, which the explicit
    // lengths include: 18 + 1 + 1 = 20 for the first row.
    const std::vector<Case> cases = {
        {std::string("SCRAM-SHA-256-PLUS\0\0", 20), false, "SCRAM-SHA-256", "n,,"},
        {std::string("SCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0", 34), true, "SCRAM-SHA-256-PLUS",
         "p=tls-server-end-point,,"},
        {std::string("SCRAM-SHA-256\0\0", 15), true, "SCRAM-SHA-256", "y,,"},
    };
    for (const auto& c : cases) {
        Request request(10, c.offered);
        auto state = state_with("pw");
        auto step = db_login(request.buffer, request.length, state, c.tls ? some_binding() : nullptr);
        ASSERT_TRUE(step.has_value());
        const std::string sent = request.sent(std::get<Send>(*step).length);
        // The mechanism name starts after the tag and the 4-byte length, at offset 5, and is
        // followed by its NUL.
        EXPECT_EQ(sent.substr(5, c.mechanism.size() + 1), c.mechanism + '\0');
        // Past the name come another 4 bytes, the length of the SCRAM data, and then the
        // client-first-message itself.
        const std::string first = sent.substr(5 + c.mechanism.size() + 1 + 4);
        EXPECT_TRUE(first.starts_with(c.gs2 + "n=,r=")) << first;
        // 5 is the size of "n=,r=" and 20 that of the random nonce, whose value can't be compared,
        // only its length.
        EXPECT_EQ(first.size(), c.gs2.size() + 5 + 20);

        // A second SASL request in the same exchange.
        Request again(10, c.offered);
        auto refused = db_login(again.buffer, again.length, state, c.tls ? some_binding() : nullptr);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "SASL SCRAM has been already initialized");
    }
}

TEST(DbLogin, ScramStepsOutOfOrder) {
    Request sasl(10, std::string("SCRAM-SHA-256\0\0", 15));
    auto state = state_with("pw");
    ASSERT_TRUE(db_login(sasl.buffer, sasl.length, state, nullptr).has_value());

    // AuthenticationOk before the server proved its signature is refused.
    Request ok(0);
    // The refusal leaves the exchange where it was, which the next request depends on: its error
    // text names "first client message sent".
    auto early_ok = db_login(ok.buffer, ok.length, state, nullptr);
    ASSERT_FALSE(early_ok.has_value());
    EXPECT_EQ(early_ok.error().kind(), error_variants::Kind::ScramIncomplete);

    Request final_message(12, "v=xyz");
    auto step = db_login(final_message.buffer, final_message.length, state, nullptr);
    ASSERT_FALSE(step.has_value());
    // Printing the whole chain also checks that the SCRAM error is reachable as the source of the
    // login error.
    EXPECT_EQ(fmt::format("{}", errors::ErrorChain{step.error()}),
              "SASL SCRAM processing error\nCaused by:\n  -> Requested action \"server first\" doesn't match current "
              "state \"first client message sent\"");
}

TEST(DbLogin, ServerFirstMustExtendOurNonceAndStartWithIt) {
    // The first text has no nonce at all, the second one that doesn't begin with the client's.
    // Both must fail while the message is read, before any keys are asked for.
    for (const std::string server_first :
         {std::string("s=c2FsdA==,i=4096"), std::string("r=someoneelse,s=c2FsdA==,i=4096")}) {
        Request sasl(10, std::string("SCRAM-SHA-256\0\0", 15));
        auto state = state_with("pw");
        ASSERT_TRUE(db_login(sasl.buffer, sasl.length, state, nullptr).has_value());
        Request next(11, server_first);
        auto step = db_login(next.buffer, next.length, state, nullptr);
        ASSERT_FALSE(step.has_value());
        EXPECT_EQ(step.error().kind(), error_variants::Kind::ScramProcessing);
        // The failed step took the state out and didn't put it back, so the exchange can't be
        // continued.
        EXPECT_EQ(scram_state_name(state.scram), "uninitialized");
    }
}

// The server-first-message pauses the login for its keys: the step derives
// nothing itself, hands over what the derivation needs, and the derived
// salted password gives the client-final-message.
TEST(DbLogin, ServerFirstAsksForTheKeysToBeDerived) {
    Request sasl(10, std::string("SCRAM-SHA-256\0\0", 15));
    auto state = state_with("pw");
    ASSERT_TRUE(db_login(sasl.buffer, sasl.length, state, nullptr).has_value());
    // The nonce is random, so the test reads it from the state to build a server reply that
    // extends it.
    const std::string nonce = std::get<FirstClientMessageSent>(state.scram).first.nonce;
    // "QUJD" is base64 for "ABC", which is the salt expected below.
    Request next(11, "r=" + nonce + "SRV,s=QUJD,i=10000000");
    auto step = db_login(next.buffer, next.length, state, nullptr);
    ASSERT_TRUE(step.has_value());
    ASSERT_TRUE(std::holds_alternative<DeriveKeys>(*step));
    EXPECT_EQ(scram_state_name(state.scram), "keys to derive");
    auto derivation = pending_key_derivation(state);
    ASSERT_TRUE(derivation.has_value());
    EXPECT_EQ(derivation->password, "pw");
    EXPECT_EQ(derivation->salt, (std::vector<std::uint8_t>{'A', 'B', 'C'}));
    EXPECT_EQ(derivation->iterations, 10'000'000u);

    // Used only as an output buffer; its request is never parsed.
    Request answer(0);
    auto sent = answer_with_keys(answer.buffer, state, scram_sha_256::Digest{});
    ASSERT_TRUE(sent.has_value());
    const std::string final_message = answer.sent(std::get<Send>(*sent).length);
    EXPECT_EQ(final_message[0], 'p');
    // "biws" is base64 for "n,,", the header sent in the first message without a binding. The
    // nonce must come back with the server's part; the proof after "p=" isn't compared.
    EXPECT_TRUE(final_message.substr(5).starts_with("c=biws,r=" + nonce + "SRV,p=")) << final_message;
    EXPECT_EQ(scram_state_name(state.scram), "final client message sent");
    EXPECT_FALSE(pending_key_derivation(state).has_value());

    // Keys offered out of turn are refused.
    auto again = answer_with_keys(answer.buffer, state, scram_sha_256::Digest{});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), error_variants::Kind::ScramProcessing);
}

}  // namespace
}  // namespace db_connection::establish
