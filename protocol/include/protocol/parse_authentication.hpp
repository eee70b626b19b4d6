#pragma once
// Parsing the Authentication request of a server (the body after the 'R'
// frame). The result borrows its bytes and names from the body.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "protocol/authentication.hpp"

namespace protocol {

namespace auth {

// The variants of `Error`, named again inside it.
namespace error_variants {

struct UnknownAuthKind {
    std::int32_t kind;
};
struct ReadingKind {
    errors::IoError source;
};
struct BufferTooShort {
    std::size_t expected;
};
struct UnterminatedSaslName {};

// In the order of the variants.
enum class Kind { UnknownAuthKind, ReadingKind, BufferTooShort, UnterminatedSaslName };

}  // namespace error_variants

class Error final
    : public errors::VariantError<error_variants::Kind, error_variants::UnknownAuthKind, error_variants::ReadingKind,
                                  error_variants::BufferTooShort, error_variants::UnterminatedSaslName> {
public:
    using UnknownAuthKind = error_variants::UnknownAuthKind;
    using ReadingKind = error_variants::ReadingKind;
    using BufferTooShort = error_variants::BufferTooShort;
    using UnterminatedSaslName = error_variants::UnterminatedSaslName;
    using VariantError::VariantError;

    std::string message() const override;
};

}  // namespace auth

errors::Result<Authentication, auth::Error> parse_authentication(std::span<const std::byte> body);

}  // namespace protocol
