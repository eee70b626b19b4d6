/*
 * Reads the TLS server section in two steps: the protocol bounds and `only_tls` by name, then the
 * identity from whichever keys are left, because its fields sit in the same mapping.
 */
#include "tyrn/config/tls_server.hpp"

#include <vector>

#include "config_reader/forms.hpp"
#include "config_reader/map_reader.hpp"
#include "servers_pool/config/tls_reader.hpp"

namespace tyrn::config::tls_server {

using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

ReadResult<TlsServerConfig> read_tls_server_config(const Value& value) {
    TlsServerConfig config;
    std::vector<config_reader::Entry> rest;
    auto read = config_reader::MapReader(value, "struct TlsServerConfig")
                    .maybe("min_protocol_version", config.min_protocol_version,
                           servers_pool::config::tls::read_tls_protocol)
                    .maybe("max_protocol_version", config.max_protocol_version,
                           servers_pool::config::tls::read_tls_protocol)
                    .optional("only_tls", config.only_tls, config_reader::read_bool)
                    .rest(rest)
                    .read();
    if (!read) {
        return std::unexpected(std::move(read).error());
    }
    // Two failures are told apart: an empty result means the leftover keys match no identity form,
    // while a found form may still hold an error of its own, which is passed on as it stands.
    auto found = servers_pool::config::tls::find_tls_identity(rest);
    if (!found) {
        return std::unexpected(ReaderError::flattened_enum("TlsIdentity", value.mark()));
    }
    if (!found->identity) {
        return std::unexpected(std::move(found->identity).error());
    }
    config.identity = std::move(*found->identity);
    return config;
}

}  // namespace tyrn::config::tls_server
