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

// A saslname could not be unescaped.
class DecodeError final : public errors::Error {
public:
    struct MissingEscaped {};
    struct UnknownEscape {
        std::string sequence;  // the two bytes after "="
    };
    using Variant = std::variant<MissingEscaped, UnknownEscape>;

    // Implicit from any variant, so that a variant converts straight to a Result's error.
    template <typename Alternative>
        requires std::is_constructible_v<Variant, Alternative&&>
    DecodeError(Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant(std::forward<Alternative>(alternative)) {}
    std::string message() const override;

    Variant variant;
};

// One attribute could not be parsed. `name` is the attribute's first byte.
class ParseError final : public errors::Error {
public:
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
    using Variant = std::variant<AttributeNameMissing, UnknownName, MissingEqualSign, DecodeValue, NonUtf8Iterations,
                                 IterationsInvalidNumber, ParseProof, ParseVerifier>;

    // Implicit from any variant, so that a variant converts straight to a Result's error.
    template <typename Alternative>
        requires std::is_constructible_v<Variant, Alternative&&>
    ParseError(Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant(std::forward<Alternative>(alternative)) {}
    std::string message() const override;
    const errors::Error* source() const noexcept override;

    Variant variant;
};

// A GS2 channel-binding flag could not be parsed.
class ParseGS2BindingFlagError final : public errors::Error {
public:
    struct MissingGS2CbindFlag {};
    struct MissingCbName {};
    struct UnknownGS2CbindFlag {
        std::uint8_t flag;
    };
    struct UnknownBindingName {
        std::string binding_name;
    };
    using Variant = std::variant<MissingGS2CbindFlag, MissingCbName, UnknownGS2CbindFlag, UnknownBindingName>;

    // Implicit from any variant, so that a variant converts straight to a Result's error.
    template <typename Alternative>
        requires std::is_constructible_v<Variant, Alternative&&>
    ParseGS2BindingFlagError(Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant(std::forward<Alternative>(alternative)) {}
    std::string message() const override;

    Variant variant;
};

// A channel-binding ("c=") attribute could not be decoded.
class ParseChannelBindingError final : public errors::Error {
public:
    struct DecodeChannelBinding {
        Base64Error source;
    };
    struct MissingGS2CbindFlagBuffer {};
    struct ChannelBindingGS2Parse {
        ParseGS2BindingFlagError source;
    };
    struct MissingAuthzid {};
    struct AuthzIdWrong {};
    using Variant = std::variant<DecodeChannelBinding, MissingGS2CbindFlagBuffer, ChannelBindingGS2Parse,
                                 MissingAuthzid, AuthzIdWrong>;

    // Implicit from any variant, so that a variant converts straight to a Result's error.
    template <typename Alternative>
        requires std::is_constructible_v<Variant, Alternative&&>
    ParseChannelBindingError(Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant(std::forward<Alternative>(alternative)) {}
    std::string message() const override;
    const errors::Error* source() const noexcept override;

    Variant variant;
};

}  // namespace scram_sha_256
