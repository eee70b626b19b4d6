#pragma once
// Parsing the Authentication request of a server (the body after the 'R'
// frame). The result borrows its bytes and names from the body.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "protocol/authentication.hpp"

namespace protocol {

namespace auth {

class Error final : public errors::Error {
public:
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
    using Variant = std::variant<UnknownAuthKind, ReadingKind, BufferTooShort, UnterminatedSaslName>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    Error(V&& variant) : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit on purpose

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    template <typename V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&variant_);
    }

    std::string message() const override;
    const errors::Error* source() const noexcept override;

private:
    Variant variant_;
};

}  // namespace auth

errors::Result<Authentication, auth::Error> parse_authentication(std::span<const std::byte> body);

}  // namespace protocol
