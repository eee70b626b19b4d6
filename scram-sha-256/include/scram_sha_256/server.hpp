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

class ProcessClientFirstError final : public errors::Error {
public:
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
    struct InvalidTlsData1 {};
    // "y" although SCRAM-SHA-256-PLUS was offered.
    struct ServerDoesSupportChannelBinding {};
    // SCRAM-SHA-256-PLUS chosen without "p=".
    struct ChannelBindingMissing {};
    // SCRAM-SHA-256 chosen with "p=".
    struct UnexpectedChannelBinding {};
    using Variant = std::variant<MissingGS2CbindFlag, ParseGS2CbindFlag, MissingAuthzid, MissingUsername, MissingNonce,
                                 ParseUsername, ParseNonce, UnexpectedAttribute, InvalidTlsData1,
                                 ServerDoesSupportChannelBinding, ChannelBindingMissing, UnexpectedChannelBinding>;

    // Implicit from any variant, so that a variant converts straight to a Result's error.
    template <typename Alternative>
        requires std::is_constructible_v<Variant, Alternative&&>
    ProcessClientFirstError(Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant(std::forward<Alternative>(alternative)) {}
    std::string message() const override;
    const errors::Error* source() const noexcept override;

    Variant variant;
};

class ProcessClientFinalError final : public errors::Error {
public:
    struct MissingAttribute {
        AttributeName attribute;
    };
    struct ParseAttribute {
        AttributeName attribute;
        ParseError source;
    };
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
    using Variant = std::variant<MissingAttribute, ParseAttribute, UnexpectedAttribute2, GS2BindingChanged,
                                 AuthzIdChanged, NonceChanged, InvalidProof, NoTlsData, InvalidTlsData,
                                 ParseChannelBinding, ParseClientProof>;

    // Implicit from any variant, so that a variant converts straight to a Result's error.
    template <typename Alternative>
        requires std::is_constructible_v<Variant, Alternative&&>
    ProcessClientFinalError(Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant(std::forward<Alternative>(alternative)) {}
    std::string message() const override;
    const errors::Error* source() const noexcept override;

    Variant variant;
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
