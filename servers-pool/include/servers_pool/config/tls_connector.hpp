#pragma once
// A built outgoing TLS connector: one TLS client context per settings
// record, shared by every backend connection of the servers that use it,
// and the switches each connection attempt obeys.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "errors/error.hpp"
#include "servers_pool/config/tls.hpp"
#include "servers_pool/config/tls_errors.hpp"
#include "servers_pool/config/tls_identity.hpp"

namespace boost::asio::ssl {
class context;
}

namespace servers_pool::config::tls {

struct BackendTlsConnector {
    // Identity, trust store and protocol bounds. Copies share it.
    std::shared_ptr<boost::asio::ssl::context> context;
    bool use_sni = true;
    bool accept_invalid_hostnames = false;
    bool accept_invalid_certs = false;
    std::optional<std::string> domain_override;
    // A refusal or a failed handshake fails the attempt.
    bool only_tls = false;
    // No SSLRequest at all; takes precedence over `only_tls`.
    bool no_tls = false;

    // The name sent in SNI and checked against the certificate.
    std::string_view server_name(std::string_view address_name) const {
        return domain_override ? std::string_view(*domain_override) : address_name;
    }
};

// Reads every file the record names, on every call. The trusted-location
// probe is the only thing kept between calls.
errors::Result<BackendTlsConnector, TlsConnectorError> build_tls_connector(const TlsClientConfig& config);

// One X.509 certificate from a DER file or the first certificate of a PEM file.
errors::Result<X509Ptr, ParseCertificateError> load_root_certificate(const Certificate& certificate);

// Retires the connector in `slot` and puts `replacement` there.
void replace_tls_connector(BackendTlsConnector& slot, BackendTlsConnector replacement);

// Applies the per-connection switches to one new TLS session made from the
// connector's context: SNI (never for an IP literal), the host-name or IP
// check, and certificate verification. `server_name` is the result of
// `server_name()`.
errors::Result<void, TlsLibraryError> apply_connection_switches(const BackendTlsConnector& connector, SSL* session,
                                                                std::string_view server_name);

}  // namespace servers_pool::config::tls
