// Both sides of the exchange: the RFC 7677 example, our client against our
// server, and the messages each side must refuse.

#include <algorithm>
#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "scram_sha_256/base64.hpp"
#include "scram_sha_256/client.hpp"
#include "scram_sha_256/nonce.hpp"
#include "scram_sha_256/server.hpp"

namespace {

using namespace scram_sha_256;

// RFC 7677, section 3.
constexpr std::string_view rfc_client_nonce = "rOprNGfwEbeRWgbNEkqO";
// This is only the server's half of the nonce. The server-first-message below carries the client's
// 20 characters followed by this text as one r= value.
constexpr std::string_view rfc_server_nonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
constexpr std::string_view rfc_salt = "W22ZaJ0SNY7soEsUEjb6gQ==";
constexpr std::string_view rfc_client_first = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
constexpr std::string_view rfc_server_first =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The c= value biws is the base64 of "n,,", the header the client-first-message opened with; the
// client repeats it here so that the server can compare the two.
constexpr std::string_view rfc_client_final =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr std::string_view rfc_server_final = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// The three choices pair what the server offered with what the client picked. The server needs
// both, because a "y" flag from the client is acceptable only when PLUS was not offered.
const MechanismChoice plain_not_offered{.plus_offered = false, .chosen = Mechanism::ScramSha256};
const MechanismChoice plain_offered{.plus_offered = true, .chosen = Mechanism::ScramSha256};
const MechanismChoice plus_offered{.plus_offered = true, .chosen = Mechanism::ScramSha256Plus};

// The bytes end up behind a shared pointer to const, so client and server can be given the same
// digest in one exchange and a null pointer can stand for a connection without TLS.
TlsEndPointData tls_data(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// The digest deliberately mixes in 0x2C, which is the comma that separates SCRAM fields, a zero
// byte and 0xFF. Handling it as text instead of counted bytes would cut or split it.
const TlsEndPointData certificate_digest = tls_data({0x10, 0x20, 0x30, 0x40, 0x2C, 0x00, 0xFF});

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The salt is fixed, so the keys depend on the password and the iteration count alone. Leaving out
// tls gives a server that has no channel binding data.
ScramServerState server_keys(std::string_view password, TlsEndPointData tls = nullptr,
                             std::uint32_t iterations = 4096) {
    return scram_server_keys(stored_secret(password, bytes_of("a salt of some bytes"), iterations), std::move(tls));
}

// The RFC's salt is given in base64 and has to be decoded first, since key derivation works on the
// raw bytes.
ScramServerState rfc_server_keys() {
    return scram_server_keys(stored_secret("pencil", *decode_base64(rfc_salt), 4096), nullptr);
}

TEST(RfcExample, ClientWritesTheRfcMessages) {
    std::string first;
    // The message goes out through the last parameter, while the returned state holds what the
    // client needs for its next step. The nonce is passed in, so the text can be compared exactly.
    ScramClientFirstState state = client_first_message("user", "pencil", rfc_client_nonce, nullptr,
                                                       Mechanism::ScramSha256, first);
    EXPECT_EQ(first, rfc_client_first);

    std::string final_message;
    // The result is the server signature the client expects. It must be kept until the
    // server-final-message arrives, because handle_server_final compares against it.
    const auto signature = scram_client_exchange(std::move(state), rfc_server_first, final_message);
    ASSERT_TRUE(signature) << errors::chain_text(signature.error());
    EXPECT_EQ(final_message, rfc_client_final);
    EXPECT_TRUE(handle_server_final(*signature, rfc_server_final));
}

TEST(RfcExample, ServerWritesTheRfcMessages) {
    // With the secret's keyed HMACs, and with keys alone (HMACs keyed by the exchange).
    for (const bool keyed : {true, false}) {
        // The keys are derived again in each pass, because handle_client_first takes them by move.
        ScramServerState keys = rfc_server_keys();
        if (!keyed) {
            keys.hmacs = nullptr;
        }
        std::string first;
        // The fixed server nonce replaces a random one; with any other value the output could not
        // equal the RFC text.
        auto state = handle_client_first(std::move(keys), plain_not_offered, rfc_client_first, first, rfc_server_nonce);
        ASSERT_TRUE(state) << errors::chain_text(state.error());
        EXPECT_EQ(first, rfc_server_first);

        std::string final_message;
        const auto verified = handle_client_final(std::move(*state), rfc_client_final, final_message);
        ASSERT_TRUE(verified) << errors::chain_text(verified.error());
        // The streamed flag tells which of the two passes failed, as both compare with the same
        // text.
        EXPECT_EQ(final_message, rfc_server_final) << keyed;
    }
}

// One exchange of our client with our server, stopping at the first failure.
struct Exchange {
    // The defaults describe an exchange without TLS that succeeds. A test changes only the fields
    // it is about, then calls run() once and reads the results from the fields below.
    std::string client_password = "secret";
    std::string server_password = "secret";
    std::string user = "";
    TlsEndPointData client_tls;
    TlsEndPointData server_tls;
    Mechanism client_mechanism = Mechanism::ScramSha256;
    MechanismChoice server_choice = plain_not_offered;

    // The messages stay here after run(), so tests can look at their exact text. When the server
    // refuses, its "e=..." reply is found in server_first or server_final, depending on the step
    // that failed.
    std::string client_first, server_first, client_final, server_final;
    // At most one of the two errors is set, because a refused client-first-message ends the run
    // before the final message is written.
    std::optional<ProcessClientFirstError> first_error;
    std::optional<ProcessClientFinalError> final_error;
    bool client_verified = false;

    // Lets a test rewrite the client-final-message before the server reads it.
    std::function<void(std::string&)> tamper_client_final = [](std::string&) {};

    // Plays the four messages in order, each side's state being moved into its next step. The
    // client works out the signature it expects before the server has seen the proof, so
    // client_verified is an independent check of the server.
    void run() {
        const std::string client_nonce = *generate_nonce();
        ScramClientFirstState client_state = client_first_message(user, client_password, client_nonce, client_tls,
                                                                  client_mechanism, client_first);
        auto server_state = handle_client_first(server_keys(server_password, server_tls), server_choice, client_first,
                                                server_first, *generate_nonce());
        if (!server_state) {
            first_error = server_state.error();
            return;
        }
        auto expected = scram_client_exchange(std::move(client_state), server_first, client_final);
        // A failed ASSERT leaves only run(), not the test that called it. The test then goes on
        // with both errors empty and client_verified still false.
        ASSERT_TRUE(expected) << errors::chain_text(expected.error());
        // The rewrite happens after the client has computed its proof and its expected signature,
        // so only the server sees the changed text.
        tamper_client_final(client_final);
        auto verified = handle_client_final(std::move(*server_state), client_final, server_final);
        // There is no return here: the client still has to read the server's "e=..." reply, and
        // the tests check that it does not take it for a valid signature.
        if (!verified) {
            final_error = verified.error();
        }
        client_verified = handle_server_final(*expected, server_final).has_value();
    }
};

TEST(Exchange, ScramSha256WithoutTls) {
    Exchange exchange;
    exchange.run();
    EXPECT_FALSE(exchange.first_error);
    EXPECT_FALSE(exchange.final_error);
    EXPECT_TRUE(exchange.client_verified);
    EXPECT_TRUE(exchange.client_first.starts_with("n,,n=,r="));
    EXPECT_TRUE(exchange.client_final.starts_with("c=biws,r="));
    EXPECT_TRUE(exchange.server_final.starts_with("v="));
    // A 32-byte signature takes 11 base64 groups of 4 characters, which is 44, and "v=" adds 2.
    EXPECT_EQ(exchange.server_final.size(), 46U);
}

TEST(Exchange, ScramSha256PlusBindsTheCertificateDigest) {
    Exchange exchange;
    exchange.client_tls = certificate_digest;
    exchange.server_tls = certificate_digest;
    exchange.client_mechanism = Mechanism::ScramSha256Plus;
    exchange.server_choice = plus_offered;
    exchange.run();
    EXPECT_FALSE(exchange.first_error);
    EXPECT_FALSE(exchange.final_error);
    EXPECT_TRUE(exchange.client_verified);
    EXPECT_TRUE(exchange.client_first.starts_with("p=tls-server-end-point,,n=,r="));
    // The c= field is the base64 of the header text and the raw digest taken together, here 24 + 7
    // = 31 bytes. Encoding the two parts separately and joining them is not the rule being tested.
    std::vector<std::uint8_t> header = bytes_of("p=tls-server-end-point,,");
    header.insert(header.end(), certificate_digest->begin(), certificate_digest->end());
    EXPECT_TRUE(exchange.client_final.starts_with("c=" + encode_base64(header) + ",r="));
}

TEST(Exchange, TlsClientThatChoseScramSha256SaysItCouldBind) {
    Exchange exchange;
    // Only the client gets TLS data. Its mechanism stays plain, which turns the flag from "n" into
    // "y": it could bind, but believes the server cannot.
    exchange.client_tls = certificate_digest;
    exchange.run();  // the server offered no PLUS: "y" is fine
    EXPECT_FALSE(exchange.first_error);
    EXPECT_FALSE(exchange.final_error);
    EXPECT_TRUE(exchange.client_verified);
    EXPECT_TRUE(exchange.client_first.starts_with("y,,"));
    EXPECT_TRUE(exchange.client_final.starts_with("c=" + encode_base64(bytes_of("y,,")) + ","));
}

TEST(Exchange, ClientThatCouldBindWhilePlusWasOfferedIsRefused) {
    // A man in the middle removed SCRAM-SHA-256-PLUS from the offer.
    Exchange exchange;
    exchange.client_tls = certificate_digest;
    exchange.server_tls = certificate_digest;
    // Having offered PLUS, the server knows that a "y" from the client contradicts its own offer,
    // and refuses before any proof is exchanged.
    exchange.server_choice = plain_offered;
    exchange.run();
    ASSERT_TRUE(exchange.first_error);
    EXPECT_TRUE(std::holds_alternative<ProcessClientFirstError::ServerDoesSupportChannelBinding>(
        exchange.first_error->variant()));
    EXPECT_EQ(exchange.server_first, "e=server-does-support-channel-binding");
}

TEST(Exchange, ChosenMechanismMustAgreeWithTheGs2Flag) {
    struct Case {
        MechanismChoice choice;
        std::string_view client_first;
        // std::holds_alternative needs its type at compile time, so each case brings its own
        // check. The lambdas capture nothing and therefore convert to a plain function pointer.
        bool (*check)(const ProcessClientFirstError&);
    };
    const std::vector<Case> cases{
        {plus_offered, "n,,n=,r=abc",
         [](const ProcessClientFirstError& e) {
             return std::holds_alternative<ProcessClientFirstError::ChannelBindingMissing>(e.variant());
         }},
        {plus_offered, "y,,n=,r=abc",
         [](const ProcessClientFirstError& e) {
             return std::holds_alternative<ProcessClientFirstError::ChannelBindingMissing>(e.variant());
         }},
        {plain_offered, "p=tls-server-end-point,,n=,r=abc",
         [](const ProcessClientFirstError& e) {
             return std::holds_alternative<ProcessClientFirstError::UnexpectedChannelBinding>(e.variant());
         }},
    };
    for (const auto& [choice, client_first, check] : cases) {
        std::string output;
        // The server does have a certificate digest in these cases, so the refusal comes from the
        // flag disagreeing with the chosen mechanism and not from missing TLS data.
        const auto result = handle_client_first(server_keys("secret", certificate_digest), choice, client_first, output,
                                                "srv");
        ASSERT_FALSE(result) << client_first;
        EXPECT_TRUE(check(result.error())) << client_first << ": " << result.error().message();
        // These refusals leave the output empty, unlike the "y" flag under an offered PLUS, which
        // is answered with an "e=..." message.
        EXPECT_EQ(output, "") << client_first;
    }
}

TEST(Exchange, DifferentCertificateDigestIsRefusedAndLogged) {
    // The capture has to exist before run(), and at Trace level, or the line checked at the end
    // would be missed.
    logging::LogCapture capture(logging::Level::Trace);
    const auto& sink = capture.sink();
    Exchange exchange;
    exchange.client_tls = tls_data({1, 2, 3});
    exchange.server_tls = certificate_digest;
    exchange.client_mechanism = Mechanism::ScramSha256Plus;
    exchange.server_choice = plus_offered;
    exchange.run();
    ASSERT_TRUE(exchange.final_error);
    EXPECT_TRUE(std::holds_alternative<ProcessClientFinalError::InvalidTlsData>(exchange.final_error->variant()));
    EXPECT_EQ(exchange.server_final, "e=channel-bindings-dont-match");
    EXPECT_FALSE(exchange.client_verified);
    // Comparing the whole list also shows that nothing else was logged. The bytes are those the
    // client sent, not the server's own digest.
    EXPECT_EQ(sink->lines(),
              std::vector<std::string>{"[TRACE] [scram_sha_256::server] Channel binding data received [1, 2, 3]\n"});
}

TEST(Exchange, WrongPasswordIsRefusedOnBothSides) {
    Exchange exchange;
    exchange.client_password = "not the secret";
    exchange.run();
    ASSERT_TRUE(exchange.final_error);
    EXPECT_TRUE(std::holds_alternative<ProcessClientFinalError::InvalidProof>(exchange.final_error->variant()));
    EXPECT_EQ(exchange.server_final, "e=invalid-proof");
    EXPECT_FALSE(exchange.client_verified);
}

TEST(Exchange, TamperedProofIsRefused) {
    Exchange exchange;
    exchange.tamper_client_final = [](std::string& message) {
        const std::size_t at = message.find(",p=") + 3;
        // The proof is decoded, changed and encoded again, so the message stays well-formed and
        // the refusal can only come from checking the proof. The 44 characters are the base64 of
        // 32 bytes, and the 3 above skips ",p=".
        auto proof = *decode_base64_32(*EncodedDigest::from_text(message.substr(at, 44)));
        proof[31] ^= 1;
        message.replace(at, 44, base64_32(proof).text());
    };
    exchange.run();
    ASSERT_TRUE(exchange.final_error);
    EXPECT_TRUE(std::holds_alternative<ProcessClientFinalError::InvalidProof>(exchange.final_error->variant()));
    EXPECT_EQ(exchange.final_error->message(), "The client provided an invalid proof");
}

TEST(Exchange, BindingStrippedFromTheFinalMessageIsRefused) {
    Exchange exchange;
    exchange.client_tls = certificate_digest;
    exchange.server_tls = certificate_digest;
    exchange.client_mechanism = Mechanism::ScramSha256Plus;
    exchange.server_choice = plus_offered;
    exchange.tamper_client_final = [](std::string& message) {
        // Position 2 is just after "c=", and base64 contains no comma, so the first comma ends the
        // value. The old proof covers the original c= value and no longer fits, so the binding
        // error expected below also shows that the binding is checked before the proof.
        message.replace(2, message.find(',') - 2, "biws");  // "n,,"
    };
    exchange.run();
    ASSERT_TRUE(exchange.final_error);
    EXPECT_EQ(exchange.final_error->message(),
              "GS2 binding flag doesn't match: required channel binding tls-server-end-point -> no binding");
    EXPECT_EQ(exchange.server_final, "e=channel-bindings-dont-match");
}

TEST(Exchange, TamperedServerSignatureIsRefused) {
    std::string first;
    ScramClientFirstState state = client_first_message("user", "pencil", rfc_client_nonce, nullptr,
                                                       Mechanism::ScramSha256, first);
    std::string final_message;
    const auto signature = scram_client_exchange(std::move(state), rfc_server_first, final_message);
    ASSERT_TRUE(signature);
    // Dropping the first two characters removes "v=" and leaves the 44 characters of the
    // signature.
    auto bytes = *decode_base64_32(*EncodedDigest::from_text(rfc_server_final.substr(2)));
    // One flipped bit still encodes to 44 valid characters, so the client must fail on the
    // comparison and not on parsing.
    bytes[0] ^= 0x80;
    const auto refused = handle_server_final(*signature, "v=" + std::string(base64_32(bytes).text()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        std::holds_alternative<ProcessServerFinalMessageError::ServerSignatureDoesNotMatch>(refused.error().variant()));
    EXPECT_EQ(refused.error().message(), "Invalid server signature");
}

TEST(Nonce, TwentyLettersAndDigitsFreshEachTime) {
    const std::string first = *generate_nonce();
    const std::string second = *generate_nonce();
    EXPECT_EQ(first.size(), 20U);
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    EXPECT_TRUE(std::ranges::all_of(first, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    EXPECT_NE(first, second);
}

}  // namespace
