/*
 * Runs the server half of a SCRAM-SHA-256 exchange in two steps, without I/O. handle_client_first
 * checks the GS2 flag against the chosen mechanism, writes the server's nonce, salt and iteration
 * count, and returns a state holding two HMACs already fed with the conversation so far.
 * handle_client_final consumes that state, checks that binding data and nonce are unchanged,
 * verifies the client's proof and answers with the server signature. Failures return typed errors,
 * and some of them also put an error attribute in output for the client.
 */
#include "scram_sha_256/server.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "errors/text.hpp"
#include "errors/variant_error.hpp"
#include "logging/logger.hpp"
#include "text.hpp"

namespace scram_sha_256 {

namespace {

constexpr std::string_view log_target = "scram_sha_256::server";

using FirstError = ProcessClientFirstError;
using FinalError = ProcessClientFinalError;

// Used for failures the peer is told about. Messages that are malformed or incomplete return an
// error to the caller without writing anything.
void write_server_error(ServerErrorValue::Kind kind, std::string& output) {
    write_attribute(attribute::ServerError{kind}, output);
}

// The mechanism the client chose must agree with its GS2 flag, and a client
// that could bind must not have been talked out of it.
std::optional<FirstError> check_mechanism(const MechanismChoice& mechanism, const ChannelBindingFlag& flag,
                                          std::string& output) {
    const bool requires_binding = flag.kind == ChannelBindingFlag::Kind::Required;
    // Plus and a Required flag must come together; either one without the other is refused by
    // these first two tests, with no reply written.
    if (mechanism.chosen == Mechanism::ScramSha256Plus && !requires_binding) {
        return FirstError::ChannelBindingMissing{};
    }
    if (mechanism.chosen == Mechanism::ScramSha256 && requires_binding) {
        return FirstError::UnexpectedChannelBinding{};
    }
    // Supports means the client could bind but believes the server cannot. If Plus was offered,
    // the list the client saw was not the one the server sent, so the exchange must stop. If Plus
    // was not offered, the flag is normal and passes.
    if (flag.kind == ChannelBindingFlag::Kind::Supports && mechanism.plus_offered) {
        write_server_error(ServerErrorValue::Kind::ServerDoesSupportChannelBinding, output);
        return FirstError::ServerDoesSupportChannelBinding{};
    }
    return std::nullopt;
}

// Reads the next attribute of the client-final-message, which must be `expected`.
errors::Result<Attribute, FinalError> expect_final_attribute(std::string_view& rest, AttributeName expected) {
    // Each call advances rest past one attribute. An empty optional means the message ended, and
    // an inner error means the attribute failed to parse.
    auto next = next_attribute(rest);
    if (!next) {
        return std::unexpected(FinalError::MissingAttribute{expected});
    }
    if (!*next) {
        return std::unexpected(FinalError::ParseAttribute{expected, std::move(next->error())});
    }
    if (name_of(**next) != expected) {
        return std::unexpected(FinalError::UnexpectedAttribute2{expected, name_of(**next)});
    }
    return std::move(**next);
}

// fmt prints std::uint8_t as a number, so the bytes 1 and 255 give [1, 255].
std::string bytes_list(std::span<const std::uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

}  // namespace

// The handlers must cover every alternative of the variant or std::visit does not compile. Parse
// errors name the field and leave out the nested cause.
std::string ProcessClientFirstError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const MissingGS2CbindFlag&) { return std::string("gs2-cbind-flag is missing"); },
            [](const ParseGS2CbindFlag&) { return std::string("Unable to parse gs2-cbind-flag"); },
            [](const MissingAuthzid&) { return std::string("Missing `authzid` field"); },
            [](const MissingUsername&) { return std::string("Missing user name"); },
            [](const MissingNonce&) { return std::string("Missing `nonce`"); },
            [](const ParseUsername&) { return std::string("Unable to parse a user name field"); },
            [](const ParseNonce&) { return std::string("Unable to parse `nonce`"); },
            [](const UnexpectedAttribute& e) {
                return fmt::format("Expected attribute {}, but got {}", attribute_name_text(e.expected),
                                   attribute_name_text(e.got));
            },
            [](const InvalidTlsData1&) { return std::string("TLS data does not match"); },
            [](const ServerDoesSupportChannelBinding&) {
                return std::string(
                    "The client supports channel binding but did not use it, although the server offered it");
            },
            [](const ChannelBindingMissing&) {
                return std::string("The client chose SCRAM-SHA-256-PLUS but did not require channel binding");
            },
            [](const UnexpectedChannelBinding&) {
                return std::string("The client chose SCRAM-SHA-256 but required channel binding");
            },
        },
        variant());
}


std::string ProcessClientFinalError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const MissingAttribute& e) {
                return fmt::format("Missing attribute {}", attribute_name_text(e.attribute));
            },
            [](const ParseAttribute& e) {
                return fmt::format("Unable to parse attribute {}", attribute_name_text(e.attribute));
            },
            [](const UnexpectedAttribute2& e) {
                return fmt::format("Expected attribute {}, but got {}", attribute_name_text(e.expected),
                                   attribute_name_text(e.got));
            },
            [](const GS2BindingChanged& e) {
                return fmt::format("GS2 binding flag doesn't match: {} -> {}", e.expected.shown_text(),
                                   e.received.shown_text());
            },
            [](const AuthzIdChanged& e) {
                return fmt::format("authzid doesn't match: {} -> {}", detail::debug_optional(e.expected),
                                   detail::debug_optional(e.received));
            },
            [](const NonceChanged& e) {
                return fmt::format("Nonce changed: {} -> {}", errors::lossy_utf8(e.expected),
                                   errors::lossy_utf8(e.received));
            },
            [](const InvalidProof&) { return std::string("The client provided an invalid proof"); },
            [](const NoTlsData&) {
                return std::string("The client requested channel binding, but no TLS data available");
            },
            [](const InvalidTlsData&) { return std::string("TLS data does not match"); },
            [](const ParseChannelBinding&) { return std::string("Unable to parse channel binding data"); },
            [](const ParseClientProof&) { return std::string("Unable to decode the client proof"); },
        },
        variant());
}


// The message is read as flag, authorization identity and bare part, separated by the first two
// commas. server_nonce must be fresh for each exchange and not empty, because read_server_first on
// the client side refuses a nonce that adds nothing to its own.
errors::Result<ScramServerFirstState, ProcessClientFirstError> handle_client_first(ScramServerState state,
                                                                                   MechanismChoice mechanism,
                                                                                   std::string_view client_first,
                                                                                   std::string& output,
                                                                                   std::string_view server_nonce) {
    // For n,,n=bob,r=abc the first comma is at 1 and the second at 2, so the bare part starts at
    // 3.
    const std::size_t first_comma = client_first.find(',');
    if (first_comma == std::string_view::npos) {
        return std::unexpected(FirstError::MissingGS2CbindFlag{});
    }
    auto flag = parse_gs2_cbind_flag(client_first.substr(0, first_comma));
    if (!flag) {
        return std::unexpected(FirstError::ParseGS2CbindFlag{std::move(flag.error())});
    }
    if (auto refused = check_mechanism(mechanism, *flag, output)) {
        return std::unexpected(std::move(*refused));
    }
    // A client that insists on binding cannot be served without endpoint data, so it is refused
    // before any salt or nonce is sent.
    if (flag->kind == ChannelBindingFlag::Kind::Required && !state.tls_end_point) {
        write_server_error(ServerErrorValue::Kind::ChannelBindingNotSupported, output);
        return std::unexpected(FirstError::InvalidTlsData1{});
    }

    const std::size_t second_comma = client_first.find(',', first_comma + 1);
    if (second_comma == std::string_view::npos) {
        return std::unexpected(FirstError::MissingAuthzid{});
    }
    std::optional<std::string> authorization_identity;
    // Nothing between the commas means no identity was given. In n,a=bob,n=x the commas are at 1
    // and 7, so 5 characters from position 2 are kept: a=bob, with its prefix, which
    // handle_client_final relies on.
    if (second_comma > first_comma + 1) {
        authorization_identity = std::string(client_first.substr(first_comma + 1, second_comma - first_comma - 1));
    }

    const std::string_view bare = client_first.substr(second_comma + 1);
    std::string_view rest = bare;
    // The name has to be present and parse, but its value is not used here: the keys in state were
    // chosen by the caller beforehand.
    auto name = next_attribute(rest);
    if (!name) {
        return std::unexpected(FirstError::MissingUsername{});
    }
    if (!*name) {
        return std::unexpected(FirstError::ParseUsername{std::move(name->error())});
    }
    if (name_of(**name) != AttributeName::Name) {
        return std::unexpected(FirstError::UnexpectedAttribute{AttributeName::Name, name_of(**name)});
    }
    auto nonce = next_attribute(rest);
    if (!nonce) {
        return std::unexpected(FirstError::MissingNonce{});
    }
    if (!*nonce) {
        return std::unexpected(FirstError::ParseNonce{std::move(nonce->error())});
    }
    if (name_of(**nonce) != AttributeName::Random) {
        return std::unexpected(FirstError::UnexpectedAttribute{AttributeName::Random, name_of(**nonce)});
    }

    // Copying an HMAC that is already keyed saves the key set-up; without the shared pair, keying
    // from the raw digest gives the same result. The copy is needed because the shared pair must
    // stay unfed for other exchanges.
    RunningHmac client_hmac = hmac_client_first(
        state.hmacs ? RunningHmac(state.hmacs->stored_key) : RunningHmac(state.stored_key), bare);
    RunningHmac server_hmac = hmac_client_first(
        state.hmacs ? RunningHmac(state.hmacs->server_key) : RunningHmac(state.server_key), bare);

    // The client's part must come first, since the client checks that its own nonce is a prefix:
    // abc and XYZ give abcXYZ.
    std::string full_nonce(std::get<attribute::Random>(**nonce).value);
    full_nonce += server_nonce;

    const std::array<Attribute, 3> server_first{
        attribute::Random{full_nonce},
        attribute::Salt{*state.salt},
        attribute::Iterations{state.iterations},
    };
    write_attributes(server_first, output);

    // Feeds the HMACs the same text that was just written, plus a comma to join the client's final
    // message, for example r=abcXYZ,s=QUJD,i=4096, with the salt still in base64. A change to how
    // the attributes are written must be matched in hmac_server_first, or every proof will fail.
    client_hmac = hmac_server_first(std::move(client_hmac), full_nonce, *state.salt, state.iterations);
    server_hmac = hmac_server_first(std::move(server_hmac), full_nonce, *state.salt, state.iterations);

    // The server key is not carried along, because server_hmac is already keyed with it; the
    // stored key is still needed to compare with the proof.
    return ScramServerFirstState{
        .nonce = std::move(full_nonce),
        .stored_key = state.stored_key,
        .tls_end_point = std::move(state.tls_end_point),
        .authorization_identity = std::move(authorization_identity),
        .flag = *flag,
        .client_hmac = std::move(client_hmac),
        .server_hmac = std::move(server_hmac),
    };
}

// Requires binding, nonce and proof in this order, with nothing between them. The state is taken
// by value because finishing an HMAC uses it up, so one state serves one attempt.
errors::Result<void, ProcessClientFinalError> handle_client_final(ScramServerFirstState state,
                                                                  std::string_view client_final, std::string& output) {
    std::string_view rest = client_final;

    auto binding_attribute = expect_final_attribute(rest, AttributeName::ChannelBinding);
    if (!binding_attribute) {
        return std::unexpected(std::move(binding_attribute.error()));
    }
    // Kept in its encoded form as well, because the signatures cover the text as sent and not the
    // decoded data.
    const std::string_view binding_text = std::get<attribute::ChannelBinding>(*binding_attribute).value;
    auto binding = parse_channel_binding(binding_text);
    if (!binding) {
        return std::unexpected(FinalError::ParseChannelBinding{std::move(binding.error())});
    }
    // The flag in the first message was not yet covered by a proof, so its repetition here must
    // equal the one acted on then.
    if (!(binding->flag == state.flag)) {
        write_server_error(ServerErrorValue::Kind::ChannelBindingsDontMatch, output);
        return std::unexpected(FinalError::GS2BindingChanged{state.flag, binding->flag});
    }
    // The stored identity carries its a= prefix and the parsed one does not, so a=bob matches bob
    // once the prefix is added. If one side has an identity and the other has none, they do not
    // match.
    const bool identities_match = binding->authorization_identity
                                      ? state.authorization_identity &&
                                            *state.authorization_identity == "a=" + *binding->authorization_identity
                                      : !state.authorization_identity;
    if (!identities_match) {
        write_server_error(ServerErrorValue::Kind::ChannelBindingsDontMatch, output);
        return std::unexpected(
            FinalError::AuthzIdChanged{state.authorization_identity, binding->authorization_identity});
    }
    if (state.flag.kind == ChannelBindingFlag::Kind::Required) {
        // handle_client_first already refuses this combination; the test keeps the dereference
        // below valid for a state built in another way.
        if (!state.tls_end_point) {
            write_server_error(ServerErrorValue::Kind::ChannelBindingNotSupported, output);
            return std::unexpected(FinalError::NoTlsData{});
        }
        // Needs channel_binding to be filled whenever the parsed flag is Required, which it is
        // here, as it equals state.flag.
        const std::vector<std::uint8_t>& received = *binding->channel_binding;
        if (!std::ranges::equal(received, *state.tls_end_point)) {
            TYRN_LOG_TRACE(log_target, "Channel binding data received {}", bytes_list(received));
            write_server_error(ServerErrorValue::Kind::ChannelBindingsDontMatch, output);
            return std::unexpected(FinalError::InvalidTlsData{});
        }
    }

    auto nonce_attribute = expect_final_attribute(rest, AttributeName::Random);
    if (!nonce_attribute) {
        return std::unexpected(std::move(nonce_attribute.error()));
    }
    const std::string_view nonce = std::get<attribute::Random>(*nonce_attribute).value;
    // The whole nonce must come back, client and server parts together, which ties this message to
    // the current exchange.
    if (nonce != state.nonce) {
        write_server_error(ServerErrorValue::Kind::InvalidProof, output);
        return std::unexpected(FinalError::NonceChanged{state.nonce, std::string(nonce)});
    }

    auto proof_attribute = expect_final_attribute(rest, AttributeName::ClientProof);
    if (!proof_attribute) {
        return std::unexpected(std::move(proof_attribute.error()));
    }
    auto proof = decode_base64_32(std::get<attribute::ClientProof>(*proof_attribute).value);
    if (!proof) {
        return std::unexpected(FinalError::ParseClientProof{std::move(proof.error())});
    }

    // Completes the conversation text with c= and r=. The proof itself is not part of it, as it is
    // computed from this signature.
    const Digest client_signature = auth_message_hmac(std::move(state.client_hmac), binding_text, state.nonce);
    // The proof is the client key XORed with the signature, so a second XOR recovers the client
    // key, and its hash must equal the stored key. The server can therefore check the password
    // without holding it or the client key.
    const Digest recovered_stored_key = sha256(xor32(*proof, client_signature));
    if (!digests_equal(recovered_stored_key, state.stored_key)) {
        write_server_error(ServerErrorValue::Kind::InvalidProof, output);
        return std::unexpected(FinalError::InvalidProof{});
    }

    // Computed after the proof has been accepted, so a client that fails does not receive the
    // server's signature.
    const Digest server_signature = auth_message_hmac(std::move(state.server_hmac), binding_text, state.nonce);
    write_attribute(attribute::ServerSignature{base64_32(server_signature)}, output);
    return {};
}

}  // namespace scram_sha_256
