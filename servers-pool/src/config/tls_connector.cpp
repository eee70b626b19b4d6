/*
 * Turns the TLS client settings into a connector with an OpenSSL context, and applies the
 * per-connection part of those settings to single sessions. build_tls_connector loads the client
 * identity and root certificates first, then make_client_context puts them into a new context with
 * the trust locations and protocol bounds. The switches for invalid certificates, invalid host
 * names and server name indication are carried in the connector and take effect when
 * apply_connection_switches runs on a session, which has to happen before its handshake.
 */
#include "servers_pool/config/tls_connector.hpp"

#include <arpa/inet.h>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "logging/logger.hpp"
#include "servers_pool/config/tls_trusted_locations.hpp"

namespace servers_pool::config::tls {

namespace {

constexpr std::string_view log_target = "servers_pool::config::tls";

// Starts from the library's default set; each "!" removes a group for good, so nothing later in
// the list can bring it back. It governs TLS 1.2 and below, as OpenSSL configures TLS 1.3 suites
// separately.
constexpr const char* client_cipher_list = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Empties the OpenSSL error queue into the error, so call it directly after the failed call,
// before other library calls change the queue.
TlsConnectorError library_failure(std::string_view what) {
    return TlsConnectorError::build_connector(TlsLibraryError::from_error_queue(what));
}

void add_trusted_locations(SSL_CTX* context) {
    const TrustedLocations& locations = trusted_locations();
    // OpenSSL reports failure when both the file and the directory are null, so having neither is
    // handled here as nothing to do.
    if (!locations.cert_file && !locations.cert_dir) {
        return;
    }
    const char* file = locations.cert_file ? locations.cert_file->c_str() : nullptr;
    const char* dir = locations.cert_dir ? locations.cert_dir->c_str() : nullptr;
    if (SSL_CTX_load_verify_locations(context, file, dir) != 1) {
        // Besides giving the log its text, this empties the queue, so a failure that is tolerated
        // here does not turn up in the message of a later one.
        const TlsLibraryError error = TlsLibraryError::from_error_queue("unknown error");
        TYRN_LOG_DEBUG(log_target, "Unable to load the system's trusted certificates: {}", error);
    }
}

// Both the identity and the roots are borrowed. OpenSSL takes its own references to what is
// installed, so the caller may release them once this returns.
errors::Result<std::shared_ptr<boost::asio::ssl::context>, TlsConnectorError> make_client_context(
    const TlsClientConfig& config, const std::optional<LoadedTlsIdentity>& identity,
    const std::vector<X509Ptr>& roots) {
    // The error queue belongs to the thread and may hold leftovers of earlier calls, which would
    // otherwise end up in the messages built below.
    ERR_clear_error();
    SSL_CTX* native = SSL_CTX_new(TLS_client_method());
    if (native == nullptr) {
        return std::unexpected(library_failure("cannot create a TLS client context"));
    }
    // Owns the handle from here on, whatever fails below.
    auto context = std::make_shared<boost::asio::ssl::context>(native);

    SSL_CTX_set_options(native, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_cipher_list(native, client_cipher_list) != 1) {
        return std::unexpected(library_failure("cannot set the cipher list"));
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(native) != 1) {
        return std::unexpected(library_failure("cannot use the default verification paths"));
    }
    add_trusted_locations(native);

    if (identity) {
        if (auto installed = install_tls_identity(native, *identity); !installed) {
            return std::unexpected(TlsConnectorError::build_connector(std::move(installed.error())));
        }
    }

    // Each bound is set only when configured. With a minimum of Tlsv12 and no maximum, the lower
    // bound becomes TLS1_2_VERSION and the upper one keeps the library's setting.
    if (config.min_protocol_version &&
        SSL_CTX_set_min_proto_version(native, tls_protocol_version(*config.min_protocol_version)) != 1) {
        return std::unexpected(library_failure("cannot set the lowest protocol version"));
    }
    if (config.max_protocol_version &&
        SSL_CTX_set_max_proto_version(native, tls_protocol_version(*config.max_protocol_version)) != 1) {
        return std::unexpected(library_failure("cannot set the highest protocol version"));
    }

    // Replacing the store drops the default paths and trusted locations loaded above, so this has
    // to come after them and before the configured roots are added. The context takes ownership of
    // the new store and frees the old one. With this switch on and one configured root, that root
    // is all the store holds.
    if (config.disable_built_in_roots) {
        X509_STORE* empty = X509_STORE_new();
        if (empty == nullptr) {
            return std::unexpected(library_failure("cannot create a trust store"));
        }
        SSL_CTX_set_cert_store(native, empty);
    }

    // Fetched only now because the store may just have been replaced; an earlier pointer could
    // refer to the freed one.
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (const X509Ptr& root : roots) {
        if (X509_STORE_add_cert(store, root.get()) != 1) {
            const TlsLibraryError error = TlsLibraryError::from_error_queue("unknown error");
            TYRN_LOG_DEBUG(log_target, "Skipping a root certificate the trust store refused: {}", error);
        }
    }
    return context;
}

bool is_ip_literal(const std::string& name) {
    unsigned char address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

}  // namespace

// The alternative held by the variant selects the decoder; the content of the file is not used to
// guess the format. Reading and parsing failures are kept apart in the error, and both name the
// path.
errors::Result<X509Ptr, ParseCertificateError> load_root_certificate(const Certificate& certificate) {
    const bool der = std::holds_alternative<DerCertificate>(certificate);
    const std::string& path = der ? std::get<DerCertificate>(certificate).path
                                  : std::get<PemCertificate>(certificate).path;
    auto bytes = read_tls_file(path);
    if (!bytes) {
        return std::unexpected(ParseCertificateError::read(path, std::move(bytes.error())));
    }
    ERR_clear_error();
    if (der) {
        // d2i_X509 advances the pointer it is given, so it gets a separate cursor.
        const unsigned char* cursor = bytes->data();
        X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(bytes->size())));
        if (!parsed) {
            return std::unexpected(
                ParseCertificateError::der(path, TlsLibraryError::from_error_queue("not a DER certificate")));
        }
        return parsed;
    }
    // Gives an empty file a valid address, since a null buffer is refused. The PEM reader then
    // finds nothing and the failure is reported as a missing certificate.
    static const unsigned char nothing = 0;
    BIO* bio = BIO_new_mem_buf(bytes->empty() ? &nothing : bytes->data(), static_cast<int>(bytes->size()));
    // One certificate is read, the first in the file. A BIO that could not be created leads to the
    // same error path, and BIO_free accepts null.
    X509Ptr parsed(bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(bio);
    if (!parsed) {
        return std::unexpected(
            ParseCertificateError::pem(path, TlsLibraryError::from_error_queue("no PEM certificate found")));
    }
    ERR_clear_error();
    return parsed;
}

// The steps run from settings to files to context, and the first error wins. A root file that
// cannot be loaded fails the whole build here, whereas a loaded root that the trust store refuses
// is merely logged in make_client_context.
errors::Result<BackendTlsConnector, TlsConnectorError> build_tls_connector(const TlsClientConfig& config) {
    BackendTlsConnector connector;
    connector.domain_override = config.domain_override;

    // A client certificate that was asked for but cannot be had is an error:
    // connecting without it would fail later, or worse, succeed unnoticed.
    if (config.unreadable_identity) {
        return std::unexpected(TlsConnectorError::load_identity(
            IdentityError::unreadable_settings(config.unreadable_identity->key, config.unreadable_identity->reason)));
    }
    std::optional<LoadedTlsIdentity> identity;
    if (config.identity) {
        auto loaded = load_tls_identity(*config.identity);
        if (!loaded) {
            return std::unexpected(TlsConnectorError::load_identity(std::move(loaded.error())));
        }
        identity = std::move(*loaded);
    }

    std::vector<X509Ptr> roots;
    for (const Certificate& certificate : config.root_certificates) {
        auto loaded = load_root_certificate(certificate);
        if (!loaded) {
            return std::unexpected(TlsConnectorError::add_root_cert(std::move(loaded.error())));
        }
        roots.push_back(std::move(*loaded));
    }

    if (config.danger_accept_invalid_certs) {
        TYRN_LOG_WARN(log_target,
                      "danger_accept_invalid_certs is enabled: any certificate for any site will be trusted for use");
    }
    if (config.danger_accept_invalid_hostnames) {
        TYRN_LOG_WARN(log_target,
                      "danger_accept_invalid_hostnames is enabled: any valid certificate for any site will be "
                      "trusted for use");
    }

    auto context = make_client_context(config, identity, roots);
    if (!context) {
        return std::unexpected(std::move(context.error()));
    }
    connector.context = std::move(*context);
    connector.use_sni = config.use_sni;
    connector.accept_invalid_hostnames = config.danger_accept_invalid_hostnames;
    connector.accept_invalid_certs = config.danger_accept_invalid_certs;
    connector.only_tls = config.only_tls;
    connector.no_tls = config.no_tls;
    return connector;
}

// OpenSSL sessions hold a counted reference to their context, so those created from the old one
// keep it alive after the slot is overwritten.
void replace_tls_connector(BackendTlsConnector& slot, BackendTlsConnector replacement) {
    slot = std::move(replacement);
}

errors::Result<void, TlsLibraryError> apply_connection_switches(const BackendTlsConnector& connector, SSL* session,
                                                                std::string_view server_name) {
    ERR_clear_error();
    // The C functions below need a terminated string, which a string_view does not guarantee.
    const std::string name(server_name);
    const bool ip_literal = is_ip_literal(name);

    // Accepting invalid certificates also skips the name check, so an empty server name is no
    // error in this branch.
    if (connector.accept_invalid_certs) {
        SSL_set_verify(session, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_set_verify(session, SSL_VERIFY_PEER, nullptr);
        if (!connector.accept_invalid_hostnames) {
            // An empty name would switch the check off rather than fail it.
            if (name.empty()) {
                return std::unexpected(TlsLibraryError("no server name to check the certificate against"));
            }
            X509_VERIFY_PARAM* parameters = SSL_get0_param(session);
            // An address has to match an IP entry of the certificate and a host name a DNS name,
            // so the two are registered through different calls.
            const int set = ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str())
                                       : SSL_set1_host(session, name.c_str());
            if (set != 1) {
                return std::unexpected(TlsLibraryError::from_error_queue("cannot set the name to check"));
            }
            // A wildcard must stand for a whole label: "*.example.com" can still match,
            // "db*.example.com" cannot.
            SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        }
    }
    // Server name indication carries host names only, never addresses.
    if (connector.use_sni && !ip_literal && !name.empty()) {
        if (SSL_set_tlsext_host_name(session, name.c_str()) != 1) {
            return std::unexpected(TlsLibraryError::from_error_queue("cannot set the server name indication"));
        }
    }
    return {};
}

}  // namespace servers_pool::config::tls
