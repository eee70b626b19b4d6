#pragma once
// The GS2 header of SCRAM: its channel-binding flag, and the header as the
// "c=" attribute carries it, Base64-encoded with the binding data after it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "scram_sha_256/parse_errors.hpp"

namespace scram_sha_256 {

enum class ChannelBindingName { TlsServerEndPoint };

// "tls-server-end-point"
std::string_view channel_binding_name_text(ChannelBindingName name);

struct ChannelBindingFlag {
    enum class Kind { NoBinding, Supports, Required };

    static ChannelBindingFlag no_binding() { return {Kind::NoBinding, ChannelBindingName::TlsServerEndPoint}; }
    static ChannelBindingFlag supports() { return {Kind::Supports, ChannelBindingName::TlsServerEndPoint}; }
    static ChannelBindingFlag required(ChannelBindingName name) { return {Kind::Required, name}; }

    bool operator==(const ChannelBindingFlag& other) const {
        return kind == other.kind && (kind != Kind::Required || channel_bindings == other.channel_bindings);
    }

    // "n", "y" or "p=tls-server-end-point".
    std::string wire_text() const;
    // "no binding", "client supports channel binding", "required channel binding tls-server-end-point".
    std::string shown_text() const;

    Kind kind;
    ChannelBindingName channel_bindings;  // only meaningful with `Required`
};

// A decoded "c=" attribute.
struct ChannelBindingData {
    ChannelBindingFlag flag;
    std::optional<std::string> authorization_identity;         // the text after "a=", absent when the part is empty
    std::optional<std::vector<std::uint8_t>> channel_binding;  // only with `Required`
};

void write_gs2_cbind_flag(const ChannelBindingFlag& flag, std::string& output);
// `bytes` is the text before the first "," of a GS2 header.
errors::Result<ChannelBindingFlag, ParseGS2BindingFlagError> parse_gs2_cbind_flag(std::string_view bytes);

// The value of a "c=" attribute: Base64 of the flag, ",,", and with
// `Required` the channel-binding bytes.
std::string write_gs2_header(const ChannelBindingFlag& flag, std::span<const std::uint8_t> channel_binding);
errors::Result<ChannelBindingData, ParseChannelBindingError> parse_channel_binding(std::string_view value);

}  // namespace scram_sha_256
