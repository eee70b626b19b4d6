#pragma once
// The client side of SCRAM-SHA-256 and SCRAM-SHA-256-PLUS: writes the
// client-first-message, answers the server-first-message with the
// client-final-message and checks the server-final-message. The SASL
// framing around the messages is the caller's.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include <variant>

#include "errors/error.hpp"
#include "errors/variant_error.hpp"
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

// The variants of `ProcessServerFirstMessageError`, named again inside it.
namespace process_server_first_message_error_variants {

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
// More iterations than `max_server_iterations`: refused before any work.
struct TooManyIterations {
    std::uint32_t iterations;
};

// In the order of the variants.
enum class Kind {
    AttributeMissing,
    ParseAttribute,
    UnexpectedAttribute,
    NonceNotExtended,
    DecodeSalt,
    TooManyIterations
};

}  // namespace process_server_first_message_error_variants

class ProcessServerFirstMessageError final
    : public errors::VariantError<process_server_first_message_error_variants::Kind,
                                  process_server_first_message_error_variants::AttributeMissing,
                                  process_server_first_message_error_variants::ParseAttribute,
                                  process_server_first_message_error_variants::UnexpectedAttribute,
                                  process_server_first_message_error_variants::NonceNotExtended,
                                  process_server_first_message_error_variants::DecodeSalt,
                                  process_server_first_message_error_variants::TooManyIterations> {
public:
    using AttributeMissing = process_server_first_message_error_variants::AttributeMissing;
    using ParseAttribute = process_server_first_message_error_variants::ParseAttribute;
    using UnexpectedAttribute = process_server_first_message_error_variants::UnexpectedAttribute;
    using NonceNotExtended = process_server_first_message_error_variants::NonceNotExtended;
    using DecodeSalt = process_server_first_message_error_variants::DecodeSalt;
    using TooManyIterations = process_server_first_message_error_variants::TooManyIterations;
    using VariantError::VariantError;

    std::string message() const override;
};

// The variants of `ProcessServerFinalMessageError`, named again inside it.
namespace process_server_final_message_error_variants {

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

// In the order of the variants.
enum class Kind {
    MissingErrorOrVerifier,
    ParseErrorOrVerifier,
    UnexpectedFirstAttribute,
    DecodeServerSignature,
    ServerSignatureDoesNotMatch,
    ErrorReply
};

}  // namespace process_server_final_message_error_variants

class ProcessServerFinalMessageError final
    : public errors::VariantError<process_server_final_message_error_variants::Kind,
                                  process_server_final_message_error_variants::MissingErrorOrVerifier,
                                  process_server_final_message_error_variants::ParseErrorOrVerifier,
                                  process_server_final_message_error_variants::UnexpectedFirstAttribute,
                                  process_server_final_message_error_variants::DecodeServerSignature,
                                  process_server_final_message_error_variants::ServerSignatureDoesNotMatch,
                                  process_server_final_message_error_variants::ErrorReply> {
public:
    using MissingErrorOrVerifier = process_server_final_message_error_variants::MissingErrorOrVerifier;
    using ParseErrorOrVerifier = process_server_final_message_error_variants::ParseErrorOrVerifier;
    using UnexpectedFirstAttribute = process_server_final_message_error_variants::UnexpectedFirstAttribute;
    using DecodeServerSignature = process_server_final_message_error_variants::DecodeServerSignature;
    using ServerSignatureDoesNotMatch = process_server_final_message_error_variants::ServerSignatureDoesNotMatch;
    using ErrorReply = process_server_final_message_error_variants::ErrorReply;
    using VariantError::VariantError;

    std::string message() const override;
};

// Appends the client-first-message to `output`. The GS2 flag is "n" without
// TLS data, else "p=tls-server-end-point" for SCRAM-SHA-256-PLUS and "y"
// for SCRAM-SHA-256.
ScramClientFirstState client_first_message(std::string_view user, std::string_view password,
                                           std::string_view client_nonce, TlsEndPointData tls_end_point,
                                           Mechanism mechanism, std::string& output);

// The most iterations a server may ask of the key derivation (10 million
// take seconds); a server asking more is refused before any work.
inline constexpr std::uint32_t max_server_iterations = 10'000'000;

// A checked server-first-message: what the key derivation and the
// client-final-message need of it.
struct ServerFirst {
    std::string message;  // the whole server-first-message
    std::string nonce;    // the client's nonce extended by the server's
    std::vector<std::uint8_t> salt;
    std::uint32_t iterations = 0;  // at most max_server_iterations
};

// The cheap half of answering the server-first-message: parse and check it.
// The costly key derivation (salted_password over `state.password`, salt
// and iterations) is the caller's, so that it can run it off the workers.
errors::Result<ServerFirst, ProcessServerFirstMessageError> read_server_first(const ScramClientFirstState& state,
                                                                              std::string_view server_first);

// Appends the client-final-message to `output`, from the salted password,
// and returns the ServerSignature that the server-final-message must carry.
Digest client_final_message(const ScramClientFirstState& state, const ServerFirst& first, const Digest& salted,
                            std::string& output);

// The three steps above in one: appends the client-final-message to
// `output` and returns the ServerSignature.
errors::Result<Digest, ProcessServerFirstMessageError> scram_client_exchange(ScramClientFirstState state,
                                                                             std::string_view server_first,
                                                                             std::string& output);

errors::Result<void, ProcessServerFinalMessageError> handle_server_final(const Digest& expected_signature,
                                                                         std::string_view server_final);

}  // namespace scram_sha_256
