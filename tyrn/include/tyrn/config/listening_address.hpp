#pragma once
// Where the pooler listens for clients: "host:port" for TCP, or a Unix socket path.

#include <string>
#include <variant>

#include "config_reader/error.hpp"
#include "config_reader/value.hpp"

namespace tyrn::config {

struct TcpListen {
    std::string address;  // "host:port" as written; resolved when bound
    bool operator==(const TcpListen&) const = default;
};

struct UdsListen {
    std::string path;
    bool operator==(const UdsListen&) const = default;
};

// Codes in order: Tcp 0, Uds 1.
using ListeningAddress = std::variant<TcpListen, UdsListen>;

// A text (TCP), or a one-entry mapping {tcp|Tcp|TCP: text} or
// {uds|Uds|UDS|unix|Unix|UNIX: path}.
config_reader::ReadResult<ListeningAddress> read_listening_address(const config_reader::Value& value);

}  // namespace tyrn::config
