/*
 * Pins down how a single SCRAM attribute is parsed and written, and how a comma-separated message
 * is walked. Most checks go through parse_ok, parse_failure and written, which reduce a result to
 * a plain value so that an expectation fits on one line. For a proof or verifier, parsing looks at
 * the length alone; the base64 content is judged later, by decode_base64_32. A plain value such as
 * a nonce stays a view into the parsed text, so that text must outlive the attribute.
 */
#include "scram_sha_256/attributes.hpp"

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"

namespace {

using namespace scram_sha_256;

ParseError parse_failure(std::string_view text) {
    auto parsed = parse_attribute(text);
    EXPECT_FALSE(parsed) << text;
    return parsed ? ParseError(ParseError::AttributeNameMissing{}) : parsed.error();
}

// On failure the test carries on with Reserved, so a std::get for another alternative then throws.
// The attribute may view `text`: a temporary argument is good only until the end of the full
// expression.
Attribute parse_ok(std::string_view text) {
    auto parsed = parse_attribute(text);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : errors::chain_text(parsed.error()));
    return parsed ? *parsed : Attribute(attribute::Reserved{});
}

std::string written(const Attribute& attribute) {
    std::string output;
    write_attribute(attribute, output);
    return output;
}

TEST(ParseAttribute, ReservedNeedsNoEqualSign) {
    EXPECT_EQ(name_of(parse_ok("m")), AttributeName::Reserved);
    // Whatever follows the "m" is dropped: both spellings give the same attribute, without an
    // error.
    EXPECT_EQ(name_of(parse_ok("m=anything")), AttributeName::Reserved);
}

TEST(ParseAttribute, MalformedAttributesNameTheirFault) {
    const auto lone = parse_failure("n");
    ASSERT_TRUE(std::holds_alternative<ParseError::MissingEqualSign>(lone.variant()));
    EXPECT_EQ(lone.message(), "The equal sign is missing for the attribute 'n'");
    // The second byte has to be "=", so a longer name is reported like a lone letter.
    EXPECT_TRUE(std::holds_alternative<ParseError::MissingEqualSign>(parse_failure("rx").variant()));

    const auto unknown = parse_failure("x=1");
    ASSERT_TRUE(std::holds_alternative<ParseError::UnknownName>(unknown.variant()));
    EXPECT_EQ(unknown.message(), "Unknown attribute name x");
    // The name is one byte, shown as the code point of the same value: 0xE9 becomes U+00E9, which
    // is C3 A9 in UTF-8.
    EXPECT_EQ(parse_failure("\xE9=1").message(), "Unknown attribute name \xC3\xA9");

    const auto empty = parse_failure("");
    EXPECT_TRUE(std::holds_alternative<ParseError::AttributeNameMissing>(empty.variant()));
    EXPECT_EQ(empty.message(), "Attribute name is missing");
}

TEST(ParseAttribute, PlainValuesAreViewsIntoTheMessage) {
    const std::string message = "r=abc";
    const auto parsed = parse_attribute(message);
    ASSERT_TRUE(parsed);
    const auto value = std::get<attribute::Random>(*parsed).value;
    EXPECT_EQ(value, "abc");
    // Equal pointers prove that nothing was copied; the offset of 2 skips "r=".
    EXPECT_EQ(value.data(), message.data() + 2);
    EXPECT_EQ(std::get<attribute::Salt>(parse_ok("s=")).value, "");
    EXPECT_EQ(std::get<attribute::ChannelBinding>(parse_ok("c=biws")).value, "biws");
}

TEST(ParseAttribute, UserNamesAreUnescaped) {
    // Only the first "=" separates name and value. The later ones start escapes: =2C gives a comma
    // and =3D an equal sign.
    EXPECT_EQ(std::get<attribute::Name>(parse_ok("n=a=2Cb=3Dc")).value, "a,b=c");
    EXPECT_EQ(std::get<attribute::AuthorizationIdentity>(parse_ok("a=plain")).value, "plain");

    // Escapes are matched with upper-case hex digits only, so "2c" is refused although "2C" is a
    // comma.
    const auto lower = parse_failure("n=a=2c");
    ASSERT_TRUE(std::holds_alternative<ParseError::DecodeValue>(lower.variant()));
    EXPECT_EQ(errors::chain_text(lower),
              "Unable to decode an attribute 'n' value\nCaused by:\n  -> Unknown escape sequence 2c");

    // An escape needs two characters after its "="; here none and one are left.
    for (const auto* text : {"n=ab=", "n=ab=2"}) {
        const auto missing = parse_failure(text);
        ASSERT_TRUE(std::holds_alternative<ParseError::DecodeValue>(missing.variant())) << text;
        EXPECT_EQ(missing.source()->message(), "Missing characters after an escape '='");
    }
}

TEST(ParseAttribute, IterationCounts) {
    EXPECT_EQ(std::get<attribute::Iterations>(parse_ok("i=4096")).value, 4096U);
    EXPECT_EQ(std::get<attribute::Iterations>(parse_ok("i=+7")).value, 7U);
    // 4294967295 is 2^32 - 1, the largest value a 32-bit count holds; one more, in the list below,
    // must fail rather than wrap to 0.
    EXPECT_EQ(std::get<attribute::Iterations>(parse_ok("i=4294967295")).value, 4294967295U);

    // One leading "+" is allowed, as "+7" shows, but not two, nor a minus sign, a space, trailing
    // letters or an empty value.
    for (const auto* text : {"i=", "i=-1", "i=4294967296", "i=12a", "i=++1", "i= 1"}) {
        const auto error = parse_failure(text);
        EXPECT_TRUE(std::holds_alternative<ParseError::IterationsInvalidNumber>(error.variant())) << text;
    }
    EXPECT_EQ(parse_failure("i=-1").message(), "Invalid number for iterations count: -1");

    // 0xFF never occurs in UTF-8, so this fails before the digits are read as a number, and the
    // message shows U+FFFD (EF BF BD) in its place.
    const auto non_utf8 = parse_failure("i=1\xFF");
    ASSERT_TRUE(std::holds_alternative<ParseError::NonUtf8Iterations>(non_utf8.variant()));
    EXPECT_EQ(non_utf8.message(), "Non-UTF8 iterations count 1\xEF\xBF\xBD");
}

TEST(ParseAttribute, ProofsAndVerifiersMustBe44Bytes) {
    // "!" is outside the base64 alphabet, so acceptance here shows that parsing checks nothing but
    // the length.
    const std::string any44(44, '!');
    EXPECT_EQ(std::get<attribute::ClientProof>(parse_ok("p=" + any44)).value.text(), any44);
    EXPECT_EQ(std::get<attribute::ServerSignature>(parse_ok("v=" + any44)).value.text(), any44);

    const auto short_proof = parse_failure("p=" + std::string(43, 'A'));
    ASSERT_TRUE(std::holds_alternative<ParseError::ParseProof>(short_proof.variant()));
    EXPECT_EQ(errors::chain_text(short_proof), "Malformed proof\nCaused by:\n  -> Invalid proof length 43");
    const auto long_verifier = parse_failure("v=" + std::string(45, 'A'));
    ASSERT_TRUE(std::holds_alternative<ParseError::ParseVerifier>(long_verifier.variant()));
    EXPECT_EQ(errors::chain_text(long_verifier), "Malformed verifier\nCaused by:\n  -> Invalid verifier length 45");
}

TEST(ParseAttribute, ServerErrorValues) {
    const auto known = std::get<attribute::ServerError>(parse_ok("e=invalid-proof")).value;
    EXPECT_EQ(known.kind, ServerErrorValue::Kind::InvalidProof);
    EXPECT_EQ(known.message(), "Invalid client proof");

    // Error names are matched case-sensitively. An unmatched one is no parse error: it is kept as
    // an extension value whose message is the received text.
    const auto other_case = std::get<attribute::ServerError>(parse_ok("e=Invalid-Proof")).value;
    EXPECT_EQ(other_case.kind, ServerErrorValue::Kind::ServerErrorValueExt);
    EXPECT_EQ(other_case.message(), "Invalid-Proof");
    EXPECT_EQ(std::get<attribute::ServerError>(parse_ok("e=bad\xFF")).value.message(), "bad\xEF\xBF\xBD");

    // Writing and parsing must agree on the wire name of a kind, otherwise the kind would come
    // back as an extension value.
    for (auto kind : {ServerErrorValue::Kind::InvalidEncoding, ServerErrorValue::Kind::ServerDoesSupportChannelBinding,
                      ServerErrorValue::Kind::OtherError}) {
        const std::string text = written(attribute::ServerError{kind});
        EXPECT_EQ(std::get<attribute::ServerError>(parse_ok(text)).value.kind, kind) << text;
    }
    EXPECT_EQ(written(attribute::ServerError{ServerErrorValue::Kind::ServerDoesSupportChannelBinding}),
              "e=server-does-support-channel-binding");
}

TEST(NextAttribute, SplitsAtCommas) {
    // next_attribute moves the view it is given past the attribute and its comma. Its result has
    // two layers: an empty optional means the message has ended, while a filled one holds either
    // an attribute or a parse error.
    std::string_view rest = "r=a,s=b,";
    auto first = next_attribute(rest);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(name_of(**first), AttributeName::Random);
    auto second = next_attribute(rest);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(std::get<attribute::Salt>(**second).value, "b");
    EXPECT_FALSE(next_attribute(rest));  // a trailing comma ends the message cleanly

    std::string_view doubled = "r=a,,s=b";
    ASSERT_TRUE(next_attribute(doubled).value());
    auto empty = next_attribute(doubled);
    // The empty piece between the two commas is a parse error, not the end: the outer optional is
    // filled and the inner result has failed.
    ASSERT_TRUE(empty && !*empty);
    EXPECT_TRUE(std::holds_alternative<ParseError::AttributeNameMissing>(empty->error().variant()));
    EXPECT_EQ(doubled, "s=b");  // the cursor moved past the failed attribute
}

TEST(WriteAttribute, WritesEachAttributeInItsWireForm) {
    EXPECT_EQ(written(attribute::Name{"a,b=c"}), "n=a=2Cb=3Dc");
    EXPECT_EQ(written(attribute::AuthorizationIdentity{"x"}), "a=x");
    EXPECT_EQ(written(attribute::Reserved{}), "m");
    EXPECT_EQ(written(attribute::Iterations{4294967295U}), "i=4294967295");
    EXPECT_EQ(written(attribute::Iterations{0}), "i=0");

    std::string output = "prefix:";
    const std::vector<Attribute> attributes{attribute::Random{"n1"}, attribute::Salt{"c2FsdA=="},
                                            attribute::Iterations{4096}};
    // Attributes are appended after the existing text, with commas between them and none before
    // the first or after the last.
    write_attributes(attributes, output);
    EXPECT_EQ(output, "prefix:r=n1,s=c2FsdA==,i=4096");
}

TEST(Saslname, EscapesOnlyCommaAndEqualSign) {
    EXPECT_EQ(encode_saslname("plain"), "plain");
    EXPECT_EQ(encode_saslname(",="), "=2C=3D");
    EXPECT_EQ(*decode_saslname(encode_saslname("a=,b")), "a=,b");
}

TEST(EncodedDigest, RoundTripsAndRefusesOtherLengths) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    const EncodedDigest digest = base64_32(bytes);
    // 32 bytes are ten groups of three, giving 40 characters, plus two bytes that give three
    // characters and one "=": 44 in all.
    EXPECT_EQ(digest.text().size(), 44U);
    EXPECT_EQ(digest.text().back(), '=');
    EXPECT_EQ(*decode_base64_32(digest), bytes);

    // 44 characters without padding decode to 33 bytes, with "==" to 31.
    const auto unpadded = decode_base64_32(*EncodedDigest::from_text(std::string(44, 'A')));
    // The text has the right length and is valid base64, so only the check of the decoded size can
    // refuse it.
    ASSERT_FALSE(unpadded);
    EXPECT_TRUE(std::holds_alternative<Base64Error::WrongDecodedLength>(unpadded.error().variant()));
    const auto two_pads = decode_base64_32(*EncodedDigest::from_text(std::string(42, 'A') + "=="));
    ASSERT_FALSE(two_pads);
    EXPECT_TRUE(std::holds_alternative<Base64Error::WrongDecodedLength>(two_pads.error().variant()));
    // Here length and padding fit but the symbols do not: from_text accepts the text and decoding
    // refuses it.
    EXPECT_FALSE(decode_base64_32(*EncodedDigest::from_text(std::string(43, '!') + "=")));
}

}  // namespace
