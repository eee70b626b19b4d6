#pragma once
// How a server address is written: a mapping with one key, `Tcp` (a socket
// address, or a host and a port) or `Unix` (a socket path).

#include <string>
#include <string_view>

#include "config_reader/error.hpp"
#include "config_reader/value.hpp"
#include "errors/error.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::config {

class TcpAddressError final : public errors::Error {
public:
    enum class Kind {
        NoPort,       // "Looks like a host address, but semicolon and port are missing"
        InvalidPort,  // "Invalid port number"
    };
    explicit TcpAddressError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const override;

private:
    Kind kind_;
};

// A socket address gives `TcpFixed`; otherwise the text is split at its last
// ":" into a host (as written) and a port (digits, optionally after one "+").
errors::Result<server::Address, TcpAddressError> parse_tcp_address(std::string_view text);

// {Tcp: text} or {Unix: path}; a plain text is refused as an unknown variant.
config_reader::ReadResult<server::Address> read_address(const config_reader::Value& value);

}  // namespace servers_pool::config
