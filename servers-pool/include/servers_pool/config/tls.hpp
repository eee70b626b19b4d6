#pragma once
// Outgoing TLS settings: how the pooler speaks TLS to the database servers.
// Plain records; the connector built from them lives in tls_connector.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace servers_pool::config::tls {

// Written "TLSv10", "TLSv11", "TLSv12". There is no value for TLS 1.3: without
// an upper bound TLS 1.3 is negotiated where both ends have it.
enum class TlsProtocol { Tlsv10 = 0, Tlsv11 = 1, Tlsv12 = 2 };

std::string_view tls_protocol_name(TlsProtocol protocol);
std::optional<TlsProtocol> parse_tls_protocol(std::string_view text);
// The TLS library's version number (TLS1_VERSION and so on).
int tls_protocol_version(TlsProtocol protocol);

// A DER-encoded PKCS #12 archive: leaf certificate, its key and the
// intermediates from the leaf towards the root.
struct DerIdentity {
    std::string path;
    std::string password;
    bool operator==(const DerIdentity&) const = default;
};

// A PEM certificate chain (leaf first) and an unencrypted PKCS #8 PEM key.
struct PemIdentity {
    std::string cert_path;
    std::string key_path;
    bool operator==(const PemIdentity&) const = default;
};

// Variant index = variant code: DER 0, PEM 1.
using TlsIdentity = std::variant<DerIdentity, PemIdentity>;

// A `DER` or `PEM` key that was written in the settings but whose value did
// not read as an identity. Kept so that building refuses it instead of
// quietly connecting without the client certificate.
struct UnreadableIdentity {
    std::string key;     // "DER" or "PEM"
    std::string reason;  // the YAML reader's error
    bool operator==(const UnreadableIdentity&) const = default;
};

struct DerCertificate {
    std::string path;
    bool operator==(const DerCertificate&) const = default;
};

// Only the first certificate of the file is used.
struct PemCertificate {
    std::string path;
    bool operator==(const PemCertificate&) const = default;
};

// Variant index = variant code: DER 0, PEM 1.
using Certificate = std::variant<DerCertificate, PemCertificate>;

struct TlsClientConfig {
    std::optional<TlsProtocol> min_protocol_version;
    std::optional<TlsProtocol> max_protocol_version;
    std::optional<std::string> domain_override;
    std::vector<Certificate> root_certificates;
    bool disable_built_in_roots = false;
    bool danger_accept_invalid_certs = false;
    bool use_sni = true;
    bool danger_accept_invalid_hostnames = false;
    bool only_tls = false;
    bool no_tls = false;
    std::optional<TlsIdentity> identity;
    std::optional<UnreadableIdentity> unreadable_identity;

    bool operator==(const TlsClientConfig&) const = default;
};

// A deep copy; the record owns all of its texts, so this is a plain copy.
TlsClientConfig clone_tls_client_config(const TlsClientConfig& config);

}  // namespace servers_pool::config::tls
