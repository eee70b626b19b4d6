/*
 * Reads a server address from a configuration value: a TCP host and port, or a Unix socket path.
 * The reader takes the variant from a single-key mapping and passes TCP text to the parser, which
 * tries a literal IP socket address first and otherwise splits off the port and keeps the host as
 * a name. A parse failure becomes a reader error placed at the address text.
 */
#include "servers_pool/config/address_form.hpp"

#include "config_reader/forms.hpp"

namespace servers_pool::config {

using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

std::string TcpAddressError::message() const {
    switch (kind_) {
        case Kind::NoPort: return "Looks like a host address, but semicolon and port are missing";
        case Kind::InvalidPort: return "Invalid port number";
    }
    return {};
}

errors::Result<server::Address, TcpAddressError> parse_tcp_address(std::string_view text) {
    if (auto fixed = connection::IpSocketAddress::parse(text)) {
        return server::Address(server::TcpFixed{*fixed});
    }
    // The last colon separates the port, so colons further left stay in the host part.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(TcpAddressError(TcpAddressError::Kind::NoPort));
    }
    std::string_view digits = text.substr(colon + 1);
    // One leading plus is accepted, so "db:+5432" gives port 5432; a second one fails the digit
    // check.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::unexpected(TcpAddressError(TcpAddressError::Kind::InvalidPort));
    }
    std::uint32_t port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::unexpected(TcpAddressError(TcpAddressError::Kind::InvalidPort));
        }
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the number from wrapping on long input: a step starts
        // from at most 65535, so it yields at most 655359.
        if (port > 65535) {
            return std::unexpected(TcpAddressError(TcpAddressError::Kind::InvalidPort));
        }
    }
    return server::Address::tcp(std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port));
}

ReadResult<server::Address> read_address(const Value& value) {
    // Only the single-key mapping names an address; a tagged value does not.
    if (value.kind() == Value::Kind::Tagged) {
        return std::unexpected(ReaderError::invalid_type(value, "enum Address"));
    }
    auto variant = config_reader::read_variant(value, {"Tcp", "Unix"}, "enum Address");
    if (!variant) {
        return std::unexpected(variant.error());
    }
    if (!variant->has_payload) {
        return std::unexpected(ReaderError::invalid_type_text("unit variant", "newtype variant", variant->mark));
    }
    auto text = config_reader::read_string(variant->payload);
    if (!text) {
        return std::unexpected(text.error());
    }
    // The index follows the order of the names given to read_variant, so 1 is "Unix".
    if (variant->index == 1) {
        return server::Address::unix_socket(std::move(*text));
    }
    auto address = parse_tcp_address(*text);
    if (!address) {
        return std::unexpected(ReaderError::custom(address.error().message(), variant->payload.mark()));
    }
    return std::move(*address);
}

}  // namespace servers_pool::config
