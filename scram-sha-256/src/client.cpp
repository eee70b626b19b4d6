/*
 * Runs the client half of a SCRAM-SHA-256 exchange as three calls over strings, with no I/O of its
 * own. client_first_message writes the opening message and returns a state. scram_client_exchange
 * takes that state and the server's reply, checks the reply, derives the keys, writes the final
 * message and returns the signature the server is expected to send. handle_server_final compares
 * the server's closing message with that signature, and until it succeeds the server has proved
 * nothing.
 */
#include "scram_sha_256/client.hpp"

#include <array>

#include <fmt/format.h>

#include "errors/text.hpp"
#include "errors/variant_error.hpp"

namespace scram_sha_256 {

namespace {

using FirstError = ProcessServerFirstMessageError;
using FinalError = ProcessServerFinalMessageError;

// Without endpoint data there is nothing to bind to, so the mechanism is not even looked at. With
// data, the plain mechanism still reports that the client could have bound, which check_mechanism
// on the server side compares with what was offered.
ChannelBindingFlag choose_flag(const TlsEndPointData& tls_end_point, Mechanism mechanism) {
    if (!tls_end_point) {
        return ChannelBindingFlag::no_binding();
    }
    if (mechanism == Mechanism::ScramSha256Plus) {
        return ChannelBindingFlag::required(ChannelBindingName::TlsServerEndPoint);
    }
    return ChannelBindingFlag::supports();
}

// Takes one attribute off the front of rest, so successive calls walk the message in order. The
// result of next_attribute has two layers: an empty optional means the text ran out, an inner
// error means the attribute was there but did not parse.
errors::Result<Attribute, FirstError> expect_attribute(std::string_view& rest, AttributeName expected) {
    auto next = next_attribute(rest);
    if (!next) {
        return std::unexpected(FirstError::AttributeMissing{expected});
    }
    if (!*next) {
        return std::unexpected(FirstError::ParseAttribute{expected, std::move(next->error())});
    }
    if (name_of(**next) != expected) {
        return std::unexpected(FirstError::UnexpectedAttribute{expected, name_of(**next)});
    }
    return std::move(**next);
}

}  // namespace

// std::visit needs a handler for every alternative, so a new error struct without one here fails
// to compile. Nested causes are left out of the text.
std::string ProcessServerFirstMessageError::message() const {
    return std::visit(errors::Overloaded{
                          [](const AttributeMissing& e) {
                              return fmt::format("Attribute {} is missing", attribute_name_text(e.attribute));
                          },
                          [](const ParseAttribute& e) {
                              return fmt::format("Unable to parse an attribute {}", attribute_name_text(e.attribute));
                          },
                          [](const UnexpectedAttribute& e) {
                              return fmt::format("Expected attribute {}, got {}", attribute_name_text(e.expected),
                                                 attribute_name_text(e.got));
                          },
                          [](const NonceNotExtended& e) {
                              return fmt::format("Server nonce {} does not extend the client nonce {}",
                                                 errors::lossy_utf8(e.received), errors::lossy_utf8(e.client_nonce));
                          },
                          [](const DecodeSalt&) { return std::string("Unable to decode the received salt"); },
                          [](const TooManyIterations& e) {
                              return fmt::format("The server asks for {} iterations, more than the limit of {}",
                                                 e.iterations, max_server_iterations);
                          },
                      },
                      variant());
}


std::string ProcessServerFinalMessageError::message() const {
    return std::visit(errors::Overloaded{
                          [](const MissingErrorOrVerifier&) {
                              return std::string("Missing the first attribute (error or verifier)");
                          },
                          [](const ParseErrorOrVerifier&) {
                              return std::string("Unable to parse the first attribute (error or verifier)");
                          },
                          [](const UnexpectedFirstAttribute& e) {
                              return fmt::format("Expected \"error\" or \"verifier\", but got {}",
                                                 attribute_name_text(e.got));
                          },
                          [](const DecodeServerSignature&) {
                              return std::string("Received verifier is not a valid base64 encoded server signature");
                          },
                          [](const ServerSignatureDoesNotMatch&) { return std::string("Invalid server signature"); },
                          [](const ErrorReply&) { return std::string("Server sent an error reply"); },
                      },
                      variant());
}


// The state keeps the message without its GS2 prefix, because the signatures cover just that part.
// It owns copies of password and nonce, so the caller's views may end after the call.
ScramClientFirstState client_first_message(std::string_view user, std::string_view password,
                                           std::string_view client_nonce, TlsEndPointData tls_end_point,
                                           Mechanism mechanism, std::string& output) {
    const ChannelBindingFlag flag = choose_flag(tls_end_point, mechanism);
    std::string bare;
    const std::array<Attribute, 2> attributes{attribute::Name{std::string(user)}, attribute::Random{client_nonce}};
    write_attributes(attributes, bare);

    write_gs2_cbind_flag(flag, output);
    // The first comma ends the flag and the second ends an empty authorization identity. With flag
    // n, user bob and nonce abc, output gains n,,n=bob,r=abc while bare is n=bob,r=abc.
    output += ",,";
    output += bare;
    return ScramClientFirstState{
        .client_first_bare = std::move(bare),
        .password = std::string(password),
        .nonce = std::string(client_nonce),
        .tls_end_point = std::move(tls_end_point),
        .flag = flag,
    };
}

// Expects nonce, salt and iteration count in exactly this order. Text after the count is not
// examined here, but it still enters the signatures through the stored message.
errors::Result<ServerFirst, ProcessServerFirstMessageError> read_server_first(const ScramClientFirstState& state,
                                                                              std::string_view server_first) {
    std::string_view rest = server_first;
    auto nonce_attribute = expect_attribute(rest, AttributeName::Random);
    if (!nonce_attribute) {
        return std::unexpected(std::move(nonce_attribute.error()));
    }
    auto salt_attribute = expect_attribute(rest, AttributeName::Salt);
    if (!salt_attribute) {
        return std::unexpected(std::move(salt_attribute.error()));
    }
    auto iterations_attribute = expect_attribute(rest, AttributeName::Iterations);
    if (!iterations_attribute) {
        return std::unexpected(std::move(iterations_attribute.error()));
    }
    const std::string_view nonce = std::get<attribute::Random>(*nonce_attribute).value;
    const std::string_view salt_text = std::get<attribute::Salt>(*salt_attribute).value;
    const std::uint32_t iterations = std::get<attribute::Iterations>(*iterations_attribute).value;

    // A server that only echoes our nonce, or drops part of it, is not
    // running this exchange with us.
    if (!nonce.starts_with(state.nonce) || nonce.size() <= state.nonce.size()) {
        // The size test refuses a plain echo, which starts_with alone would accept. With our nonce
        // abc, abcXYZ passes, while abc and abX are refused.
        return std::unexpected(FirstError::NonceNotExtended{state.nonce, std::string(nonce)});
    }
    // The count decides how long salted_password runs, so it is bounded before any derivation
    // starts. Zero passes and is treated there as one round.
    if (iterations > max_server_iterations) {
        return std::unexpected(FirstError::TooManyIterations{iterations});
    }

    auto salt = decode_base64(salt_text);
    if (!salt) {
        return std::unexpected(FirstError::DecodeSalt{std::move(salt.error())});
    }
    // The message is stored byte for byte, since text rebuilt from the parsed fields could differ
    // from what the server signs.
    return ServerFirst{std::string(server_first), std::string(nonce), std::move(*salt), iterations};
}

// Both signatures are HMACs over the same text: the bare first message, the server's reply and the
// final message without its proof, joined by commas. They differ in the key: the hash of the
// client key for one, the server key for the other.
Digest client_final_message(const ScramClientFirstState& state, const ServerFirst& first, const Digest& salted,
                            std::string& output) {
    const Digest client = client_key(salted);
    const Digest stored = sha256(client);
    const Digest server = server_key(salted);

    // The helper appends its message and then a comma, so the outer call can feed the server's
    // reply in the same way.
    RunningHmac client_hmac = hmac_client_first(hmac_client_first(RunningHmac(stored), state.client_first_bare),
                                                first.message);
    RunningHmac server_hmac = hmac_client_first(hmac_client_first(RunningHmac(server), state.client_first_bare),
                                                first.message);

    static const std::vector<std::uint8_t> no_data;
    const std::string binding = write_gs2_header(state.flag, state.tls_end_point ? *state.tls_end_point : no_data);

    const Digest client_signature = auth_message_hmac(std::move(client_hmac), binding, first.nonce);
    const Digest server_signature = auth_message_hmac(std::move(server_hmac), binding, first.nonce);
    // The server computes the same signature and XORs it away to get the client key back. For one
    // byte, 0x5a ^ 0x0f is 0x55, and 0x55 ^ 0x0f is 0x5a again.
    const Digest proof = xor32(client, client_signature);

    const std::array<Attribute, 3> client_final{
        attribute::ChannelBinding{binding},
        attribute::Random{first.nonce},
        attribute::ClientProof{base64_32(proof)},
    };
    write_attributes(client_final, output);
    return server_signature;
}

// Keep the returned signature for handle_server_final. When the server's message is refused,
// output is left untouched, because writing starts only after the keys are derived.
errors::Result<Digest, ProcessServerFirstMessageError> scram_client_exchange(ScramClientFirstState state,
                                                                             std::string_view server_first,
                                                                             std::string& output) {
    auto first = read_server_first(state, server_first);
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    const Digest salted = salted_password(state.password, first->salt, first->iterations);
    return client_final_message(state, *first, salted, output);
}

errors::Result<void, ProcessServerFinalMessageError> handle_server_final(const Digest& expected_signature,
                                                                         std::string_view server_final) {
    if (server_final.empty()) {
        return std::unexpected(FinalError::MissingErrorOrVerifier{});
    }
    // Just the first attribute is judged. v=abc,x=1 is cut to v=abc; without a comma, find returns
    // npos and substr keeps the whole text.
    auto first = parse_attribute(server_final.substr(0, server_final.find(',')));
    if (!first) {
        return std::unexpected(FinalError::ParseErrorOrVerifier{std::move(first.error())});
    }
    if (const auto* signature = std::get_if<attribute::ServerSignature>(&*first)) {
        auto decoded = decode_base64_32(signature->value);
        if (!decoded) {
            return std::unexpected(FinalError::DecodeServerSignature{std::move(decoded.error())});
        }
        // A match shows that the server knows the server key, which is derived from the salted
        // password.
        if (!digests_equal(*decoded, expected_signature)) {
            return std::unexpected(FinalError::ServerSignatureDoesNotMatch{});
        }
        return {};
    }
    if (auto* error = std::get_if<attribute::ServerError>(&*first)) {
        return std::unexpected(FinalError::ErrorReply{std::move(error->value)});
    }
    return std::unexpected(FinalError::UnexpectedFirstAttribute{name_of(*first)});
}

}  // namespace scram_sha_256
