#pragma once
// YAML forms of the TLS settings. The identity is written as a `DER` or
// `PEM` key at the record's own level, among the other keys.

#include <optional>
#include <span>
#include <string>

#include "config_reader/error.hpp"
#include "config_reader/value.hpp"
#include "servers_pool/config/tls.hpp"

namespace servers_pool::config::tls {

// "TLSv10", "TLSv11" or "TLSv12".
config_reader::ReadResult<TlsProtocol> read_tls_protocol(const config_reader::Value& value);

// A mapping with one key, `DER` or `PEM`, whose value is the file path.
config_reader::ReadResult<Certificate> read_certificate(const config_reader::Value& value);

// The value of a `DER` key (`path`, `password` defaulting to empty) or of a
// `PEM` key (`cert_path`, `key_path`).
config_reader::ReadResult<DerIdentity> read_der_identity(const config_reader::Value& value);
config_reader::ReadResult<PemIdentity> read_pem_identity(const config_reader::Value& value);

// The first of `entries`, in document order, whose key is exactly "DER" or
// "PEM", read as that variant. Nothing when there is no such key.
struct IdentityEntry {
    std::string key;
    config_reader::ReadResult<TlsIdentity> identity;
};
std::optional<IdentityEntry> find_tls_identity(std::span<const config_reader::Entry> entries);

// A `tls_client` value: under `server` or in a connection entry. Null is the
// record of all defaults.
config_reader::ReadResult<TlsClientConfig> read_tls_client_config(const config_reader::Value& value);

}  // namespace servers_pool::config::tls
