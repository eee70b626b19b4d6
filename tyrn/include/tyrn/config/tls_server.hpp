#pragma once
// Incoming TLS settings: the `tls` record that makes the pooler accept TLS
// from its clients.

#include <optional>

#include "config_reader/error.hpp"
#include "config_reader/value.hpp"
#include "servers_pool/config/tls.hpp"

namespace tyrn::config::tls_server {

using servers_pool::config::tls::TlsIdentity;
using servers_pool::config::tls::TlsProtocol;

struct TlsServerConfig {
    // None means TLS 1.0.
    std::optional<TlsProtocol> min_protocol_version;
    // None sets no bound of its own; TLS 1.3 is off, so TLS 1.2 in effect.
    std::optional<TlsProtocol> max_protocol_version;
    // A startup must come over TLS; a CancelRequest is served either way.
    bool only_tls = false;
    // Required, written as a `DER` or `PEM` key at the record's own level.
    TlsIdentity identity;

    bool operator==(const TlsServerConfig&) const = default;
};

// The value of the top-level key `tls` (the caller takes null as absent).
// Without a `DER` or `PEM` key: "no variant of enum TlsIdentity found in
// flattened data"; an identity value that does not read fails with its error.
config_reader::ReadResult<TlsServerConfig> read_tls_server_config(const config_reader::Value& value);

}  // namespace tyrn::config::tls_server
