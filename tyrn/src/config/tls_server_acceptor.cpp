/*
 * Builds the OpenSSL server context that client connections are accepted with. The identity is
 * loaded first, then a context is created and given its options, DH group, ciphers, identity and
 * protocol bounds in turn; a step that fails ends the load with an error. Errors come in two
 * kinds, one for loading the identity and one for what comes after it, and the finished context is
 * returned together with the `only_tls` flag.
 */
#include "tyrn/config/tls_server_acceptor.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "logging/logger.hpp"
#include "servers_pool/config/tls_identity.hpp"

namespace tyrn::config::tls_server {

namespace {

using servers_pool::config::tls::EvpPkeyPtr;
using servers_pool::config::tls::TlsLibraryError;

constexpr std::string_view log_target = "tyrn::config::tls_server";

// Broad on purpose, for old clients; suites this TLS library lacks (3DES)
// simply drop out of the list.
constexpr const char* server_cipher_list =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:"
    "DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:"
    "EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:"
    "AES256-SHA:DES-CBC3-SHA:!DSS";

// Takes the detail from OpenSSL's per-thread error queue, so it has to run straight after the
// failing call.
TlsAcceptorError library_failure(std::string_view what) {
    return TlsAcceptorError::build_acceptor(TlsLibraryError::from_error_queue(what));
}

// The ffdhe2048 group of RFC 7919 as DH parameters.
EvpPkeyPtr ffdhe2048_parameters() {
    EVP_PKEY_CTX* generator = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* parameters = nullptr;
    // A failed step leaves `parameters` null, so the caller gets an empty pointer and has to test
    // it. Freeing a null generator does nothing, which lets one exit serve both cases.
    if (generator != nullptr && EVP_PKEY_paramgen_init(generator) == 1 &&
        EVP_PKEY_CTX_set_dh_nid(generator, NID_ffdhe2048) == 1) {
        EVP_PKEY_paramgen(generator, &parameters);
    }
    EVP_PKEY_CTX_free(generator);
    return EvpPkeyPtr(parameters);
}

}  // namespace

TlsAcceptorError TlsAcceptorError::make_identity(servers_pool::config::tls::IdentityError source) {
    return TlsAcceptorError(Kind::MakeIdentity, std::move(source));
}

TlsAcceptorError TlsAcceptorError::build_acceptor(servers_pool::config::tls::TlsLibraryError source) {
    return TlsAcceptorError(Kind::BuildAcceptor, std::move(source));
}

std::string TlsAcceptorError::message() const {
    switch (kind_) {
        case Kind::MakeIdentity: return "Unable to construct a TLS identity";
        case Kind::BuildAcceptor: return "Unable to build a TLS acceptor";
    }
    return {};
}

errors::Result<ClientTlsAcceptor, TlsAcceptorError> load_tls_server_config(const TlsServerConfig& config) {
    auto identity = servers_pool::config::tls::load_tls_identity(config.identity);
    if (!identity) {
        return std::unexpected(TlsAcceptorError::make_identity(std::move(identity.error())));
    }

    // Old entries left in this thread's queue would otherwise be reported as the cause of a
    // failure below.
    ERR_clear_error();
    SSL_CTX* native = SSL_CTX_new(TLS_server_method());
    if (native == nullptr) {
        return std::unexpected(library_failure("cannot create a TLS server context"));
    }
    // Owns the handle from here on, whatever fails below.
    auto context = std::make_shared<boost::asio::ssl::context>(native);

    // With server preference the order of the cipher list decides, not the client's. TLS 1.3 stays
    // off whatever highest version is configured, and the cipher list governs the versions below
    // it.
    SSL_CTX_set_options(native, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION |
                                    SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TLSv1_3);
    EvpPkeyPtr dh = ffdhe2048_parameters();
    // On success the context takes the key over without adding a reference, on failure it doesn't.
    // Releasing before the check would leak the key on failure; not releasing after it would free
    // the key twice.
    if (!dh || SSL_CTX_set0_tmp_dh_pkey(native, dh.get()) != 1) {
        return std::unexpected(library_failure("cannot set the DH group"));
    }
    dh.release();  // owned by the context now
    if (SSL_CTX_set_cipher_list(native, server_cipher_list) != 1) {
        return std::unexpected(library_failure("cannot set the cipher list"));
    }
    if (auto installed = servers_pool::config::tls::install_tls_identity(native, *identity); !installed) {
        return std::unexpected(TlsAcceptorError::build_acceptor(std::move(installed.error())));
    }
    // Without a configured minimum, TLS 1.0 is the floor; without a maximum, no upper bound is set
    // here.
    const int min_version = config.min_protocol_version
                                ? servers_pool::config::tls::tls_protocol_version(*config.min_protocol_version)
                                : TLS1_VERSION;
    if (SSL_CTX_set_min_proto_version(native, min_version) != 1) {
        return std::unexpected(library_failure("cannot set the lowest protocol version"));
    }
    if (config.max_protocol_version &&
        SSL_CTX_set_max_proto_version(
            native, servers_pool::config::tls::tls_protocol_version(*config.max_protocol_version)) != 1) {
        return std::unexpected(library_failure("cannot set the highest protocol version"));
    }
    // Clients are not asked for a certificate.
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);

    TYRN_LOG_DEBUG(log_target, "TLS server-side configuration loaded");
    return ClientTlsAcceptor{std::move(context), config.only_tls};
}

}  // namespace tyrn::config::tls_server
