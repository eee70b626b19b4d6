/*
 * Checks the base64 encoder and its strict decoder against each other and against known vectors.
 * The decoder must accept a single spelling for given bytes, so padding, alphabet and unused
 * trailing bits are all tested, along with the kind of error and the offset it reports.
 */
#include "scram_sha_256/base64.hpp"

#include <gtest/gtest.h>

namespace {

using scram_sha_256::Base64Error;
using scram_sha_256::decode_base64;
using scram_sha_256::encode_base64;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesTheRfc4648Vectors) {
    const std::vector<std::pair<std::string_view, std::string_view>> vectors{
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
        const auto decoded = decode_base64(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(*decoded, bytes_of(plain));
    }
}

// FB EF FF splits into the 6-bit values 62, 62, 63, 63, the two symbols in which the standard and
// URL-safe alphabets differ.
TEST(Base64, UsesTheStandardAlphabetForTheLastSymbols) {
    const std::vector<std::uint8_t> high{0xFB, 0xEF, 0xFF};
    EXPECT_EQ(encode_base64(high), "++//");
    EXPECT_EQ(*decode_base64("++//"), high);
}

// Each instantiation is an ordinary function, so the table below can hold it as a plain function
// pointer.
template <typename Variant>
bool is(const Base64Error& error) {
    return std::holds_alternative<Variant>(error.variant());
}

TEST(Base64, StrictDecodingRefusesEveryNonCanonicalForm) {
    struct Case {
        std::string_view text;
        bool (*check)(const Base64Error&);
    };
    // The length is judged first: one symbol over a multiple of four is InvalidLength, while two
    // or three over is InvalidPadding.
    const std::vector<Case> cases{
        {"Zg", is<Base64Error::InvalidPadding>},   // padding left out
        {"Zg=", is<Base64Error::InvalidPadding>},  // padding cut short
        {"Zm8", is<Base64Error::InvalidPadding>},
        {"Z", is<Base64Error::InvalidLength>},
        {"Zm9vY", is<Base64Error::InvalidLength>},
        {"Zg===", is<Base64Error::InvalidLength>},
        {"Z===", is<Base64Error::InvalidByte>},  // "=" among the data
        {"====", is<Base64Error::InvalidByte>},
        {"Zg==Zg==", is<Base64Error::InvalidByte>},    // padding in the middle
        {"Zh==", is<Base64Error::InvalidLastSymbol>},  // non-zero trailing bits
        {"Zm9=", is<Base64Error::InvalidLastSymbol>},
        {"Zm-v", is<Base64Error::InvalidByte>},  // URL-safe alphabet
        {"Zm_v", is<Base64Error::InvalidByte>},
        {"Zm 9", is<Base64Error::InvalidByte>},
        {"Zm9v\n", is<Base64Error::InvalidLength>},
        {"Zm\x80v", is<Base64Error::InvalidByte>},
    };
    for (const auto& [text, check] : cases) {
        const auto decoded = decode_base64(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_TRUE(check(decoded.error())) << text << ": " << decoded.error().message();
    }
}

TEST(Base64, ErrorsTellWhereTheFaultIs) {
    EXPECT_EQ(decode_base64("Zm-v").error().message(), "Invalid base64 byte 45 at offset 2");
    // "h" stands for 33, binary 100001. One output byte uses only its top two bits, so the low
    // four must be zero.
    EXPECT_EQ(decode_base64("Zh==").error().message(), "Invalid last base64 symbol 104 at offset 1");
}

}  // namespace
