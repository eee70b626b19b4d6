/*
 * Reads and writes the GS2 channel-binding flag ("n", "y" or "p=" and a binding name) and the
 * base64 value of the "c=" attribute. That value encodes a header, made of the flag, an optional
 * "a=" identity and two commas, followed by the raw binding bytes if the flag is "p=".
 * parse_channel_binding decodes the value, splits it at the commas and hands the first part to
 * parse_gs2_cbind_flag; write_gs2_header builds such a value with the identity left empty.
 */
#include "scram_sha_256/channel_binding.hpp"

#include <fmt/format.h>

#include "scram_sha_256/base64.hpp"

namespace scram_sha_256 {

namespace {

constexpr std::string_view tls_server_end_point = "tls-server-end-point";
// The decoded "c=" value must fit a 1024-byte buffer with room to spare.
constexpr std::size_t channel_binding_buffer = 1024;

// Explicit ranges keep the result independent of the locale, and bytes above 127 match none of
// them.
bool is_cb_name_char(char c) {
    return c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string_view channel_binding_name_text(ChannelBindingName name) {
    switch (name) {
        case ChannelBindingName::TlsServerEndPoint: return tls_server_end_point;
    }
    return tls_server_end_point;
}

// Both write_gs2_cbind_flag and write_gs2_header take their text from here, so a flag is spelled
// the same in either place. `channel_bindings` is read only for Required.
std::string ChannelBindingFlag::wire_text() const {
    switch (kind) {
        case Kind::NoBinding: return "n";
        case Kind::Supports: return "y";
        case Kind::Required: return fmt::format("p={}", channel_binding_name_text(channel_bindings));
    }
    return "n";
}

std::string ChannelBindingFlag::shown_text() const {
    switch (kind) {
        case Kind::NoBinding: return "no binding";
        case Kind::Supports: return "client supports channel binding";
        case Kind::Required:
            return fmt::format("required channel binding {}", channel_binding_name_text(channel_bindings));
    }
    return "no binding";
}

void write_gs2_cbind_flag(const ChannelBindingFlag& flag, std::string& output) { output += flag.wire_text(); }

errors::Result<ChannelBindingFlag, ParseGS2BindingFlagError> parse_gs2_cbind_flag(std::string_view bytes) {
    if (bytes.empty()) {
        return std::unexpected(ParseGS2BindingFlagError::MissingGS2CbindFlag{});
    }
    switch (bytes.front()) {
        case 'n': return ChannelBindingFlag::no_binding();
        case 'y': return ChannelBindingFlag::supports();
        case 'p': break;
        default:
            return std::unexpected(
                ParseGS2BindingFlagError::UnknownGS2CbindFlag{static_cast<std::uint8_t>(bytes.front())});
    }
    // Only "p" gets this far, and without its "=" it is reported as a missing flag, not as a
    // missing name.
    if (bytes.size() < 2 || bytes[1] != '=') {
        return std::unexpected(ParseGS2BindingFlagError::MissingGS2CbindFlag{});
    }
    const std::string_view after = bytes.substr(2);
    std::size_t run = 0;
    // The name ends at the first character that cannot belong to one, so in
    // "p=tls-server-end-point,," the run stops at the comma.
    while (run < after.size() && is_cb_name_char(after[run])) {
        ++run;
    }
    const std::string_view name = after.substr(0, run);
    if (name.empty()) {
        return std::unexpected(ParseGS2BindingFlagError::MissingCbName{});
    }
    if (name == tls_server_end_point) {
        return ChannelBindingFlag::required(ChannelBindingName::TlsServerEndPoint);
    }
    // The name is well formed but is not the one supported type, so it is returned in the error.
    return std::unexpected(ParseGS2BindingFlagError::UnknownBindingName{std::string(name)});
}

// Without binding data the result is constant for a flag: "n,," encodes to "biws".
// `channel_binding` is ignored unless the flag is Required.
std::string write_gs2_header(const ChannelBindingFlag& flag, std::span<const std::uint8_t> channel_binding) {
    std::string header = flag.wire_text();
    header += ",,";
    // Header and binding bytes are joined before encoding. Encoding them separately could put
    // padding in the middle, which decode_base64 rejects.
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    if (flag.kind == ChannelBindingFlag::Kind::Required) {
        bytes.insert(bytes.end(), channel_binding.begin(), channel_binding.end());
    }
    return encode_base64(bytes);
}

errors::Result<ChannelBindingData, ParseChannelBindingError> parse_channel_binding(std::string_view value) {
    // 1023 / 3 * 4 = 341 * 4 = 1364 characters, which decode to at most 1023 bytes.
    constexpr std::size_t max_text = (channel_binding_buffer - 1) / 3 * 4;  // 1364
    // Checked before decoding, so the length of the input cannot drive a large allocation.
    if (value.size() > max_text) {
        return std::unexpected(
            ParseChannelBindingError::DecodeChannelBinding{Base64Error(Base64Error::TooLong{value.size(), max_text})});
    }
    auto decoded = decode_base64(value);
    if (!decoded) {
        return std::unexpected(ParseChannelBindingError::DecodeChannelBinding{std::move(decoded.error())});
    }
    // A view into `decoded`, which has to outlive it; what is returned from it is copied out.
    const std::string_view header(reinterpret_cast<const char*>(decoded->data()), decoded->size());

    const std::size_t first = header.find(',');
    if (first == std::string_view::npos) {
        return std::unexpected(ParseChannelBindingError::MissingGS2CbindFlagBuffer{});
    }
    // Only the first two commas are searched for. The binding data after them is raw bytes and may
    // contain the comma's value itself.
    const std::size_t second = header.find(',', first + 1);
    if (second == std::string_view::npos) {
        return std::unexpected(ParseChannelBindingError::MissingAuthzid{});
    }

    // Stays empty for "n,,", whereas "n,a=," gives a present but empty string. The identity keeps
    // its "=2C" and "=3D" escapes, as decode_saslname is not applied here.
    std::optional<std::string> authorization_identity;
    const std::string_view authzid_part = header.substr(first + 1, second - first - 1);
    if (!authzid_part.empty()) {
        if (authzid_part.size() < 2 || !authzid_part.starts_with("a=")) {
            return std::unexpected(ParseChannelBindingError::AuthzIdWrong{});
        }
        authorization_identity = std::string(authzid_part.substr(2));
    }

    // Parsed after the identity, so if both parts are bad the error is AuthzIdWrong.
    auto flag = parse_gs2_cbind_flag(header.substr(0, first));
    if (!flag) {
        return std::unexpected(ParseChannelBindingError::ChannelBindingGS2Parse{std::move(flag.error())});
    }

    std::optional<std::vector<std::uint8_t>> channel_binding;
    // Present for Required even if no bytes follow the second comma, in which case the vector is
    // empty; `second + 1` is then exactly the end of the data.
    if (flag->kind == ChannelBindingFlag::Kind::Required) {
        channel_binding.emplace(decoded->begin() + static_cast<std::ptrdiff_t>(second + 1), decoded->end());
    }
    return ChannelBindingData{*flag, std::move(authorization_identity), std::move(channel_binding)};
}

}  // namespace scram_sha_256
