#pragma once
// The attribute syntax of SCRAM messages: "," separated attributes, each a
// letter, "=" and a value. Parsed values that need no decoding are views
// into the message they came from.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "errors/error.hpp"
#include "scram_sha_256/base64.hpp"
#include "scram_sha_256/parse_errors.hpp"

namespace scram_sha_256 {

enum class AttributeName {
    AuthorizationIdentity,
    Name,
    Reserved,
    Random,
    ChannelBinding,
    Salt,
    Iterations,
    ClientProof,
    ServerSignature,
    ServerError,
};

// The text that messages show for an attribute, e.g. "nonce".
std::string_view attribute_name_text(AttributeName name);
// The letter on the wire, e.g. 'r'.
char attribute_letter(AttributeName name);

// 44 characters of Base64: a 32-byte proof or signature, kept inline.
class EncodedDigest {
public:
    static constexpr std::size_t size = 44;

    // Nothing unless the text is exactly 44 bytes long.
    static std::optional<EncodedDigest> from_text(std::string_view text);

    std::string_view text() const { return {characters_.data(), characters_.size()}; }
    bool operator==(const EncodedDigest&) const = default;

private:
    EncodedDigest() = default;
    std::array<char, size> characters_{};
};

// The value of an "e=" attribute.
class ServerErrorValue final : public errors::Error {
public:
    enum class Kind {
        InvalidEncoding,
        ExtensionsNotSupported,
        InvalidProof,
        ChannelBindingsDontMatch,
        ServerDoesSupportChannelBinding,
        ChannelBindingNotSupported,
        UnsupportedChannelBindingType,
        UnknownUser,
        InvalidUsernameEncoding,
        NoResources,
        OtherError,
        ServerErrorValueExt,
    };

    ServerErrorValue(Kind kind) : kind(kind) {}  // NOLINT: implicit from a kind
    static ServerErrorValue ext(std::string value) {
        ServerErrorValue error(Kind::ServerErrorValueExt);
        error.value = std::move(value);
        return error;
    }

    // The text after "e=".
    std::string_view wire_value() const;
    std::string message() const override;
    bool operator==(const ServerErrorValue& other) const { return kind == other.kind && value == other.value; }

    Kind kind;
    std::string value;  // only for `ServerErrorValueExt`
};

namespace attribute {
struct AuthorizationIdentity {
    std::string value;  // saslname-decoded
};
struct Name {
    std::string value;  // saslname-decoded
};
struct Reserved {};
struct Random {
    std::string_view value;
};
struct ChannelBinding {
    std::string_view value;  // Base64 text as received or to be sent
};
struct Salt {
    std::string_view value;  // Base64 text as received or to be sent
};
struct Iterations {
    std::uint32_t value;
};
struct ClientProof {
    EncodedDigest value;
};
struct ServerSignature {
    EncodedDigest value;
};
struct ServerError {
    ServerErrorValue value;
};
}  // namespace attribute

// One alternative per `AttributeName`, in the same order.
using Attribute = std::variant<attribute::AuthorizationIdentity, attribute::Name, attribute::Reserved,
                               attribute::Random, attribute::ChannelBinding, attribute::Salt, attribute::Iterations,
                               attribute::ClientProof, attribute::ServerSignature, attribute::ServerError>;

inline AttributeName name_of(const Attribute& attribute) { return static_cast<AttributeName>(attribute.index()); }

errors::Result<Attribute, ParseError> parse_attribute(std::string_view attribute);

// Parses the next attribute of `rest` and moves `rest` past it and its ",".
// Nothing when `rest` is empty.
std::optional<errors::Result<Attribute, ParseError>> next_attribute(std::string_view& rest);

void write_attribute(const Attribute& attribute, std::string& output);
void write_attributes(std::span<const Attribute> attributes, std::string& output);

std::string encode_saslname(std::string_view text);
errors::Result<std::string, DecodeError> decode_saslname(std::string_view bytes);

// A 32-byte digest as Base64, and back.
EncodedDigest base64_32(std::span<const std::uint8_t, 32> bytes);
errors::Result<std::array<std::uint8_t, 32>, Base64Error> decode_base64_32(const EncodedDigest& digest);

}  // namespace scram_sha_256
