#pragma once
// The server side of SCRAM-SHA-256 and SCRAM-SHA-256-PLUS: turns the
// client-first-message into the server-first-message, then checks the
// client-final-message and writes the server-final-message. The SASL
// framing around the messages is the caller's.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/error.hpp"
#include "errors/variant_error.hpp"
#include "scram_sha_256/attributes.hpp"
#include "scram_sha_256/channel_binding.hpp"
#include "scram_sha_256/keys.hpp"
#include "scram_sha_256/mechanism.hpp"
#include "scram_sha_256/parse_errors.hpp"

namespace scram_sha_256 {

// What the client was offered and what it chose. A client that could bind
// but says "y" while SCRAM-SHA-256-PLUS was offered has seen the offer
// stripped, so binding is judged against these and not the GS2 flag alone.
struct MechanismChoice {
    bool plus_offered;
    Mechanism chosen;
};

struct ScramServerFirstState {
    std::string nonce;  // the client's nonce followed by the server's part
    Digest stored_key;
    TlsEndPointData tls_end_point;
    std::optional<std::string> authorization_identity;  // the GS2 header's middle part, absent when empty
    ChannelBindingFlag flag;
    RunningHmac client_hmac;  // keyed with StoredKey, fed up to the server-first-message and its ","
    RunningHmac server_hmac;  // keyed with ServerKey, fed the same
};

// The variants of `ProcessClientFirstError`, named again inside it.
namespace process_client_first_error_variants {

struct MissingGS2CbindFlag {};
struct ParseGS2CbindFlag {
    ParseGS2BindingFlagError source;
};
struct MissingAuthzid {};
struct MissingUsername {};
struct MissingNonce {};
struct ParseUsername {
    ParseError source;
};
struct ParseNonce {
    ParseError source;
};
struct UnexpectedAttribute {
    AttributeName expected;
    AttributeName got;
};
// SCRAM-SHA-256-PLUS required, but the connection has no TLS data to bind to.
struct InvalidTlsData1 {};
// "y" although SCRAM-SHA-256-PLUS was offered.
struct ServerDoesSupportChannelBinding {};
// SCRAM-SHA-256-PLUS chosen without "p=".
struct ChannelBindingMissing {};
// SCRAM-SHA-256 chosen with "p=".
struct UnexpectedChannelBinding {};

// In the order of the variants.
enum class Kind {
    MissingGS2CbindFlag,
    ParseGS2CbindFlag,
    MissingAuthzid,
    MissingUsername,
    MissingNonce,
    ParseUsername,
    ParseNonce,
    UnexpectedAttribute,
    InvalidTlsData1,
    ServerDoesSupportChannelBinding,
    ChannelBindingMissing,
    UnexpectedChannelBinding
};

}  // namespace process_client_first_error_variants

class ProcessClientFirstError final
    : public errors::VariantError<
          process_client_first_error_variants::Kind, process_client_first_error_variants::MissingGS2CbindFlag,
          process_client_first_error_variants::ParseGS2CbindFlag, process_client_first_error_variants::MissingAuthzid,
          process_client_first_error_variants::MissingUsername, process_client_first_error_variants::MissingNonce,
          process_client_first_error_variants::ParseUsername, process_client_first_error_variants::ParseNonce,
          process_client_first_error_variants::UnexpectedAttribute,
          process_client_first_error_variants::InvalidTlsData1,
          process_client_first_error_variants::ServerDoesSupportChannelBinding,
          process_client_first_error_variants::ChannelBindingMissing,
          process_client_first_error_variants::UnexpectedChannelBinding> {
public:
    using MissingGS2CbindFlag = process_client_first_error_variants::MissingGS2CbindFlag;
    using ParseGS2CbindFlag = process_client_first_error_variants::ParseGS2CbindFlag;
    using MissingAuthzid = process_client_first_error_variants::MissingAuthzid;
    using MissingUsername = process_client_first_error_variants::MissingUsername;
    using MissingNonce = process_client_first_error_variants::MissingNonce;
    using ParseUsername = process_client_first_error_variants::ParseUsername;
    using ParseNonce = process_client_first_error_variants::ParseNonce;
    using UnexpectedAttribute = process_client_first_error_variants::UnexpectedAttribute;
    using InvalidTlsData1 = process_client_first_error_variants::InvalidTlsData1;
    using ServerDoesSupportChannelBinding = process_client_first_error_variants::ServerDoesSupportChannelBinding;
    using ChannelBindingMissing = process_client_first_error_variants::ChannelBindingMissing;
    using UnexpectedChannelBinding = process_client_first_error_variants::UnexpectedChannelBinding;
    using VariantError::VariantError;

    std::string message() const override;
};

// The variants of `ProcessClientFinalError`, named again inside it.
namespace process_client_final_error_variants {

struct MissingAttribute {
    AttributeName attribute;
};
struct ParseAttribute {
    AttributeName attribute;
    ParseError source;
};
// In the client-final-message; the client-first-message has its own.
struct UnexpectedAttribute2 {
    AttributeName expected;
    AttributeName got;
};
struct GS2BindingChanged {
    ChannelBindingFlag expected;
    ChannelBindingFlag received;
};
struct AuthzIdChanged {
    std::optional<std::string> expected;
    std::optional<std::string> received;
};
struct NonceChanged {
    std::string expected;
    std::string received;
};
struct InvalidProof {};
struct NoTlsData {};
struct InvalidTlsData {};
struct ParseChannelBinding {
    ParseChannelBindingError source;
};
struct ParseClientProof {
    Base64Error source;
};

// In the order of the variants.
enum class Kind {
    MissingAttribute,
    ParseAttribute,
    UnexpectedAttribute2,
    GS2BindingChanged,
    AuthzIdChanged,
    NonceChanged,
    InvalidProof,
    NoTlsData,
    InvalidTlsData,
    ParseChannelBinding,
    ParseClientProof
};

}  // namespace process_client_final_error_variants

class ProcessClientFinalError final
    : public errors::VariantError<
          process_client_final_error_variants::Kind, process_client_final_error_variants::MissingAttribute,
          process_client_final_error_variants::ParseAttribute,
          process_client_final_error_variants::UnexpectedAttribute2,
          process_client_final_error_variants::GS2BindingChanged, process_client_final_error_variants::AuthzIdChanged,
          process_client_final_error_variants::NonceChanged, process_client_final_error_variants::InvalidProof,
          process_client_final_error_variants::NoTlsData, process_client_final_error_variants::InvalidTlsData,
          process_client_final_error_variants::ParseChannelBinding,
          process_client_final_error_variants::ParseClientProof> {
public:
    using MissingAttribute = process_client_final_error_variants::MissingAttribute;
    using ParseAttribute = process_client_final_error_variants::ParseAttribute;
    using UnexpectedAttribute2 = process_client_final_error_variants::UnexpectedAttribute2;
    using GS2BindingChanged = process_client_final_error_variants::GS2BindingChanged;
    using AuthzIdChanged = process_client_final_error_variants::AuthzIdChanged;
    using NonceChanged = process_client_final_error_variants::NonceChanged;
    using InvalidProof = process_client_final_error_variants::InvalidProof;
    using NoTlsData = process_client_final_error_variants::NoTlsData;
    using InvalidTlsData = process_client_final_error_variants::InvalidTlsData;
    using ParseChannelBinding = process_client_final_error_variants::ParseChannelBinding;
    using ParseClientProof = process_client_final_error_variants::ParseClientProof;
    using VariantError::VariantError;

    std::string message() const override;
};

// On success `output` holds the server-first-message. On the failures that
// call for it, `output` holds an "e=" attribute.
errors::Result<ScramServerFirstState, ProcessClientFirstError> handle_client_first(ScramServerState state,
                                                                                   MechanismChoice mechanism,
                                                                                   std::string_view client_first,
                                                                                   std::string& output,
                                                                                   std::string_view server_nonce);

// `output` then holds the server-final-message: "v=" and the signature on
// success, an "e=" attribute on the failures that call for it, else nothing.
errors::Result<void, ProcessClientFinalError> handle_client_final(ScramServerFirstState state,
                                                                  std::string_view client_final, std::string& output);

}  // namespace scram_sha_256
