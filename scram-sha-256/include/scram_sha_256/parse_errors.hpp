#pragma once
// Why an attribute, a saslname, a GS2 flag or a channel-binding attribute of
// a SCRAM message could not be read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/error.hpp"
#include "errors/variant_error.hpp"
#include "scram_sha_256/base64.hpp"

namespace scram_sha_256 {

// The bytes are not well-formed UTF-8.
class Utf8Error final : public errors::Error {
public:
    explicit Utf8Error(std::size_t valid_up_to) : valid_up_to(valid_up_to) {}
    std::string message() const override;

    std::size_t valid_up_to;
};

// A text is not an unsigned 32-bit decimal number.
class IntParseError final : public errors::Error {
public:
    enum class Kind { Empty, InvalidDigit, Overflow };
    explicit IntParseError(Kind kind) : kind(kind) {}
    std::string message() const override;

    Kind kind;
};

class ProofInvalidLength final : public errors::Error {
public:
    explicit ProofInvalidLength(std::size_t length) : length(length) {}
    std::string message() const override;

    std::size_t length;
};

class VerifierInvalidLength final : public errors::Error {
public:
    explicit VerifierInvalidLength(std::size_t length) : length(length) {}
    std::string message() const override;

    std::size_t length;
};

// The variants of `DecodeError`, named again inside it.
namespace decode_error_variants {

struct MissingEscaped {};
struct UnknownEscape {
    std::string sequence;  // the two bytes after "="
};

// In the order of the variants.
enum class Kind { MissingEscaped, UnknownEscape };

}  // namespace decode_error_variants

// A saslname could not be unescaped.
class DecodeError final
    : public errors::VariantError<decode_error_variants::Kind, decode_error_variants::MissingEscaped,
                                  decode_error_variants::UnknownEscape> {
public:
    using MissingEscaped = decode_error_variants::MissingEscaped;
    using UnknownEscape = decode_error_variants::UnknownEscape;
    using VariantError::VariantError;

    std::string message() const override;
};

// The variants of `ParseError`, named again inside it.
namespace parse_error_variants {

struct AttributeNameMissing {};
struct UnknownName {
    std::uint8_t name;
};
struct MissingEqualSign {
    std::uint8_t name;
};
struct DecodeValue {
    std::uint8_t name;
    DecodeError source;
};
struct NonUtf8Iterations {
    Utf8Error source;
    std::string iterations;
};
struct IterationsInvalidNumber {
    std::string iterations;
    IntParseError source;
};
struct ParseProof {
    ProofInvalidLength source;
};
struct ParseVerifier {
    VerifierInvalidLength source;
};

// In the order of the variants.
enum class Kind {
    AttributeNameMissing,
    UnknownName,
    MissingEqualSign,
    DecodeValue,
    NonUtf8Iterations,
    IterationsInvalidNumber,
    ParseProof,
    ParseVerifier
};

}  // namespace parse_error_variants

// One attribute could not be parsed. `name` is the attribute's first byte.
class ParseError final
    : public errors::VariantError<parse_error_variants::Kind, parse_error_variants::AttributeNameMissing,
                                  parse_error_variants::UnknownName, parse_error_variants::MissingEqualSign,
                                  parse_error_variants::DecodeValue, parse_error_variants::NonUtf8Iterations,
                                  parse_error_variants::IterationsInvalidNumber, parse_error_variants::ParseProof,
                                  parse_error_variants::ParseVerifier> {
public:
    using AttributeNameMissing = parse_error_variants::AttributeNameMissing;
    using UnknownName = parse_error_variants::UnknownName;
    using MissingEqualSign = parse_error_variants::MissingEqualSign;
    using DecodeValue = parse_error_variants::DecodeValue;
    using NonUtf8Iterations = parse_error_variants::NonUtf8Iterations;
    using IterationsInvalidNumber = parse_error_variants::IterationsInvalidNumber;
    using ParseProof = parse_error_variants::ParseProof;
    using ParseVerifier = parse_error_variants::ParseVerifier;
    using VariantError::VariantError;

    std::string message() const override;
};

// The variants of `ParseGS2BindingFlagError`, named again inside it.
namespace parse_gs2_binding_flag_error_variants {

struct MissingGS2CbindFlag {};
struct MissingCbName {};
struct UnknownGS2CbindFlag {
    std::uint8_t flag;
};
struct UnknownBindingName {
    std::string binding_name;
};

// In the order of the variants.
enum class Kind { MissingGS2CbindFlag, MissingCbName, UnknownGS2CbindFlag, UnknownBindingName };

}  // namespace parse_gs2_binding_flag_error_variants

// A GS2 channel-binding flag could not be parsed.
class ParseGS2BindingFlagError final
    : public errors::VariantError<parse_gs2_binding_flag_error_variants::Kind,
                                  parse_gs2_binding_flag_error_variants::MissingGS2CbindFlag,
                                  parse_gs2_binding_flag_error_variants::MissingCbName,
                                  parse_gs2_binding_flag_error_variants::UnknownGS2CbindFlag,
                                  parse_gs2_binding_flag_error_variants::UnknownBindingName> {
public:
    using MissingGS2CbindFlag = parse_gs2_binding_flag_error_variants::MissingGS2CbindFlag;
    using MissingCbName = parse_gs2_binding_flag_error_variants::MissingCbName;
    using UnknownGS2CbindFlag = parse_gs2_binding_flag_error_variants::UnknownGS2CbindFlag;
    using UnknownBindingName = parse_gs2_binding_flag_error_variants::UnknownBindingName;
    using VariantError::VariantError;

    std::string message() const override;
};

// The variants of `ParseChannelBindingError`, named again inside it.
namespace parse_channel_binding_error_variants {

struct DecodeChannelBinding {
    Base64Error source;
};
struct MissingGS2CbindFlagBuffer {};
struct ChannelBindingGS2Parse {
    ParseGS2BindingFlagError source;
};
struct MissingAuthzid {};
struct AuthzIdWrong {};

// In the order of the variants.
enum class Kind {
    DecodeChannelBinding,
    MissingGS2CbindFlagBuffer,
    ChannelBindingGS2Parse,
    MissingAuthzid,
    AuthzIdWrong
};

}  // namespace parse_channel_binding_error_variants

// A channel-binding ("c=") attribute could not be decoded.
class ParseChannelBindingError final
    : public errors::VariantError<
          parse_channel_binding_error_variants::Kind, parse_channel_binding_error_variants::DecodeChannelBinding,
          parse_channel_binding_error_variants::MissingGS2CbindFlagBuffer,
          parse_channel_binding_error_variants::ChannelBindingGS2Parse,
          parse_channel_binding_error_variants::MissingAuthzid, parse_channel_binding_error_variants::AuthzIdWrong> {
public:
    using DecodeChannelBinding = parse_channel_binding_error_variants::DecodeChannelBinding;
    using MissingGS2CbindFlagBuffer = parse_channel_binding_error_variants::MissingGS2CbindFlagBuffer;
    using ChannelBindingGS2Parse = parse_channel_binding_error_variants::ChannelBindingGS2Parse;
    using MissingAuthzid = parse_channel_binding_error_variants::MissingAuthzid;
    using AuthzIdWrong = parse_channel_binding_error_variants::AuthzIdWrong;
    using VariantError::VariantError;

    std::string message() const override;
};

}  // namespace scram_sha_256
