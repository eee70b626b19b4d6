/*
 * Checks the key derivation and hashing beneath the SCRAM exchange by computing the same values a
 * second way, mostly with OpenSSL called directly. Password tests compare the salted password with
 * plain PBKDF2 over the bytes that SASLprep should yield, so preparation and derivation are tested
 * together. Later tests build on that result to check stored secrets and server keys, then the
 * running HMAC that takes the authentication message piece by piece. The tests share a constant
 * salt and a small PBKDF2 helper, and otherwise do not depend on each other or on their order.
 */
#include "scram_sha_256/keys.hpp"

#include <atomic>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "scram_sha_256/base64.hpp"

namespace {

using namespace scram_sha_256;

// The zero byte and 0xFF make sure the salt is handled as counted bytes; code that stopped at the
// zero would derive a different key.
const std::vector<std::uint8_t> salt{'s', 'a', 'l', 't', 0, 0xFF};

// PBKDF2 straight from OpenSSL over the bytes given, without any SASLprep.
Digest raw_hi(std::string_view password, std::uint32_t iterations) {
    Digest digest{};
    // This is an EXPECT because ASSERT can only be used in functions returning void. If OpenSSL
    // fails, the test is marked as failed and the digest is still returned.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                static_cast<int>(digest.size()), digest.data()),
              1);
    return digest;
}

TEST(SaltedPassword, IsPbkdf2OfAnAsciiPassword) {
    EXPECT_EQ(salted_password("pencil", salt, 4096), raw_hi("pencil", 4096));
}

TEST(SaltedPassword, ZeroIterationsCountAsOne) {
    // Comparing 0 with 1 shows only that they agree; the next line ties the result for 1 to
    // OpenSSL, which settles both.
    EXPECT_EQ(salted_password("pencil", salt, 0), salted_password("pencil", salt, 1));
    EXPECT_EQ(salted_password("pencil", salt, 1), raw_hi("pencil", 1));
}

// The derivation that can be stopped gives the same keys, SASLprep
// included, and nothing once told to stop.
TEST(SaltedPasswordUntil, MatchesTheOneShotDerivation) {
    // The flag stays false through all the cases, so each derivation has to run to its end.
    const std::atomic<bool> go_on{false};
    struct Case {
        std::string password;
        std::uint32_t iterations;
    };
    // Zero covers the rule that it counts as one, and 1 and 2 are the shortest chains. The last
    // password is given its length of 10, as the literal would otherwise end at the embedded NUL.
    const Case cases[] = {{"pencil", 0},
                          {"pencil", 1},
                          {"pencil", 2},
                          {"pencil", 4096},
                          {"pencil", 10000},
                          {"I\xC2\xADX", 3},
                          {std::string("nul\0inside", 10), 5}};
    for (const auto& c : cases) {
        const auto derived = salted_password_until(c.password, salt, c.iterations, go_on);
        ASSERT_TRUE(derived.has_value()) << c.iterations;
        EXPECT_EQ(*derived, salted_password(c.password, salt, c.iterations)) << c.iterations;
    }
    // The flag is set before the call, so the result must be empty. The huge iteration count would
    // make the test visibly slow if the flag were looked at only at the end.
    const std::atomic<bool> stop{true};
    EXPECT_FALSE(salted_password_until("pencil", salt, 10'000'000, stop).has_value());
}

TEST(SaltedPassword, UsesTheTextSaslprepPrepares) {
    struct Case {
        std::string_view password;
        std::string_view prepared;
    };
    // The first literal is split because a hex escape takes in as many hex digits as follow:
    // "\xA0b" would be read as one escape, b included.
    const std::vector<Case> cases{
        {"a\xC2\xA0"
         "b",
         "a b"},  // a non-ASCII space becomes a space
        {"I\xC2\xAD"
         "X",
         "IX"},                        // a soft hyphen maps to nothing
        {"\xE2\x85\xA8", "IX"},        // ROMAN NUMERAL NINE, compatibility-normalised
        {"\xE2\x84\xAB", "\xC3\x85"},  // ANGSTROM SIGN becomes A with ring above
    };
    for (const auto& [password, prepared] : cases) {
        // Two iterations are enough, since the point is which bytes go in. The expected side
        // hashes the prepared text directly and so does not rely on the SASLprep code under test.
        EXPECT_EQ(salted_password(password, salt, 2), raw_hi(prepared, 2)) << password;
    }
}

// When preparation fails, the password is not rejected; its bytes are used unchanged. Each entry
// makes SASLprep fail for a different reason.
TEST(SaltedPassword, UsesTheBytesWhereSaslprepDoesNotApply) {
    const std::vector<std::string> passwords{
        "\xFF\xFE",                      // not UTF-8
        "\xC0\xAF",                      // overlong, not UTF-8
        "bell\x07",                      // prohibited control character
        std::string("nul\0inside", 10),  // NUL is prohibited, and must not cut the text
        "\xC8\xA1",                      // U+0221, unassigned in the SASLprep tables
        "\xD8\xA7"
        "1",  // right-to-left text ending in a digit: bidi rule
    };
    for (const auto& password : passwords) {
        EXPECT_EQ(salted_password(password, salt, 3), raw_hi(password, 3));
    }
}

TEST(StoredSecret, KeepsTheSaltAsBase64AndTheStoredAndServerKeys) {
    const ScramSecret secret = stored_secret("pencil", salt, 4096);
    const Digest salted = salted_password("pencil", salt, 4096);
    EXPECT_EQ(*decode_base64(*secret.salt), salt);
    // The secret keeps a hash of the client key, not the client key itself, while the server key
    // is kept as derived.
    EXPECT_EQ(secret.stored_key, sha256(client_key(salted)));
    EXPECT_EQ(secret.server_key, server_key(salted));
    EXPECT_EQ(secret.iterations, 4096U);
    // The keyed HMACs are keyed with those two keys.
    ASSERT_NE(secret.hmacs, nullptr);
    // These are copies, because feeding and finishing an HMAC uses it up, and the keyed ones in
    // the secret have to remain ready for further exchanges.
    RunningHmac stored = secret.hmacs->stored_key;
    RunningHmac server = secret.hmacs->server_key;
    stored.update(std::string_view("message"));
    server.update(std::string_view("message"));
    RunningHmac expected_stored(secret.stored_key);
    RunningHmac expected_server(secret.server_key);
    expected_stored.update(std::string_view("message"));
    expected_server.update(std::string_view("message"));
    EXPECT_EQ(stored.finish(), expected_stored.finish());
    EXPECT_EQ(server.finish(), expected_server.finish());
}

TEST(ServerKeys, ShareTheSecretsKeys) {
    const ScramSecret secret = stored_secret("pencil", salt, 16);
    auto tls = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9, 9});
    const ScramServerState state = scram_server_keys(secret, tls);
    const Digest salted = salted_password("pencil", salt, 16);
    EXPECT_EQ(state.stored_key, sha256(client_key(salted)));
    EXPECT_EQ(state.server_key, server_key(salted));
    EXPECT_EQ(state.salt, secret.salt);    // shared, not copied
    EXPECT_EQ(state.hmacs, secret.hmacs);  // shared, not keyed again
    EXPECT_EQ(state.tls_end_point, tls);
    EXPECT_EQ(state.iterations, 16U);
}

// Keys shorter than, as long as and longer than SHA-256's 64-byte block
// (a longer key is hashed first), and messages across block boundaries.
TEST(RunningHmac, AgreesWithOpenSslHmac) {
    for (const std::size_t key_length : {0, 1, 32, 63, 64, 65, 200}) {
        // SHA-256 padding needs at least 9 bytes, so 55 is the longest message that fits one
        // 64-byte block with it, and 119 = 64 + 55 is the same edge one block later.
        for (const std::size_t message_length : {0, 1, 55, 64, 119, 300}) {
            std::vector<std::uint8_t> key(key_length);
            for (std::size_t i = 0; i < key_length; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
            std::string message(message_length, 'm');
            for (std::size_t i = 0; i < message_length; ++i) message[i] = static_cast<char>('a' + i % 26);

            Digest expected{};
            unsigned int length = 0;
            // data() of an empty vector may be null, so the empty key is passed as the address of
            // one real byte together with length 0.
            static const std::uint8_t none = 0;
            ASSERT_NE(
                HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
                     reinterpret_cast<const unsigned char*>(message.data()), message.size(), expected.data(), &length),
                nullptr);
            RunningHmac running(key);
            running.update(std::string_view(message));
            EXPECT_EQ(running.finish(), expected) << "key " << key_length << ", message " << message_length;
        }
    }
}

TEST(Sha256, AgreesWithOpenSslDigest) {
    for (const std::size_t length : {0, 3, 64, 1000}) {
        const std::vector<std::uint8_t> bytes(length, 0x5A);
        Digest expected{};
        unsigned int size = 0;
        ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), expected.data(), &size, EVP_sha256(), nullptr), 1);
        EXPECT_EQ(sha256(bytes), expected) << length;
    }
}

TEST(RunningHmac, FedInPartsEqualsFedAtOnceAndCopiesFork) {
    const std::vector<std::uint8_t> key{1, 2, 3};
    RunningHmac whole(key);
    whole.update(std::string_view("client-first,server-first,c=biws,r=n"));

    RunningHmac start = hmac_client_first(RunningHmac(key), "client-first");
    // The copy has to be taken before start is fed further and moved away; it holds the state
    // after the client-first part alone.
    RunningHmac fork = start;
    start.update(std::string_view("server-first,"));
    // The pieces add up to the text hashed at once above: hmac_client_first supplies the comma
    // after its message, and auth_message_hmac supplies "c=" and ",r=".
    const Digest parts = auth_message_hmac(std::move(start), "biws", "n");
    EXPECT_EQ(parts, whole.finish());

    fork.update(std::string_view("other,"));
    // The same beginning and end with a different middle must give another result, so feeding
    // start has not leaked into the fork.
    EXPECT_NE(auth_message_hmac(std::move(fork), "biws", "n"), parts);
}

TEST(HmacServerFirst, FeedsTheServerFirstMessageAndItsComma) {
    const std::vector<std::uint8_t> key{7};
    RunningHmac expected(key);
    // The trailing comma belongs to the authentication message, where the client-final part
    // follows, and not to the server-first-message itself.
    expected.update(std::string_view("r=abc,s=c2FsdA==,i=4096,"));
    EXPECT_EQ(hmac_server_first(RunningHmac(key), "abc", "c2FsdA==", 4096).finish(), expected.finish());
}

TEST(Xor32, IsBytewise) {
    Digest a{};
    Digest b{};
    a[0] = 0xF0;
    b[0] = 0x0F;
    a[31] = 0xAA;
    b[31] = 0xAA;
    const Digest c = xor32(a, b);
    EXPECT_EQ(c[0], 0xFF);
    EXPECT_EQ(c[31], 0);
    // Applying the same mask twice gives back the input. SCRAM relies on this: the server recovers
    // the client key by XORing the proof with the client signature.
    EXPECT_EQ(xor32(c, b), a);
}

}  // namespace
