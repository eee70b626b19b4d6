// The server side's answers to client messages, built by hand.

#include <functional>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "scram_sha_256/base64.hpp"
#include "scram_sha_256/client.hpp"
#include "scram_sha_256/server.hpp"

namespace {

using namespace scram_sha_256;

// Feeds client messages to handle_client_first and handle_client_final and checks the error, the
// answer written to `output` and the resulting state. Both sides derive their keys from the
// password "secret", the salt 1, 2, 3, 4 and 4096 iterations, and the server nonce is fixed, so
// expected messages can be written out in full. The ServerFirst tests stop after the first
// message. The ServerFinal tests need the state that the first step returns, and the second step
// consumes it.
const MechanismChoice plain{.plus_offered = false, .chosen = Mechanism::ScramSha256};
const MechanismChoice plus{.plus_offered = true, .chosen = Mechanism::ScramSha256Plus};
constexpr std::string_view server_nonce = "SERVERPART";

// Password, salt and iteration count must stay equal to those in HandWritten::client_final, or
// correct proofs would be refused. Without `tls` the state carries no endpoint data to bind to.
ScramServerState keys(TlsEndPointData tls = nullptr) {
    const std::vector<std::uint8_t> salt{1, 2, 3, 4};
    return scram_server_keys(stored_secret("secret", salt, 4096), std::move(tls));
}

std::string b64(std::string_view text) { return encode_base64(std::vector<std::uint8_t>(text.begin(), text.end())); }

// Runs a first message that must be refused and hands back its error. If the server accepts it,
// the expectation records the failure and MissingNonce is returned merely as a filler, so the
// caller can go on.
ProcessClientFirstError first_failure(std::string_view client_first, std::string& output,
                                      MechanismChoice choice = plain, TlsEndPointData tls = nullptr) {
    auto result = handle_client_first(keys(std::move(tls)), choice, client_first, output, server_nonce);
    EXPECT_FALSE(result) << client_first;
    return result ? ProcessClientFirstError(ProcessClientFirstError::MissingNonce{}) : result.error();
}

TEST(ServerFirst, AcceptsAnEmptyUserNameAndWritesTheServerFirstMessage) {
    std::string output;
    const auto state = handle_client_first(keys(), plain, "n,,n=,r=abc", output, server_nonce);
    ASSERT_TRUE(state);
    // The nonce is the client's "abc" followed by the server's part, and AQIDBA== is the base64 of
    // the bytes 1, 2, 3, 4.
    EXPECT_EQ(output, "r=abcSERVERPART,s=AQIDBA==,i=4096");
    EXPECT_EQ(state->nonce, "abcSERVERPART");
    EXPECT_FALSE(state->authorization_identity);
    EXPECT_EQ(state->flag, ChannelBindingFlag::no_binding());
}

TEST(ServerFirst, RefusesMalformedClientFirstMessages) {
    struct Case {
        std::string_view message;
        std::string chain;
    };
    // The rows get further through the message one field at a time: binding flag, authzid, user
    // name, nonce. In the last row the two commas in a row leave an empty attribute, which is
    // reported as a missing name and not skipped.
    const std::vector<Case> cases{
        {"n", "gs2-cbind-flag is missing"},
        {"x,,n=,r=a", "Unable to parse gs2-cbind-flag\nCaused by:\n  -> Unknown `gs2-cbind-flag` x"},
        {"n,", "Missing `authzid` field"},
        {"n,,", "Missing user name"},
        {"n,,r=a", "Expected attribute user name, but got nonce"},
        {"n,,n=a=zz,r=a",
         "Unable to parse a user name field\nCaused by:\n  -> Unable to decode an attribute 'n' value\n  -> Unknown "
         "escape sequence zz"},
        {"n,,n=u", "Missing `nonce`"},
        {"n,,n=u,s=x", "Expected attribute nonce, but got salt"},
        {"n,,n=u,", "Missing `nonce`"},
        {"n,,n=u,,r=a", "Unable to parse `nonce`\nCaused by:\n  -> Attribute name is missing"},
    };
    for (const auto& [message, chain] : cases) {
        std::string output;
        EXPECT_EQ(errors::chain_text(first_failure(message, output)), chain) << message;
        // A message that cannot be parsed gets no answer at all, unlike the binding refusal in the
        // next test, which sends an "e=" message.
        EXPECT_EQ(output, "") << message;
    }
}

TEST(ServerFirst, RequiredBindingWithoutTlsDataIsRefused) {
    std::string output;
    // The message itself is well formed and matches the chosen mechanism; the refusal comes from
    // keys built without TLS data.
    const auto error = first_failure("p=tls-server-end-point,,n=,r=a", output, plus);
    EXPECT_TRUE(std::holds_alternative<ProcessClientFirstError::InvalidTlsData1>(error.variant()));
    EXPECT_EQ(output, "e=channel-binding-not-supported");
}

TEST(ServerFirst, ClientSupportingBindingIsAcceptedWhenPlusWasNotOffered) {
    std::string output;
    const auto tls = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1});
    // With "y" the client says it could bind but believes the server cannot. That is true here
    // since PLUS was not offered, so the login goes on whether or not the server holds TLS data.
    EXPECT_TRUE(handle_client_first(keys(tls), plain, "y,,n=,r=a", output, server_nonce));
    output.clear();
    EXPECT_TRUE(handle_client_first(keys(), plain, "y,,n=,r=a", output, server_nonce));
}

// A client exchange whose messages a test may edit, checked by the server.
struct HandWritten {
    std::string user = "";
    // The header sent in the first message. The one repeated in the final message is passed to
    // run() separately, so a test can make the two differ.
    std::string gs2_header = "n,,";
    // Must begin with its own comma, as it is joined directly to the nonce.
    std::string extensions = "";  // appended to the client-first-message-bare
    std::string client_nonce = "clientnonce";

    // Leaves out the GS2 header, which enters the proof only through the "c=" attribute. By
    // default this gives "n=,r=clientnonce".
    std::string client_first_bare() const { return "n=" + user + ",r=" + client_nonce + extensions; }

    // The correct client-final-message for `binding_header`, computed the
    // way a client does.
    std::string client_final(std::string_view server_first, std::string_view binding_header) const {
        const std::vector<std::uint8_t> salt{1, 2, 3, 4};
        const Digest salted = salted_password("secret", salt, 4096);
        const Digest client = client_key(salted);
        const std::string nonce = client_nonce + std::string(server_nonce);
        const std::string binding = b64(binding_header);
        // The HMAC is keyed with the stored key, the SHA-256 of the client key. The parts must go
        // in as they were exchanged: the bare first message, the server's first message, then
        // binding and nonce.
        RunningHmac hmac = hmac_client_first(hmac_client_first(RunningHmac(sha256(client)), client_first_bare()),
                                             server_first);
        // XOR hides the client key under the signature. The server computes the same signature,
        // XORs it off again and compares the hash of the result with its stored key.
        const Digest proof = xor32(client, auth_message_hmac(std::move(hmac), binding, nonce));
        return "c=" + binding + ",r=" + nonce + ",p=" + std::string(base64_32(proof).text());
    }

    // Plays both steps. The proof is computed over `binding_header` even where it differs from the
    // header sent first, so it is valid for the message it is in and a refusal comes from the
    // header comparison. `edit` runs after the proof is made and leaves it as computed for the
    // unedited text.
    errors::Result<void, ProcessClientFinalError> run(std::string_view binding_header, std::string& output,
                                                      std::function<void(std::string&)> edit = {}) const {
        std::string server_first;
        auto state = handle_client_first(keys(), plain, gs2_header + client_first_bare(), server_first, server_nonce);
        EXPECT_TRUE(state) << errors::chain_text(state.error());
        std::string message = client_final(server_first, binding_header);
        // Calling an empty std::function would throw, and most tests pass none.
        if (edit) {
            edit(message);
        }
        return handle_client_final(std::move(*state), message, output);
    }
};

TEST(ServerFinal, ExtensionsAfterTheNonceArePartOfTheAuthMessage) {
    HandWritten client;
    client.extensions = ",x=extension,m=more";
    std::string output;
    EXPECT_TRUE(client.run("n,,", output));
    EXPECT_TRUE(output.starts_with("v="));
}

TEST(ServerFinal, EscapedUserNameVerifies) {
    HandWritten client;
    // Stands for the name "a,b=". The proof covers the escaped text as sent, so a server that
    // hashed the decoded name would refuse it.
    client.user = "a=2Cb=3D";
    std::string output;
    EXPECT_TRUE(client.run("n,,", output));
}

TEST(ServerFinal, AuthorizationIdentityMustMatchTheHeader) {
    HandWritten client;
    client.gs2_header = "n,a=bob,";
    std::string output;
    EXPECT_TRUE(client.run("n,a=bob,", output));

    output.clear();
    const auto changed = client.run("n,,", output);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "authzid doesn't match: Some(\"a=bob\") -> None");
    EXPECT_EQ(output, "e=channel-bindings-dont-match");

    // The opposite change: no identity at first, then one added in the final message.
    HandWritten without;
    output.clear();
    const auto added = without.run("n,a=eve,", output);
    ASSERT_FALSE(added);
    EXPECT_TRUE(std::holds_alternative<ProcessClientFinalError::AuthzIdChanged>(added.error().variant()));
}

TEST(ServerFinal, FlagMustStayTheSame) {
    HandWritten client;
    client.gs2_header = "y,,";
    std::string output;
    const auto changed = client.run("n,,", output);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(),
              "GS2 binding flag doesn't match: client supports channel binding -> no binding");
    EXPECT_EQ(output, "e=channel-bindings-dont-match");
}

TEST(ServerFinal, NonceWithoutTheServerPartIsRefused) {
    HandWritten client;
    std::string output;
    const auto refused = client.run("n,,", output, [](std::string& message) {
        // The nonce comes before the proof, so the first match is the one in "r=", which shrinks
        // to "clientnonce".
        const std::size_t at = message.find("SERVERPART");
        message.erase(at, server_nonce.size());
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Nonce changed: clientnonceSERVERPART -> clientnonce");
    EXPECT_EQ(output, "e=invalid-proof");
}

TEST(ServerFinal, RefusesMalformedClientFinalMessagesWithoutAnswer) {
    struct Case {
        std::string message;
        std::string chain;
    };
    // Well formed but not correct: 44 base64 characters with one padding sign decode to 32 zero
    // bytes. It lets the last row get past the proof's length check, which 44 letters without
    // padding fail with 33 bytes.
    const std::string proof = "p=" + std::string(43, 'A') + "=";
    const std::vector<Case> cases{
        {"", "Missing attribute channel binding"},
        {"c=biws", "Missing attribute nonce"},
        {"c=biws,r=clientnonceSERVERPART", "Missing attribute client proof"},
        {"c=biws,r=clientnonceSERVERPART,v=x",
         "Unable to parse attribute client proof\nCaused by:\n  -> Malformed "
         "verifier\n  -> Invalid verifier length 1"},
        {"c=biws,r=clientnonceSERVERPART,p=" + std::string(44, 'A'),
         "Unable to decode the client proof\nCaused by:\n  -> Base64 value decodes to 33 bytes instead of 32"},
        {"c=" + b64("x,,") + ",r=clientnonceSERVERPART," + proof,
         "Unable to parse channel binding data\nCaused by:\n  -> Unable to parse a `gs2-cbind-flag` in the channel "
         "binding attribute\n  -> Unknown `gs2-cbind-flag` x"},
    };
    for (const auto& [message, chain] : cases) {
        std::string server_first;
        // Each row needs a new state, because the final step takes it by move.
        auto state = handle_client_first(keys(), plain, "n,,n=,r=clientnonce", server_first, server_nonce);
        ASSERT_TRUE(state);
        std::string output;
        const auto result = handle_client_final(std::move(*state), message, output);
        ASSERT_FALSE(result) << message;
        EXPECT_EQ(errors::chain_text(result.error()), chain) << message;
        EXPECT_EQ(output, "") << message;
    }
}

TEST(ServerFinal, NonceBeforeChannelBindingNamesBothAttributes) {
    std::string server_first;
    auto state = handle_client_first(keys(), plain, "n,,n=,r=c", server_first, server_nonce);
    ASSERT_TRUE(state);
    std::string output;
    // The nonce is the right one, "c" plus the server's part, so only the order of the attributes
    // is wrong.
    const auto result = handle_client_final(std::move(*state), "r=cSERVERPART,c=biws", output);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Expected attribute channel binding, but got nonce");
    EXPECT_EQ(output, "");
}

}  // namespace
