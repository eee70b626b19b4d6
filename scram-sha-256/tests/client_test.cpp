// The client side's messages and its checks of the server's answers.

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "scram_sha_256/base64.hpp"
#include "scram_sha_256/client.hpp"

namespace {

using namespace scram_sha_256;

constexpr std::string_view nonce = "clientnonce";

// Fixes user name, password and nonce, so the messages are predictable and tests vary only the TLS
// data and the mechanism.
ScramClientFirstState start(std::string& output, TlsEndPointData tls = nullptr,
                            Mechanism mechanism = Mechanism::ScramSha256) {
    return client_first_message("", "secret", nonce, std::move(tls), mechanism, output);
}

std::string b64(std::string_view text) { return encode_base64(std::vector<std::uint8_t>(text.begin(), text.end())); }

TEST(ClientFirst, WithoutTlsUsesNoBinding) {
    // The message is appended, so text already in the output must survive.
    std::string output = "kept:";
    const auto state = start(output);
    EXPECT_EQ(output, "kept:n,,n=,r=clientnonce");
    // The bare part leaves out the "n,," header.
    EXPECT_EQ(state.client_first_bare, "n=,r=clientnonce");
    EXPECT_EQ(state.flag, ChannelBindingFlag::no_binding());
    // Without TLS data even SCRAM-SHA-256-PLUS cannot bind.
    std::string plus;
    EXPECT_EQ(start(plus, nullptr, Mechanism::ScramSha256Plus).flag, ChannelBindingFlag::no_binding());
}

TEST(ClientFirst, UserNameIsEscaped) {
    std::string output;
    // An unescaped comma in the name would start a new attribute, so it travels as =2C and the
    // equal sign as =3D.
    client_first_message("a,b=c", "secret", nonce, nullptr, Mechanism::ScramSha256, output);
    EXPECT_EQ(output, "n,,n=a=2Cb=3Dc,r=clientnonce");
}

// The flag tells the server what the client could do: "p" when it has TLS data and the PLUS
// mechanism binds it, "y" when it has the data but the plain mechanism is used, and "n" when there
// is no data.
TEST(ClientFirst, FlagFollowsTlsDataAndMechanism) {
    const auto tls = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xAB, 0xCD});
    std::string plus;
    start(plus, tls, Mechanism::ScramSha256Plus);
    EXPECT_EQ(plus, "p=tls-server-end-point,,n=,r=clientnonce");
    std::string plain;
    start(plain, tls, Mechanism::ScramSha256);
    EXPECT_EQ(plain, "y,,n=,r=clientnonce");
}

TEST(ClientFinal, ChannelBindingValueEncodesTheHeaderAndTheDigest) {
    const auto tls = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xAB, 0xCD});
    // The salt AQID decodes to the bytes 1, 2, 3, and a single iteration keeps key derivation
    // cheap.
    const std::string server_first = "r=clientnonceSRV,s=AQID,i=1";
    struct Case {
        TlsEndPointData tls;
        Mechanism mechanism;
        std::string binding;
    };
    // The value repeats the header of the first message in base64: "biws" is "n,,". Only the PLUS
    // case adds the digest bytes AB CD after it.
    const std::vector<Case> cases{
        {nullptr, Mechanism::ScramSha256, "biws"},
        {tls, Mechanism::ScramSha256, b64("y,,")},
        {tls, Mechanism::ScramSha256Plus, b64("p=tls-server-end-point,,\xAB\xCD")},
    };
    for (const auto& [data, mechanism, binding] : cases) {
        std::string first;
        std::string final_message;
        ASSERT_TRUE(scram_client_exchange(start(first, data, mechanism), server_first, final_message));
        EXPECT_TRUE(final_message.starts_with("c=" + binding + ",r=clientnonceSRV,p=")) << final_message;
        // The proof is 32 bytes, hence 44 base64 characters, and nothing may follow it.
        EXPECT_EQ(final_message.size(), ("c=" + binding + ",r=clientnonceSRV,p=").size() + 44);
    }
}

TEST(ClientFinal, RefusesMalformedServerFirstMessages) {
    struct Case {
        std::string_view message;
        std::string chain;
    };
    // The attributes must come in the order nonce, salt, iteration count; a known one in the wrong
    // place is reported by name. The server nonce must begin with the client's and be longer:
    // "clientnonce" sent back unchanged and the shorter "client" both fail.
    const std::vector<Case> cases{
        {"", "Attribute nonce is missing"},
        {"s=AQID,r=clientnonceSRV,i=1", "Expected attribute nonce, got salt"},
        {"r=clientnonceSRV,s=AQID", "Attribute iterations count is missing"},
        {"r=clientnonceSRV,s=AQID,i=x",
         "Unable to parse an attribute iterations count\nCaused by:\n  -> Invalid number for iterations count: x\n  -> "
         "invalid digit in the number"},
        {"r=clientnonceSRV,i=1,s=AQID", "Expected attribute salt, got iterations count"},
        {"r=otherSRV,s=AQID,i=1", "Server nonce otherSRV does not extend the client nonce clientnonce"},
        {"r=clientnonce,s=AQID,i=1", "Server nonce clientnonce does not extend the client nonce clientnonce"},
        {"r=client,s=AQID,i=1", "Server nonce client does not extend the client nonce clientnonce"},
        {"r=clientnonceSRV,s=AQI,i=1", "Unable to decode the received salt\nCaused by:\n  -> Invalid base64 padding"},
    };
    for (const auto& [message, chain] : cases) {
        std::string first;
        std::string output;
        const auto result = scram_client_exchange(start(first), message, output);
        ASSERT_FALSE(result) << message;
        EXPECT_EQ(errors::chain_text(result.error()), chain) << message;
        // A refused server message must leave the output untouched, so that no partial final
        // message can be sent.
        EXPECT_EQ(output, "") << message;
    }
}

// The iteration count is bounded before any key is derived: 10 million is
// the most a server may ask.
TEST(ClientFinal, IterationCountsAboveTheLimitAreRefused) {
    struct Case {
        std::uint32_t iterations;
        bool accepted;
    };
    // 10,000,000 passes and 10,000,001 does not. 4294967295 still fits the 32-bit count, so it is
    // the limit that refuses it, not the number parser.
    const Case cases[] = {{1, true}, {4096, true}, {10'000'000, true}, {10'000'001, false}, {4'294'967'295u, false}};
    for (const auto& c : cases) {
        std::string first;
        const auto state = start(first);
        // read_server_first is called directly, so the accepted 10,000,000 case does not have to
        // run a whole exchange.
        const auto read = read_server_first(state, "r=clientnonceSRV,s=AQID,i=" + std::to_string(c.iterations));
        // Has to be fatal: the branches below read the value or the error according to this
        // outcome.
        ASSERT_EQ(read.has_value(), c.accepted) << c.iterations;
        if (read) {
            EXPECT_EQ(read->iterations, c.iterations);
            EXPECT_EQ(read->nonce, "clientnonceSRV");
            EXPECT_EQ(read->salt, (std::vector<std::uint8_t>{1, 2, 3}));
        } else {
            EXPECT_EQ(errors::chain_text(read.error()), "The server asks for " + std::to_string(c.iterations) +
                                                            " iterations, more than the limit of 10000000");
        }
    }
}

TEST(ClientFinal, NonceIsCheckedBeforeTheCostlyKeys) {
    // 4294967295 iterations would take hours: the refusal must come first.
    std::string first;
    std::string output;
    // This message has two faults, an unextended nonce and a count above the limit. Expecting
    // NonceNotExtended fixes the order in which they are checked.
    const auto result = scram_client_exchange(start(first), "r=clientnonce,s=AQID,i=4294967295", output);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<ProcessServerFirstMessageError::NonceNotExtended>(result.error().variant()));
}

// Runs a one-iteration exchange before each test and keeps the server signature that it returns.
// The tests then play the server, sending that signature back in base64 or something else in its
// place.
class ServerFinalCheck : public ::testing::Test {
protected:
    void SetUp() override {
        std::string first;
        std::string output;
        auto signature = scram_client_exchange(start(first), "r=clientnonceSRV,s=AQID,i=1", output);
        // A fatal failure in SetUp makes gtest skip the test body, so no test compares against a
        // signature that was never computed.
        ASSERT_TRUE(signature);
        expected = *signature;
    }
    std::string verifier() const { return "v=" + std::string(base64_32(expected).text()); }

    Digest expected{};
};

TEST_F(ServerFinalCheck, MatchingSignatureSucceedsWhateverFollows) {
    EXPECT_TRUE(handle_server_final(expected, verifier()));
    // Only the first attribute decides. The rest would not parse, since "x" is an unknown name, so
    // success shows that it is not read.
    EXPECT_TRUE(handle_server_final(expected, verifier() + ",x=extension,y"));
}

TEST_F(ServerFinalCheck, RefusesEverythingElse) {
    struct Case {
        std::string message;
        std::string chain;
    };
    // A verifier can fail at two stages. "abc" has the wrong length and is refused while the
    // attribute is parsed; 44 times "A" has the right length but decodes to 44 * 6 / 8 = 33 bytes,
    // so it is refused only when the signature is decoded.
    const std::vector<Case> cases{
        {"", "Missing the first attribute (error or verifier)"},
        {"e=invalid-proof", "Server sent an error reply\nCaused by:\n  -> Invalid client proof"},
        {"e=something-new", "Server sent an error reply\nCaused by:\n  -> something-new"},
        {"v=" + std::string(44, 'A'),
         "Received verifier is not a valid base64 encoded server signature\nCaused by:\n  -> Base64 value decodes to "
         "33 bytes instead of 32"},
        {"v=abc",
         "Unable to parse the first attribute (error or verifier)\nCaused by:\n  -> Malformed verifier\n  -> "
         "Invalid verifier length 3"},
        {"r=clientnonceSRV", "Expected \"error\" or \"verifier\", but got nonce"},
    };
    for (const auto& [message, chain] : cases) {
        const auto result = handle_server_final(expected, message);
        ASSERT_FALSE(result) << message;
        EXPECT_EQ(errors::chain_text(result.error()), chain) << message;
    }
    // The chain text alone does not show how an unknown error was classified. This looks into the
    // error itself: the reply keeps the extension kind, so a caller can tell it from the known
    // ones.
    const auto unknown = handle_server_final(expected, "e=something-new");
    const auto& reply = std::get<ProcessServerFinalMessageError::ErrorReply>(unknown.error().variant());
    EXPECT_EQ(reply.source.kind, ServerErrorValue::Kind::ServerErrorValueExt);
}

}  // namespace
