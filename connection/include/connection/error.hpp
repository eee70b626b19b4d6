#pragma once
// Why opening, accepting or upgrading a stream failed.

#include <string>

#include "connection/address.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"

namespace connection {

// A TLS handshake refused by the TLS library (bad certificate, no shared
// cipher, a peer that does not speak TLS...). Transport failures during a
// handshake are `errors::IoError` instead.
class TlsError final : public errors::Error {
public:
    explicit TlsError(std::string text, bool certificate_refused = false)
        : text_(std::move(text)), certificate_refused_(certificate_refused) {}
    std::string message() const override { return text_; }

    // The peer's certificate or its name did not verify.
    bool certificate_refused() const noexcept { return certificate_refused_; }

private:
    std::string text_;
    bool certificate_refused_;
};

// The variants of `Error`, named again inside it.
namespace error_variants {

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

}  // namespace error_variants

class Error final
    : public errors::VariantError<error_variants::Kind, error_variants::Establish, error_variants::NoPeerAddress,
                                  error_variants::NoLocalAddress, error_variants::IncorrectUnixSocketAddress,
                                  error_variants::ConnectToUnnamed, error_variants::WrapTls> {
public:
    using Establish = error_variants::Establish;
    using NoPeerAddress = error_variants::NoPeerAddress;
    using NoLocalAddress = error_variants::NoLocalAddress;
    using IncorrectUnixSocketAddress = error_variants::IncorrectUnixSocketAddress;
    using ConnectToUnnamed = error_variants::ConnectToUnnamed;
    using WrapTls = error_variants::WrapTls;
    using VariantError::VariantError;

    std::string message() const override;
};

}  // namespace connection
