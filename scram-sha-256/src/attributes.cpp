/*
 * Converts between the text of SCRAM messages, comma-separated fields such as "r=abc", and the
 * typed Attribute variant. A reader calls next_attribute repeatedly on one view that shrinks with
 * each call; the field passes through parse_attribute, which checks the letter and the "=", and
 * then parse_value, which checks the value by the rules of that letter. In the other direction
 * write_attributes joins with commas what write_attribute appends for each element. Names are
 * escaped on the way out and unescaped on the way in, so a comma inside a name cannot be taken for
 * a separator.
 */
#include "scram_sha_256/attributes.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "errors/text.hpp"

namespace scram_sha_256 {

namespace {

// Searched by text in parse_server_error and by kind in wire_value, so one row serves both
// directions. A new kind needs a row here as well as a case in message(); without the row its text
// would parse as an extension value and wire_value would return the `value` member.
constexpr std::array<std::pair<ServerErrorValue::Kind, std::string_view>, 11> server_error_wire_values{{
    {ServerErrorValue::Kind::InvalidEncoding, "invalid-encoding"},
    {ServerErrorValue::Kind::ExtensionsNotSupported, "extensions-not-supported"},
    {ServerErrorValue::Kind::InvalidProof, "invalid-proof"},
    {ServerErrorValue::Kind::ChannelBindingsDontMatch, "channel-bindings-dont-match"},
    {ServerErrorValue::Kind::ServerDoesSupportChannelBinding, "server-does-support-channel-binding"},
    {ServerErrorValue::Kind::ChannelBindingNotSupported, "channel-binding-not-supported"},
    {ServerErrorValue::Kind::UnsupportedChannelBindingType, "unsupported-channel-binding-type"},
    {ServerErrorValue::Kind::UnknownUser, "unknown-user"},
    {ServerErrorValue::Kind::InvalidUsernameEncoding, "invalid-username-encoding"},
    {ServerErrorValue::Kind::NoResources, "no-resources"},
    {ServerErrorValue::Kind::OtherError, "other-error"},
}};

// The comparison is exact and case-sensitive, so "Invalid-Proof" is not matched.
ServerErrorValue parse_server_error(std::string_view value) {
    for (const auto& [kind, wire] : server_error_wire_values) {
        if (value == wire) {
            return kind;
        }
    }
    // Unrecognised text is kept rather than rejected, so the peer's own word can still be shown by
    // message() or written out again.
    return ServerErrorValue::ext(std::string(value));
}

// An unsigned 32-bit decimal with at most one leading "+".
errors::Result<std::uint32_t, IntParseError> parse_u32(std::string_view text) {
    // Removed by hand because std::from_chars does not accept a plus sign. Only one is dropped:
    // "+5" gives 5, while "++5" fails the digit check below.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // Tested after the sign is removed, so a lone "+" counts as empty too.
    if (text.empty()) {
        return std::unexpected(IntParseError(IntParseError::Kind::Empty));
    }
    // Checking every character first means std::from_chars cannot stop early at a stray one, which
    // is why `end` needs no look afterwards. It also settles which error wins: a value that is
    // both too long and has a letter in it is InvalidDigit, not Overflow.
    if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(IntParseError(IntParseError::Kind::InvalidDigit));
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The largest accepted value is 4294967295; "4294967296" ends up here.
    if (error == std::errc::result_out_of_range) {
        return std::unexpected(IntParseError(IntParseError::Kind::Overflow));
    }
    (void)end;
    return value;
}

// Takes the text after the "=", which may be empty. Letters with the same value format share a
// case, and the letter then picks the attribute or error type to return. "m" has no case because
// parse_attribute deals with it before calling.
errors::Result<Attribute, ParseError> parse_value(char letter, std::string_view value) {
    const auto name = static_cast<std::uint8_t>(letter);
    switch (letter) {
        case 'a':
        case 'n': {
            auto decoded = decode_saslname(value);
            if (!decoded) {
                return std::unexpected(ParseError::DecodeValue{name, std::move(decoded.error())});
            }
            if (letter == 'a') {
                return attribute::AuthorizationIdentity{std::move(*decoded)};
            }
            return attribute::Name{std::move(*decoded)};
        }
        case 'r': return attribute::Random{value};
        case 'c': return attribute::ChannelBinding{value};
        case 's': return attribute::Salt{value};
        case 'i': {
            // Bytes that are not UTF-8 would fail the digit check as well; testing for them first
            // gives them their own error, which carries the position information found here.
            if (const auto invalid = errors::first_invalid_utf8(value)) {
                return std::unexpected(ParseError::NonUtf8Iterations{Utf8Error(*invalid), std::string(value)});
            }
            auto count = parse_u32(value);
            if (!count) {
                return std::unexpected(ParseError::IterationsInvalidNumber{std::string(value), count.error()});
            }
            return attribute::Iterations{*count};
        }
        case 'p':
        case 'v': {
            // Only the length is checked at this point. Whether the characters are valid base64
            // comes out later, when decode_base64_32 is called on the digest.
            const auto digest = EncodedDigest::from_text(value);
            if (!digest) {
                if (letter == 'p') {
                    return std::unexpected(ParseError::ParseProof{ProofInvalidLength(value.size())});
                }
                return std::unexpected(ParseError::ParseVerifier{VerifierInvalidLength(value.size())});
            }
            if (letter == 'p') {
                return attribute::ClientProof{*digest};
            }
            return attribute::ServerSignature{*digest};
        }
        case 'e': return attribute::ServerError{parse_server_error(value)};
        default: return std::unexpected(ParseError::UnknownName{name});
    }
}

}  // namespace

std::string_view attribute_name_text(AttributeName name) {
    switch (name) {
        case AttributeName::AuthorizationIdentity: return "authorization identity";
        case AttributeName::Name: return "user name";
        case AttributeName::Reserved: return "reserved";
        case AttributeName::Random: return "nonce";
        case AttributeName::ChannelBinding: return "channel binding";
        case AttributeName::Salt: return "salt";
        case AttributeName::Iterations: return "iterations count";
        case AttributeName::ClientProof: return "client proof";
        case AttributeName::ServerSignature: return "server signature";
        case AttributeName::ServerError: return "server error";
    }
    // Reached only if `name` holds a number that is not one of the enumerators, since every case
    // above returns.
    return "unknown";
}

// The letters must stay the ones that parse_value and parse_attribute recognise, or a written
// attribute would be read back as a different one or refused.
char attribute_letter(AttributeName name) {
    switch (name) {
        case AttributeName::AuthorizationIdentity: return 'a';
        case AttributeName::Name: return 'n';
        case AttributeName::Reserved: return 'm';
        case AttributeName::Random: return 'r';
        case AttributeName::ChannelBinding: return 'c';
        case AttributeName::Salt: return 's';
        case AttributeName::Iterations: return 'i';
        case AttributeName::ClientProof: return 'p';
        case AttributeName::ServerSignature: return 'v';
        case AttributeName::ServerError: return 'e';
    }
    return '?';
}

// Accepts exactly `size` characters and does not look at what they are, so a digest built from
// outside text may still fail to decode.
std::optional<EncodedDigest> EncodedDigest::from_text(std::string_view text) {
    if (text.size() != size) {
        return std::nullopt;
    }
    EncodedDigest digest;
    std::ranges::copy(text, digest.characters_.begin());
    return digest;
}

std::string_view ServerErrorValue::wire_value() const {
    for (const auto& [known, wire] : server_error_wire_values) {
        if (known == kind) {
            return wire;
        }
    }
    // An extension value has no row in the table, so its stored text is what goes on the wire.
    return value;
}

std::string ServerErrorValue::message() const {
    switch (kind) {
        case Kind::InvalidEncoding: return "Invalid encoding";
        case Kind::ExtensionsNotSupported: return "Extension not supported";
        case Kind::InvalidProof: return "Invalid client proof";
        case Kind::ChannelBindingsDontMatch: return "Channel bindings do not match";
        case Kind::ServerDoesSupportChannelBinding: return "Server does support channel binding";
        case Kind::ChannelBindingNotSupported: return "Channel binding not supported";
        case Kind::UnsupportedChannelBindingType: return "Unsupported channel binding type";
        case Kind::UnknownUser: return "Unknown user";
        case Kind::InvalidUsernameEncoding: return "Invalid user name encoding";
        case Kind::NoResources: return "No resources available";
        case Kind::OtherError: return "Other error";
        // Extension text can come straight from the peer and need not be valid UTF-8, so it is
        // converted before being placed in a readable message.
        case Kind::ServerErrorValueExt: return errors::lossy_utf8(value);
    }
    return errors::lossy_utf8(value);
}

errors::Result<Attribute, ParseError> parse_attribute(std::string_view attribute) {
    if (attribute.empty()) {
        return std::unexpected(ParseError::AttributeNameMissing{});
    }
    const char letter = attribute.front();
    // Includes "m", which has to pass this check to reach its own branch below. An unknown letter
    // is reported before a missing "=", so "x" alone gives UnknownName and "r" alone gives
    // MissingEqualSign.
    constexpr std::string_view letters = "anmrcsipve";
    if (letters.find(letter) == std::string_view::npos) {
        return std::unexpected(ParseError::UnknownName{static_cast<std::uint8_t>(letter)});
    }
    // Returns before the "=" test, so "m" and "m=abc" both become Reserved and the value is
    // dropped.
    if (letter == 'm') {
        return attribute::Reserved{};
    }
    if (attribute.size() < 2 || attribute[1] != '=') {
        return std::unexpected(ParseError::MissingEqualSign{static_cast<std::uint8_t>(letter)});
    }
    // With a two-character field such as "r=" this passes an empty value, which parse_value judges
    // by letter: an empty count is an error, an empty nonce is not.
    return parse_value(letter, attribute.substr(2));
}

// An empty optional means the input is used up, while an error inside the optional means a field
// was there but did not parse. With "n=user,r=abc" the first call parses "n=user" and leaves
// "r=abc". An empty field between two commas yields AttributeNameMissing.
std::optional<errors::Result<Attribute, ParseError>> next_attribute(std::string_view& rest) {
    if (rest.empty()) {
        return std::nullopt;
    }
    const std::size_t comma = rest.find(',');
    const std::string_view field = rest.substr(0, comma);
    // `rest` moves on before the field is parsed, so it is past the field even when parsing fails.
    // The npos case needs its own branch: npos + 1 wraps to 0, which would leave `rest` unchanged
    // and make a reading loop endless.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    return parse_attribute(field);
}

// Appends to `output` without clearing it. Only the two name types are escaped; the other text
// values go out as they are, so whoever fills them in must keep commas out.
void write_attribute(const Attribute& attribute, std::string& output) {
    output += attribute_letter(name_of(attribute));
    std::visit(
        [&output](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // A reserved attribute carries no value to write, so its text is the bare letter
            // without "=".
            if constexpr (std::is_same_v<T, attribute::Reserved>) {
                return;
            } else {
                output += '=';
                if constexpr (std::is_same_v<T, attribute::AuthorizationIdentity> ||
                              std::is_same_v<T, attribute::Name>) {
                    output += encode_saslname(value.value);
                } else if constexpr (std::is_same_v<T, attribute::Iterations>) {
                    output += fmt::format("{}", value.value);
                } else if constexpr (std::is_same_v<T, attribute::ClientProof> ||
                                     std::is_same_v<T, attribute::ServerSignature>) {
                    output += value.value.text();
                } else if constexpr (std::is_same_v<T, attribute::ServerError>) {
                    output += value.value.wire_value();
                } else {
                    output += value.value;
                }
            }
        },
        attribute);
}

// Commas go only between elements, and an empty span appends nothing. Text already in `output`
// gets no comma after it; a caller that continues a message adds that itself.
void write_attributes(std::span<const Attribute> attributes, std::string& output) {
    bool first = true;
    for (const Attribute& attribute : attributes) {
        if (!first) {
            output += ',';
        }
        first = false;
        write_attribute(attribute, output);
    }
}

// Replaces just the two characters that have a meaning in the message syntax: "a,b=c" becomes
// "a=2Cb=3Dc". Escaping "=" too is what lets decode_saslname treat each "=" as the start of an
// escape.
std::string encode_saslname(std::string_view text) {
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        if (c == ',') {
            encoded += "=2C";
        } else if (c == '=') {
            encoded += "=3D";
        } else {
            encoded += c;
        }
    }
    return encoded;
}

errors::Result<std::string, DecodeError> decode_saslname(std::string_view bytes) {
    std::string decoded;
    decoded.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '=') {
            decoded += bytes[i];
            continue;
        }
        // Two characters must follow the "=". For "=2C" at index 0 the size is 3 and the test
        // passes; for "=2" it is 2 and the value is refused.
        if (i + 2 >= bytes.size()) {
            return std::unexpected(DecodeError::MissingEscaped{});
        }
        const std::string_view sequence = bytes.substr(i + 1, 2);
        // The hex digits must be upper case, so "=2c" is an unknown escape.
        if (sequence == "2C") {
            decoded += ',';
        } else if (sequence == "3D") {
            decoded += '=';
        } else {
            return std::unexpected(DecodeError::UnknownEscape{std::string(sequence)});
        }
        // Skips the two escape characters, and the loop's own increment steps past the "=". In
        // "a=2Cb" the index goes from 1 to 3 and then to 4, the "b".
        i += 2;
    }
    return decoded;
}

EncodedDigest base64_32(std::span<const std::uint8_t, 32> bytes) {
    std::string text;
    append_base64(bytes, text);
    // Dereferenced without a test because 32 bytes always encode to 44 characters, ten full groups
    // and a padded one. This relies on EncodedDigest::size being 44.
    return *EncodedDigest::from_text(text);
}

errors::Result<std::array<std::uint8_t, 32>, Base64Error> decode_base64_32(const EncodedDigest& digest) {
    auto bytes = decode_base64(digest.text());
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    std::array<std::uint8_t, 32> value{};
    // The fixed text length does not settle the byte count: 44 characters decode to 33 bytes
    // without padding, 32 with one "=" and 31 with two. Only 32 may be copied into the array.
    if (bytes->size() != value.size()) {
        return std::unexpected(Base64Error::WrongDecodedLength{bytes->size(), value.size()});
    }
    std::ranges::copy(*bytes, value.begin());
    return value;
}

}  // namespace scram_sha_256
