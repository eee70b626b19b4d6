/*
 * Checks the path from a channel binding flag to the base64 value of the "c" attribute and back. A
 * flag is parsed by itself or as the first part of a decoded header, which goes on with an
 * optional authorization identity and, after the second comma, the binding bytes. Errors are
 * compared by text, including the chain of causes, so a change of wording in the library shows up
 * here.
 */
#include "scram_sha_256/channel_binding.hpp"

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "scram_sha_256/base64.hpp"

namespace {

using namespace scram_sha_256;

const ChannelBindingFlag required = ChannelBindingFlag::required(ChannelBindingName::TlsServerEndPoint);

// Lets the tests write a header in clear and hand it over in the encoded form that
// parse_channel_binding expects.
std::string b64(std::string_view text) { return encode_base64(std::vector<std::uint8_t>(text.begin(), text.end())); }

TEST(Gs2CbindFlag, ParsesTheThreeFlags) {
    EXPECT_EQ(*parse_gs2_cbind_flag("n"), ChannelBindingFlag::no_binding());
    // The first letter decides for "n"; what follows it is not looked at.
    EXPECT_EQ(*parse_gs2_cbind_flag("nonsense"), ChannelBindingFlag::no_binding());
    EXPECT_EQ(*parse_gs2_cbind_flag("y"), ChannelBindingFlag::supports());
    EXPECT_EQ(*parse_gs2_cbind_flag("p=tls-server-end-point"), required);
    // The name run stops at a character outside the name set.
    EXPECT_EQ(*parse_gs2_cbind_flag("p=tls-server-end-point!x"), required);
}

TEST(Gs2CbindFlag, RefusesMalformedFlags) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // "p" without "=" counts as no flag at all, while "p=" is a flag lacking its name. Digits
    // belong to the name set, so the trailing "2" makes a different, unknown name instead of
    // ending the run.
    const std::vector<Case> cases{
        {"", "Missing `gs2-cbind-flag`"},
        {"p", "Missing `gs2-cbind-flag`"},
        {"px", "Missing `gs2-cbind-flag`"},
        {"p=", "Missing `cb-name` after `p=`"},
        {"p=!", "Missing `cb-name` after `p=`"},
        {"p=tls-server-end-point2", "Unknown channel binding name tls-server-end-point2"},
        {"p=tls-unique", "Unknown channel binding name tls-unique"},
        {"z", "Unknown `gs2-cbind-flag` z"},
    };
    for (const auto& [text, message] : cases) {
        const auto parsed = parse_gs2_cbind_flag(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), message) << text;
    }
}

TEST(Gs2CbindFlag, ShownTexts) {
    EXPECT_EQ(ChannelBindingFlag::no_binding().shown_text(), "no binding");
    EXPECT_EQ(ChannelBindingFlag::supports().shown_text(), "client supports channel binding");
    EXPECT_EQ(required.shown_text(), "required channel binding tls-server-end-point");
}

TEST(Gs2Header, EncodesTheFlagAndOnlyRequiredCarriesTheBytes) {
    const std::vector<std::uint8_t> data{1, 2, 3};
    // The data is passed in all three calls, yet only the required flag may put it in the header.
    EXPECT_EQ(write_gs2_header(ChannelBindingFlag::no_binding(), data), "biws");  // "n,,"
    EXPECT_EQ(write_gs2_header(ChannelBindingFlag::supports(), data), b64("y,,"));
    EXPECT_EQ(write_gs2_header(required, data), b64(std::string("p=tls-server-end-point,,\x01\x02\x03")));
}

TEST(ChannelBinding, RoundTripsAHeaderWithData) {
    // 44 is the code of a comma and 0 would end a C string: binding bytes must come back whole,
    // without being split or cut.
    const std::vector<std::uint8_t> data{0, 44, 255, 7};
    const auto parsed = parse_channel_binding(write_gs2_header(required, data));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->flag, required);
    EXPECT_FALSE(parsed->authorization_identity);
    EXPECT_EQ(parsed->channel_binding, data);
}

TEST(ChannelBinding, AuthorizationIdentityPart) {
    const auto named = parse_channel_binding(b64("n,a=alice,"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->authorization_identity, "alice");
    // An empty identity after "a=" is present but empty, unlike the absent one in the round trip
    // above.
    EXPECT_EQ(parse_channel_binding(b64("n,a=,"))->authorization_identity, "");
    // Bytes after a "y" header's second comma are dropped.
    const auto dropped = parse_channel_binding(b64("y,,trailing"));
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->channel_binding);
}

TEST(ChannelBinding, RefusesMalformedHeaders) {
    struct Case {
        std::string value;
        std::string chain;
    };
    // The parts are checked from left to right: "n" has no comma to end the flag, "n," has nothing
    // after it, and an identity must begin with "a=". In the first case "!" is byte 33 at offset
    // 1.
    const std::vector<Case> cases{
        {"b!ws",
         "Unable to base64 decode the `channel-binding` data\nCaused by:\n  -> Invalid base64 byte 33 at offset 1"},
        {b64("n"), "Missing `gs2-cbind-flag`"},
        {b64("n,"), "Missing `authzid`"},
        {b64("n,a,"), "Authorization identity doesn't start with `a=`"},
        {b64("n,b=x,"), "Authorization identity doesn't start with `a=`"},
        {b64("x,,"),
         "Unable to parse a `gs2-cbind-flag` in the channel binding attribute\nCaused by:\n  -> Unknown "
         "`gs2-cbind-flag` x"},
    };
    for (const auto& [value, chain] : cases) {
        const auto parsed = parse_channel_binding(value);
        ASSERT_FALSE(parsed) << value;
        EXPECT_EQ(errors::chain_text(parsed.error()), chain);
    }
}

TEST(ChannelBinding, DecodedValueIsBoundedBy1024Bytes) {
    const std::string header = "p=tls-server-end-point,,";
    // The header takes 24 bytes, so 999 fillers bring the decoded value to 1023, which still
    // passes; one byte more is refused as a decoding error.
    const std::string longest = header + std::string(1023 - header.size(), 'x');
    EXPECT_TRUE(parse_channel_binding(b64(longest)));
    const auto too_long = parse_channel_binding(b64(longest + "x"));
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(std::holds_alternative<ParseChannelBindingError::DecodeChannelBinding>(too_long.error().variant()));
}

}  // namespace
