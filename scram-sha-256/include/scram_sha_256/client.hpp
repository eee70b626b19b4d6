#pragma once
// The client side of SCRAM-SHA-256 and SCRAM-SHA-256-PLUS: writes the
// client-first-message, answers the server-first-message with the
// client-final-message and checks the server-final-message. The SASL
// framing around the messages is the caller's.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/error.hpp"
#include "scram_sha_256/attributes.hpp"
#include "scram_sha_256/channel_binding.hpp"
#include "scram_sha_256/keys.hpp"
#include "scram_sha_256/mechanism.hpp"
#include "scram_sha_256/parse_errors.hpp"

namespace scram_sha_256 {

struct ScramClientFirstState {
    std::string client_first_bare;  // the bytes sent after the GS2 header
    std::string password;
    std::string nonce;
    TlsEndPointData tls_end_point;
    ChannelBindingFlag flag;
};

class ProcessServerFirstMessageError final : public errors::Error {
public:
    struct AttributeMissing {
        AttributeName attribute;
    };
    struct ParseAttribute {
        AttributeName attribute;
        ParseError source;
    };
    struct UnexpectedAttribute {
        AttributeName expected;
        AttributeName got;
    };
    // The server's nonce must extend the client's.
    struct NonceNotExtended {
        std::string client_nonce;
        std::string received;
    };
    struct DecodeSalt {
        Base64Error source;
    };
    using Variant = std::variant<AttributeMissing, ParseAttribute, UnexpectedAttribute, NonceNotExtended, DecodeSalt>;

    // Implicit from any variant, so that a variant converts straight to a Result's error.
    template <typename Alternative>
        requires std::is_constructible_v<Variant, Alternative&&>
    ProcessServerFirstMessageError(Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant(std::forward<Alternative>(alternative)) {}
    std::string message() const override;
    const errors::Error* source() const noexcept override;

    Variant variant;
};

class ProcessServerFinalMessageError final : public errors::Error {
public:
    struct MissingErrorOrVerifier {};
    struct ParseErrorOrVerifier {
        ParseError source;
    };
    struct UnexpectedFirstAttribute {
        AttributeName got;
    };
    struct DecodeServerSignature {
        Base64Error source;
    };
    struct ServerSignatureDoesNotMatch {};
    struct ErrorReply {
        ServerErrorValue source;
    };
    using Variant = std::variant<MissingErrorOrVerifier, ParseErrorOrVerifier, UnexpectedFirstAttribute,
                                 DecodeServerSignature, ServerSignatureDoesNotMatch, ErrorReply>;

    // Implicit from any variant, so that a variant converts straight to a Result's error.
    template <typename Alternative>
        requires std::is_constructible_v<Variant, Alternative&&>
    ProcessServerFinalMessageError(Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant(std::forward<Alternative>(alternative)) {}
    std::string message() const override;
    const errors::Error* source() const noexcept override;

    Variant variant;
};

// Appends the client-first-message to `output`. The GS2 flag is "n" without
// TLS data, else "p=tls-server-end-point" for SCRAM-SHA-256-PLUS and "y"
// for SCRAM-SHA-256.
ScramClientFirstState client_first_message(std::string_view user, std::string_view password,
                                           std::string_view client_nonce, TlsEndPointData tls_end_point,
                                           Mechanism mechanism, std::string& output);

// Appends the client-final-message to `output` and returns the
// ServerSignature that the server-final-message must carry.
errors::Result<Digest, ProcessServerFirstMessageError> scram_client_exchange(ScramClientFirstState state,
                                                                             std::string_view server_first,
                                                                             std::string& output);

errors::Result<void, ProcessServerFinalMessageError> handle_server_final(const Digest& expected_signature,
                                                                         std::string_view server_final);

}  // namespace scram_sha_256
