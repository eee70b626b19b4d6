/*
 * Checks that statements differing just in literals, letter case, comments or trimmed ends share
 * one canonical text and so one hash. The normalizer is compared with a table of expected texts,
 * then the hash is compared across equivalent statements. Last, the hash function itself is held
 * against OpenSSL's SipHash, with the byte 0xFF appended to the text as query_hash does.
 */
#include "msg_relay/query_hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace {

using msg_relay::normalize_query;
using msg_relay::normalized_query_text;
using msg_relay::query_hash;

struct NormalCase {
    const char* statement;
    const char* normalized;
};

class Normalize : public testing::TestWithParam<NormalCase> {};

TEST_P(Normalize, GivesTheCanonicalText) {
    const auto got = normalize_query(GetParam().statement);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, GetParam().normalized);
}

// Literals and parameters become $, except one directly before AS, which keeps its value. An alias
// is quoted and keeps its case, even when it is a keyword such as TRUE, while other names are
// lowercased, quoted ones included.
INSTANTIATE_TEST_SUITE_P(Shapes, Normalize,
                         testing::Values(NormalCase{"SELECT * FROM t WHERE id = 42;", "select * from t where id = $"},
                                         NormalCase{"select a.b, f(1, 'x') from t", "select a.b, f ($, $) from t"},
                                         NormalCase{"SELECT 1 AS one", "select 1 as 'one'"},
                                         NormalCase{"SELECT x::int FROM t", "select x::int from t"}, NormalCase{"", ""},
                                         NormalCase{" ;; \t\n", ""}, NormalCase{"SELECT TRUE, false", "select $, $"},
                                         NormalCase{"SELECT a AS TRUE", "select a as 'TRUE'"},
                                         NormalCase{"SELECT \"MixedCase\" FROM T", "select \"mixedcase\" from t"},
                                         NormalCase{"select $1, 1.5e3, E'a\\'b', $$x$$", "select $, $, $, $"},
                                         NormalCase{"SELECT 'x' AS label", "select 'x' as 'label'"},
                                         NormalCase{"select a$ as b", "select a as 'b'"},
                                         NormalCase{"SELECT /* note */ 1 -- tail\n", "select $"},
                                         NormalCase{"SELECT arr[1] FROM t", "select arr [$] from t"},
                                         NormalCase{"SELECT 'É' AS Ä, ÉCOLE FROM t",
                                                    "select 'É' as 'Ä', é cole from t"}));

// A string or comment left open, or a byte that is not UTF-8, yields no value rather than a
// partial text.
TEST(Normalize, LexerErrorsGiveNothing) {
    EXPECT_FALSE(normalize_query("SELECT 'unterminated").has_value());
    EXPECT_FALSE(normalize_query("SELECT 1 /* open").has_value());
    EXPECT_FALSE(normalized_query_text("SELECT '\xff'").has_value());
}

TEST(QueryHash, IgnoresTrimmedEndsCaseAndComments) {
    // Dereferences the optional unchecked, so the statements passed here must normalize.
    const auto hash_of = [](const char* statement) { return query_hash(*normalized_query_text(statement)); };
    const auto base = hash_of("SELECT a FROM t WHERE id = 1");
    EXPECT_EQ(hash_of("  ;select a from t where id = 99;; "), base);
    EXPECT_EQ(hash_of("/*tyrn:readonly*/ SELECT a FROM t WHERE id = 7"), base);
    // Semicolons are dropped at the ends only; one in the middle still changes the hash.
    EXPECT_NE(hash_of("SELECT a FROM t; WHERE id = 1"), base);
}

// SipHash-1-3 as OpenSSL computes it, to check ours against.
std::uint64_t openssl_siphash13(const std::string& input) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    std::array<unsigned char, 16> key{};
    // OpenSSL defaults to 2 and 4 rounds and a 16-byte result, so all three settings must be
    // passed. The parameters hold pointers to these locals, which must live until EVP_MAC_init has
    // read them.
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    size_t size = 8;
    std::array<OSSL_PARAM, 4> params{
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params.data()), 1);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::array<unsigned char, 8> out{};
    size_t written = 0;
    EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &written, out.size()), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    std::uint64_t value = 0;
    // The first output byte is the lowest one, so the value is the same on hosts of either byte
    // order.
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{out[i]} << (8 * i);
    return value;
}

TEST(QueryHash, IsSipHash13OfTheTextAndFF) {
    // SipHash works on 8-byte blocks, so the lengths sit around that edge: with 0xFF added, 6
    // bytes become 7, 7 fill a block exactly and 8 spill into a second.
    for (const std::string text : {std::string(), std::string("select $"), std::string(6, 'a'), std::string(7, 'b'),
                                   std::string(8, 'c'), std::string(100, 'd')}) {
        EXPECT_EQ(query_hash(text), openssl_siphash13(text + "\xff")) << text;
        EXPECT_EQ(msg_relay::siphash13(text, 0, 0), openssl_siphash13(text)) << text;
    }
}

}  // namespace
