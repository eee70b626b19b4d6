/*
 * Reads a client certificate with its private key from disk and installs both in an OpenSSL
 * context. load_tls_identity picks the PEM or PKCS #12 loader, and either one yields the same
 * LoadedTlsIdentity: key, own certificate and the further chain. install_tls_identity then hands
 * these to the context without giving up ownership. OpenSSL objects go into owning pointers soon
 * after creation, and the parsers clear the thread's error queue first so that messages describe
 * the current failure.
 */
#include "servers_pool/config/tls_identity.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace servers_pool::config::tls {

// Drops one reference, so a certificate that a context also refers to lives on there.
void X509Free::operator()(X509* certificate) const noexcept { X509_free(certificate); }
void EvpPkeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

namespace {

struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memory_bio(const std::vector<unsigned char>& bytes) {
    // An empty vector may have no data pointer, which the library refuses.
    static const unsigned char nothing = 0;
    return BioPtr(BIO_new_mem_buf(bytes.empty() ? &nothing : bytes.data(), static_cast<int>(bytes.size())));
}

// Closes the descriptor on every way out of a function. A negative value, as a failed open
// returns, is held but not closed, and copying is disabled because two owners would close the same
// descriptor twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Every PEM certificate of the text, in order; at least one.
errors::Result<std::vector<X509Ptr>, TlsLibraryError> parse_pem_certificates(const std::vector<unsigned char>& text) {
    ERR_clear_error();
    BioPtr bio = memory_bio(text);
    if (!bio) {
        return std::unexpected(TlsLibraryError::from_error_queue("cannot read the certificate text"));
    }
    std::vector<X509Ptr> certificates;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(certificate);
    }
    // The loop stops on end of input and on a damaged block alike, and the last queued error tells
    // them apart: a missing start line means no further certificate follows. Anything else rejects
    // the whole text, even if earlier certificates were read. Peeking leaves the queue intact for
    // the error message.
    const unsigned long last = ERR_peek_last_error();
    const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (!clean_end) {
        return std::unexpected(TlsLibraryError::from_error_queue("malformed PEM certificate"));
    }
    // Reaching the end normally has left an error in the queue, which must not show up in a later
    // failure.
    ERR_clear_error();
    if (certificates.empty()) {
        return std::unexpected(TlsLibraryError("no PEM certificate found"));
    }
    return certificates;
}

// An unencrypted PKCS #8 key ("BEGIN PRIVATE KEY"); other key forms are refused.
errors::Result<EvpPkeyPtr, TlsLibraryError> parse_pkcs8_key(const std::vector<unsigned char>& text) {
    ERR_clear_error();
    BioPtr bio = memory_bio(text);
    if (!bio) {
        return std::unexpected(TlsLibraryError::from_error_queue("cannot read the key text"));
    }
    PKCS8_PRIV_KEY_INFO* info = PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr);
    if (info == nullptr) {
        return std::unexpected(TlsLibraryError::from_error_queue("no unencrypted PKCS #8 private key found"));
    }
    // The conversion builds a separate key, so the intermediate structure is freed whether or not
    // it succeeded.
    EvpPkeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) {
        return std::unexpected(TlsLibraryError::from_error_queue("invalid PKCS #8 private key"));
    }
    return key;
}

// The certificate file is read before the key file, so if both are missing the certificate is
// reported. Reading errors name the file concerned, while failures after that point share the
// parse error that names both paths.
errors::Result<LoadedTlsIdentity, IdentityError> load_pem_identity(const PemIdentity& pem) {
    auto certificate_text = read_tls_file(pem.cert_path);
    if (!certificate_text) {
        return std::unexpected(IdentityError::read_pem(pem.cert_path, std::move(certificate_text.error())));
    }
    auto key_text = read_tls_file(pem.key_path);
    if (!key_text) {
        return std::unexpected(IdentityError::read_key(pem.key_path, std::move(key_text.error())));
    }
    auto parse_failure = [&](TlsLibraryError error) {
        return std::unexpected(IdentityError::parse_pem(pem.cert_path, pem.key_path, std::move(error)));
    };
    auto key = parse_pkcs8_key(*key_text);
    if (!key) {
        return parse_failure(std::move(key.error()));
    }
    auto certificates = parse_pem_certificates(*certificate_text);
    if (!certificates) {
        return parse_failure(std::move(certificates.error()));
    }
    // The file has to begin with the client's own certificate, since the first one is matched
    // against the key. front() is valid because the parser refuses an empty result.
    if (X509_check_private_key(certificates->front().get(), key->get()) != 1) {
        return parse_failure(TlsLibraryError::from_error_queue("the key does not belong to the certificate"));
    }
    LoadedTlsIdentity identity;
    identity.private_key = std::move(*key);
    identity.certificate = std::move(certificates->front());
    // The remaining certificates keep their file order: of three, the first becomes the identity
    // and the second and third form the chain.
    for (auto it = certificates->begin() + 1; it != certificates->end(); ++it) {
        identity.chain.push_back(std::move(*it));
    }
    return identity;
}

errors::Result<LoadedTlsIdentity, IdentityError> load_der_identity(const DerIdentity& der) {
    auto archive = read_tls_file(der.path);
    if (!archive) {
        return std::unexpected(IdentityError::load_pkcs12(der.path, std::move(archive.error())));
    }
    auto parse_failure = [&](std::string_view fallback) {
        return std::unexpected(IdentityError::parse_pkcs12(der.path, TlsLibraryError::from_error_queue(fallback)));
    };
    ERR_clear_error();
    BioPtr bio = memory_bio(*archive);
    // A BIO that could not be created is treated like an undecodable archive, so one null check
    // covers both.
    PKCS12* pkcs12 = bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr;
    if (pkcs12 == nullptr) {
        return parse_failure("not a PKCS #12 archive");
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    const int parsed = PKCS12_parse(pkcs12, der.password.c_str(), &key, &certificate, &others);
    PKCS12_free(pkcs12);
    // The outputs are handed to owners before the result is tested, so the early returns below
    // release whatever was produced.
    LoadedTlsIdentity identity;
    identity.private_key.reset(key);
    identity.certificate.reset(certificate);
    if (others != nullptr) {
        for (int i = 0; i < sk_X509_num(others); ++i) {
            identity.chain.emplace_back(sk_X509_value(others, i));
        }
        // Frees the stack alone; the certificates in it now belong to the chain, and freeing them
        // here as well would release them twice.
        sk_X509_free(others);
    }
    if (parsed != 1) {
        return parse_failure("cannot open the PKCS #12 archive");
    }
    // An archive can open correctly and still lack the key or its certificate, so success of the
    // parse is not enough.
    if (!identity.private_key || !identity.certificate) {
        return parse_failure("the PKCS #12 archive holds no private key with its certificate");
    }
    return identity;
}

}  // namespace

errors::Result<std::vector<unsigned char>, errors::IoError> read_tls_file(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return std::unexpected(errors::IoError::from_os(errno));
    }
    std::vector<unsigned char> bytes;
    struct stat metadata {};
    // The size merely saves reallocations. If it is unavailable or zero, the loop still reads
    // until end of file, and a file that grows meanwhile is read to its current end.
    if (::fstat(file.get(), &metadata) == 0 && metadata.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(metadata.st_size));
    }
    unsigned char buffer[16 * 1024];
    while (true) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            // A signal arrived before any data was read; nothing is lost, so the read is repeated.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errors::IoError::from_os(errno));
        }
        if (count == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
}

errors::Result<LoadedTlsIdentity, IdentityError> load_tls_identity(const TlsIdentity& identity) {
    if (const auto* pem = std::get_if<PemIdentity>(&identity)) {
        return load_pem_identity(*pem);
    }
    return load_der_identity(std::get<DerIdentity>(identity));
}

// The certificate goes in before the key, which lets OpenSSL check the key against it. A failure
// may leave the context partly set up, and make_client_context discards the context in that case.
errors::Result<void, TlsLibraryError> install_tls_identity(SSL_CTX* context, const LoadedTlsIdentity& identity) {
    ERR_clear_error();
    if (SSL_CTX_use_certificate(context, identity.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, identity.private_key.get()) != 1) {
        return std::unexpected(TlsLibraryError::from_error_queue("cannot install the identity"));
    }
    for (const X509Ptr& certificate : identity.chain) {
        // The add1 form takes its own reference, so the identity keeps its certificates and can be
        // released independently of the context.
        if (SSL_CTX_add1_chain_cert(context, certificate.get()) != 1) {
            return std::unexpected(TlsLibraryError::from_error_queue("cannot install the certificate chain"));
        }
    }
    return {};
}

}  // namespace servers_pool::config::tls
