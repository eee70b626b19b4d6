#pragma once
// Loading a TLS identity (private key, leaf certificate, chain) and reading
// TLS files. Files are read on every call; nothing is cached.

#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "servers_pool/config/tls.hpp"
#include "servers_pool/config/tls_errors.hpp"

namespace servers_pool::config::tls {

struct X509Free {
    void operator()(X509* certificate) const noexcept;
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const noexcept;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct LoadedTlsIdentity {
    EvpPkeyPtr private_key;
    X509Ptr certificate;
    // Sent after the leaf, in this order.
    std::vector<X509Ptr> chain;
};

// The whole file. Errors of the open or of a read are returned as they are.
errors::Result<std::vector<unsigned char>, errors::IoError> read_tls_file(const std::string& path);

errors::Result<LoadedTlsIdentity, IdentityError> load_tls_identity(const TlsIdentity& identity);

// Installs the key, the leaf and the chain into a TLS context.
errors::Result<void, TlsLibraryError> install_tls_identity(SSL_CTX* context, const LoadedTlsIdentity& identity);

}  // namespace servers_pool::config::tls
