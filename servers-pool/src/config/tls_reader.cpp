/*
 * Reads the TLS client settings from a configuration mapping into TlsClientConfig. The identity
 * has no field name of its own: its DER or PEM key stands beside the ordinary settings, so those
 * are read first and the leftover entries are then searched for it. Errors in ordinary settings
 * fail the reading, while an unreadable identity is recorded in the result, and
 * build_tls_connector turns that record into an error.
 */
#include "servers_pool/config/tls_reader.hpp"

#include <vector>

#include "config_reader/forms.hpp"
#include "config_reader/map_reader.hpp"

namespace servers_pool::config::tls {

using config_reader::Entry;
using config_reader::MapReader;
using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

ReadResult<TlsProtocol> read_tls_protocol(const Value& value) {
    auto index = config_reader::read_name(value, {"TLSv10", "TLSv11", "TLSv12"}, "enum TlsProtocol");
    if (!index) {
        return std::unexpected(std::move(index).error());
    }
    // The cast depends on the enumerators being numbered in the order of the names above: index 0
    // has to be Tlsv10 and index 2 Tlsv12. Change both together.
    return static_cast<TlsProtocol>(*index);
}

ReadResult<Certificate> read_certificate(const Value& value) {
    // Only the single-key mapping names a certificate; a tagged value does not.
    if (value.kind() == Value::Kind::Tagged) {
        return std::unexpected(ReaderError::invalid_type(value, "enum Certificate"));
    }
    auto variant = config_reader::read_variant(value, {"DER", "PEM"}, "enum Certificate");
    if (!variant) {
        return std::unexpected(std::move(variant).error());
    }
    // The bare name DER or PEM without a path is a known variant but says nothing about where the
    // certificate is, so it is refused at its own position.
    if (!variant->has_payload) {
        return std::unexpected(ReaderError::invalid_type_text("unit variant", "newtype variant", variant->mark));
    }
    auto path = config_reader::read_string(variant->payload);
    if (!path) {
        return std::unexpected(std::move(path).error());
    }
    // The index follows the list given to read_variant, where DER comes first; reordering that
    // list would swap the two formats.
    if (variant->index == 0) {
        return Certificate{DerCertificate{std::move(*path)}};
    }
    return Certificate{PemCertificate{std::move(*path)}};
}

// The path is required and the password optional. The password goes on to the archive parser as a
// C string, in load_der_identity.
ReadResult<DerIdentity> read_der_identity(const Value& value) {
    DerIdentity identity;
    auto read = MapReader(value, "struct variant TlsIdentity::DER")
                    .required("path", identity.path, config_reader::read_string)
                    .optional("password", identity.password, config_reader::read_string)
                    .read();
    if (!read) {
        return std::unexpected(std::move(read).error());
    }
    return identity;
}

// Certificate and key are separate files here, so both paths are required; load_pem_identity later
// checks that the two belong together.
ReadResult<PemIdentity> read_pem_identity(const Value& value) {
    PemIdentity identity;
    auto read = MapReader(value, "struct variant TlsIdentity::PEM")
                    .required("cert_path", identity.cert_path, config_reader::read_string)
                    .required("key_path", identity.key_path, config_reader::read_string)
                    .read();
    if (!read) {
        return std::unexpected(std::move(read).error());
    }
    return identity;
}

// Returns the first entry keyed DER or PEM, in the order of the entries, so a second identity
// after it is not looked at. nullopt means no such key was present; a key whose settings could not
// be read still yields an entry, with the error inside. That lets the caller tell a missing
// identity from a broken one.
std::optional<IdentityEntry> find_tls_identity(std::span<const Entry> entries) {
    for (const Entry& entry : entries) {
        // Keys of other types cannot name an identity and are passed over before the key is taken
        // as a string.
        if (!entry.key.is_string()) {
            continue;
        }
        const std::string& key = entry.key.as_string();
        if (key == "DER") {
            auto der = read_der_identity(entry.value);
            return IdentityEntry{key, der ? ReadResult<TlsIdentity>(TlsIdentity{std::move(*der)})
                                          : std::unexpected(std::move(der).error())};
        }
        if (key == "PEM") {
            auto pem = read_pem_identity(entry.value);
            return IdentityEntry{key, pem ? ReadResult<TlsIdentity>(TlsIdentity{std::move(*pem)})
                                          : std::unexpected(std::move(pem).error())};
        }
    }
    return std::nullopt;
}

ReadResult<TlsClientConfig> read_tls_client_config(const Value& value) {
    TlsClientConfig config;
    std::vector<Entry> rest;
    auto read = MapReader(value, "struct TlsClientConfig")
                    .maybe("min_protocol_version", config.min_protocol_version, read_tls_protocol)
                    .maybe("max_protocol_version", config.max_protocol_version, read_tls_protocol)
                    .maybe("domain_override", config.domain_override, config_reader::read_string)
                    .optional("root_certificates", config.root_certificates,
                              config_reader::sequence_of<Certificate>(read_certificate))
                    .optional("disable_built_in_roots", config.disable_built_in_roots, config_reader::read_bool)
                    .optional("danger_accept_invalid_certs", config.danger_accept_invalid_certs,
                              config_reader::read_bool)
                    .optional("use_sni", config.use_sni, config_reader::read_bool)
                    .optional("danger_accept_invalid_hostnames", config.danger_accept_invalid_hostnames,
                              config_reader::read_bool)
                    .optional("only_tls", config.only_tls, config_reader::read_bool)
                    .optional("no_tls", config.no_tls, config_reader::read_bool)
                    .rest(rest)
                    .read();
    if (!read) {
        return std::unexpected(std::move(read).error());
    }
    // At most one of identity and unreadable_identity gets set, and neither when no identity key
    // exists. A PEM entry without key_path, for instance, leaves identity empty and records the
    // key "PEM" with the reader's message.
    if (auto found = find_tls_identity(rest)) {
        if (found->identity) {
            config.identity = std::move(*found->identity);
        } else {
            // Not an error of the file; building the connector refuses it.
            config.unreadable_identity = UnreadableIdentity{found->key, found->identity.error().message()};
        }
    }
    return config;
}

}  // namespace servers_pool::config::tls
