#pragma once
// Why opening, accepting or upgrading a stream failed.

#include <string>
#include <variant>

#include "connection/address.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace connection {

// A TLS handshake refused by the TLS library (bad certificate, no shared
// cipher, a peer that does not speak TLS...). Transport failures during a
// handshake are `errors::IoError` instead.
class TlsError final : public errors::Error {
public:
    explicit TlsError(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }

private:
    std::string text_;
};

class Error final : public errors::Error {
public:
    struct Establish {
        errors::IoError source;
        ConnectionAddress address;
    };
    struct NoPeerAddress {
        errors::IoError source;
    };
    struct NoLocalAddress {
        errors::IoError source;
        ConnectionAddress peer_address;
    };
    struct IncorrectUnixSocketAddress {
        TooLong source;
    };
    struct ConnectToUnnamed {};
    struct WrapTls {
        // A `TlsError` or an `errors::IoError`.
        errors::BoxedError source;
    };

    // In the order of the variants.
    enum class Kind { Establish, NoPeerAddress, NoLocalAddress, IncorrectUnixSocketAddress, ConnectToUnnamed, WrapTls };

    using Variant = std::variant<Establish, NoPeerAddress, NoLocalAddress, IncorrectUnixSocketAddress,
                                 ConnectToUnnamed, WrapTls>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    Error(V&& variant) : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit on purpose

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    const Variant& variant() const noexcept { return variant_; }
    template <typename V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&variant_);
    }

    std::string message() const override;
    const errors::Error* source() const noexcept override;

private:
    Variant variant_;
};

}  // namespace connection
