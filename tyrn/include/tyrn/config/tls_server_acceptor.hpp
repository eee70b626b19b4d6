#pragma once
// The built incoming TLS acceptor: one TLS server context per configuration
// load, shared by every client session.

#include <memory>

#include "errors/error.hpp"
#include "servers_pool/config/tls_errors.hpp"
#include "tyrn/config/tls_server.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tyrn::config::tls_server {

struct ClientTlsAcceptor {
    // Identity, server profile and protocol bounds. Copies share it.
    std::shared_ptr<boost::asio::ssl::context> context;
    bool only_tls = false;
};

class TlsAcceptorError final : public errors::Error {
public:
    enum class Kind { MakeIdentity, BuildAcceptor };

    static TlsAcceptorError make_identity(servers_pool::config::tls::IdentityError source);
    static TlsAcceptorError build_acceptor(servers_pool::config::tls::TlsLibraryError source);

    Kind kind() const noexcept { return kind_; }

    std::string message() const override;
    const errors::Error* source() const noexcept override { return &source_; }

private:
    TlsAcceptorError(Kind kind, errors::BoxedError source) : kind_(kind), source_(std::move(source)) {}

    Kind kind_;
    errors::BoxedError source_;
};

// Reads the identity's files on every call. Clients are not asked for
// certificates; the system's trusted certificates play no part.
errors::Result<ClientTlsAcceptor, TlsAcceptorError> load_tls_server_config(const TlsServerConfig& config);

}  // namespace tyrn::config::tls_server
